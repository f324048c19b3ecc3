import { beforeEach, describe, expect, it, vi } from 'vitest';

import { writeCatalogCache } from './cache';
import {
  COMMENTS_KEPT,
  type CatalogContext,
  createCatalog,
  initialCatalogState,
  pageTicked,
  reduceCatalog,
} from './catalogState';
import { later } from '../testing/pages';
import { PAGE_SIZE, buildQuery, cacheKey, EMPTY_FILTERS } from './query';
import { CATALOG_TEXTS } from './texts';
import type { CatalogItem } from '../bridge/records';

const BASE = 'https://api.example';
const en = CATALOG_TEXTS.en;
const digest = (n: number) => n.toString(16).padStart(64, '0');
const item = (n: number) =>
  ({
    sha256: digest(n),
    item_type: 'beatmap',
    title: `Song ${n}`,
    artist: 'A',
    creator: 'M',
    file_size: 1,
  }) as CatalogItem;
const items = (from: number, to: number) => Array.from({ length: to - from + 1 }, (_, i) => item(from + i));

function setup(api: Record<string, (...args: never[]) => unknown>, over: Partial<CatalogContext> = {}) {
  const notify = vi.fn();
  const context: CatalogContext = {
    api: api as unknown as CatalogContext['api'],
    apiBaseUrl: BASE,
    desktop: true,
    accounts: { username: () => 'me' },
    language: 'en',
    accountId: 'acct-1',
    installations: [],
    onImported: () => Promise.resolve(),
    onNotify: notify,
    ...over,
  };
  const catalog = createCatalog(() => context, initialCatalogState('grid'));
  return { catalog, notify, context };
}

const flush = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

beforeEach(() => localStorage.clear());

describe('catalog searches', () => {
  it('drops the answer of a search that a newer one has overtaken', async () => {
    const first = later<unknown>();
    const second = later<unknown>();
    const answers = [first, second];
    const { catalog } = setup({ listCatalogItems: vi.fn(() => answers.shift()!.promise) });
    const a = catalog.search(1, false, 'old');
    const b = catalog.search(1, false, 'new');
    second.resolve({ count: 1, results: [item(2)] });
    await b;
    first.resolve({ count: 9, results: [item(1)] });
    await a;
    expect(catalog.state().results.map((i) => i.title)).toEqual(['Song 2']);
    expect(catalog.state().total).toBe(1);
    expect(catalog.state().loading).toBe(false);
  });

  it('keeps loading while the latest search runs, even when an older one ends first', async () => {
    const first = later<unknown>();
    const second = later<unknown>();
    const answers = [first, second];
    const { catalog } = setup({ listCatalogItems: vi.fn(() => answers.shift()!.promise) });
    const a = catalog.search(1, false);
    void catalog.search(1, false);
    first.reject('gone');
    await a;
    expect(catalog.state().loading).toBe(true);
    expect(catalog.state().error).toBe('');
    second.resolve({ count: 0, results: [] });
    await flush();
    expect(catalog.state().loading).toBe(false);
  });

  it('appends further pages without repeats and keeps the selection; a new first page clears it', async () => {
    const replies = [
      { count: 4, results: items(1, 2) },
      { count: 4, results: [item(2), item(3)] },
      { count: 1, results: [item(7)] },
    ];
    const { catalog } = setup({ listCatalogItems: vi.fn(async () => replies.shift()) });
    await catalog.search(1, false);
    catalog.toggleItem(digest(1));
    await catalog.search(2, true);
    expect(catalog.state().results.map((i) => i.sha256)).toEqual([digest(1), digest(2), digest(3)]);
    expect(catalog.state().currentPage).toBe(2);
    expect([...catalog.state().selection]).toEqual([digest(1)]);
    await catalog.search(1, false);
    expect(catalog.state().results.map((i) => i.sha256)).toEqual([digest(7)]);
    expect(catalog.state().selection.size).toBe(0);
  });

  it('shows the last good answer of the same search when it fails, and says how old it is', async () => {
    const request = buildQuery(EMPTY_FILTERS, 1, '');
    writeCatalogCache(cacheKey(BASE, request), 5, items(1, 2));
    const { catalog, notify } = setup({ listCatalogItems: vi.fn(async () => Promise.reject('offline')) });
    await catalog.search(1, false);
    const state = catalog.state();
    expect(state.results).toHaveLength(2);
    expect(state.total).toBe(5);
    expect(state.searched).toBe(true);
    expect(state.error).toBe('');
    expect(state.status.startsWith(`${en.cached} `)).toBe(true);
    expect(notify).not.toHaveBeenCalled();
  });

  it.each([
    { what: 'no saved answer', cached: false, append: false },
    { what: 'a failed further page, even with a saved first page', cached: true, append: true },
  ])('reports the failure with $what, keeping what is shown', async ({ cached, append }) => {
    if (cached) writeCatalogCache(cacheKey(BASE, buildQuery(EMPTY_FILTERS, 2, '')), 5, items(1, 2));
    const replies: (() => Promise<unknown>)[] = [
      async () => ({ count: 30, results: [item(9)] }),
      () => Promise.reject('Too many requests'),
    ];
    const { catalog, notify } = setup({ listCatalogItems: vi.fn(() => replies.shift()!()) });
    // The shown page came from another search, so its saved answer does not stand in.
    await catalog.search(1, false, 'first');
    await catalog.search(append ? 2 : 1, append, '');
    expect(catalog.state().results.map((i) => i.title)).toEqual(['Song 9']);
    expect(catalog.state().error).toBe('Too many requests');
    expect(notify).toHaveBeenCalledTimes(1);
    expect(notify).toHaveBeenCalledWith('Too many requests', 'error', 'Catalog');
  });

  it('reads the page inputs as they are when the call is made', async () => {
    const list = vi.fn(async () => ({ count: 0, results: [] }));
    const { catalog, context } = setup({ listCatalogItems: list }, { desktop: false });
    await catalog.search(1, false);
    expect(catalog.state().error).toBe(en.localOnly);
    context.desktop = true;
    await catalog.search(1, false);
    expect(list).toHaveBeenCalledTimes(1);
    expect(catalog.state().error).toBe('');
  });
});

