import { act, cleanup, fireEvent, render, screen } from '@testing-library/preact';
import { afterEach, describe, expect, it, vi } from 'vitest';

import { NativeApi } from '../bridge/native';

import { type FakeBridge, type Script, installFakeBridge, settle } from '../testing/fakeBridge';
import { HomePage, type HomePageProps, shelfQuery } from './HomePage';
import { HOME_TEXTS } from './texts';
import type { CatalogItem, DownloadTask, InstallationRecord, LocalBeatmapMeta } from '../bridge/records';

let bridge: FakeBridge | null = null;

afterEach(() => {
  cleanup();
  bridge?.remove();
  bridge = null;
});

const EN = HOME_TEXTS.en;
const FA = HOME_TEXTS.fa;

const item = (n: number, flags: Partial<CatalogItem> = {}): CatalogItem =>
  ({
    sha256: `${n}`.padStart(64, 'a'),
    title: `Song ${n}`,
    artist: `Artist ${n}`,
    creator: `Mapper ${n}`,
    cover_url: '',
    game_mode: 0,
    download_count: 1200 + n,
    created_at: '2026-03-04T10:00:00Z',
    ...flags,
  }) as CatalogItem;

const beatmap = (n: number): LocalBeatmapMeta => ({
  title: `Local ${n}`,
  artist: 'A',
  creator: 'C',
  version: `Hard ${n}`,
  folder_name: `${n}`,
  osu_file_path: `/songs/${n}/x.osu`,
  source: 'stable',
});

const task = (id: number, status: string): DownloadTask => ({
  id,
  title: `t${id}`,
  total_bytes: 1,
  downloaded_bytes: 0,
  status,
  destination_path: '/d',
});

const install = (id: number, kind: string, flags: Partial<InstallationRecord> = {}): InstallationRecord => ({
  id,
  name: `${kind} ${id}`,
  kind,
  path: `/g/${id}`,
  is_default: false,
  available: true,
  ...flags,
});

const catalog = (popular: CatalogItem[], newest: CatalogItem[]): Script => ({
  list_catalog_items: (args) => ({
    value: { results: (args.request as { sort: string }).sort === 'downloads' ? popular : newest, total: 0 },
  }),
});

function page(script: Script, props: Partial<HomePageProps> = {}) {
  bridge = installFakeBridge(script);
  const handlers = { onNavigate: vi.fn(), onScan: vi.fn(), onCancelScan: vi.fn(), onExplore: vi.fn() };
  const all: HomePageProps = {
    api: NativeApi,
    language: 'en',
    beatmaps: [],
    skins: [],
    installations: [],
    tasks: [],
    scanBusy: false,
    apiBaseUrl: 'https://api.quarn.example/',
    desktop: true,
    ...handlers,
    ...props,
  };
  const view = render(<HomePage {...all} />);
  return {
    ...view,
    handlers,
    rerender: (next: Partial<HomePageProps>) => view.rerender(<HomePage {...all} {...next} />),
  };
}

const cardTexts = (container: Element, shelf: number) =>
  [...container.querySelectorAll('.home-beatmap-grid')[shelf].querySelectorAll('.home-beatmap-card')].map(
    (c) => c.textContent,
  );

