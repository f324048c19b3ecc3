import { act, cleanup, fireEvent, render, screen } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { NativeApi } from '../bridge/native';
import { failureCases } from '../testing/failures';
import { type FakeBridge, type Script, installFakeBridge, settle } from '../testing/fakeBridge';
import { CollectionsPage, type CollectionsPageProps } from './CollectionsPage';
import { alertText, argsSent, click, statusText } from '../testing/pages';
import { COLLECTIONS_TEXTS } from './texts';
import type { InstallationRecord } from '../bridge/records';

const BASE = 'https://api.example';
const en = COLLECTIONS_TEXTS.en;
const uuid = (n: number) => `00000000-0000-4000-8000-${String(n).padStart(12, '0')}`;
const entry = (n: number) => ({
  sha256: n.toString(16).padStart(64, '0'),
  item_type: n % 2 ? 'beatmap' : 'skin',
  title: `Item ${n}`,
  artist: 'Artist',
  creator: 'Maker',
  file_size: 10,
  position: n,
});
function collection(n: number, items = 2, extra: Record<string, unknown> = {}) {
  return {
    id: uuid(n),
    owner_username: 'owner',
    title: `Collection ${n}`,
    description: '',
    cover_url: '',
    is_public: true,
    item_count: items,
    items: Array.from({ length: items }, (_, i) => entry(i + 1)),
    created_at: '2026-01-01T00:00:00Z',
    updated_at: '2026-03-04T00:00:00Z',
    ...extra,
  };
}
const STABLE: InstallationRecord[] = [
  { id: 3, name: 'Main', kind: 'stable', path: '/a', is_default: true, available: true },
];

let bridge: FakeBridge;

function show(script: Script, props: Partial<CollectionsPageProps> = {}) {
  bridge = installFakeBridge(script);
  return render(
    <CollectionsPage
      api={NativeApi}
      language="en"
      installations={STABLE}
      onImported={() => Promise.resolve()}
      onBrowse={() => undefined}
      accountId="acct-1"
      apiBaseUrl={BASE}
      desktop
      {...props}
    />,
  );
}

const sentOf = (cmd: string) => argsSent(bridge, cmd);
const viewButtons = (container: Element) => [...container.querySelectorAll('.collection-card-body > button')];

