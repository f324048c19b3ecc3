import { act, cleanup, fireEvent, render, screen } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { App } from '../app/App';
import { type FakeBridge, installFakeBridge, settle } from '../testing/fakeBridge';
import { localRows } from './results';

let bridge: FakeBridge | null = null;

const beatmap = (title: string, artist = 'Artist', creator = 'Mapper', version = 'Hard') => ({
  title,
  artist,
  creator,
  version,
  folder_name: title,
  osu_file_path: `${title}.osu`,
  source: 'stable',
});
const LIBRARY = {
  beatmaps: [
    beatmap('Alpha'),
    beatmap('Abyss', 'ÄBC'),
    beatmap('Zeta', 'Nobody', 'Ab Mapper'),
    beatmap('<img src=x onerror="window.__ran=1">', 'Xss'),
  ],
  skins: [{ name: 'Aero', creator: 'Bob', path: '/s/aero', file_count: 12, source: 'stable' }],
};

async function start(script = {}) {
  bridge = installFakeBridge({
    list_installations: { value: [] },
    load_library: { value: LIBRARY },
    ...script,
  });
  localStorage.setItem('quarn-lang', 'en');
  const view = render(<App />);
  await act(settle);
  return view;
}

const key = (k: string, extra: KeyboardEventInit = {}) =>
  act(() => {
    fireEvent.keyDown(document.activeElement ?? window, { key: k, bubbles: true, ...extra });
  });
const palette = () => document.querySelector('.command-palette');
const results = () => Array.from(document.querySelectorAll<HTMLButtonElement>('.command-palette .command-result'));

beforeEach(() => localStorage.clear());
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  bridge?.remove();
  bridge = null;
});

describe('command palette keyboard and focus', () => {
  it('toggles with Ctrl+K or Cmd+K and gives the focus back where it was', async () => {
    await start();
    const language = screen.getByLabelText('Toggle language');
    language.focus();
    await key('k', { ctrlKey: true });
    expect(palette()).not.toBeNull();
    expect(document.activeElement).toBe(screen.getByLabelText('Quick search'));
    await key('K', { metaKey: true });
    expect(palette()).toBeNull();
    expect(document.activeElement).toBe(language);
  });

  it('closes on Escape and on a press on the backdrop, not inside', async () => {
    await start();
    await act(() => {
      fireEvent.click(screen.getByLabelText('Open quick search'));
    });
    expect(document.activeElement).toBe(screen.getByLabelText('Quick search'));
    await key('Escape');
    expect(palette()).toBeNull();
    expect(document.activeElement).toBe(screen.getByLabelText('Open quick search'));
    await key('k', { ctrlKey: true });
    await act(() => {
      fireEvent.mouseDown(palette()!);
    });
    expect(palette()).not.toBeNull();
    await act(() => {
      fireEvent.mouseDown(document.querySelector('.command-palette-scrim')!);
    });
    expect(palette()).toBeNull();
  });

  it('moves among results with the arrows, wrapping, and activates the focused one with Enter', async () => {
    const { container } = await start();
    await key('k', { ctrlKey: true });
    expect(results().map((r) => r.querySelector('.command-result-title')?.textContent)).toEqual([
      'My Maps',
      'Skins',
      'Downloads',
      'Uploads',
      'Discover maps',
      'Collections',
      'Receive a share',
      'My shares',
      'Settings',
    ]);
    await key('ArrowUp');
    expect(document.activeElement).toBe(results()[8]);
    await key('ArrowDown');
    expect(document.activeElement).toBe(results()[0]);
    await key('ArrowUp');
    expect(document.activeElement).toBe(results()[8]);
    await key('ArrowUp');
    expect(document.activeElement).toBe(results()[7]);
    await key('Enter');
    expect(palette()).toBeNull();
    expect(container.querySelector('.breadcrumb strong')?.textContent).toBe('My shares');
  });

  it('keeps Tab inside the palette', async () => {
    await start();
    await key('k', { ctrlKey: true });
    const items = results();
    items[items.length - 1].focus();
    await key('Tab');
    expect(document.activeElement).toBe(screen.getByLabelText('Quick search'));
    await key('Tab', { shiftKey: true });
    expect(document.activeElement).toBe(items[items.length - 1]);
  });

  it('keeps Tab inside the client picker, and Escape closes the topmost overlay only', async () => {
    await start({
      list_installations: {
        value: [{ id: 1, name: 'Stable · Main', path: '/osu', kind: 'stable', is_default: true, available: true }],
      },
    });
    const add = document.querySelector<HTMLButtonElement>('.library-heading .button-coral')!;
    add.focus();
    await act(() => {
      fireEvent.click(add);
    });
    const picker = () => document.querySelector('.install-picker');
    const choices = Array.from(picker()!.querySelectorAll('button'));
    expect(document.activeElement).toBe(choices[0]);
    await key('Tab', { shiftKey: true });
    expect(document.activeElement).toBe(screen.getByText('Cancel'));
    await key('Tab');
    expect(document.activeElement).toBe(choices[0]);

    // The palette stands above the picker: its Escape leaves the picker open.
    await key('k', { ctrlKey: true });
    expect(palette()).not.toBeNull();
    await key('Escape');
    expect([palette(), picker() !== null]).toEqual([null, true]);
    await key('Escape');
    expect(picker()).toBeNull();
    expect(document.activeElement).toBe(add);
  });

  it('captions the client picker in the page’s language', async () => {
    await start({
      list_installations: {
        value: [{ id: 1, name: 'Stable · Main', path: '/osu', kind: 'stable', is_default: true, available: true }],
      },
    });
    const eyebrow = async () => {
      await act(() => {
        fireEvent.click(document.querySelector<HTMLButtonElement>('.library-heading .button-coral')!);
      });
      const text = document.querySelector('.install-picker .page-eyebrow')?.textContent;
      await key('Escape');
      return text;
    };
    expect(await eyebrow()).toBe('QUARNS / CLIENTS');
    await act(() => {
      fireEvent.click(screen.getByLabelText('Toggle language'));
    });
    expect(await eyebrow()).toBe('QUARNS / نصب‌ها');
  });

  it('puts the focus into the top search box after going to a library section', async () => {
    await start();
    await key('k', { ctrlKey: true });
    await act(() => {
      fireEvent.click(results()[1]);
    });
    expect(document.activeElement).toBe(document.querySelector('.topline .search-box input'));
  });
});