describe('home shelves', () => {
  it('asks for both shelves at once with the trimmed base address and shows each in order', async () => {
    const { container, handlers } = page(
      catalog(
        [item(1), item(2, { game_mode: 3 }), item(3, { game_mode: 4 })],
        [item(7, { cover_url: 'https://img.example/7.jpg' })],
      ),
    );
    await act(settle);
    expect(bridge!.sent).toEqual([
      {
        cmd: 'list_catalog_items',
        args: { apiBaseUrl: 'https://api.quarn.example', request: shelfQuery('downloads') },
      },
      { cmd: 'list_catalog_items', args: { apiBaseUrl: 'https://api.quarn.example', request: shelfQuery('newest') } },
    ]);
    expect(shelfQuery('newest')).toEqual({
      query: '',
      tags: '',
      mode: '',
      itemType: 'beatmap',
      sort: 'newest',
      page: 1,
      pageSize: 4,
      minStars: null,
      maxStars: null,
    });
    expect(cardTexts(container, 0)).toEqual([
      `osu!osu!Song 1Artist 1 · Mapper 1${(1201).toLocaleString()} downloads`,
      `osu!ManiaSong 2Artist 2 · Mapper 2${(1202).toLocaleString()} downloads`,
      `osu!${EN.modeUnknown}Song 3Artist 3 · Mapper 3${(1203).toLocaleString()} downloads`,
    ]);
    const newest = container.querySelectorAll('.home-beatmap-grid')[1].querySelector('.home-beatmap-card')!;
    expect(newest.querySelector('img')!.getAttribute('loading')).toBe('lazy');
    expect(newest.querySelector('.home-card-copy small')!.textContent).toBe(
      new Date('2026-03-04T10:00:00Z').toLocaleDateString('en-US'),
    );
    await act(() => void fireEvent.click(newest));
    expect(handlers.onExplore).toHaveBeenCalledWith('Song 7');
    // A cover that fails to load is hidden; the mode label stays.
    await act(() => void fireEvent.error(newest.querySelector('img')!));
    expect((newest.querySelector('img') as HTMLImageElement).hidden).toBe(true);
    expect(newest.querySelector('.home-cover small')!.textContent).toBe('osu!');
  });

  it.each([
    ['http://img.example/7.jpg', null],
    ['javascript:alert(1)', null],
    ['not an address', null],
    ['https://img.example/a "b".jpg', 'https://img.example/a%20%22b%22.jpg'],
  ])('takes the cover %j only as a well-formed HTTPS address', async (cover, src) => {
    const { container } = page(catalog([item(1)], [item(7, { cover_url: cover })]));
    await act(settle);
    const card = container.querySelectorAll('.home-beatmap-grid')[1].querySelector('.home-beatmap-card')!;
    expect(card.querySelector('img')?.getAttribute('src') ?? null).toBe(src);
  });

  it('shows placeholders while loading and the failure blocks when either request fails, then retries', async () => {
    let failNewest = true;
    const { container } = page({
      list_catalog_items: (args) =>
        (args.request as { sort: string }).sort === 'newest' && failNewest
          ? { error: 'Catalog request failed (500)' }
          : { value: { results: [item(1)] } },
    });
    expect(screen.getByLabelText(EN.loadingPopular).querySelectorAll('.home-skeleton-card')).toHaveLength(4);
    expect(screen.getByLabelText(EN.loadingNewest).querySelectorAll('.home-skeleton-card')).toHaveLength(4);
    await act(settle);
    const blocks = [...container.querySelectorAll('.home-feed-empty')];
    expect(blocks.map((b) => [b.getAttribute('role'), b.querySelector('strong')!.textContent])).toEqual([
      ['alert', EN.popularFailed],
      [null, EN.newestFailed],
      [null, EN.libraryEmptyTitle],
    ]);
    expect(container.textContent).not.toContain('(500)');
    failNewest = false;
    await act(() => void fireEvent.click(screen.getByText(EN.refresh)));
    await act(settle);
    expect(bridge!.commands()).toHaveLength(4);
    expect(cardTexts(container, 0)).toHaveLength(1);
    expect(cardTexts(container, 1)).toHaveLength(1);
  });

  it.each([
    ['outside the desktop shell', { desktop: false }],
    ['without a base address', { apiBaseUrl: ' / ' }],
  ])('%s shows the unavailable blocks and sends nothing', async (_name, props) => {
    const { container, handlers } = page({}, props);
    await act(settle);
    expect(bridge!.sent).toEqual([]);
    const titles = [...container.querySelectorAll('.home-feed-empty strong')].map((e) => e.textContent);
    expect(titles.slice(0, 2)).toEqual([EN.popularUnavailable, EN.newestUnavailable]);
    await act(() => void fireEvent.click(screen.getAllByText(EN.openCatalog)[1]));
    expect(handlers.onNavigate).toHaveBeenCalledWith('catalog');
  });

  it('an empty shelf offers the catalog', async () => {
    const { container, handlers } = page(catalog([], [item(1)]));
    await act(settle);
    expect(container.querySelector('.home-feed-empty strong')!.textContent).toBe(EN.shelfEmptyTitle);
    await act(() => void fireEvent.click(screen.getByText(EN.browseCatalog)));
    expect(handlers.onNavigate).toHaveBeenCalledWith('catalog');
  });
});

