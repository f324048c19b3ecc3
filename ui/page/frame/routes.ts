// The shell's pages, their breadcrumb titles and the rail's navigation list.

import { dictionary } from '../i18n/locale';
import type { MainKey } from '../i18n/main';
import type { Language } from '../storage';
import { SHELL_TEXTS, type ShellTexts } from './texts';

export const ROUTES = [
  'home',
  'library',
  'maps',
  'skins',
  'lazer',
  'catalog',
  'collections',
  'shares',
  'transfers',
  'downloads',
  'uploads',
  'my-shares',
  'account',
  'settings',
] as const;

export type Route = (typeof ROUTES)[number];

// A route that is none of the pages shows the beatmap library.
export const pageOf = (route: string): Route =>
  (ROUTES as readonly string[]).includes(route) ? (route as Route) : 'library';

// A text of the main dictionary, or one of the shell's own.
type Text = { key: MainKey } | { own: keyof ShellTexts };

const textOf = (language: Language, text: Text): string =>
  'key' in text ? dictionary(language)[text.key] : SHELL_TEXTS[language][text.own];

const TITLES: Record<Route, Text> = {
  home: { own: 'home' },
  library: { key: 'library' },
  maps: { key: 'library' },
  skins: { key: 'skins' },
  lazer: { key: 'lazer' },
  catalog: { key: 'catalog' },
  collections: { own: 'collections' },
  shares: { key: 'shareLookup' },
  transfers: { own: 'transferCenter' },
  downloads: { own: 'downloads' },
  uploads: { own: 'uploads' },
  'my-shares': { key: 'myShares' },
  account: { key: 'accountLabel' },
  settings: { key: 'settings' },
};

export const breadcrumbTitle = (language: Language, route: string): string => textOf(language, TITLES[pageOf(route)]);

export type CountSource = 'beatmaps' | 'skins' | 'transfers' | 'downloads' | 'uploads';

export type NavEntry =
  | { kind: 'caption'; text: Text }
  | { kind: 'link'; route: Route; glyph: string; text: Text; also?: Route; count?: CountSource }
  | { kind: 'account'; route: 'account'; glyph: string };

export const NAVIGATION: readonly NavEntry[] = [
  { kind: 'link', route: 'home', glyph: '⌂', text: { own: 'home' } },
  { kind: 'caption', text: { own: 'discoverCaption' } },
  { kind: 'link', route: 'catalog', glyph: '⌕', text: { key: 'catalog' } },
  { kind: 'link', route: 'collections', glyph: '▤', text: { own: 'collections' } },
  { kind: 'caption', text: { own: 'myContentCaption' } },
  { kind: 'link', route: 'library', also: 'maps', glyph: '◫', text: { own: 'myMaps' }, count: 'beatmaps' },
  { kind: 'link', route: 'skins', glyph: '◉', text: { key: 'skins' }, count: 'skins' },
  { kind: 'link', route: 'lazer', glyph: '↗', text: { key: 'lazer' } },
  { kind: 'link', route: 'my-shares', glyph: '◷', text: { key: 'myShares' } },
  { kind: 'caption', text: { own: 'transfersCaption' } },
  { kind: 'link', route: 'transfers', glyph: '⇄', text: { own: 'transferCenter' }, count: 'transfers' },
  { kind: 'link', route: 'downloads', glyph: '⇅', text: { own: 'downloads' }, count: 'downloads' },
  { kind: 'link', route: 'uploads', glyph: '↑', text: { own: 'uploads' }, count: 'uploads' },
  { kind: 'caption', text: { own: 'shareAccountCaption' } },
  { kind: 'link', route: 'shares', glyph: '⇩', text: { key: 'shareLookup' } },
  { kind: 'account', route: 'account', glyph: '◎' },
  { kind: 'link', route: 'settings', glyph: '⚙', text: { key: 'settings' } },
];

export const navText = (language: Language, text: Text): string => textOf(language, text);

// Sections offered by the command palette when its query is empty.
export const GO_TO: readonly { route: Route; text: Text; glyph: string }[] = [
  { route: 'library', text: { own: 'goMyMaps' }, glyph: '◫' },
  { route: 'skins', text: { key: 'skins' }, glyph: '◈' },
  { route: 'downloads', text: { own: 'downloads' }, glyph: '⇅' },
  { route: 'uploads', text: { own: 'uploads' }, glyph: '↑' },
  { route: 'catalog', text: { own: 'goDiscoverMaps' }, glyph: '⌕' },
  { route: 'collections', text: { own: 'collections' }, glyph: '▤' },
  { route: 'shares', text: { own: 'goReceiveShare' }, glyph: '⇩' },
  { route: 'my-shares', text: { key: 'myShares' }, glyph: '◷' },
  { route: 'settings', text: { key: 'settings' }, glyph: '⚙' },
];
