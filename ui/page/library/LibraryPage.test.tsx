import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/preact';
import { render as draw } from 'preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { App } from '../app/App';
import { dictionary } from '../i18n/locale';
import { BeatmapList, FIRST_STEP } from './BeatmapList';
import { type FakeBridge, type Script, installFakeBridge, settle } from '../testing/fakeBridge';
import type { LocalBeatmapMeta, LocalSkinMeta } from '../bridge/records';

let bridge: FakeBridge | null = null;

// The tests that draw thousands of cards in the document take seconds alone and most of a
// minute on a very busy machine.
const MANY_CARDS_TIMEOUT = 120000;

const STABLE = { id: 1, name: 'Stable · Main', kind: 'stable', path: '/home/u/osu', is_default: true, available: true };

const diff = (set: number, version = 'Normal', over: Partial<LocalBeatmapMeta> = {}): LocalBeatmapMeta => ({
  title: `Song ${set}`,
  artist: 'Artist',
  creator: 'Mapper',
  version,
  folder_name: `${set} Song`,
  osu_file_path: `/home/u/osu/Songs/${set} Song/${version}.osu`,
  source: 'stable',
  ...over,
});

const lazerDiff = (set: number, version: string): LocalBeatmapMeta => ({
  ...diff(set, version),
  source: 'lazer',
  installation_id: 2,
  folder_name: `lazer:install:2:set:${set}`,
  osu_file_path: `lazer:install:2:set:${set}:diff:${version}:hash`,
});

const skin = (i: number, over: Partial<LocalSkinMeta> = {}): LocalSkinMeta => ({
  name: `Skin ${i}`,
  creator: 'Maker',
  path: `/home/u/osu/Skins/Skin ${i}`,
  file_count: 10,
  source: 'stable',
  ...over,
});

async function open(
  library: { beatmaps: LocalBeatmapMeta[]; skins: LocalSkinMeta[] },
  script: Script = {},
  language = 'en',
) {
  localStorage.setItem('quarn-lang', language);
  bridge = installFakeBridge({ list_installations: { value: [STABLE] }, load_library: { value: library }, ...script });
  const view = render(<App />);
  await act(settle);
  return view;
}

const sets = (container: Element) => container.querySelectorAll('.map-set');
const click = async (element: Element) => {
  await act(() => {
    fireEvent.click(element);
  });
  await act(settle);
};
const goTo = async (label: string) => click(screen.getByRole('button', { name: new RegExp(`^${label}`) }));
// Plain selectors: the text queries walk every node, which is slow over hundreds of cards.
const byLabel = (label: string) => document.querySelector(`[aria-label="${label}"]`) as HTMLElement;
const byText = (selector: string, text: string) =>
  [...document.querySelectorAll(selector)].find((e) => e.textContent === text) as HTMLElement;
const tab = async (label: string) => click(screen.getByRole('tab', { name: label }));

beforeEach(() => {
  localStorage.clear();
  vi.spyOn(HTMLMediaElement.prototype, 'play').mockImplementation(function (this: HTMLMediaElement) {
    this.dispatchEvent(new Event('playing'));
    return Promise.resolve();
  });
  vi.spyOn(HTMLMediaElement.prototype, 'pause').mockImplementation(() => undefined);
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  bridge?.remove();
  bridge = null;
});