describe('home summary cards', () => {
  const destination = (container: Element) => {
    const card = container.querySelector('.home-destination')!;
    return [
      card.querySelector('strong')!.textContent,
      card.querySelector('.home-status')!.className,
      card.querySelector('.home-status')!.textContent,
    ];
  };

  it.each([
    ['no installation', [], [EN.noDestination, 'home-status', EN.addStable], 'settings'],
    [
      'a stable one without a default',
      [install(1, 'lazer'), install(2, 'stable')],
      ['stable 2', 'home-status online', EN.available],
      'library',
    ],
    [
      'an unavailable default',
      [install(1, 'stable'), install(2, 'lazer', { is_default: true, available: false })],
      ['lazer 2', 'home-status', EN.unavailable],
      'library',
    ],
  ])('the destination card with %s', async (_name, installations, shown, route) => {
    const { container, handlers } = page(catalog([], []), { installations });
    expect(destination(container)).toEqual(shown);
    await act(() => void fireEvent.click(screen.getByLabelText(EN.manageDestination)));
    expect(handlers.onNavigate).toHaveBeenCalledWith(route);
  });

  it('counts the library, the active transfers and every queue row', async () => {
    const tasks = [
      task(1, 'Downloading'),
      task(2, 'Verifying'),
      ...[3, 4, 5, 6].map((id) => task(id, 'Completed')),
      ...[7, 8].map((id) => task(id, 'Failed')),
      ...[9, 10].map((id) => task(id, 'Canceled')),
    ];
    const { container, rerender } = page(catalog([], []), { tasks, beatmaps: [beatmap(1), beatmap(2)], skins: [] });
    const [library, transfers] = [...container.querySelectorAll('.home-stat')];
    expect(library.querySelector('strong')!.textContent).toBe(`2 ${EN.beatmaps}`);
    expect(library.querySelector('.home-context-copy > span')!.textContent).toBe(`0 ${EN.skins}`);
    expect(transfers.querySelector('strong')!.textContent).toBe(`2 ${EN.active}`);
    expect(transfers.querySelector('.home-context-copy > span')!.textContent).toBe('10 saved queue items');
    rerender({ tasks: [] });
    expect(transfers.querySelector('strong')!.textContent).toBe(`0 ${EN.active}`);
    expect(transfers.querySelector('.home-context-copy > span')!.textContent).toBe(EN.noSavedDownloads);
  });

  it.each([
    ['en', 1, ['1 beatmap', '1 skin', '1 saved queue item']],
    ['en', 3, ['3 beatmaps', '3 skins', '3 saved queue items']],
    ['fa', 12, ['۱۲ نقشه', '۱۲ اسکین', '۱۲ مورد در صف و تاریخچه']],
  ] as const)('in %s, a library of %i counts in the page’s digits and number', (language, n, shown) => {
    const skin = (i: number) => ({ name: `S${i}`, creator: 'C', path: `/skins/${i}`, file_count: 1, source: 'stable' });
    const many = Array.from({ length: n }, (_, i) => i + 1);
    const { container } = page(catalog([], []), {
      language,
      beatmaps: many.map(beatmap),
      skins: many.map(skin),
      tasks: many.map((id) => task(id, 'Completed')),
    });
    const [library, transfers] = [...container.querySelectorAll('.home-stat')];
    expect([
      library.querySelector('strong')!.textContent,
      library.querySelector('.home-context-copy > span')!.textContent,
      transfers.querySelector('.home-context-copy > span')!.textContent,
    ]).toEqual(shown);
  });

  it('the rescan button follows the running scan', async () => {
    const { handlers, rerender } = page(catalog([], []));
    await act(() => void fireEvent.click(screen.getByText(EN.scanLibrary)));
    rerender({ scanBusy: true });
    await act(() => void fireEvent.click(screen.getByText(EN.cancelScan)));
    expect(handlers.onScan).toHaveBeenCalledTimes(1);
    expect(handlers.onCancelScan).toHaveBeenCalledTimes(1);
  });
});

describe('home library shelf', () => {
  it.each([
    [3, 3],
    [50, 5],
  ])('a library of %i beatmaps lists %i, each leading to the library', async (size, shown) => {
    const beatmaps = Array.from({ length: size }, (_, i) => beatmap(i + 1));
    const { container, handlers } = page(catalog([], []), { beatmaps });
    const rows = [...container.querySelectorAll('.home-local-list > button')];
    expect(rows).toHaveLength(shown);
    expect(rows[0].textContent).toBe('◉Local 1A · CHard 1↗');
    await act(() => void fireEvent.click(rows[shown - 1]));
    expect(handlers.onNavigate).toHaveBeenCalledWith('library');
  });

  it('in Persian the section is right to left with the Persian texts', async () => {
    const { container } = page(catalog([], []), { language: 'fa', installations: [] });
    const section = container.querySelector('section.home-page')!;
    expect(section.getAttribute('dir')).toBe('rtl');
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe(FA.title);
    expect(section.getAttribute('aria-labelledby')).toBe('home-title');
    expect(container.querySelector('.home-destination strong')!.textContent).toBe(FA.noDestination);
    expect(screen.getByText(FA.setUpLibrary)).toBeTruthy();
  });
});
