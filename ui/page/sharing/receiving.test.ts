import { beforeEach, describe, expect, it, vi } from 'vitest';

import { MAIN } from '../i18n/main';
import { failureCases } from '../testing/failures';
import { createShellStore, initialState } from '../frame/state';
import { chosenPaths, cleanCode, createShareReceiving, importSummary, receiveRequest } from './receiving';
import { SHARE_TEXTS } from './texts';
import { downloadSummary } from '../parts/downloads';
import type { InstallationRecord, ShareLookup } from '../bridge/records';
import { withFields } from '../testing/shellState';

const CODE = '0123456789abcdef0123456789ABCDEF';
const BASE = 'http://127.0.0.1:9';

const SHARE: ShareLookup = {
  share_code: CODE.toLowerCase(),
  title: 'Weekend pack',
  expires_at: '2027-01-14T10:00:00Z',
  items: [
    {
      sha256: 'a'.repeat(64),
      content_type: 'beatmap',
      file_size: 2048,
      title: 'Three diffs',
      difficulties: [
        { path: 'e.osu', version: 'Easy' },
        { path: 'h.osu', version: 'Hard' },
        { path: 'i.osu', version: 'Insane' },
      ],
    },
    { sha256: 'b'.repeat(64), content_type: 'skin', file_size: 100, title: 'Skin' },
    {
      sha256: 'c'.repeat(64),
      content_type: 'beatmap',
      file_size: 10,
      difficulties: [{ path: 'only.osu', version: 'Only' }],
    },
  ],
};

const STABLE: InstallationRecord = {
  id: 7,
  name: 'Main',
  kind: 'stable',
  path: '/osu',
  is_default: true,
  available: true,
};

function setup(options: { desktop?: boolean; apiBaseUrl?: string; lookup?: () => Promise<unknown> } = {}) {
  const store = createShellStore(withFields(initialState(options.desktop ?? true), { language: 'en' }));
  const statuses: string[] = [];
  const kinds: (string | undefined)[] = [];
  const api = {
    lookupShareCollection: vi.fn(options.lookup ?? (async () => structuredClone(SHARE))),
    downloadShareItems: vi.fn(async () => ({ downloaded: ['x', 'y'], skipped: [], cleanup_warning: false })),
    importShareItemsToInstallation: vi.fn(async (..._args: unknown[]) => ({
      imported: ['x'],
      skipped: [],
      failures: [],
      cleanup_warning: false,
    })),
    listInstallations: vi.fn(async () => [STABLE]),
    scanLibraryGeneration: vi.fn(async () => ({ snapshot: { beatmaps: [], skins: [] } })),
    selectDirectory: vi.fn(async () => '/home/me/shared'),
  };
  const receiving = createShareReceiving({
    api: api as never,
    store,
    apiBaseUrl: options.apiBaseUrl ?? BASE,
    live: () => true,
    setStatus: (said, kind) => {
      const text = typeof said === 'string' ? said : said[store.getState().preferences.language];
      statuses.push(text);
      kinds.push(kind);
      store.dispatch({ type: 'status', text });
    },
  });
  return { store, api, receiving, statuses, kinds };
}

beforeEach(() => localStorage.clear());

describe('the code field', () => {
  it.each([
    { typed: '0123-4567 89ab-cdef 0123-4567 89ab-cdef', want: '0123456789abcdef0123456789abcdef' },
    { typed: `${CODE}ff`, want: CODE },
    { typed: ' xyz ', want: '' },
  ])('keeps "$want" of "$typed"', ({ typed, want }) => {
    expect(cleanCode(typed)).toBe(want);
  });
});

