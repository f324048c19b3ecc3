import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { NativeApi } from '../bridge/native';
import { dictionary } from '../i18n/locale';
import { type FakeBridge, type Script, installFakeBridge, settle } from '../testing/fakeBridge';
import { createShell } from '../app/controller';
import { installationName } from './actions';
import { createShellStore, initialState } from '../frame/state';
import type { LocalBeatmapMeta } from '../bridge/records';

let bridge: FakeBridge | null = null;

function boot(script: Script = {}, options: { desktop?: boolean; confirm?: boolean } = {}) {
  const desktop = options.desktop ?? true;
  if (desktop)
    bridge = installFakeBridge({ list_installations: { value: [] }, load_library: { value: EMPTY }, ...script });
  localStorage.setItem('quarn-lang', 'en');
  const store = createShellStore(initialState(desktop));
  const api = { ...NativeApi, sendDesktopNotification: vi.fn(async () => true) };
  const confirm = vi.fn(() => options.confirm ?? true);
  const shell = createShell({ api, store, confirm, documentHidden: () => false });
  const stop = shell.start();
  return { store, shell, stop, confirm };
}

const EMPTY = { beatmaps: [], skins: [] };
const map = (over: Partial<LocalBeatmapMeta>): LocalBeatmapMeta => ({
  title: 'T',
  artist: 'A',
  creator: 'C',
  version: 'V',
  folder_name: 'f',
  osu_file_path: '/s/f/a.osu',
  source: 'stable',
  ...over,
});
const STABLE = { id: 1, name: 'Stable · Main', kind: 'stable', path: '/home/u/osu', is_default: true, available: true };
const LAZER = { id: 2, name: 'Lazer · Main', kind: 'lazer', path: '/home/u/lazer', is_default: false, available: true };
const SNAPSHOT = { beatmaps: [map({})], skins: [] };
const sentOf = (cmd: string) => bridge!.sent.filter((m) => m.cmd === cmd).map((m) => m.args);

beforeEach(() => localStorage.clear());
afterEach(() => {
  bridge?.remove();
  bridge = null;
});