describe('beatmap list', () => {
  it(
    'draws 100 sets at a time and starts again at 100 when the search changes',
    async () => {
      const { container } = await open({ beatmaps: Array.from({ length: 250 }, (_, i) => diff(i)), skins: [] });
      const more = () => byText('.show-more button', 'Show 100 more beatmap sets');
      expect(sets(container)).toHaveLength(100);
      expect(container.querySelector('.show-more span')?.textContent).toBe('Showing 100 of 250 beatmap sets');
      expect(container.querySelector('.map-set-index')?.textContent).toBe('01');
      await click(more());
      expect(sets(container)).toHaveLength(200);
      await click(more());
      expect(sets(container)).toHaveLength(250);
      expect(container.querySelector('.show-more')).toBeNull();
      expect(container.querySelectorAll('.map-set-index')[99].textContent).toBe('100');
      // selecting keeps the drawn count; a keystroke in the search box does not
      await click(byLabel('Select beatmap set: Song 200'));
      expect(sets(container)).toHaveLength(250);
      const search = container.querySelector('.topline .search-box input') as HTMLInputElement;
      await act(() => {
        fireEvent.input(search, { target: { value: '1' } });
      });
      expect(sets(container)).toHaveLength(100);
      expect(container.querySelector('.result-count')?.textContent).toBe('133 ITEMS');
    },
    MANY_CARDS_TIMEOUT,
  );

  it('draws a screenful of a new list first and the rest of its page once that is painted', async () => {
    // Drawn without act(), which would run the effects at once: here they wait for a frame.
    const root = document.body.appendChild(document.createElement('div'));
    const list = (maps: LocalBeatmapMeta[]) => (
      <BeatmapList maps={maps} t={dictionary('en')} language="en" selected={new Set()} onToggle={() => undefined} />
    );
    const painted = () => vi.waitFor(() => expect(sets(root)).toHaveLength(100));
    const maps = Array.from({ length: 250 }, (_, i) => diff(i));
    draw(list(maps), root);
    expect(sets(root)).toHaveLength(FIRST_STEP);
    // the line under the list counts the page from the first frame on
    expect(root.querySelector('.show-more span')?.textContent).toBe('Showing 100 of 250 beatmap sets');
    await painted();
    // the same items in a new array are the same list; other items are a new one
    draw(list([...maps]), root);
    expect(sets(root)).toHaveLength(100);
    draw(list(maps.slice(1)), root);
    expect(sets(root)).toHaveLength(FIRST_STEP);
    expect(root.querySelector('.map-set-title')?.textContent).toBe('Song 1');
    await painted();
    draw(null, root);
    root.remove();
  });

  it('draws a new list into the cards of the last one, the rest of its page unseen until drawn', async () => {
    const root = document.body.appendChild(document.createElement('div'));
    const list = (maps: LocalBeatmapMeta[]) => (
      <BeatmapList maps={maps} t={dictionary('en')} language="en" selected={new Set()} onToggle={() => undefined} />
    );
    const maps = Array.from({ length: 250 }, (_, i) => diff(i));
    draw(list(maps), root);
    await vi.waitFor(() => expect(sets(root)).toHaveLength(100));
    const cards = [...root.querySelectorAll('article')];
    draw(list(maps.slice(3)), root);
    const spares = [...root.querySelectorAll('.map-set-spare')];
    expect([
      sets(root).length,
      spares.length,
      spares.every((s) => s.getAttribute('aria-hidden') === 'true' && s.hasAttribute('inert')),
    ]).toEqual([FIRST_STEP, 100 - FIRST_STEP, true]);
    await vi.waitFor(() => expect(sets(root)).toHaveLength(100));
    const now = [...root.querySelectorAll('article')];
    expect(now.every((card, i) => card === cards[i])).toBe(true);
    expect([now[0], now[99]].map((card) => card.querySelector('.map-set-title')?.textContent)).toEqual([
      'Song 3',
      'Song 102',
    ]);
    expect(root.querySelector('.map-set-spare, [aria-hidden="true"].map-set')).toBeNull();
    draw(null, root);
    root.remove();
  });

  it('keeps drawn at once the cards that show at their place the set a new list puts there', async () => {
    const root = document.body.appendChild(document.createElement('div'));
    const list = (maps: LocalBeatmapMeta[]) => (
      <BeatmapList maps={maps} t={dictionary('en')} language="en" selected={new Set()} onToggle={() => undefined} />
    );
    // the first set has two difficulties
    const maps = [diff(0, 'Easy'), ...Array.from({ length: 250 }, (_, i) => diff(i))];
    draw(list(maps), root);
    await vi.waitFor(() => expect(sets(root)).toHaveLength(100));
    const cards = [...root.querySelectorAll('article')];
    const now = () => [sets(root).length, root.querySelectorAll('.map-set-spare').length];
    try {
      // the sets past the page go, and the first one loses a difficulty: the page is drawn at once
      draw(list(maps.slice(1, 150)), root);
      expect(now()).toEqual([100, 0]);
      expect([...root.querySelectorAll('article')].every((card, i) => card === cards[i])).toBe(true);
      expect(root.querySelector('.map-set-meta')?.textContent).toBe('1 difficulty STABLE');
      // without the 51st set, the cards from there on show the next set: they wait for the next frame
      draw(list(maps.filter((m) => m.folder_name !== '50 Song')), root);
      expect(now()).toEqual([50, 50]);
      expect([...root.querySelectorAll<HTMLElement>('.map-set-spare')].map((card) => cards.indexOf(card))).toEqual(
        Array.from({ length: 50 }, (_, i) => 50 + i),
      );
      await vi.waitFor(() => expect(sets(root)).toHaveLength(100));
      expect(root.querySelectorAll('.map-set-title')[50].textContent).toBe('Song 51');
    } finally {
      draw(null, root);
      root.remove();
    }
  });

  it('keeps what a set shows open, and its preview, with the set wherever a keystroke puts it', async () => {
    const { container } = await open(
      { beatmaps: [diff(1, 'Easy'), diff(2, 'Hard'), diff(3, 'Hard')], skins: [] },
      {
        resolve_beatmap_audio: () => ({ value: 'http://127.0.0.1:4000/audio/a?token=t' }),
      },
    );
    await click(screen.getByLabelText('Show difficulties: Song 2'));
    await click(screen.getByLabelText('Details: Song 3'));
    await click(document.querySelector('.map-preview-button')!);
    const search = container.querySelector('.topline .search-box input') as HTMLInputElement;
    const shown = () =>
      [...sets(container)].map((set) => [
        set.querySelector('.map-set-title')?.textContent,
        set.querySelector('.map-set-expand')?.getAttribute('aria-expanded'),
        set.querySelector('.map-detail-panel') !== null,
        set.querySelector('.map-preview-button.is-playing') !== null,
      ]);
    // a set that leaves the list comes back closed, as a card made anew would
    for (const [text, expected] of [
      [
        'hard',
        [
          ['Song 2', 'true', false, false],
          ['Song 3', 'false', true, true],
        ],
      ],
      ['song 3', [['Song 3', 'false', true, true]]],
      [
        '',
        [
          ['Song 1', 'false', false, false],
          ['Song 2', 'false', false, false],
          ['Song 3', 'false', true, true],
        ],
      ],
    ] as const) {
      await act(() => {
        fireEvent.input(search, { target: { value: text } });
      });
      await act(settle);
      expect(shown()).toEqual(expected);
    }
    expect(document.querySelectorAll('audio.map-preview-audio')).toHaveLength(1);
  });

  it('moves the keyboard focus with its set when a keystroke gives the set another card', async () => {
    const { container } = await open({ beatmaps: [diff(1, 'Easy'), diff(2, 'Hard'), diff(3, 'Hard')], skins: [] });
    const search = container.querySelector('.topline .search-box input') as HTMLInputElement;
    await click(screen.getByLabelText('Show difficulties: Song 2'));
    screen.getByLabelText('Hide difficulties: Song 2').focus();
    await act(() => {
      fireEvent.input(search, { target: { value: 'hard' } });
    });
    await act(settle);
    // Song 2 is now drawn first, on the card Song 1 had
    expect(document.activeElement?.getAttribute('aria-label')).toBe('Hide difficulties: Song 2');
    expect(document.activeElement?.closest('.map-set')).toBe(sets(container)[0]);
  });

  it('never leaves the keyboard focus on a card that a keystroke gives to another set', async () => {
    const { container } = await open({ beatmaps: [diff(1, 'Easy'), diff(2, 'Hard'), diff(3, 'Hard')], skins: [] });
    const search = container.querySelector('.topline .search-box input') as HTMLInputElement;
    screen.getByLabelText('Show difficulties: Song 1').focus();
    const focused = () => [
      document.activeElement?.closest('.map-set') !== null,
      document.activeElement?.getAttribute('aria-label') ?? null,
    ];
    // the set stays in its place twice, then another takes it
    for (const [text, expected] of [
      ['song', [true, 'Show difficulties: Song 1']],
      ['easy', [true, 'Show difficulties: Song 1']],
      ['hard', [false, null]],
    ] as const) {
      await act(() => {
        fireEvent.input(search, { target: { value: text } });
      });
      await act(settle);
      expect(focused()).toEqual(expected);
    }
  });

  it('shows a set kept in place by a keystroke with the difficulties that match now', async () => {
    const { container } = await open({
      beatmaps: [diff(1, 'Easy'), diff(1, 'Hard'), diff(1, 'Insane'), diff(2)],
      skins: [],
    });
    await click(screen.getByLabelText('Show difficulties: Song 1'));
    const search = container.querySelector('.topline .search-box input') as HTMLInputElement;
    const shown = () =>
      [...container.querySelectorAll('.map-set')].map((set) => [
        set.querySelector('.map-set-meta')?.textContent,
        [...set.querySelectorAll('.difficulty-item .map-difficulty-name')].map((e) => e.textContent),
      ]);
    // each text leaves the same set first with as many difficulties, but not the same ones
    for (const [text, expected] of [
      ['easy', [['1 difficulty STABLE', ['Easy']]]],
      ['hard', [['1 difficulty STABLE', ['Hard']]]],
      [
        'song',
        [
          ['3 difficulties STABLE', ['Easy', 'Hard', 'Insane']],
          ['1 difficulty STABLE', []],
        ],
      ],
    ] as const) {
      await act(() => {
        fireEvent.input(search, { target: { value: text } });
      });
      await act(settle);
      expect(shown()).toEqual(expected);
    }
  });

  it(
    'fades in the rows that come with the first screenful of each page',
    async () => {
      const { container } = await open({ beatmaps: Array.from({ length: 250 }, (_, i) => diff(i)), skins: [] });
      const fading = () => [...sets(container)].flatMap((set, i) => (set.classList.contains('is-arriving') ? [i] : []));
      const screenful = (from: number) => Array.from({ length: FIRST_STEP }, (_, i) => from + i);
      expect(fading()).toEqual(screenful(0));
      await click(byText('.show-more button', 'Show 100 more beatmap sets'));
      expect(fading()).toEqual([...screenful(0), ...screenful(100)]);
    },
    MANY_CARDS_TIMEOUT,
  );

  it('checks a partly selected set as mixed, then selects the rest, then none', async () => {
    const { container } = await open({
      beatmaps: [diff(1, 'Easy'), diff(1, 'Hard'), diff(1, 'Insane'), diff(2)],
      skins: [],
    });
    expect(sets(container)).toHaveLength(2);
    await click(screen.getByLabelText('Show difficulties: Song 1'));
    await click(screen.getByLabelText('Select Song 1 — Hard'));
    const heading = screen.getByLabelText('Select beatmap set: Song 1') as HTMLInputElement;
    expect([heading.checked, heading.indeterminate]).toEqual([false, true]);
    expect(sets(container)[0].classList.contains('is-selected')).toBe(true);
    await click(heading);
    expect([heading.checked, heading.indeterminate]).toEqual([true, false]);
    expect(container.querySelectorAll('.difficulty-item.is-selected')).toHaveLength(3);
    await click(heading);
    expect([heading.checked, heading.indeterminate]).toEqual([false, false]);
    expect(sets(container)[0].classList.contains('is-selected')).toBe(false);
  });

  it(
    'selects every filtered difficulty, drawn or not, and leaves hidden ones alone',
    async () => {
      const beatmaps = [lazerDiff(500, 'Lz'), ...Array.from({ length: 120 }, (_, i) => diff(i))];
      const { container } = await open({ beatmaps, skins: [] });
      const selectVisible = () => container.querySelector('.select-visible') as HTMLElement;
      await tab('Lazer');
      await click(selectVisible());
      expect(selectVisible().textContent).toBe('Clear visible selection');
      await tab('Stable');
      expect(selectVisible().textContent).toBe('Select all visible');
      await click(selectVisible());
      // the 20 stable sets beyond the first 100 are selected too
      await click(byText('.show-more button', 'Show 100 more beatmap sets'));
      expect(container.querySelectorAll('.map-set.is-selected')).toHaveLength(120);
      await click(selectVisible());
      expect(container.querySelectorAll('.map-set.is-selected')).toHaveLength(0);
      await tab('All sources');
      expect(container.querySelectorAll('.map-set.is-selected')).toHaveLength(1);
    },
    MANY_CARDS_TIMEOUT,
  );

  it('switches between the three views and stores the choice under both keys', async () => {
    const { container } = await open({ beatmaps: [diff(1)], skins: [] });
    expect(container.querySelector('.map-list')?.getAttribute('data-view')).toBe('list');
    for (const [label, view] of [
      ['Grid view', 'grid'],
      ['Compact view', 'compact'],
      ['List view', 'list'],
    ]) {
      await click(screen.getByLabelText(label));
      const list = container.querySelector('.map-list');
      expect([list?.getAttribute('data-view'), list?.classList.contains(`map-view-${view}`)]).toEqual([view, true]);
      expect(screen.getByLabelText(label).getAttribute('aria-pressed')).toBe('true');
      expect([localStorage.getItem('quarn-map-view'), localStorage.getItem('tolvek-map-view')]).toEqual([view, view]);
    }
  });

  it('opens a set’s details with its facts and the select button', async () => {
    await open({ beatmaps: [diff(1, 'Easy', { tags: '  ', creator: '' }), diff(1, 'Hard')], skins: [] });
    await click(screen.getByLabelText('Details: Song 1'));
    const panel = screen.getByRole('region', { name: 'Song 1 details' });
    expect(panel.id).toBe('map-detail-0');
    expect(panel.textContent).toContain('OSU!STABLE · 2 difficulties');
    expect(panel.textContent).toContain('Mapped by Unknown');
    expect(panel.textContent).not.toContain('Tags');
    await click(screen.getByText('+ Select map set to share'));
    expect(screen.getByText('✓ Selected for sharing').getAttribute('aria-pressed')).toBe('true');
  });

  it('offers the way back from an empty filter result', async () => {
    const { container } = await open({ beatmaps: [diff(1)], skins: [] });
    const search = container.querySelector('.topline .search-box input') as HTMLInputElement;
    await act(() => {
      fireEvent.input(search, { target: { value: 'nothing like it' } });
    });
    expect(
      screen.getByText('No beatmaps match these filters. Try another title, mapper, difficulty, or source.'),
    ).toBeTruthy();
    await click(screen.getByText('Clear search and filters'));
    expect(search.value).toBe('');
    expect(sets(container)).toHaveLength(1);
  });
});

