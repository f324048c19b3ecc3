import { act, cleanup, fireEvent, render, screen } from '@testing-library/preact';
import { type Mock, afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { NativeApi } from '../bridge/native';
import { failureCases } from '../testing/failures';
import { type FakeBridge, type Script, installFakeBridge, settle } from '../testing/fakeBridge';
import { writeCatalogCache } from './cache';
import { CatalogPage, type CatalogPageProps } from './CatalogPage';
import { downloadSummary } from '../parts/downloads';
import { createCatalog } from './catalogState';
import { buildQuery, cacheKey, EMPTY_FILTERS } from './query';
import { alertText, argsSent, click, statusText } from '../testing/pages';
import { CATALOG_TEXTS } from './texts';
import type { InstallationRecord } from '../bridge/records';

const BASE = 'https://api.example';
const en = CATALOG_TEXTS.en;

const digest = (n: number) => n.toString(16).padStart(64, '0');
function item(n: number, extra: Record<string, unknown> = {}) {
  return {
    sha256: digest(n),
    item_type: 'beatmap',
    title: `Song ${n}`,
    artist: 'Artist',
    creator: 'Mapper',
    version: 'Hard',
    tags: '',
    uploader: null,
    difficulties: [],
    bpm: 180,
    difficulty_rating: 4.25,
    total_length_seconds: 185,
    game_mode: 0,
    cover_url: '',
    audio_preview_url: '',
    download_count: 1200,
    favorite_count: 3,
    play_count: 9,
    file_size: 2048,
    created_at: '2026-01-05T10:00:00Z',
    ...extra,
  };
}
const page = (from: number, to: number, count: number) => ({
  count,
  next: null,
  previous: null,
  results: Array.from({ length: to - from + 1 }, (_, i) => item(from + i)),
});

const STABLE: InstallationRecord[] = [
  { id: 4, name: 'Laptop', kind: 'stable', path: '/a', is_default: false, available: true },
  { id: 7, name: 'Desk', kind: 'stable', path: '/b', is_default: true, available: true },
  { id: 9, name: 'Gone', kind: 'stable', path: '/c', is_default: false, available: false },
  { id: 11, name: 'New', kind: 'lazer', path: '/d', is_default: false, available: true },
];

let bridge: FakeBridge;
let notify: Mock<CatalogPageProps['onNotify']>;

function show(script: Script, props: Partial<CatalogPageProps> = {}) {
  bridge = installFakeBridge(script);
  notify = vi.fn<CatalogPageProps['onNotify']>();
  return render(
    <CatalogPage
      api={NativeApi}
      language="en"
      installations={STABLE}
      onImported={() => Promise.resolve()}
      onNotify={notify}
      accountId="acct-1"
      apiBaseUrl={BASE}
      desktop
      accounts={{ username: (id) => (id === 'acct-1' ? 'me' : '') }}
      {...props}
    />,
  );
}

// The catalog as the composition keeps it between visits, over the same inputs the page is given.
const keptCatalog = () =>
  createCatalog(() => ({
    api: NativeApi,
    apiBaseUrl: BASE,
    desktop: true,
    accounts: { username: (id) => (id === 'acct-1' ? 'me' : '') },
    language: 'en',
    accountId: 'acct-1',
    installations: STABLE,
    onImported: () => Promise.resolve(),
    onNotify: notify,
  }));

const cards = (container: Element) => [...container.querySelectorAll('.catalog-card:not(.is-placeholder)')];
const sentOf = (cmd: string) => argsSent(bridge, cmd);

async function browseAll() {
  await click(screen.getByText(en.browseAll));
}

async function selectCards(container: Element, count: number) {
  await act(() => {
    for (const card of cards(container).slice(0, count)) fireEvent.click(card.querySelector('input[type=checkbox]')!);
  });
}

describe('catalog search', () => {
  beforeEach(() => localStorage.clear());
  afterEach(() => {
    cleanup();
    bridge.remove();
  });

  it('shows 24 cards, then loads more without repeating items already listed', async () => {
    const { container } = show({
      list_catalog_items: (args) =>
        (args.request as { page: number }).page === 1 ? { value: page(1, 24, 40) } : { value: page(20, 31, 40) },
    });
    expect(bridge.sent).toEqual([]);
    await browseAll();
    expect(sentOf('list_catalog_items')[0]).toEqual({
      apiBaseUrl: BASE,
      request: { ...buildQuery(EMPTY_FILTERS, 1), query: '' },
    });
    expect(cards(container)).toHaveLength(24);
    expect(screen.getByText(`40 ${en.count}`)).toBeTruthy();
    await click(screen.getByText(en.loadMore));
    expect((sentOf('list_catalog_items')[1].request as { page: number }).page).toBe(2);
    const shown = cards(container).map((c) => c.getAttribute('data-sha256'));
    expect(shown).toHaveLength(31);
    expect(new Set(shown).size).toBe(31);
    expect(shown[24]).toBe(digest(25));
    // Still fewer than the total: more stays offered.
    expect(screen.getByText(en.loadMore)).toBeTruthy();
  });

  it('applies only the latest search: an older reply or failure that lands later is dropped', async () => {
    const { container } = show({ list_catalog_items: 'pending' });
    await browseAll();
    fireEvent.input(container.querySelector('.catalog-query input')!, { target: { value: 'new' } });
    await act(() => {
      fireEvent.submit(container.querySelector('form')!);
    });
    const [older, newer] = bridge.pending('list_catalog_items');
    await act(async () => {
      newer.resolve(page(50, 51, 2));
      await settle();
      older.resolve(page(1, 24, 24));
      await settle();
    });
    expect(cards(container).map((c) => c.getAttribute('data-sha256'))).toEqual([digest(50), digest(51)]);
    expect(screen.queryByText(en.loading)).toBeNull();
  });

  it('falls back to the saved page of exactly the same search, and shows the error for any other', async () => {
    const saved = Date.now() - 60_000;
    writeCatalogCache(cacheKey(BASE, { ...buildQuery(EMPTY_FILTERS, 1) }), 40, [item(1), item(2)], saved);
    const { container } = show({ list_catalog_items: { error: 'Could not load catalog results' } });
    await act(() => {
      fireEvent.submit(container.querySelector('form')!);
    });
    await act(settle);
    expect(cards(container)).toHaveLength(2);
    expect(alertText()).toBe('');
    expect(statusText(container)).toBe(
      `${en.cached} ${new Intl.DateTimeFormat('en', { dateStyle: 'medium', timeStyle: 'short' }).format(saved)}`,
    );
    expect(statusText(container)).toContain('Saved:');
    expect(notify).not.toHaveBeenCalled();

    fireEvent.change(container.querySelector('select')!, { target: { value: 'skin' } });
    await act(() => {
      fireEvent.submit(container.querySelector('form')!);
    });
    await act(settle);
    // Without a cached page the native refusal itself is the reason shown.
    expect(alertText()).toBe('Could not load catalog results');
    expect(notify).toHaveBeenCalledWith('Could not load catalog results', 'error', 'Catalog');
  });

  it.each(failureCases(en.error, 'Minimum stars must not exceed maximum stars'))(
    'a failed search shows $form as the reason',
    async ({ failure, shown }) => {
      show({}, { api: { ...NativeApi, listCatalogItems: () => Promise.reject(failure) } });
      await browseAll();
      expect(alertText()).toBe(shown);
      expect(notify).toHaveBeenCalledWith(shown, 'error', 'Catalog');
    },
  );

  it('writes each successful page to the cache without cover addresses', async () => {
    show({ list_catalog_items: { value: page(1, 1, 1) } });
    bridge.remove();
    bridge = installFakeBridge({
      list_catalog_items: { value: { count: 1, results: [item(1, { cover_url: 'https://img.example/c.jpg' })] } },
    });
    await browseAll();
    const stored = JSON.parse(localStorage.getItem('quarn-catalog-cache-v1')!);
    const [entry] = Object.values(stored) as { results: { cover_url: string }[] }[];
    expect(Object.keys(stored)[0]).toBe(cacheKey(BASE, buildQuery(EMPTY_FILTERS, 1, '')));
    expect(entry.results[0].cover_url).toBe('');
  });

  it.each([
    ['', 0, ''],
    ['   ', 0, ''],
    ['  camellia  ', 1, 'camellia'],
    ['x'.repeat(200), 1, 'x'.repeat(128)],
  ])('an initial query %j starts %i searches with %j', async (initialQuery, searches, sent) => {
    const { container } = show({ list_catalog_items: { value: page(1, 1, 1) } }, { initialQuery });
    await act(settle);
    const calls = sentOf('list_catalog_items');
    expect(calls).toHaveLength(searches);
    if (searches) {
      expect((calls[0].request as { query: string }).query).toBe(sent);
      expect((container.querySelector('.catalog-query input') as HTMLInputElement).value).toBe(sent);
    }
  });

  it('refuses outside the desktop shell and without a base address, sending nothing', async () => {
    const { rerender } = show({}, { desktop: false });
    await browseAll();
    expect(alertText()).toBe(en.localOnly);
    rerender(
      <CatalogPage
        api={NativeApi}
        language="en"
        installations={[]}
        onImported={() => Promise.resolve()}
        onNotify={notify}
        accountId=""
        apiBaseUrl=""
        desktop
      />,
    );
    await browseAll();
    expect(alertText()).toBe(en.apiMissing);
    expect(bridge.sent).toEqual([]);
  });

  it('clears filters back to the first-search panel without searching', async () => {
    const { container } = show({ list_catalog_items: { value: page(1, 0, 0) } });
    fireEvent.input(container.querySelector('.catalog-query input')!, { target: { value: 'nothing' } });
    await act(() => {
      fireEvent.submit(container.querySelector('form')!);
    });
    await act(settle);
    expect(screen.getByText(en.empty)).toBeTruthy();
    await click(screen.getByText(en.clearFilters));
    expect(screen.getByText(en.searchFirst)).toBeTruthy();
    expect((container.querySelector('.catalog-query input') as HTMLInputElement).value).toBe('');
    expect(sentOf('list_catalog_items')).toHaveLength(1);
  });

  it('remembers the chosen view', async () => {
    localStorage.setItem('quarn-catalog-view', 'list');
    const { container } = show({ list_catalog_items: { value: page(1, 2, 2) } });
    await browseAll();
    expect(container.querySelector('.catalog-results.catalog-view-list')).toBeTruthy();
    await click(screen.getByLabelText(en.gridView));
    expect(container.querySelector('.catalog-results.catalog-view-grid')).toBeTruthy();
    expect(localStorage.getItem('quarn-catalog-view')).toBe('grid');
  });
});

describe('catalog cards and details', () => {
  beforeEach(() => localStorage.clear());
  afterEach(() => {
    cleanup();
    bridge.remove();
  });

  it('drops a details answer when another card was opened meanwhile', async () => {
    const { container } = show({ list_catalog_items: { value: page(1, 2, 2) }, get_catalog_item: 'pending' });
    await browseAll();
    const [first, second] = cards(container);
    await click(first.querySelector('.catalog-details-button')!);
    // While details load, every details button waits.
    expect((second.querySelector('.catalog-details-button') as HTMLButtonElement).disabled).toBe(true);
    const [late] = bridge.pending('get_catalog_item');
    await act(async () => {
      late.resolve(item(1, { title: 'Late' }));
      await settle();
    });
    expect(container.querySelector('.catalog-details h2')?.textContent).toBe('Late');
    await click(second.querySelector('.catalog-details-button')!);
    const pending = bridge.pending('get_catalog_item');
    await act(async () => {
      pending[1].resolve(item(2, { title: 'Second' }));
      await settle();
    });
    expect(container.querySelectorAll('.catalog-details')).toHaveLength(1);
    expect(cards(container)[1].querySelector('.catalog-details h2')?.textContent).toBe('Second');
  });

  it('shows a dash for a date it cannot read and m:ss for the length', async () => {
    const { container } = show({
      list_catalog_items: { value: { count: 1, results: [item(1, { created_at: 'someday' })] } },
      get_catalog_item: { value: item(1, { created_at: 'not a date' }) },
    });
    await browseAll();
    expect(container.textContent).toContain(`${en.uploaded}: —`);
    expect(container.textContent).not.toContain('Invalid Date');
    await click(container.querySelector('.catalog-details-button')!);
    expect(container.querySelector('.catalog-facts-list')?.textContent).toContain('3:05');
    expect(container.querySelector('.catalog-facts-list')?.textContent).toContain('—');
  });

  it.each([
    ['an HTTPS cover', 'https://img.example/a b.jpg', 'https://img.example/a%20b.jpg'],
    ['a cover that tries to close the address', 'https://img.example/x.jpg"),url("https://evil.example/t', null],
    ['a plain HTTP cover', 'http://img.example/c.jpg', ''],
    ['a script address', 'javascript:alert(1)', ''],
    ['a broken address', 'https://', ''],
  ])('%s', async (_name, cover, expected) => {
    const { container } = show({
      list_catalog_items: { value: { count: 1, results: [item(1, { cover_url: cover })] } },
      get_catalog_item: { value: item(1, { cover_url: cover }) },
    });
    await browseAll();
    await click(container.querySelector('.catalog-details-button')!);
    const img = container.querySelector('img.catalog-cover');
    const hero = container.querySelector('.catalog-detail-hero') as HTMLElement;
    if (expected === '') {
      expect(img).toBeNull();
      expect(container.querySelector('.catalog-tile')).toBeTruthy();
      expect(hero.getAttribute('style')).toBeNull();
      return;
    }
    // Set as one style property through the style object: nothing else lands in the style.
    const url = new URL(cover).href.replaceAll('"', '%22');
    expect(img?.getAttribute('src')).toBe(url);
    if (expected) expect(url).toBe(expected);
    expect(url).not.toContain('"');
    expect(hero.style.backgroundImage.endsWith(`url("${url}")`)).toBe(true);
    expect(hero.style.length).toBe(1);
  });

  it('shows a skin without version, stars, mode or badges, and the first 20 difficulty badges of a map', async () => {
    const difficulties = Array.from({ length: 25 }, (_, i) => ({
      path: `${i}.osu`,
      version: i === 3 ? '  ' : ` D${i} `,
    }));
    const { container } = show({
      list_catalog_items: { value: { count: 2, results: [item(1, { item_type: 'skin' }), item(2, { difficulties })] } },
    });
    await browseAll();
    const [skin, map] = cards(container);
    expect(skin.querySelector('.catalog-facts')).toBeNull();
    expect(skin.querySelector('.catalog-badge')).toBeNull();
    const badges = [...map.querySelectorAll('.catalog-badge')].map((b) => b.textContent);
    expect(badges).toHaveLength(19);
    expect(badges[0]).toBe('D0');
    expect(badges).not.toContain('D20');
    expect(map.querySelector('.catalog-facts')?.textContent).toBe('Hard · 4.25 stars · osu!');
  });

  it('writes numbers in Persian digits on a Persian page', async () => {
    const { container } = show(
      { list_catalog_items: { value: page(1, 1, 1) }, get_catalog_item: { value: item(1) } },
      { language: 'fa' },
    );
    await click(screen.getByText(CATALOG_TEXTS.fa.browseAll));
    expect(container.querySelector('.catalog-stats')?.textContent).toContain('۱٬۲۰۰ ↓');
    await click(container.querySelector('.catalog-details-button')!);
    expect(container.querySelector('.catalog-rating')?.textContent).toBe(`۴٫۳ ★ ${CATALOG_TEXTS.fa.stars}`);
    expect(container.querySelector('.catalog-section-number')?.textContent).toBe(`۰۱ / ${CATALOG_TEXTS.fa.difficulty}`);
  });
});

describe('catalog transfers', () => {
  beforeEach(() => localStorage.clear());
  afterEach(() => {
    cleanup();
    bridge.remove();
  });

  it.each([
    [{ downloaded: [], already_in_folder: [], failures: [] }, true, 'No files were downloaded.'],
    [
      { downloaded: ['a', 'b'], already_in_folder: ['c'], failures: [] },
      false,
      'Downloaded (2); 1 already in the folder',
    ],
    [{ downloaded: [], already_in_folder: ['a', 'b', 'c'], failures: [] }, false, '3 already in the folder'],
    [{ downloaded: ['a', 'b', 'c'], failures: [] }, false, 'Downloaded (3)'],
    [{ downloaded: [], already_in_folder: [], failures: ['X: gone'] }, true, 'No files were downloaded. X: gone'],
    [
      { downloaded: ['a'], already_in_folder: [], failures: ['X: gone', 'Y: bad'], cleanup_warning: true },
      true,
      `Downloaded (1) X: gone; Y: bad ${en.cleanupWarning}`,
    ],
  ])('download report %j gives %s %j', (report, error, text) => {
    expect(downloadSummary(report, 'en', en.cleanupWarning)).toEqual({ error, text });
  });

  it('heads a download that saved nothing on a full disk as a failure, with the reason its row shows', () => {
    const report = {
      downloaded: [],
      already_in_folder: [],
      failures: ['Seed - Long Mix: No space left on device (os error 28)'],
    };
    expect(downloadSummary(report, 'fa', CATALOG_TEXTS.fa.cleanupWarning)).toEqual({
      error: true,
      text: 'هیچ فایلی دانلود نشد. Seed - Long Mix: فضای دیسک پر است: No space left on device (os error 28)',
    });
  });

  it('preselects the default stable installation, and the empty choice puts it back', async () => {
    const { container } = show({ list_catalog_items: { value: page(1, 2, 2) } });
    await browseAll();
    await selectCards(container, 1);
    const choice = container.querySelector('.catalog-import-target select') as HTMLSelectElement;
    expect([...choice.options].map((o) => o.textContent)).toEqual([en.importUnavailable, 'Laptop', 'Desk · default']);
    expect(choice.value).toBe('7');
    await act(() => {
      fireEvent.change(choice, { target: { value: '4' } });
    });
    expect(choice.value).toBe('4');
    await act(() => {
      fireEvent.change(choice, { target: { value: '' } });
    });
    expect(choice.value).toBe('7');
  });

  it('refuses an import without an available stable installation, sending nothing', async () => {
    const { container } = show(
      { list_catalog_items: { value: page(1, 2, 2) } },
      { installations: [STABLE[2], STABLE[3]] },
    );
    await browseAll();
    await selectCards(container, 1);
    const choice = container.querySelector('.catalog-import-target select') as HTMLSelectElement;
    expect([...choice.options].map((o) => o.textContent)).toEqual([en.importUnavailable]);
    expect((screen.getByText(en.importSelected) as HTMLButtonElement).disabled).toBe(true);
  });

  it('selects an item from its details, and clearing the cache keeps the results on screen', async () => {
    const { container } = show({ list_catalog_items: { value: page(1, 2, 2) }, get_catalog_item: { value: item(2) } });
    await browseAll();
    expect(localStorage.getItem('quarn-catalog-cache-v1')).not.toBeNull();
    localStorage.setItem('tolvek-catalog-cache-v1', '{}');
    await click(cards(container)[1].querySelector('.catalog-details-button')!);
    await click(screen.getByText(en.selectForTransfer));
    expect(container.querySelector('.catalog-details')).toBeNull();
    expect(screen.getByText(`1 ${en.selected}`)).toBeTruthy();
    expect((cards(container)[1].querySelector('input[type=checkbox]') as HTMLInputElement).checked).toBe(true);
    await click(screen.getByText(en.clearCache));
    expect([localStorage.getItem('quarn-catalog-cache-v1'), localStorage.getItem('tolvek-catalog-cache-v1')]).toEqual([
      null,
      null,
    ]);
    expect(cards(container)).toHaveLength(2);
  });

  it('needs a folder before downloading, then sends the selected records whole', async () => {
    const { container } = show({
      list_catalog_items: { value: page(1, 3, 3) },
      'plugin:dialog|open': { value: '/home/u/maps' },
      download_catalog_items: { value: { downloaded: ['/home/u/maps/a.osz'], skipped: [], failures: [] } },
    });
    await browseAll();
    await selectCards(container, 2);
    await click(screen.getByText(en.downloadSelected));
    expect(alertText()).toBe(en.destinationMissing);
    await click(screen.getByText(en.chooseDestination));
    expect(screen.getByText('/home/u/maps')).toBeTruthy();
    await click(screen.getByText(en.downloadSelected));
    expect(sentOf('download_catalog_items')).toEqual([
      { apiBaseUrl: BASE, items: [item(1), item(2)], directory: '/home/u/maps' },
    ]);
    expect(statusText(container)).toBe('Downloaded (1)');
    // The selection stays.
    expect(screen.getByText(`2 ${en.selected}`)).toBeTruthy();
  });

  it('refuses an import of more than 20 items with the native message, sending nothing', async () => {
    show({ list_catalog_items: { value: page(1, 24, 24) } });
    await browseAll();
    await act(() => {
      fireEvent.click(screen.getByText(en.selectPage));
    });
    expect(screen.getByText(`24 ${en.selected}`)).toBeTruthy();
    await click(screen.getByText(en.importSelected));
    expect(alertText()).toBe('Select between 1 and 20 catalog items');
    expect(sentOf('import_catalog_items_to_installation')).toEqual([]);
  });

  it.each([
    [
      'imported items refresh the library',
      { imported: ['a', 'b'], skipped: [], failures: [] },
      true,
      { status: en.importDone },
    ],
    [
      'a clean-up warning goes to the error line',
      { imported: ['a', 'b'], skipped: [], failures: [], cleanup_warning: true },
      true,
      { error: `${en.importDone} ${en.cleanupWarning}` },
    ],
    [
      'a refresh that fails says so',
      { imported: ['a'], skipped: ['b'], failures: [] },
      false,
      { status: `${en.importRefreshFailed} 1 already present and skipped.` },
    ],
    [
      'nothing imported',
      { imported: [], skipped: [], failures: [{ title: 'X', error: 'Import failed: bad' }] },
      true,
      { error: `${en.importNone} ${en.importPartial} X: Import failed: bad` },
    ],
  ])('%s', async (_name, report, refreshes, expected) => {
    const onImported = vi.fn(() => (refreshes ? Promise.resolve() : Promise.reject(new Error('scan failed'))));
    const { container } = show(
      { list_catalog_items: { value: page(1, 3, 3) }, import_catalog_items_to_installation: { value: report } },
      { onImported },
    );
    await browseAll();
    await selectCards(container, 2);
    await click(screen.getByText(en.importSelected));
    expect(sentOf('import_catalog_items_to_installation')).toEqual([
      { apiBaseUrl: BASE, items: [item(1), item(2)], installationId: 7 },
    ]);
    expect(onImported).toHaveBeenCalledTimes(report.imported.length > 0 ? 1 : 0);
    expect({ error: alertText(), status: statusText(container) }).toEqual({ error: '', status: '', ...expected });
  });

  it('disables the transfer buttons for more than 100 selected items', async () => {
    // One oversized reply stands in for five pages of results.
    const { container } = show({ list_catalog_items: { value: page(1, 101, 101) } });
    await browseAll();
    await selectCards(container, 101);
    // The bar is searched directly: text queries over a hundred cards are slow.
    const bar = container.querySelector('.catalog-selection-bar')!;
    expect(bar.querySelector('span')?.textContent).toBe(`101 ${en.selected}`);
    const buttons = [...bar.querySelectorAll('button')];
    for (const label of [en.addToCollection, en.importSelected, en.downloadSelected]) {
      expect(buttons.find((b) => b.textContent === label)?.disabled).toBe(true);
    }
  });
});

describe('catalog social actions', () => {
  beforeEach(() => localStorage.clear());
  afterEach(() => {
    cleanup();
    bridge.remove();
  });

  it('toggles a favourite: the card count and word change, the open details keep theirs', async () => {
    const { container } = show({
      list_catalog_items: { value: page(1, 1, 1) },
      get_catalog_item: { value: item(1) },
      toggle_catalog_favorite: { value: { favorited: true, favorite_count: 4 } },
    });
    await browseAll();
    await click(container.querySelector('.catalog-details-button')!);
    await click(container.querySelector('.catalog-favorite')!);
    expect(sentOf('toggle_catalog_favorite')).toEqual([{ accountId: 'acct-1', apiBaseUrl: BASE, sha256: digest(1) }]);
    expect(container.querySelector('.catalog-favorite')?.textContent).toBe(`${en.unfavorite} ♥ (4)`);
    expect(container.querySelector('.catalog-details-counts')?.textContent).toContain(`3 ${en.favorites}`);
    expect(statusText(container)).toBe(en.favoriteDone);
  });

  it('asks a signed-out user to sign in before a favourite, a post or the picker', async () => {
    const { container } = show(
      { list_catalog_items: { value: page(1, 1, 1) }, list_catalog_comments: { value: { results: [] } } },
      { accountId: '' },
    );
    await browseAll();
    await click(container.querySelector('.catalog-favorite')!);
    expect(alertText()).toBe(en.signIn);
    await selectCards(container, 1);
    await click(screen.getByText(en.addToCollection));
    expect(alertText()).toBe(en.signIn);
    // Comments can still be read; posting stays off.
    await click(container.querySelector('.catalog-comments-button')!);
    expect(screen.getByText(en.commentEmpty)).toBeTruthy();
    expect(container.querySelector('.catalog-comments-sign-in')?.textContent).toBe(en.signIn);
    expect((screen.getByText(en.postComment) as HTMLButtonElement).disabled).toBe(true);
    expect(bridge.commands().filter((c) => c !== 'list_catalog_items')).toEqual(['list_catalog_comments']);
  });

  it('loads comments once, keeps 50, and a failed load closes the panel so the next opening asks again', async () => {
    let fail = true;
    const many = Array.from({ length: 60 }, (_, i) => ({
      id: i,
      username: `u${i}`,
      content: `c${i}`,
      created_at: 'x',
    }));
    const { container } = show({
      list_catalog_items: { value: page(1, 1, 1) },
      list_catalog_comments: () =>
        fail ? { error: 'Could not load catalog comments' } : { value: { count: 60, results: many } },
    });
    await browseAll();
    const button = () => container.querySelector('.catalog-comments-button')!;
    await click(button());
    expect(alertText()).toBe('Could not load catalog comments');
    expect(container.querySelector('.catalog-comments')).toBeNull();
    fail = false;
    await click(button());
    expect(container.querySelectorAll('.catalog-comments li')).toHaveLength(50);
    expect(button().textContent).toBe(`${en.comments} (50)`);
    await click(button());
    await click(button());
    expect(sentOf('list_catalog_comments')).toHaveLength(2);
  });

  it.each([
    ['blank', '   ', en.commentInvalid],
    ['1001 code points', 'a'.repeat(1001), en.commentInvalid],
    ['a line break', 'first\nsecond', 'Comment must contain 1 to 1000 characters and no control characters'],
    ['a tab', 'a\tb', 'Comment must contain 1 to 1000 characters and no control characters'],
  ])('refuses a %s comment before sending', async (_name, text, message) => {
    const { container } = show({
      list_catalog_items: { value: page(1, 1, 1) },
      list_catalog_comments: { value: { results: [] } },
    });
    await browseAll();
    await click(container.querySelector('.catalog-comments-button')!);
    const field = container.querySelector('.catalog-comments textarea') as HTMLTextAreaElement;
    await act(() => {
      fireEvent.input(field, { target: { value: text } });
    });
    const post = screen.getByText(en.postComment) as HTMLButtonElement;
    if (post.disabled) {
      // A blank text cannot be posted at all.
      expect(text.trim()).toBe('');
    } else {
      await click(post);
      expect(alertText()).toBe(message);
    }
    expect(sentOf('create_catalog_comment')).toEqual([]);
    expect(field.value).toBe(text);
  });

  it('posts a comment of 1000 code points as typed and lists it first, cut to 50', async () => {
    const old = Array.from({ length: 50 }, (_, i) => ({
      id: i,
      username: 'old',
      content: `c${i}`,
      created_at: '2026-01-01',
    }));
    const text = `${'😀'.repeat(10)}${'a'.repeat(990)}`;
    const { container } = show({
      list_catalog_items: { value: page(1, 1, 1) },
      list_catalog_comments: { value: { results: old } },
      create_catalog_comment: {
        value: { id: 99, username: 'me', content: 'new one', created_at: '2026-02-01T00:00:00Z' },
      },
    });
    await browseAll();
    await click(container.querySelector('.catalog-comments-button')!);
    const field = container.querySelector('.catalog-comments textarea') as HTMLTextAreaElement;
    await act(() => {
      fireEvent.input(field, { target: { value: text } });
    });
    expect(container.querySelector('.catalog-comment-counter')?.textContent).toBe('1000/1000');
    await click(screen.getByText(en.postComment));
    expect(sentOf('create_catalog_comment')).toEqual([
      { accountId: 'acct-1', apiBaseUrl: BASE, sha256: digest(1), content: text },
    ]);
    const listed = [...container.querySelectorAll('.catalog-comments li')];
    expect(listed).toHaveLength(50);
    expect(listed[0].textContent).toContain('me: new one');
    expect(field.value).toBe('');
    expect(statusText(container)).toBe('');
  });

  it("offers only the signed-in user's own collections, adds the selection and empties it", async () => {
    const uuid = (n: number) => `00000000-0000-4000-8000-00000000000${n}`;
    const collection = (n: number, owner: string) => ({
      id: uuid(n),
      owner_username: owner,
      title: `List ${n}`,
      items: [],
    });
    const { container } = show({
      list_catalog_items: { value: page(1, 3, 3) },
      list_catalog_collections: {
        value: { results: [collection(1, 'someone'), collection(2, ''), collection(3, 'me'), collection(4, 'me')] },
      },
      add_catalog_collection_items: { value: { ...collection(3, 'me'), title: 'List 3' } },
    });
    await browseAll();
    await selectCards(container, 3);
    await click(cards(container)[1].querySelector('input')!);
    await click(screen.getByText(en.addToCollection));
    const picker = container.querySelector('.collection-picker select') as HTMLSelectElement;
    expect([...picker.options].map((o) => o.textContent)).toEqual([en.chooseCollection, 'List 3', 'List 4']);
    expect(picker.value).toBe(uuid(3));
    await click(screen.getByText(en.addItems));
    expect(sentOf('add_catalog_collection_items')).toEqual([
      { accountId: 'acct-1', apiBaseUrl: BASE, collectionId: uuid(3), hashes: [digest(1), digest(3)] },
    ]);
    expect(statusText(container)).toBe(`${en.collectionAdded} List 3`);
    expect(container.querySelector('.collection-picker')).toBeNull();
    expect(container.querySelector('.catalog-selection-bar')).toBeNull();
  });

  it('shows the empty picker with the add button off when the user owns no collection', async () => {
    const { container } = show({
      list_catalog_items: { value: page(1, 1, 1) },
      list_catalog_collections: {
        value: { results: [{ id: 'x', owner_username: 'someone', title: 'Theirs', items: [] }] },
      },
    });
    await browseAll();
    await selectCards(container, 1);
    await click(screen.getByText(en.addToCollection));
    expect(container.querySelector('.collection-picker-empty')?.textContent).toBe(en.empty);
    expect((screen.getByText(en.addItems) as HTMLButtonElement).disabled).toBe(true);
  });
});

describe('leaving the catalog and coming back', () => {
  it('finds the results, the selection and the folder as they were, without a new search', async () => {
    const kept = keptCatalog();
    const first = show(
      { list_catalog_items: { value: page(1, 3, 3) }, 'plugin:dialog|open': { value: '/home/u/maps' } },
      { catalog: kept },
    );
    await browseAll();
    await selectCards(first.container, 2);
    await click(screen.getByText(en.chooseDestination));
    first.unmount();
    const searches = sentOf('list_catalog_items').length;

    const again = show({ list_catalog_items: { value: page(1, 3, 3) } }, { catalog: kept });
    await act(settle);
    expect(
      cards(again.container).map((c) => (c.querySelector('input[type=checkbox]') as HTMLInputElement).checked),
    ).toEqual([true, true, false]);
    expect([screen.getByText('/home/u/maps').textContent, screen.getByText(`2 ${en.selected}`)]).toBeTruthy();
    expect(sentOf('list_catalog_items')).toHaveLength(0);
    expect(searches).toBe(1);
  });

  it('searches again when it comes back for another search', async () => {
    const kept = keptCatalog();
    show({ list_catalog_items: { value: page(1, 3, 3) } }, { catalog: kept, initialQuery: 'one' }).unmount();
    show({ list_catalog_items: { value: page(4, 4, 1) } }, { catalog: kept, initialQuery: 'two' });
    await act(settle);
    expect(sentOf('list_catalog_items').map((a) => (a.request as { query: string }).query)).toEqual(['two']);
  });
});