describe('rescan', () => {
  it('takes the new snapshot, empties the selection and counts the installations it could not read', async () => {
    const { store, shell, stop } = boot({
      scan_library_generation: 'pending',
    });
    await settle();
    store.dispatch({ type: 'selection', keys: new Set(['map:stable:/x:V']) });
    const generation = store.getState().local.libraryGeneration;
    void shell.scan();
    expect(store.getState().local.localOperation).toBe('scan');
    expect(store.getState().notices.status).toBe('Scanning local library…');
    bridge!.pending('scan_library_generation')[0].resolve({
      snapshot: SNAPSHOT,
      scanned_installations: [1],
      unavailable_installations: [3],
      failed_installations: [],
      unsupported_lazer_installations: [2],
    });
    await settle();
    const s = store.getState();
    expect(s.local.library).toEqual(SNAPSHOT);
    expect(s.local.libraryGeneration).toBe(generation + 1);
    expect(s.local.selection.size).toBe(0);
    expect(s.local.localOperation).toBeNull();
    expect(s.notices.status).toBe('Scan finished; 2 installation(s) were unavailable or unsupported.');
    stop();
  });

  it('names each installation the scan left out with its reason, and says it again in the language switched to', async () => {
    const { store, shell, stop } = boot({
      list_installations: { value: [STABLE, LAZER, { ...STABLE, id: 3, name: 'Stable · USB', available: false }] },
      scan_library_generation: {
        value: {
          snapshot: SNAPSHOT,
          scanned_installations: [],
          unavailable_installations: [3],
          failed_installations: [1, 9],
          unsupported_lazer_installations: [2],
          installation_failures: [{ installation_id: 1, message: 'osu!.db could not be read: file is truncated' }],
        },
      },
    });
    await settle();
    await shell.scan();
    const shown = () => [
      store.getState().notices.status,
      ...store.getState().notices.statusDetails.map((d) => d[store.getState().preferences.language]),
    ];
    expect(shown()).toEqual([
      'Scan finished; 4 installation(s) were unavailable or unsupported.',
      'Stable · Main: osu!.db could not be read: file is truncated',
      '#9: the scan failed',
      'Stable · USB: the installation folder is not available',
      'Lazer · Main: this lazer version is not supported',
    ]);
    expect(store.getState().notices.toasts.notices.map((n) => n.message)).toEqual([
      'Scan finished; 4 installation(s) were unavailable or unsupported.',
    ]);
    shell.toggleLanguage();
    expect(shown()).toEqual([
      'اسکن تمام شد؛ 4 نصب در دسترس نبود یا پشتیبانی نمی‌شود.',
      'Stable · Main: osu!.db could not be read: file is truncated',
      '#9: اسکن ناموفق بود',
      'Stable · USB: پوشهٔ نصب در دسترس نیست',
      'Lazer · Main: این نسخهٔ لیزر پشتیبانی نمی‌شود',
    ]);
    // The next status replaces the lines with its own.
    shell.setStatus('Scanning local library…');
    expect(store.getState().notices.statusDetails).toEqual([]);
    stop();
  });

  it('keeps the library and the selection when the rescan fails or is cancelled', async () => {
    const cases: [unknown, string][] = [
      [
        {
          snapshot: SNAPSHOT,
          unavailable_installations: [],
          failed_installations: [],
          unsupported_lazer_installations: [],
        },
        'Library scan completed successfully.',
      ],
      ['Scan cancelled by user', 'Scan cancelled; your previous library is unchanged.'],
      [
        'Library scan lock is unavailable',
        'Scan failed; your previous library is unchanged. Retry and check that the osu! installation is available.',
      ],
    ];
    for (const [answer, status] of cases) {
      const { store, shell, stop } = boot({
        load_library: { value: { beatmaps: [map({ title: 'Old' })], skins: [] } },
        scan_library_generation: typeof answer === 'string' ? { error: answer } : { value: answer },
      });
      await settle();
      store.dispatch({ type: 'selection', keys: new Set(['map:stable:/x:V']) });
      await shell.scan();
      const s = store.getState();
      expect(s.notices.status, status).toBe(status);
      expect(s.local.localOperation).toBeNull();
      if (typeof answer === 'string') {
        expect(s.local.library.beatmaps[0].title).toBe('Old');
        expect(s.local.selection.size).toBe(1);
      }
      stop();
      bridge!.remove();
    }
  });

  it('cancels only a running rescan and reports a refused cancellation', async () => {
    const { store, shell, stop } = boot({ scan_library_generation: 'pending', cancel_scan: { error: 'busy' } });
    await settle();
    await shell.cancelScan();
    expect(sentOf('cancel_scan')).toHaveLength(0);
    void shell.scan();
    await shell.cancelScan();
    expect(sentOf('cancel_scan')).toHaveLength(1);
    expect(store.getState().notices.status).toBe('Failed to cancel scan: busy');
    stop();
  });

  it('takes the snapshot of a rescan after an import without touching the status or the selection', async () => {
    const { store, shell, stop } = boot({ scan_library_generation: { value: { snapshot: SNAPSHOT } } });
    await settle();
    store.dispatch({ type: 'selection', keys: new Set(['k']) });
    await shell.rescanAfterImport();
    expect(store.getState().local.library).toEqual(SNAPSHOT);
    expect([
      store.getState().notices.status,
      store.getState().local.selection.size,
      store.getState().local.localOperation,
    ]).toEqual(['', 1, null]);
    stop();
  });
});