describe('command palette results', () => {
  it('matches local texts case-insensitively and caps each group', () => {
    const many = Array.from({ length: 9 }, (_, i) => beatmap(`Song ${i}`));
    const skins = Array.from({ length: 6 }, (_, i) => ({
      name: `Skin song ${i}`,
      creator: 'c',
      path: `/${i}`,
      file_count: i,
      source: 'stable',
    }));
    const rows = localRows('song', many, skins);
    expect(rows.filter((r) => r.group === 'maps')).toHaveLength(6);
    expect(rows.filter((r) => r.group === 'skins')).toHaveLength(4);
    expect(localRows('äbc', LIBRARY.beatmaps, [])[0]).toMatchObject({
      title: 'Abyss',
      line: 'ÄBC · Mapper · Hard',
      hint: 'MAP',
    });
    expect(localRows('bob', [], LIBRARY.skins)[0]).toMatchObject({
      line: 'Bob · 12 files',
      hint: 'SKIN',
      route: 'skins',
    });
  });

  it('finds maps by the same text as the library search: romanised names and tags too', () => {
    const map = {
      ...beatmap('夜明け'),
      artist: '星野',
      title_romanised: 'Yoake',
      artist_romanised: 'Hoshino',
      tags: 'jpop',
    };
    for (const q of ['yoake', 'hoshino', 'jpop', '夜明け']) {
      expect(
        localRows(q, [map], []).map((r) => r.title),
        q,
      ).toEqual(['夜明け']);
    }
    expect(localRows('tehran', [map], [])).toEqual([]);
  });

  it('searches the catalog 220 ms after the last change, keeping the text case and cutting it to 128 characters', async () => {
    await start({ list_catalog_items: 'pending' });
    vi.useFakeTimers();
    await key('k', { ctrlKey: true });
    const input = screen.getByLabelText('Quick search');
    await act(() => {
      fireEvent.input(input, { target: { value: 'a' } });
    });
    expect(results().map((r) => r.querySelector('kbd')?.textContent)).toEqual(['MAP', 'MAP', 'MAP', 'MAP', 'SKIN']);
    await act(() => {
      vi.advanceTimersByTime(500);
    });
    expect(bridge!.commands()).not.toContain('list_catalog_items');

    const long = `  AbC${'x'.repeat(200)}  `;
    await act(() => {
      fireEvent.input(input, { target: { value: 'Ab' } });
    });
    expect(screen.getByText('Searching the public catalog…')).toBeTruthy();
    await act(() => {
      vi.advanceTimersByTime(200);
    });
    await act(() => {
      fireEvent.input(input, { target: { value: long } });
    });
    await act(() => {
      vi.advanceTimersByTime(219);
    });
    expect(bridge!.commands()).not.toContain('list_catalog_items');
    await act(() => {
      vi.advanceTimersByTime(1);
    });
    const sent = bridge!.sent.filter((m) => m.cmd === 'list_catalog_items');
    expect(sent).toHaveLength(1);
    expect(sent[0].args.request).toEqual({
      query: `AbC${'x'.repeat(125)}`,
      tags: '',
      itemType: '',
      mode: '',
      sort: 'downloads',
      page: 1,
      pageSize: 5,
      minStars: null,
      maxStars: null,
    });
    expect(typeof sent[0].args.apiBaseUrl).toBe('string');
  });

  it('drops an answer for an earlier text and hands a chosen catalog result to the catalog page', async () => {
    const { container } = await start({ list_catalog_items: 'pending' });
    vi.useFakeTimers();
    await key('k', { ctrlKey: true });
    const input = screen.getByLabelText('Quick search');
    await act(() => {
      fireEvent.input(input, { target: { value: 'zz' } });
    });
    await act(() => {
      vi.advanceTimersByTime(220);
    });
    await act(() => {
      fireEvent.input(input, { target: { value: ' zzz ' } });
    });
    await act(() => {
      vi.advanceTimersByTime(220);
    });
    const [first, second] = bridge!.pending('list_catalog_items');
    await act(async () => {
      second.resolve({ results: [{ title: 'Fresh', artist: 'A', creator: 'C', item_type: 'skin' }] });
      await Promise.resolve();
    });
    await act(async () => {
      first.resolve({ results: [{ title: 'Stale', artist: 'A', creator: 'C', item_type: 'beatmap' }] });
      await Promise.resolve();
    });
    await act(() => {
      vi.advanceTimersByTime(0);
    });
    expect(results().map((r) => r.querySelector('.command-result-title')?.textContent)).toEqual(['Fresh']);
    expect(results()[0].querySelector('.command-result-line')?.textContent).toBe('A · C · Skin');
    await act(() => {
      fireEvent.click(results()[0]);
    });
    expect(palette()).toBeNull();
    expect(container.querySelector('.breadcrumb strong')?.textContent).toBe('Catalog');
  });

  it('shows titles from files as text, never as markup', async () => {
    await start();
    await key('k', { ctrlKey: true });
    await act(() => {
      fireEvent.input(screen.getByLabelText('Quick search'), { target: { value: 'xss' } });
    });
    expect(results()[0].querySelector('.command-result-title')?.textContent).toBe(
      '<img src=x onerror="window.__ran=1">',
    );
    expect(palette()!.querySelector('img')).toBeNull();
  });

  it('says so when nothing matches and the catalog search failed', async () => {
    await start({ list_catalog_items: { error: 'Catalog request failed (503)' } });
    vi.useFakeTimers();
    await key('k', { ctrlKey: true });
    await act(() => {
      fireEvent.input(screen.getByLabelText('Quick search'), { target: { value: 'qqq' } });
    });
    await act(() => {
      vi.advanceTimersByTime(220);
    });
    await act(async () => {
      await Promise.resolve();
      await Promise.resolve();
    });
    expect(screen.getByText('No matching local or catalog items')).toBeTruthy();
  });
});