describe('page states', () => {
  it('shows both empty states for installations with nothing indexed', async () => {
    await open({ beatmaps: [], skins: [] });
    expect(
      screen.getByText(
        'No beatmaps are indexed for this library yet. Scan your osu! installation to find them in place.',
      ),
    ).toBeTruthy();
    expect(screen.getByText('Nothing indexed yet')).toBeTruthy();
  });

  it('offers to find installations on the first run of both pages', async () => {
    await open({ beatmaps: [], skins: [] }, { list_installations: { value: [] } });
    expect(screen.getByText('No osu! installs found yet')).toBeTruthy();
    const firstRun = () => document.querySelector('.first-run') as HTMLElement;
    expect(firstRun().querySelector('button')?.textContent).toBe('⌕ Find installations');
    await click(firstRun().querySelector('button')!);
    expect(bridge!.commands()).toContain('detect_installations');
    await goTo('Skins');
    expect(screen.getByText('No local skins yet')).toBeTruthy();
    expect(firstRun().querySelector('button')?.textContent).toBe('⌕ Find installations');
  });

  it('offers a rescan above a listed library, and a cancel while it runs', async () => {
    await open({ beatmaps: [diff(1)], skins: [] }, { scan_library_generation: 'pending' });
    const heading = () => document.querySelector('.library-heading') as HTMLElement;
    await click(within(heading()).getByText('↻ Scan libraries'));
    expect(bridge!.pending('scan_library_generation')).toHaveLength(1);
    await click(within(heading()).getByText('✕ Cancel scan'));
    expect(bridge!.commands()).toContain('cancel_scan');
  });

  it('shows the loading state, then a failure with a retry that loads again', async () => {
    let fail = true;
    await open(
      { beatmaps: [], skins: [] },
      { load_library: () => (fail ? { error: 'database is locked' } : { value: { beatmaps: [diff(1)], skins: [] } }) },
    );
    expect(screen.getByRole('alert').textContent).toContain(
      'Your library could not be loaded. Your local files were not changed.',
    );
    fail = false;
    await click(screen.getByText('Retry loading'));
    expect(screen.queryByRole('alert')).toBeNull();
    expect(screen.getByText('Song 1')).toBeTruthy();
  });

  it('lists the first beatmaps of a library arriving in parts, and the whole once it is in', async () => {
    const text = JSON.stringify({ ok: true, value: { beatmaps: [1, 2, 3, 4, 5].map((n) => diff(n)), skins: [] } });
    // The first part ends inside the third record: the two before it are whole.
    const cut = text.indexOf('Song 3');
    let release: (part: string) => void = () => undefined;
    const rest = new Promise<string>((resolve) => (release = resolve));
    const postMessage = (message: { cmd: string; args: Record<string, unknown> }) => {
      if (message.cmd === 'list_installations') return Promise.resolve({ ok: true, value: [STABLE] });
      if (message.cmd === 'load_library') return Promise.resolve('{"ok":true,"parts":{"id":"7"}}');
      if (message.cmd === 'reply:part') {
        const index = message.args.index;
        return index === 0 ? Promise.resolve(text.slice(0, cut)) : index === 1 ? rest : Promise.resolve('');
      }
      return Promise.resolve({ ok: true, value: null });
    };
    (window as unknown as { webkit: unknown }).webkit = { messageHandlers: { quarn: { postMessage } } };
    localStorage.setItem('quarn-lang', 'en');
    const { container } = render(<App />);
    await act(settle);
    expect(
      [...sets(container)].map((set) => set.textContent?.includes('Song 1') || set.textContent?.includes('Song 2')),
    ).toEqual([true, true]);
    expect(container.querySelector('.library-loading')?.textContent).toBe('Loading your local library…');
    await act(async () => {
      release(text.slice(cut));
      await settle();
      await new Promise((r) => setTimeout(r, 50));
    });
    await act(settle);
    expect(sets(container)).toHaveLength(5);
    expect(container.querySelector('.library-loading')).toBeNull();
    delete (window as unknown as { webkit?: unknown }).webkit;
  });

  it('shows a library large enough to be grouped into sets in a turn of its own', async () => {
    const many = Array.from({ length: 20000 }, (_, i) => diff(Math.floor(i / 4), `Level ${i % 4}`));
    const { container } = await open({ beatmaps: many, skins: [] });
    await act(async () => {
      for (let i = 0; i < 50 && sets(container).length === 0; i += 1) await new Promise((r) => setTimeout(r, 20));
    });
    expect(sets(container)).toHaveLength(100);
    expect(sets(container)[0].textContent).toContain('Song 0');
    expect(container.querySelector('.library-loading')).toBeNull();
  });

  it('runs a rescan from the page and offers its cancellation meanwhile', async () => {
    await open({ beatmaps: [], skins: [] }, { scan_library_generation: 'pending' });
    await click(screen.getAllByText('↻ Scan libraries')[0]);
    expect(screen.getByText('✕ Cancel scan')).toBeTruthy();
    expect(document.querySelector('.stats-row .status-line')?.textContent).toBe('Scanning local library…');
    await click(screen.getByText('✕ Cancel scan'));
    expect(bridge!.commands()).toContain('cancel_scan');
    bridge!.pending('scan_library_generation')[0].reject('Scan cancelled by user');
    await act(settle);
    expect(document.querySelector('.stats-row .status-line')?.textContent).toBe(
      'Scan cancelled; your previous library is unchanged.',
    );
  });

  it('lists each installation a rescan left out below the status line', async () => {
    await open(
      { beatmaps: [diff(1)], skins: [] },
      {
        scan_library_generation: {
          value: {
            snapshot: { beatmaps: [diff(1)], skins: [] },
            scanned_installations: [],
            unavailable_installations: [],
            failed_installations: [1],
            unsupported_lazer_installations: [],
            installation_failures: [{ installation_id: 1, message: 'Songs folder is not readable' }],
          },
        },
      },
    );
    await click(screen.getAllByText('↻ Scan libraries')[0]);
    const line = document.querySelector('.stats-row .status-line')!;
    expect(line.firstChild?.nextSibling?.textContent).toBe(
      'Scan finished; 1 installation(s) were unavailable or unsupported.',
    );
    expect([...line.querySelectorAll('.status-detail')].map((d) => d.textContent)).toEqual([
      'Stable · Main: Songs folder is not readable',
    ]);
  });

  it(
    'reads in Persian, right to left',
    async () => {
      const { container } = await open(
        { beatmaps: Array.from({ length: 101 }, (_, i) => diff(i)), skins: [] },
        {},
        'fa',
      );
      // Each text is looked for in its own part of the page: a query over the hundred cards is slow.
      const part = (selector: string) => within(container.querySelector(selector) as HTMLElement);
      for (const text of ['همه منابع', 'استیبل', 'لیزر'])
        expect(part('.library-toolbar').getByText(text), text).toBeTruthy();
      expect(part('.library-heading').getByText('۰۱ / محتوا')).toBeTruthy();
      for (const text of ['نمایش ۱۰۰ مجموعه نقشه بیشتر', 'نمایش ۱۰۰ از ۱۰۱ مجموعه نقشه']) {
        expect(part('.show-more').getByText(text), text).toBeTruthy();
      }
      expect(part('.library-toolbar').getByLabelText('حالت نمایش نقشه‌ها')).toBeTruthy();
      expect(part('.library-toolbar').getByLabelText('نمای شبکه')).toBeTruthy();
    },
    MANY_CARDS_TIMEOUT,
  );
});