describe('lazer switch', () => {
  it('switched off during a rescan cancels it and drops exactly the lazer items from the selection', async () => {
    const { store, shell, stop } = boot({ scan_library_generation: 'pending' });
    await settle();
    // a stable folder may itself be named like a lazer key; it is not a lazer item
    const stableOdd = 'map:stable:/home/u/songs/a:lazer:b/x.osu:Hard';
    store.dispatch({
      type: 'selection',
      keys: new Set([
        'map:lazer:lazer:install:2:set:1:diff:3:abc:Hard',
        'skin:lazer:lazer:install:2:skin:9',
        stableOdd,
        'skin:stable:/s/Skins/A',
      ]),
    });
    void shell.scan();
    await shell.toggleOptIn(false);
    expect(sentOf('set_lazer_opt_in')).toEqual([{ enabled: false }]);
    expect(sentOf('cancel_scan')).toHaveLength(1);
    expect(store.getState().notices.status).toBe('Lazer scan cancelled on opt-out.');
    expect([...store.getState().local.selection].sort()).toEqual([stableOdd, 'skin:stable:/s/Skins/A'].sort());
    expect([localStorage.getItem('quarn-lazer-opt-in'), localStorage.getItem('tolvek-lazer-opt-in')]).toEqual([
      'false',
      'false',
    ]);
    stop();
  });

  it('applies toggles one after another, stays busy until the last, and reports a refusal', async () => {
    const { store, shell, stop } = boot({ set_lazer_opt_in: 'pending', get_lazer_opt_in: 'pending' });
    await settle();
    void shell.toggleOptIn(true);
    void shell.toggleOptIn(false);
    await settle();
    expect(sentOf('set_lazer_opt_in')).toEqual([{ enabled: true }]);
    expect(store.getState().local.optInBusy).toBe(true);
    bridge!.pending('set_lazer_opt_in')[0].resolve(null);
    await settle();
    expect(store.getState().local.lazerOptIn).toBe(true);
    expect(sentOf('set_lazer_opt_in')).toEqual([{ enabled: true }, { enabled: false }]);
    bridge!.pending('set_lazer_opt_in')[1].reject('database is locked');
    await settle();
    expect(store.getState().local.lazerOptIn).toBe(true);
    expect(store.getState().local.optInBusy).toBe(false);
    expect(store.getState().notices.status).toBe('Failed to update Lazer opt-in: database is locked');
    // the start-up read no longer applies once the user touched the switch
    bridge!.pending('get_lazer_opt_in')[0].resolve(false);
    await settle();
    expect(store.getState().local.lazerOptIn).toBe(true);
    stop();
  });
});