describe('looking up a share', () => {
  it('sends the PIN without its surrounding blanks and chooses everything', async () => {
    const s = setup();
    s.receiving.setCode(CODE);
    s.receiving.setPin('  pin with blanks ');
    await s.receiving.lookUp();
    expect(s.api.lookupShareCollection).toHaveBeenCalledWith(BASE, CODE, 'pin with blanks');
    const state = s.receiving.state();
    expect([...state.selected]).toEqual(SHARE.items.map((i) => i.sha256));
    expect(state.choices.get('a'.repeat(64))).toEqual(new Set(['e.osu', 'h.osu', 'i.osu']));
    expect(state.choices.has('b'.repeat(64))).toBe(false);
    expect(s.store.getState().sharing.shareReceiving).toBe(false);
  });

  it.each([
    {
      name: 'outside the desktop program',
      desktop: false,
      apiBaseUrl: BASE,
      want: 'Receiving a share is available in the desktop app.',
    },
    {
      name: 'without a service address',
      desktop: true,
      apiBaseUrl: '',
      want: 'Sharing is not configured in this build.',
    },
  ])('refuses $name', async ({ desktop, apiBaseUrl, want }) => {
    const s = setup({ desktop, apiBaseUrl });
    s.receiving.setCode(CODE);
    await s.receiving.lookUp();
    expect(s.statuses).toEqual([want]);
    expect(s.api.lookupShareCollection).not.toHaveBeenCalled();
  });

  // A wrong PIN, an unknown or revoked code and an unreachable service each keep their own words.
  it.each([
    ...failureCases(MAIN.en.shareLookupError, 'Share lookup failed (403)'),
    { form: 'an unknown or revoked code', failure: 'Share lookup failed (404)', shown: 'Share lookup failed (404)' },
    { form: 'no service', failure: 'Could not look up this share', shown: 'Could not look up this share' },
  ])('a failed look-up removes the share and shows $form as an error', async ({ failure, shown }) => {
    const s = setup();
    s.receiving.setCode(CODE);
    await s.receiving.lookUp();
    s.api.lookupShareCollection.mockImplementation(() => Promise.reject(failure));
    await s.receiving.lookUp();
    expect(s.receiving.state().share).toBeNull();
    expect([s.statuses.at(-1), s.kinds.at(-1)]).toEqual([shown, 'error']);
  });
});

describe('downloading and importing', () => {
  async function lookedUp() {
    const s = setup();
    s.receiving.setCode(CODE);
    s.receiving.setPin(' 12345678 ');
    await s.receiving.lookUp();
    return s;
  }

  it('sends the remaining difficulties and leaves out an item with none ticked', async () => {
    const s = await lookedUp();
    const [three, , one] = SHARE.items;
    s.receiving.toggleDifficulty(three, 'h.osu');
    s.receiving.toggleDifficulty(one, 'only.osu');
    await s.receiving.chooseFolder();
    await s.receiving.deliver();
    expect(s.api.downloadShareItems).toHaveBeenCalledWith(
      BASE,
      CODE.toLowerCase(),
      '12345678',
      ['a'.repeat(64), 'b'.repeat(64)],
      '/home/me/shared',
      { ['a'.repeat(64)]: ['e.osu', 'i.osu'] },
    );
    expect(s.statuses.at(-1)).toBe('Downloaded (2)');
  });

  it('refuses when every chosen item is empty, and names the missing destination', async () => {
    const s = await lookedUp();
    s.receiving.toggleItem('a'.repeat(64));
    s.receiving.toggleItem('b'.repeat(64));
    s.receiving.toggleDifficulty(SHARE.items[2], 'only.osu');
    await s.receiving.deliver();
    expect(s.statuses.at(-1)).toBe('No items selected');
    s.receiving.toggleItem('b'.repeat(64));
    await s.receiving.deliver();
    expect(s.statuses.at(-1)).toBe('Choose a destination folder first.');
    s.receiving.setTarget('stable');
    await s.receiving.deliver();
    expect(s.statuses.at(-1)).toBe('Choose a Stable installation first.');
    expect(s.api.downloadShareItems).not.toHaveBeenCalled();
    expect(s.api.importShareItemsToInstallation).not.toHaveBeenCalled();
  });

  // An item's tick and its difficulties' ticks follow each other, whichever the user presses.
  it.each([
    { name: 'unticking an item unticks its difficulties', presses: ['item'], selected: false, chosen: [] },
    {
      name: 'ticking it again ticks them all',
      presses: ['h.osu', 'item', 'item'],
      selected: true,
      chosen: ['e.osu', 'h.osu', 'i.osu'],
    },
    {
      name: 'unticking its last difficulty unticks the item',
      presses: ['e.osu', 'h.osu', 'i.osu'],
      selected: false,
      chosen: [],
    },
    { name: 'a difficulty ticked ticks its item again', presses: ['item', 'h.osu'], selected: true, chosen: ['h.osu'] },
  ])('$name', async ({ presses, selected, chosen }) => {
    const s = await lookedUp();
    const three = SHARE.items[0];
    for (const press of presses) {
      if (press === 'item') s.receiving.toggleItem(three.sha256);
      else s.receiving.toggleDifficulty(three, press);
    }
    const state = s.receiving.state();
    expect([state.selected.has(three.sha256), [...chosenPaths(state, three)].sort()]).toEqual([selected, chosen]);
    expect(receiveRequest(state).items.includes(three.sha256)).toBe(selected);
  });

  it('imports into the default stable installation and refreshes the library', async () => {
    const s = await lookedUp();
    s.store.dispatch({ type: 'installations', installations: [{ ...STABLE, id: 3, is_default: false }, STABLE] });
    expect(s.receiving.state().installationId).toBe(7);
    s.receiving.setTarget('stable');
    const generation = s.store.getState().local.libraryGeneration;
    await s.receiving.deliver();
    expect(s.api.importShareItemsToInstallation.mock.calls[0][4]).toBe(7);
    expect(s.statuses.at(-1)).toBe('Imported into Stable; library refreshed.');
    expect(s.api.scanLibraryGeneration).toHaveBeenCalledTimes(1);
    expect(s.store.getState().local.libraryGeneration).toBe(generation + 1);

    s.api.scanLibraryGeneration.mockImplementation(() => Promise.reject('busy'));
    await s.receiving.deliver();
    expect(s.statuses.at(-1)).toBe(
      'Imported into Stable; library refreshed. The library view could not refresh. Scan again from the library.',
    );
  });

  it('puts a failing command’s own text into the status line and keeps the share', async () => {
    const s = await lookedUp();
    await s.receiving.chooseFolder();
    s.api.downloadShareItems.mockImplementation(() => Promise.reject('Download grant expired'));
    await s.receiving.deliver();
    expect(s.statuses.at(-1)).toBe('Download grant expired');
    expect(s.receiving.state().share).not.toBeNull();
    expect(s.store.getState().sharing.shareReceiving).toBe(false);
  });
});