describe('audio preview', () => {
  const script: Script = {
    resolve_beatmap_audio: ({ folderOrPath }) => ({
      value: `http://127.0.0.1:4000/audio/${encodeURIComponent(String(folderOrPath))}?token=t`,
    }),
  };

  it('plays the first difficulty of a stable set and the set identifier of a lazer set', async () => {
    await open(
      { beatmaps: [diff(1, 'Easy'), diff(1, 'Hard'), lazerDiff(7, 'A'), lazerDiff(7, 'B')], skins: [] },
      script,
    );
    await click(screen.getByLabelText('Details: Song 1'));
    await click(screen.getByLabelText('Details: Song 7'));
    const buttons = () => [...document.querySelectorAll('.map-preview-button')] as HTMLButtonElement[];
    await click(buttons()[0]);
    await click(buttons()[1]);
    const asked = bridge!.sent.filter((m) => m.cmd === 'resolve_beatmap_audio').map((m) => m.args);
    expect(asked).toEqual([
      { source: 'stable', folderOrPath: '/home/u/osu/Songs/1 Song/Easy.osu' },
      { source: 'lazer', folderOrPath: 'lazer:install:2:set:7' },
    ]);
    // one preview at a time: the second card's start stopped the first
    expect(buttons().map((b) => [b.textContent, b.classList.contains('is-playing')])).toEqual([
      ['▶ Play preview', false],
      ['⏹ Stop preview', true],
    ]);
    const players = () => [...document.querySelectorAll('audio.map-preview-audio')] as HTMLAudioElement[];
    expect(players().map((a) => a.src)).toEqual(['http://127.0.0.1:4000/audio/lazer%3Ainstall%3A2%3Aset%3A7?token=t']);
    await click(buttons()[1]);
    expect(buttons()[1].textContent).toBe('▶ Play preview');
    expect(players()).toHaveLength(0);
  });

  it('plays a local file through the asset scheme and stays silent when resolution fails', async () => {
    let answer: { value: string } | { error: string } = { value: '/tmp/audio grants/a.ogg' };
    await open({ beatmaps: [diff(1)], skins: [] }, { resolve_beatmap_audio: () => answer });
    await click(screen.getByLabelText('Details: Song 1'));
    const button = () => document.querySelector('.map-preview-button') as HTMLButtonElement;
    const play = HTMLMediaElement.prototype.play as unknown as ReturnType<typeof vi.fn>;
    await click(button());
    expect((play.mock.contexts[0] as HTMLAudioElement).src).toBe('asset://localhost/%2Ftmp%2Faudio%20grants%2Fa.ogg');
    await click(button());
    answer = { error: 'No audio file found' };
    await click(button());
    expect(button().textContent).toBe('▶ Play preview');
    expect(document.querySelectorAll('.app-toast')).toHaveLength(0);
  });

  it('stops the preview when a search leaves its set out', async () => {
    const { container } = await open({ beatmaps: [diff(1), diff(2)], skins: [] }, script);
    await click(screen.getByLabelText('Details: Song 1'));
    await click(document.querySelector('.map-preview-button')!);
    expect(document.querySelectorAll('audio.map-preview-audio')).toHaveLength(1);
    await act(() => {
      fireEvent.input(container.querySelector('.topline .search-box input')!, { target: { value: 'song 2' } });
    });
    await act(settle);
    expect(document.querySelectorAll('audio.map-preview-audio')).toHaveLength(0);
    expect(HTMLMediaElement.prototype.pause).toHaveBeenCalled();
  });

  it('stops the preview when the route changes', async () => {
    await open({ beatmaps: [diff(1)], skins: [] }, script);
    await click(screen.getByLabelText('Details: Song 1'));
    await click(document.querySelector('.map-preview-button')!);
    const pause = HTMLMediaElement.prototype.pause as unknown as ReturnType<typeof vi.fn>;
    pause.mockClear();
    expect(document.querySelectorAll('audio.map-preview-audio')).toHaveLength(1);
    await goTo('Skins');
    expect(pause).toHaveBeenCalled();
    expect(document.querySelectorAll('audio.map-preview-audio')).toHaveLength(0);
    await goTo('My Maps');
    await click(screen.getByLabelText('Details: Song 1'));
    expect(document.querySelector('.map-preview-button')?.textContent).toBe('▶ Play preview');
  });
});

