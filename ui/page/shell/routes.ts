// The shell's pages, their breadcrumb titles and the rail's navigation list.

import { dictionary, pick } from '../i18n/locale';
import type { MainKey } from '../i18n/main';
import type { Language } from '../storage';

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
export const pageOf = (route: string): Route => ((ROUTES as readonly string[]).includes(route) ? (route as Route) : 'library');

type Text = { key: MainKey } | { en: string; fa: string };

const textOf = (language: Language, text: Text): string =>
  'key' in text ? dictionary(language)[text.key] : pick(language, text.en, text.fa);

const TITLES: Record<Route, Text> = {
  home: { en: 'Home', fa: 'خانه' },
  library: { key: 'library' },
  maps: { key: 'library' },
  skins: { key: 'skins' },
  lazer: { key: 'lazer' },
  catalog: { key: 'catalog' },
  collections: { en: 'Collections', fa: 'مجموعه‌ها' },
  shares: { key: 'shareLookup' },
  transfers: { en: 'Transfer Center', fa: 'مرکز انتقال' },
  downloads: { en: 'Downloads', fa: 'دریافت‌ها' },
  uploads: { en: 'Uploads', fa: 'بارگذاری‌ها' },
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
  { kind: 'link', route: 'home', glyph: '⌂', text: { en: 'Home', fa: 'خانه' } },
  { kind: 'caption', text: { en: 'DISCOVER', fa: 'کشف' } },
  { kind: 'link', route: 'catalog', glyph: '⌕', text: { key: 'catalog' } },
  { kind: 'link', route: 'collections', glyph: '▤', text: { en: 'Collections', fa: 'مجموعه‌ها' } },
  { kind: 'caption', text: { en: 'MY CONTENT', fa: 'محتوای من' } },
  { kind: 'link', route: 'library', also: 'maps', glyph: '◫', text: { en: 'My Maps', fa: 'نقشه‌های من' }, count: 'beatmaps' },
  { kind: 'link', route: 'skins', glyph: '◉', text: { key: 'skins' }, count: 'skins' },
  { kind: 'link', route: 'lazer', glyph: '↗', text: { key: 'lazer' } },
  { kind: 'link', route: 'my-shares', glyph: '◷', text: { key: 'myShares' } },
  { kind: 'caption', text: { en: 'TRANSFERS', fa: 'انتقال‌ها' } },
  { kind: 'link', route: 'transfers', glyph: '⇄', text: { en: 'Transfer Center', fa: 'مرکز انتقال' }, count: 'transfers' },
  { kind: 'link', route: 'downloads', glyph: '⇅', text: { en: 'Downloads', fa: 'دریافت‌ها' }, count: 'downloads' },
  { kind: 'link', route: 'uploads', glyph: '↑', text: { en: 'Uploads', fa: 'بارگذاری‌ها' }, count: 'uploads' },
  { kind: 'caption', text: { en: 'SHARE & ACCOUNT', fa: 'اشتراک و حساب' } },
  { kind: 'link', route: 'shares', glyph: '⇩', text: { key: 'shareLookup' } },
  { kind: 'account', route: 'account', glyph: '◎' },
  { kind: 'link', route: 'settings', glyph: '⚙', text: { key: 'settings' } },
];

export const navText = (language: Language, text: Text): string => textOf(language, text);

// Sections offered by the command palette when its query is empty.
export const GO_TO: readonly { route: Route; en: string; fa: string; glyph: string }[] = [
  { route: 'library', en: 'My Maps', fa: 'کتابخانه من', glyph: '◫' },
  { route: 'skins', en: 'Skins', fa: 'اسکین‌ها', glyph: '◈' },
  { route: 'downloads', en: 'Downloads', fa: 'دریافت‌ها', glyph: '⇅' },
  { route: 'uploads', en: 'Uploads', fa: 'بارگذاری‌ها', glyph: '↑' },
  { route: 'catalog', en: 'Discover maps', fa: 'کشف نقشه‌ها', glyph: '⌕' },
  { route: 'collections', en: 'Collections', fa: 'مجموعه‌ها', glyph: '▤' },
  { route: 'shares', en: 'Receive a share', fa: 'دریافت اشتراک', glyph: '⇩' },
  { route: 'my-shares', en: 'My shares', fa: 'اشتراک‌های من', glyph: '◷' },
  { route: 'settings', en: 'Settings', fa: 'تنظیمات', glyph: '⚙' },
];