describe('collections page', () => {
  beforeEach(() => localStorage.clear());
  afterEach(() => {
    cleanup();
    bridge.remove();
  });

  it('lists anonymously when signed out, with creating off and the sign-in hint shown', async () => {
    const { container } = show(
      { list_catalog_collections: { value: { results: [collection(1)] } } },
      { accountId: '' },
    );
    await act(settle);
    expect(sentOf('list_catalog_collections')).toEqual([{ apiBaseUrl: BASE, accountId: '', page: 1 }]);
    expect((screen.getByText(en.create) as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByText(en.signIn)).toBeTruthy();
    expect(container.querySelector('.collection-card footer')?.textContent).toBe('Updated 3/4/2026');
  });

  it('enters preview mode outside the desktop shell, asking nothing, and its button shows the catalog', async () => {
    const onBrowse = vi.fn();
    show({}, { desktop: false, onBrowse });
    await act(settle);
    expect(bridge.sent).toEqual([]);
    expect(screen.getByText(en.preview)).toBeTruthy();
    await click(screen.getByText('Browse beatmaps ↗'));
    expect(onBrowse).toHaveBeenCalledTimes(1);
  });

  it('reloads the list when the language changes, and shows a dash for a date it cannot read', async () => {
    const script: Script = {
      list_catalog_collections: { value: { results: [collection(1, 1, { updated_at: 'soon' })] } },
    };
    const { container, rerender } = show(script);
    await act(settle);
    expect(container.querySelector('.collection-card footer')?.textContent).toBe('Updated —');
    rerender(
      <CollectionsPage
        api={NativeApi}
        language="fa"
        installations={STABLE}
        onImported={() => Promise.resolve()}
        onBrowse={() => undefined}
        accountId="acct-1"
        apiBaseUrl={BASE}
        desktop
      />,
    );
    await act(settle);
    expect(sentOf('list_catalog_collections')).toHaveLength(2);
    expect(container.querySelector('.collections-page')?.getAttribute('dir')).toBe('rtl');
  });

  it('drops a details answer that lands after another card was opened', async () => {
    const { container } = show({
      list_catalog_collections: { value: { results: [collection(1), collection(2)] } },
      get_catalog_collection: 'pending',
    });
    await act(settle);
    await click(viewButtons(container)[0]);
    await click(viewButtons(container)[1]);
    const [first, second] = bridge.pending('get_catalog_collection');
    await act(async () => {
      first.resolve(collection(1));
      await settle();
    });
    expect(container.querySelector('.collection-details')).toBeNull();
    // The card opened second is still loading, whatever the first answer did.
    expect(viewButtons(container)[1].textContent).toBe(en.loading);
    await act(async () => {
      second.resolve(collection(2));
      await settle();
    });
    const open = container.querySelector('.collection-card.is-expanded');
    expect(open?.querySelector('.collection-details h4')?.textContent).toBe('Collection 2');
    expect([...open!.querySelectorAll('.collection-position')].map((p) => p.textContent)).toEqual(['01', '02']);
  });

  it('collapses the card when its details fail', async () => {
    const { container } = show({
      list_catalog_collections: { value: { results: [collection(1)] } },
      get_catalog_collection: { error: 'Collection details failed (500)' },
    });
    await act(settle);
    await click(viewButtons(container)[0]);
    expect(alertText()).toBe('Collection details failed (500)');
    expect(container.querySelector('.collection-card.is-expanded')).toBeNull();
  });

  it.each(failureCases(en.failed, 'Collection list failed (503)'))(
    'a failed list shows $form as the reason',
    async ({ failure, shown }) => {
      show({}, { api: { ...NativeApi, listCatalogCollections: () => Promise.reject(failure) } });
      await act(settle);
      expect(alertText()).toBe(shown);
    },
  );

  it.each([
    ['a line break in the description', 'Mine', 'line one\nline two'],
    ['a tab in the title', 'Mi\tne', ''],
  ])('refuses %s with the native rule, sending nothing and keeping the form', async (_name, title, description) => {
    const { container } = show({ list_catalog_collections: { value: { results: [] } } });
    await act(settle);
    await click(screen.getByText(en.create));
    await act(() => {
      fireEvent.input(container.querySelector('.collections-form input[type=text]')!, { target: { value: title } });
      fireEvent.input(container.querySelector('.collections-form textarea')!, { target: { value: description } });
    });
    await click(screen.getByText(en.save));
    expect(alertText()).toBe('Collection title or description is invalid');
    expect(sentOf('create_catalog_collection')).toEqual([]);
    expect((container.querySelector('.collections-form textarea') as HTMLTextAreaElement).value).toBe(description);
  });

  it('puts a created collection first, replacing a listed one with the same id', async () => {
    const { container } = show({
      list_catalog_collections: { value: { results: [collection(1), collection(2)] } },
      create_catalog_collection: { value: collection(2, 0, { title: 'Renamed' }) },
    });
    await act(settle);
    await click(screen.getByText(en.create));
    await act(() => {
      fireEvent.input(container.querySelector('.collections-form input[type=text]')!, {
        target: { value: ' Renamed ' },
      });
    });
    await click(screen.getByText(en.save));
    expect(sentOf('create_catalog_collection')).toEqual([
      { accountId: 'acct-1', apiBaseUrl: BASE, title: ' Renamed ', description: '', isPublic: true },
    ]);
    expect([...container.querySelectorAll('.collection-card h3')].map((h) => h.textContent)).toEqual([
      'Renamed',
      'Collection 1',
    ]);
    expect(container.querySelector('.collections-form')).toBeNull();
    expect(statusText(container)).toBe(en.created);
  });

  it('downloads the opened collection into the chosen folder; a cancelled dialog changes nothing', async () => {
    let folder: unknown = null;
    const { container } = show({
      list_catalog_collections: { value: { results: [collection(1, 3)] } },
      get_catalog_collection: { value: collection(1, 3) },
      'plugin:dialog|open': () => ({ value: folder }),
      download_catalog_collection: {
        value: { downloaded: ['a', 'b', 'c'], skipped: [], failures: [], cleanup_warning: true },
      },
    });
    await act(settle);
    await click(viewButtons(container)[0]);
    await click(screen.getByText(en.download));
    expect(sentOf('download_catalog_collection')).toEqual([]);
    expect((screen.getByText(en.download) as HTMLButtonElement).disabled).toBe(false);
    folder = ['/home/u/sets', '/other'];
    await click(screen.getByText(en.download));
    expect(sentOf('download_catalog_collection')).toEqual([
      { apiBaseUrl: BASE, collection: collection(1, 3), directory: '/home/u/sets' },
    ]);
    expect(statusText(container)).toBe(`${en.downloadDone} 3 · ${en.downloadPartial}`);
  });

  it('imports the opened collection, lists item failures and still refreshes the library', async () => {
    const onImported = vi.fn(() => Promise.resolve());
    const { container } = show(
      {
        list_catalog_collections: { value: { results: [collection(1)] } },
        get_catalog_collection: { value: collection(1) },
        import_catalog_collection_to_installation: {
          value: { imported: ['/s/a'], skipped: [], failures: [{ title: 'Item 2', error: 'Import failed: bad' }] },
        },
      },
      { onImported },
    );
    await act(settle);
    await click(viewButtons(container)[0]);
    await click(screen.getByText(en.importStable));
    expect(sentOf('import_catalog_collection_to_installation')).toEqual([
      { apiBaseUrl: BASE, collection: collection(1), installationId: 3 },
    ]);
    expect(alertText()).toBe(`${en.importPartial} Item 2: Import failed: bad`);
    expect(onImported).toHaveBeenCalledTimes(1);
  });

  it('offers no import for 21 items, with the hint, while the download still works', async () => {
    const { container } = show({
      list_catalog_collections: { value: { results: [collection(1, 21)] } },
      get_catalog_collection: { value: collection(1, 21) },
    });
    await act(settle);
    await click(viewButtons(container)[0]);
    expect((screen.getByText(en.importStable) as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByText('Import supports up to 20 items at once.')).toBeTruthy();
    expect((screen.getByText(en.download) as HTMLButtonElement).disabled).toBe(false);
  });

  it('shows no destination and keeps import off without an available stable installation', async () => {
    const { container } = show(
      {
        list_catalog_collections: { value: { results: [collection(1)] } },
        get_catalog_collection: { value: collection(1) },
      },
      { installations: [{ ...STABLE[0], available: false }] },
    );
    await act(settle);
    await click(viewButtons(container)[0]);
    expect(screen.queryByText(en.installation)).toBeNull();
    expect((screen.getByText(en.importStable) as HTMLButtonElement).disabled).toBe(true);
  });

  it('shows an HTTPS cover only', async () => {
    const { container } = show({
      list_catalog_collections: {
        value: {
          results: [
            collection(1, 0, { cover_url: 'https://img.example/c.png' }),
            collection(2, 0, { cover_url: 'http://img.example/c.png' }),
          ],
        },
      },
    });
    await act(settle);
    const [withCover, without] = [...container.querySelectorAll('.collection-card')];
    expect(withCover.querySelector('img')?.getAttribute('src')).toBe('https://img.example/c.png');
    expect(without.querySelector('img')).toBeNull();
    expect(without.querySelector('[role=img]')?.getAttribute('aria-label')).toBe('Collection artwork unavailable');
  });
});
