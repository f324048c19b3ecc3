import { describe, expect, it, vi } from 'vitest';

import {
  COLLECTION_IMPORT_LIMIT,
  COLLECTION_IMPORT_LIMIT_MESSAGE,
  type CollectionsContext,
  createCollections,
  initialCollectionsState,
} from './collectionsState';
import { later } from '../testing/pages';
import { COLLECTIONS_TEXTS } from './texts';
import type { CatalogCollection, InstallationRecord } from '../bridge/records';

const BASE = 'https://api.example';
const en = COLLECTIONS_TEXTS.en;
const STABLE: InstallationRecord[] = [
  { id: 3, name: 'Laptop', kind: 'stable', path: '/a', is_default: false, available: true },
  { id: 8, name: 'Desk', kind: 'stable', path: '/b', is_default: true, available: true },
];

const collection = (id: string, itemCount = 0): CatalogCollection => ({
  id,
  owner_username: 'me',
  title: `Collection ${id}`,
  description: '',
  cover_url: '',
  is_public: true,
  item_count: itemCount,
  items: Array.from({ length: itemCount }, (_, i) => ({
    sha256: String(i).padStart(64, '0'),
    item_type: 'beatmap',
    title: `Song ${i}`,
    artist: 'A',
    creator: 'M',
  })),
  updated_at: '2026-01-01T00:00:00Z',
});

function setup(api: Record<string, (...args: never[]) => unknown>, over: Partial<CollectionsContext> = {}) {
  const context: CollectionsContext = {
    api: api as unknown as CollectionsContext['api'],
    apiBaseUrl: BASE,
    desktop: true,
    language: 'en',
    accountId: 'acct-1',
    onImported: vi.fn(() => Promise.resolve()),
    ...over,
  };
  return { page: createCollections(() => context, initialCollectionsState(STABLE)), context };
}

// Opens a collection whose details hold the given number of items.
async function opened(api: Record<string, (...args: never[]) => unknown>, itemCount: number) {
  const s = setup({ getCatalogCollection: vi.fn(async () => collection('c1', itemCount)), ...api });
  await s.page.toggleCard('c1');
  return s;
}

describe('the collection list', () => {
  it('starts on the default stable installation as the import destination', () => {
    expect(initialCollectionsState(STABLE).destination).toBe('8');
    expect(initialCollectionsState([]).destination).toBe('');
  });

  it('drops the list of an account that was left before its answer came', async () => {
    const answers = { old: later<unknown>(), now: later<unknown>() };
    const { page, context } = setup({
      listCatalogCollections: vi.fn(
        (_base: string, account: string) => (account === 'old' ? answers.old : answers.now).promise,
      ),
    });
    context.accountId = 'old';
    const first = page.loadList();
    context.accountId = 'now';
    const second = page.loadList();
    answers.now.resolve({ results: [collection('mine')] });
    await second;
    answers.old.resolve({ results: [collection('theirs')] });
    await first;
    expect(page.state().collections.map((c) => c.id)).toEqual(['mine']);
    expect(page.state().loading).toBe(false);
  });

  it.each([
    { what: 'outside the desktop shell', over: { desktop: false } },
    { what: 'without a service address', over: { apiBaseUrl: '' } },
  ])('shows the preview $what and asks nothing', async ({ over }) => {
    const list = vi.fn();
    const { page } = setup({ listCatalogCollections: list }, over);
    await page.loadList();
    expect(page.state()).toMatchObject({ preview: true, loading: false, error: '' });
    expect(list).not.toHaveBeenCalled();
  });

  it('puts a new collection first, in place of an older copy, and empties the form', async () => {
    const { page } = setup({
      listCatalogCollections: vi.fn(async () => ({ results: [collection('a'), collection('b')] })),
      createCatalogCollection: vi.fn(async () => ({ ...collection('b'), title: 'Renamed' })),
    });
    await page.loadList();
    page.toggleForm();
    page.setTitle('Renamed');
    await page.create();
    expect(page.state().collections.map((c) => `${c.id}:${c.title}`)).toEqual(['b:Renamed', 'a:Collection a']);
    expect(page.state()).toMatchObject({ title: '', formOpen: false, creating: false, status: en.created });
  });

  it('keeps the form as typed when the service refuses the new collection', async () => {
    const { page } = setup({ createCatalogCollection: vi.fn(async () => Promise.reject('Title taken')) });
    page.toggleForm();
    page.setTitle('Mine');
    page.setDescription('text');
    await page.create();
    expect(page.state()).toMatchObject({
      title: 'Mine',
      description: 'text',
      formOpen: true,
      error: 'Title taken',
      creating: false,
    });
  });
});

describe('an open collection', () => {
  it('shows only the card opened last, leaving it loading until its own answer', async () => {
    const answers = { c1: later<unknown>(), c2: later<unknown>() };
    const { page } = setup({ getCatalogCollection: vi.fn((_base: string, id: 'c1' | 'c2') => answers[id].promise) });
    const first = page.toggleCard('c1');
    const second = page.toggleCard('c2');
    answers.c1.resolve(collection('c1', 1));
    await first;
    expect(page.state()).toMatchObject({ expanded: 'c2', details: null, detailsLoading: true });
    answers.c2.reject('Gone');
    await second;
    expect(page.state()).toMatchObject({ expanded: '', details: null, detailsLoading: false, error: 'Gone' });
  });

  it('refuses to import more items than the native import takes, sending nothing', async () => {
    const importer = vi.fn();
    const { page } = await opened({ importCatalogCollectionToInstallation: importer }, COLLECTION_IMPORT_LIMIT + 1);
    await page.importCollection('c1');
    expect(page.state().error).toBe(COLLECTION_IMPORT_LIMIT_MESSAGE);
    expect(importer).not.toHaveBeenCalled();
  });

  it('imports into the chosen installation and tells partial failures and a cleanup warning apart', async () => {
    const importer = vi
      .fn()
      .mockResolvedValueOnce({ imported: [{}, {}], failures: [] })
      .mockResolvedValueOnce({ imported: [{}], failures: [], cleanup_warning: true })
      .mockResolvedValueOnce({ imported: [], failures: [{ title: 'Song 1', error: 'Broken' }] });
    const { page, context } = await opened({ importCatalogCollectionToInstallation: importer }, 2);
    page.chooseDestination('3');
    await page.importCollection('c1');
    expect(importer).toHaveBeenLastCalledWith(BASE, collection('c1', 2), 3);
    expect(page.state()).toMatchObject({ status: `${en.importDone} 2`, error: '', importBusy: false });
    await page.importCollection('c1');
    expect(page.state().status).toBe(`${en.importDone} 1 · ${en.importPartial}`);
    await page.importCollection('c1');
    expect(page.state()).toMatchObject({ status: '', error: `${en.importPartial} Song 1: Broken` });
    expect(context.onImported).toHaveBeenCalledTimes(2);
  });

  it.each([
    { what: 'an empty answer', answer: '' },
    { what: 'an empty list', answer: [] },
    { what: 'no answer', answer: null },
  ])('downloads nothing when the folder dialog gives $what', async ({ answer }) => {
    const download = vi.fn();
    const { page } = await opened(
      { selectDirectory: vi.fn(async () => answer), downloadCatalogCollection: download },
      2,
    );
    await page.download('c1');
    expect(download).not.toHaveBeenCalled();
    expect(page.state()).toMatchObject({ downloadBusy: false, error: '', status: '' });
  });
});