describe('catalog details and comments', () => {
  it('keeps only the details of the card opened last, and a second press closes them', async () => {
    const answers = new Map([
      [digest(1), later<unknown>()],
      [digest(2), later<unknown>()],
    ]);
    const { catalog } = setup({ getCatalogItem: vi.fn((_base: string, sha: string) => answers.get(sha)!.promise) });
    const a = catalog.openDetails(item(1));
    const b = catalog.openDetails(item(2));
    answers.get(digest(1))!.resolve({ ...item(1), title: 'late' });
    await a;
    expect(catalog.state().detail).toBeNull();
    expect(catalog.state().detailLoading).toBe(true);
    answers.get(digest(2))!.resolve({ ...item(2), title: 'wanted' });
    await b;
    expect(catalog.state().detail).toEqual({ sha256: digest(2), item: { ...item(2), title: 'wanted' } });
    expect(catalog.state().detailLoading).toBe(false);
    await catalog.openDetails(item(2));
    expect(catalog.state().detail).toBeNull();
  });

  it('closes comments that could not be loaded, and fetches loaded ones only once', async () => {
    const list = vi
      .fn()
      .mockRejectedValueOnce('Not found')
      .mockResolvedValue({ results: [{ id: 1 }] });
    const { catalog, notify } = setup({ listCatalogComments: list });
    await catalog.toggleComments(digest(1));
    expect(catalog.state().openComments.has(digest(1))).toBe(false);
    expect(catalog.state().commentSlot).toBe('');
    expect(notify).toHaveBeenCalledWith('Not found', 'error', 'Catalog');
    await catalog.toggleComments(digest(1));
    await catalog.toggleComments(digest(1));
    await catalog.toggleComments(digest(1));
    expect(catalog.state().openComments.has(digest(1))).toBe(true);
    expect(list).toHaveBeenCalledTimes(2);
  });

  it('puts a posted comment first, keeps at most the newest ones and empties the draft', async () => {
    const old = Array.from({ length: COMMENTS_KEPT }, (_, i) => ({
      id: i,
      username: 'u',
      content: `c${i}`,
      created_at: '',
    }));
    const { catalog } = setup({
      listCatalogComments: vi.fn(async () => ({ results: old })),
      createCatalogComment: vi.fn(async () => ({ id: 99, username: 'me', content: 'new', created_at: '' })),
    });
    await catalog.toggleComments(digest(1));
    catalog.setDraft(digest(1), 'new');
    await catalog.postComment(digest(1));
    const list = catalog.state().comments.get(digest(1))!;
    expect(list).toHaveLength(COMMENTS_KEPT);
    expect(list[0].id).toBe(99);
    expect(list.at(-1)!.id).toBe(COMMENTS_KEPT - 2);
    expect(catalog.state().drafts.get(digest(1))).toBe('');
  });

  it('keeps the draft and says why when a comment fails to post', async () => {
    const { catalog, notify } = setup({ createCatalogComment: vi.fn(async () => Promise.reject('Rate limited')) });
    catalog.setDraft(digest(1), 'hello');
    await catalog.postComment(digest(1));
    expect(catalog.state().drafts.get(digest(1))).toBe('hello');
    expect(catalog.state().comments.has(digest(1))).toBe(false);
    expect(notify).toHaveBeenCalledWith('Rate limited', 'error', 'Catalog');
  });
});

describe('the catalog selection', () => {
  it('ticks and unticks the items of the current result page only', () => {
    let state = reduceCatalog(initialCatalogState('grid'), {
      type: 'results',
      received: items(1, PAGE_SIZE + 2),
      count: PAGE_SIZE + 2,
      page: 2,
      append: false,
    });
    state = reduceCatalog(state, { type: 'toggleItem', sha256: digest(1) });
    state = reduceCatalog(state, { type: 'togglePage' });
    expect(pageTicked(state)).toBe(true);
    expect([...state.selection].sort()).toEqual([digest(1), digest(PAGE_SIZE + 1), digest(PAGE_SIZE + 2)].sort());
    state = reduceCatalog(state, { type: 'togglePage' });
    expect([...state.selection]).toEqual([digest(1)]);
  });

  it('adds the selection to one of the own collections, then closes the picker and clears the selection', async () => {
    const add = vi.fn(async () => ({ title: 'Mine' }));
    const { catalog } = setup({
      listCatalogItems: vi.fn(async () => ({ count: 2, results: items(1, 2) })),
      listCatalogCollections: vi.fn(async () => ({
        results: [
          { id: 'theirs', owner_username: 'other' },
          { id: 'mine', owner_username: 'me' },
        ],
      })),
      addCatalogCollectionItems: add,
    });
    await catalog.search(1, false);
    catalog.toggleItem(digest(2));
    await catalog.openPicker();
    expect(catalog.state().picker?.collections.map((c) => c.id)).toEqual(['mine']);
    expect(catalog.state().picker?.chosen).toBe('mine');
    await catalog.addToCollection();
    expect(add).toHaveBeenCalledWith('acct-1', BASE, 'mine', [digest(2)]);
    expect(catalog.state().picker).toBeNull();
    expect(catalog.state().selection.size).toBe(0);
    expect(catalog.state().status).toBe(`${en.collectionAdded} Mine`);
    expect(catalog.state().adding).toBe(false);
  });
});