describe('skins', () => {
  it(
    'draws 100 skins at a time with repeating tones, one open detail panel and filtered totals',
    async () => {
      const skins = [
        ...Array.from({ length: 150 }, (_, i) => skin(i, { creator: i === 0 ? '' : 'Maker' })),
        skin(900, { source: 'lazer', file_count: 10, path: 'lazer:install:2:skin:1' }),
        skin(901, { source: 'lazer', file_count: 20, path: 'lazer:install:2:skin:2' }),
        skin(902, { source: 'lazer', file_count: 30, path: 'lazer:install:2:skin:3' }),
      ];
      const { container } = await open({ beatmaps: [], skins }, {});
      await goTo('Skins');
      const cards = () => container.querySelectorAll('.skin-card');
      expect(cards()).toHaveLength(100);
      expect(screen.getByText('Showing 100 of 153 skins')).toBeTruthy();
      expect(cards()[4].querySelector('.skin-cover')?.classList.contains('skin-tone-0')).toBe(true);
      expect(cards()[0].textContent).toContain('osu! skin · 10 files');
      await click(screen.getByText('Show 100 more skins'));
      expect(cards()).toHaveLength(153);
      expect(screen.queryByRole('group', { name: 'Skins' })).toBeNull();

      const details = () => [...container.querySelectorAll('.skin-details-button')] as HTMLButtonElement[];
      await click(details()[0]);
      await click(details()[1]);
      expect(container.querySelectorAll('.skin-detail')).toHaveLength(1);
      expect(screen.getByRole('region', { name: 'Skin 1 Skin details' }).id).toBe('skin-detail-1');
      // Only the open card takes the whole row, and every box is the library's own drawn box.
      expect(
        [...cards()]
          .filter((c) => c.classList.contains('is-open'))
          .map((c) => c.querySelector('.skin-name')?.textContent),
      ).toEqual(['Skin 1']);
      expect(container.querySelectorAll('.skin-card input[type="checkbox"]').length).toBe(
        container.querySelectorAll('.skin-card .content-select > input + .content-select-box').length,
      );

      await tab('Lazer');
      const stats = container.querySelector('.stats-row-skins')!.textContent;
      expect(stats).toContain('3indexed skins');
      expect(stats).toContain('60files across skins');
      await click(screen.getByLabelText('Select Skin 900'));
      expect(cards()[0].classList.contains('is-selected')).toBe(true);
    },
    MANY_CARDS_TIMEOUT,
  );
});