describe('report texts', () => {
  const t = MAIN.en;
  it.each([
    {
      report: { imported: ['a', 'b'], skipped: [], failures: [{ title: 'Broken set', error: 'bad' }] },
      want: '2 imported; 1 failed. Failed items: Broken set',
    },
    {
      report: { imported: ['a'], skipped: ['s', 't'], failures: [], cleanup_warning: true },
      want: 'Imported into Stable; library refreshed. (2 already existing / skipped) Temporary-file cleanup needs attention.',
    },
    {
      report: { imported: [], skipped: ['s', 't'], failures: [] },
      want: 'All selected items (2) were already present in osu! and skipped.',
    },
    { report: { imported: [], failures: [] }, want: 'No selected items were imported.' },
  ])('import: $want', ({ report, want }) => {
    expect(importSummary(report, t, SHARE_TEXTS.en)).toBe(want);
  });

  it.each([
    { report: { downloaded: [], already_in_folder: [] }, want: 'No files were downloaded.' },
    { report: { downloaded: ['a'], already_in_folder: ['b', 'c'] }, want: 'Downloaded (1); 2 already in the folder' },
    { report: { downloaded: [], already_in_folder: ['b', 'c'] }, want: '2 already in the folder' },
    {
      report: { downloaded: ['a', 'b'], already_in_folder: [], cleanup_warning: true },
      want: 'Downloaded (2) Temporary-file cleanup needs attention.',
    },
  ])('download: $want', ({ report, want }) => {
    expect(downloadSummary(report, 'en', t.shareDownloadCleanupWarning).text).toBe(want);
  });

  it.each([
    { report: { downloaded: ['a', 'b', 'c'], already_in_folder: [] }, want: 'دانلود شد (۳)' },
    { report: { downloaded: ['a'], already_in_folder: ['b', 'c'] }, want: 'دانلود شد (۱)؛ ۲ مورد از پیش در پوشه بود' },
  ])('a Persian summary writes Persian digits: $want', ({ report, want }) => {
    expect(downloadSummary(report, 'fa', MAIN.fa.shareDownloadCleanupWarning).text).toBe(want);
  });

  it('a Persian import summary writes Persian digits', () => {
    expect(importSummary({ imported: [], skipped: ['a', 'b'] }, MAIN.fa, SHARE_TEXTS.fa, 'fa')).toBe(
      'همهٔ موارد انتخاب‌شده (۲) قبلاً در osu!\u200e موجود بودند و رد شدند.',
    );
  });
});