describe('installations', () => {
  it.each([
    [{ stable_path: '/home/u/osu', lazer_path: null }, [STABLE], { en: '1 Installation found', fa: '۱ نصب پیدا شد' }],
    [
      { stable_path: '/home/u/osu', lazer_path: '/home/u/lazer' },
      [STABLE, LAZER],
      { en: '2 Installations found', fa: '۲ نصب پیدا شد' },
    ],
  ])('counts what a detection found in each language: %j', async (found, listed, words) => {
    const { store, shell, stop } = boot({
      detect_installations: { value: found },
      register_installation: { value: STABLE },
      list_installations: { value: listed },
    });
    await settle();
    await shell.detect();
    expect(store.getState().notices.statusWords).toEqual(words);
    stop();
  });

  it('shows only the latest of two detections, and keeps the name of a folder already registered', async () => {
    const named = { ...STABLE, name: 'My osu' };
    let registered = false;
    const { store, shell, stop } = boot({
      detect_installations: 'pending',
      register_installation: () => {
        registered = true;
        return { value: LAZER };
      },
      list_installations: () => ({ value: registered ? [named, LAZER] : [named] }),
    });
    await settle();
    void shell.detect();
    void shell.detect();
    expect(store.getState().local.localOperation).toBe('detect');
    const [first, second] = bridge!.pending('detect_installations');
    second.resolve({ stable_path: '/home/u/osu', lazer_path: '/home/u/lazer' });
    await settle();
    expect(store.getState().notices.status).toBe('2 Installations found');
    expect(store.getState().local.localOperation).toBeNull();
    first.resolve({ stable_path: null, lazer_path: null });
    await settle();
    expect(store.getState().local.installations).toEqual([named, LAZER]);
    expect(store.getState().notices.status).toBe('2 Installations found');
    // the stable folder was registered already (its name kept); only the lazer one is new
    expect(sentOf('register_installation')).toEqual([{ path: '/home/u/lazer', kind: 'lazer', name: 'Lazer · Main' }]);
    stop();
  });

  it('says so when nothing was detected, and shows a failure as its own text', async () => {
    let s = boot({ detect_installations: { value: { stable_path: null, lazer_path: null } } });
    await settle();
    await s.shell.detect();
    expect(s.store.getState().notices.status).toBe('No automatic matches. Add a folder manually.');
    s.stop();
    bridge!.remove();
    s = boot({ detect_installations: { error: 'path contains invalid UTF-8 characters' } });
    await settle();
    await s.shell.detect();
    expect(s.store.getState().notices.status).toBe('path contains invalid UTF-8 characters');
    expect(s.store.getState().local.localOperation).toBeNull();
    s.stop();
  });

  it('keeps detected installations over a start-up load that answers later', async () => {
    const { store, shell, stop } = boot({
      list_installations: 'pending',
      detect_installations: { value: { stable_path: '/home/u/osu', lazer_path: null } },
    });
    await settle();
    void shell.detect();
    await settle();
    // start-up load first, then detection's own two lists
    const lists = () => bridge!.pending('list_installations');
    lists()[1].resolve([]);
    await settle();
    lists()[2].resolve([STABLE]);
    await settle();
    lists()[0].resolve([]);
    await settle();
    expect(store.getState().local.installations).toEqual([STABLE]);
    expect(store.getState().local.libraryLoad).toBe('ready');
    stop();
  });

  it('adds a folder through the client picker under a name made from its path', async () => {
    let folder: string | null = '/home/u/Games/osu!/';
    const { store, shell, stop } = boot({
      'plugin:dialog|open': () => ({ value: folder }),
      list_installations: { value: [STABLE] },
    });
    await settle();
    shell.openAdd();
    expect(store.getState().navigation.clientPickerOpen).toBe(true);
    await shell.chooseClient('stable');
    expect(store.getState().navigation.clientPickerOpen).toBe(false);
    expect(sentOf('plugin:dialog|open')).toEqual([
      {
        options: {
          acceptLabel: '_Open',
          cancelLabel: '_Cancel',
          multiple: false,
          directory: true,
          title: 'Choose the osu! installation folder',
        },
      },
    ]);
    expect(sentOf('register_installation')).toEqual([
      { path: '/home/u/Games/osu!/', kind: 'stable', name: 'Stable · osu!' },
    ]);
    expect(store.getState().notices.status).toBe('Ready to scan');
    expect(store.getState().local.localOperation).toBeNull();
    // a dismissed folder dialog registers nothing and leaves the buttons usable
    folder = null;
    await shell.chooseClient('lazer');
    expect(sentOf('register_installation')).toHaveLength(1);
    expect(store.getState().local.localOperation).toBeNull();
    stop();
  });

  it('names a folder by its last non-empty part', () => {
    const cases: [Parameters<typeof installationName>, string][] = [
      [['stable', '/home/u/osu!'], 'Stable · osu!'],
      [['lazer', 'C:\\Users\\u\\AppData\\Roaming\\osu\\'], 'Lazer client · osu'],
      [['stable', '/'], 'Stable · Custom'],
    ];
    for (const [args, name] of cases) expect(installationName(...args)).toBe(name);
  });

  it('in preview mode offers no picker and sends nothing', () => {
    const { store, shell, stop } = boot({}, { desktop: false });
    shell.openAdd();
    expect(store.getState().navigation.clientPickerOpen).toBe(false);
    expect(store.getState().notices.status).toBe('Installation picker is available in the desktop app.');
    stop();
  });

  it('closes the picker on Escape', async () => {
    const { store, shell, stop } = boot();
    await settle();
    shell.openAdd();
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', cancelable: true }));
    expect(store.getState().navigation.clientPickerOpen).toBe(false);
    stop();
  });

  it('removes an installation only once confirmed, then clears the selection and reloads the library', async () => {
    for (const confirmed of [false, true]) {
      const { store, shell, stop, confirm } = boot({ load_library: { value: SNAPSHOT } }, { confirm: confirmed });
      await settle();
      store.dispatch({ type: 'selection', keys: new Set(['k']) });
      await shell.unregister(1);
      expect(confirm).toHaveBeenCalledWith(
        'Remove this installation from the app? Indexed beatmaps and skins will be cleared until rescanned.',
      );
      expect(sentOf('unregister_installation')).toEqual(confirmed ? [{ installationId: 1 }] : []);
      expect(store.getState().local.selection.size).toBe(confirmed ? 0 : 1);
      expect(store.getState().notices.status).toBe(confirmed ? 'Installation removed.' : '');
      stop();
      bridge!.remove();
    }
  });

  it('sets the default installation and shows a refusal as its own text', async () => {
    const { store, shell, stop } = boot({
      set_default_installation: ({ installationId }) =>
        installationId === 1 ? { value: null } : { error: 'Installation directory is unavailable' },
      list_installations: { value: [STABLE] },
    });
    await settle();
    await shell.setDefault(1);
    expect(store.getState().notices.status).toBe('Default');
    await shell.setDefault(7);
    expect(store.getState().notices.status).toBe('Installation directory is unavailable');
    stop();
  });
});

describe('installations during a rescan', () => {
  const REGISTRY = [
    'register_installation',
    'set_default_installation',
    'unregister_installation',
    'detect_installations',
    'plugin:dialog|open',
  ];
  const RUNNING = 'A library scan is running; try again when it finishes.';

  it('refuses adding, detecting, removing and choosing the default while a scan runs, in the page language', async () => {
    for (const language of ['en', 'fa'] as const) {
      const { store, shell, stop, confirm } = boot({
        scan_library_generation: 'pending',
        list_installations: { value: [STABLE] },
      });
      await settle();
      store.dispatch({ type: 'userLanguage', language });
      void shell.scan();
      const attempts: [string, () => unknown][] = [
        ['default', () => shell.setDefault(1)],
        ['remove', () => shell.unregister(1)],
        ['add', () => shell.openAdd()],
        ['choose', () => shell.chooseClient('stable')],
        ['detect', () => shell.detect()],
      ];
      for (const [name, attempt] of attempts) {
        store.dispatch({ type: 'status', text: '' });
        await attempt();
        await settle();
        expect([name, store.getState().notices.status]).toEqual([name, dictionary(language).scanRunning]);
      }
      expect(bridge!.commands().filter((cmd) => REGISTRY.includes(cmd))).toEqual([]);
      expect(confirm).not.toHaveBeenCalled();
      expect(store.getState().navigation.clientPickerOpen).toBe(false);
      expect(store.getState().local.localOperation).toBe('scan');
      stop();
      bridge!.remove();
    }
  });

  it('shows the native refusal of a scan it did not start in the page language', async () => {
    const { store, shell, stop } = boot({
      set_default_installation: { error: RUNNING },
      unregister_installation: { error: RUNNING },
    });
    await settle();
    store.dispatch({ type: 'userLanguage', language: 'fa' });
    await shell.setDefault(1);
    expect(store.getState().notices.status).toBe(dictionary('fa').scanRunning);
    store.dispatch({ type: 'userLanguage', language: 'en' });
    await shell.unregister(1);
    expect(store.getState().notices.status).toBe(RUNNING);
    stop();
  });
});

describe('lazer collection pick', () => {
  const lazerMap = (installation: number, md5: string | undefined, version: string) =>
    map({
      source: 'lazer',
      installation_id: installation,
      md5,
      version,
      osu_file_path: `lazer:install:${installation}:set:1:diff:${version}:h`,
    });

  it('selects the indexed difficulties of that installation, or says none matched', async () => {
    const { store, shell, stop } = boot({
      load_library: {
        value: {
          beatmaps: [
            lazerMap(2, 'AAA', 'Easy'),
            lazerMap(2, 'bbb', 'Hard'),
            lazerMap(3, 'ccc', 'Other'),
            lazerMap(2, undefined, 'NoHash'),
          ],
          skins: [],
        },
      },
    });
    await settle();
    store.dispatch({ type: 'selection', keys: new Set(['skin:stable:/s']) });
    shell.navigate('lazer');
    shell.selectCollection(LAZER, { name: 'Faves', beatmapCount: 2, beatmapHashes: ['aaa', 'BBB'] });
    let s = store.getState();
    expect([...s.local.selection]).toEqual([
      'map:lazer:lazer:install:2:set:1:diff:Easy:h:Easy',
      'map:lazer:lazer:install:2:set:1:diff:Hard:h:Hard',
    ]);
    expect([s.navigation.route, s.local.sourceFilter]).toEqual(['library', 'lazer']);

    shell.navigate('lazer');
    shell.selectCollection(LAZER, { name: 'Elsewhere', beatmapCount: 1, beatmapHashes: ['ccc'] });
    s = store.getState();
    expect(s.local.selection.size).toBe(0);
    expect(s.navigation.route).toBe('lazer');
    expect(s.notices.status).toBe('No matching indexed difficulties found for collection "Elsewhere" in Lazer · Main.');
    stop();
  });
});
