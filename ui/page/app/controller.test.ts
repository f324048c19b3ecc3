import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { NativeApi } from '../bridge/native';
import { type FakeBridge, type Script, installFakeBridge, settle } from '../testing/fakeBridge';
import { LIMITS_LOAD_FAILED, createShell, failureText } from './controller';
import { createShellStore, initialState, mapKey } from '../frame/state';

let bridge: FakeBridge | null = null;

function boot(script: Script = {}, options: { desktop?: boolean; hidden?: boolean } = {}) {
  const desktop = options.desktop ?? true;
  if (desktop) bridge = installFakeBridge(script);
  const store = createShellStore(initialState(desktop));
  const api = { ...NativeApi, sendDesktopNotification: vi.fn(async () => true) };
  const shell = createShell({ api, store, documentHidden: () => options.hidden ?? false });
  const stop = shell.start();
  return { store, shell, stop, api };
}

const LIBRARY = {
  beatmaps: [
    { title: 'A', artist: 'B', creator: 'C', version: 'D', folder_name: 'f', osu_file_path: 'p', source: 'stable' },
  ],
  skins: [],
};
const INSTALLS = [{ id: 1, name: 'Stable · Main', kind: 'stable', path: '/s', is_default: true, available: true }];

beforeEach(() => localStorage.clear());
afterEach(() => {
  bridge?.remove();
  bridge = null;
});

describe('start-up', () => {
  it('issues its commands in order without waiting for one another', async () => {
    const { stop } = boot({
      get_lazer_opt_in: 'pending',
      load_backup_preferences: 'pending',
      load_transfer_limits: 'pending',
      queue_tasks: 'pending',
      list_installations: 'pending',
      load_library: 'pending',
    });
    await settle();
    expect(bridge!.commands().filter((c) => !c.startsWith('plugin:'))).toEqual([
      'get_lazer_opt_in',
      'load_backup_preferences',
      'load_transfer_limits',
      'queue_tasks',
      'list_installations',
      'load_library',
    ]);
    stop();
  });

  it('issues no native command in preview mode and shows an empty, ready library', async () => {
    const { store, shell, stop } = boot({}, { desktop: false });
    // a bridge that appears later still receives nothing from the preview shell
    bridge = installFakeBridge();
    shell.toggleLanguage();
    shell.changeTransferLimit('upload', 1);
    shell.setDefaultInstallation(1);
    await settle();
    expect(bridge.sent).toEqual([]);
    expect(store.getState().local.libraryLoad).toBe('ready');
    expect(store.getState().preferences.transferLimitsReady).toBe(true);
    stop();
  });

  it('applies saved native preferences only as a valid pair and only before a user change', async () => {
    const cases: [unknown, boolean, string, string][] = [
      [{ language: 'en', theme: 'light' }, false, 'en', 'light'],
      [{ language: 'en', theme: 'blue' }, false, 'fa', 'dark'],
      [{ language: 'de', theme: 'light' }, false, 'fa', 'dark'],
      [null, false, 'fa', 'dark'],
      [{ language: 'en', theme: 'light' }, true, 'en', 'dark'],
    ];
    for (const [answer, userFirst, language, theme] of cases) {
      localStorage.clear();
      const { store, shell, stop } = boot({ load_backup_preferences: 'pending' });
      await settle();
      if (userFirst) shell.toggleLanguage();
      bridge!.pending('load_backup_preferences')[0].resolve(answer);
      await settle();
      expect(
        [store.getState().preferences.language, store.getState().preferences.theme],
        JSON.stringify(answer),
      ).toEqual([language, theme]);
      expect([document.documentElement.lang, document.documentElement.dataset.theme]).toEqual([language, theme]);
      expect([localStorage.getItem('quarn-lang'), localStorage.getItem('tolvek-theme')]).toEqual([language, theme]);
      stop();
      bridge!.remove();
    }
  });

  it('takes the stored limits unless they changed meanwhile, and shows a load failure as its own text', async () => {
    let s = boot({ load_transfer_limits: 'pending' });
    await settle();
    expect(s.store.getState().preferences.transferLimitsReady).toBe(false);
    bridge!
      .pending('load_transfer_limits')[0]
      .resolve({ upload_bytes_per_second: 4096, download_bytes_per_second: null });
    await settle();
    expect(s.store.getState().preferences.transferLimits.upload_bytes_per_second).toBe(4096);
    expect(s.store.getState().preferences.transferLimitsReady).toBe(true);
    s.stop();
    bridge!.remove();

    s = boot({ load_transfer_limits: 'pending', save_transfer_limits: 'pending' });
    await settle();
    s.shell.changeTransferLimit('download', 2048);
    bridge!
      .pending('load_transfer_limits')[0]
      .resolve({ upload_bytes_per_second: 4096, download_bytes_per_second: null });
    await settle();
    expect(s.store.getState().preferences.transferLimits).toEqual({
      upload_bytes_per_second: null,
      download_bytes_per_second: 2048,
    });
    expect(s.store.getState().preferences.transferLimitsReady).toBe(true);
    s.stop();
    bridge!.remove();

    s = boot({ load_transfer_limits: { error: 'Saved transfer limits are invalid' } });
    await settle();
    expect(s.store.getState().preferences.transferLimitsError).toBe('Saved transfer limits are invalid');
    s.stop();
  });

  it('keeps the opt-in the user touched and drops every answer after the shell was taken down', async () => {
    const { store, stop } = boot({
      get_lazer_opt_in: 'pending',
      list_installations: 'pending',
      load_library: 'pending',
    });
    await settle();
    stop();
    bridge!.pending('get_lazer_opt_in')[0].resolve(true);
    bridge!.pending('list_installations')[0].resolve(INSTALLS);
    bridge!.pending('load_library')[0].resolve(LIBRARY);
    await settle();
    expect(store.getState().local.lazerOptIn).toBe(false);
    expect(store.getState().local.installations).toEqual([]);
    expect(localStorage.getItem('quarn-lazer-opt-in')).toBeNull();
  });

  it('writes the native opt-in to both keys', async () => {
    const { store, stop } = boot({ get_lazer_opt_in: { value: true } });
    await settle();
    expect(store.getState().local.lazerOptIn).toBe(true);
    expect([localStorage.getItem('quarn-lazer-opt-in'), localStorage.getItem('tolvek-lazer-opt-in')]).toEqual([
      'true',
      'true',
    ]);
    stop();
  });

  it('loads installations and library, keeping whichever an action replaced meanwhile', async () => {
    const { store, stop } = boot({ list_installations: 'pending', load_library: 'pending' });
    await settle();
    expect(store.getState().local.libraryLoad).toBe('loading');
    const newer = [{ ...INSTALLS[0], id: 9, name: 'Detected' }];
    store.dispatch({ type: 'installations', installations: newer });
    bridge!.pending('list_installations')[0].resolve(INSTALLS);
    bridge!.pending('load_library')[0].resolve(LIBRARY);
    await settle();
    expect(store.getState().local.installations).toEqual(newer);
    expect(store.getState().local.library).toEqual(LIBRARY);
    expect(store.getState().local.libraryLoad).toBe('ready');
    stop();
  });

  it('marks a failed load and loads again when asked', async () => {
    let fail = true;
    const { store, shell, stop } = boot({
      list_installations: () => (fail ? { error: 'database is locked' } : { value: INSTALLS }),
      load_library: { value: LIBRARY },
    });
    await settle();
    expect(store.getState().local.libraryLoad).toBe('failed');
    fail = false;
    shell.reloadLibrary();
    await settle();
    expect(store.getState().local.libraryLoad).toBe('ready');
    expect(store.getState().local.installations).toEqual(INSTALLS);
    stop();
  });
});

describe('preferences and limits', () => {
  it('sends a language or theme change to the native preferences and ignores a refusal', async () => {
    const { store, shell, stop } = boot({ save_backup_preferences: { error: 'Invalid settings preference' } });
    await settle();
    shell.toggleLanguage();
    shell.changeTheme('light');
    await settle();
    const saves = bridge!.sent.filter((m) => m.cmd === 'save_backup_preferences').map((m) => m.args);
    expect(saves).toEqual([
      { language: 'en', theme: 'dark' },
      { language: 'en', theme: 'light' },
    ]);
    expect(store.getState().preferences.preferencesCounter).toBe(2);
    expect(store.getState().notices.status).toBe('');
    stop();
  });

  it('keeps limits in web storage only in preview mode', () => {
    const { store, shell, stop } = boot({}, { desktop: false });
    shell.changeTransferLimit('upload', 65536);
    expect(store.getState().preferences.transferLimits.upload_bytes_per_second).toBe(65536);
    expect(JSON.parse(localStorage.getItem('tolvek-transfer-limits') ?? '{}').upload_bytes_per_second).toBe(65536);
    stop();
  });

  it('chains limit saves, sends the limits current when each runs and keeps the newest change', async () => {
    const { store, shell, stop } = boot({ save_transfer_limits: 'pending' });
    await settle();
    shell.changeTransferLimit('upload', 1000);
    await settle();
    shell.changeTransferLimit('download', 2000);
    await settle();
    const saves = () => bridge!.sent.filter((m) => m.cmd === 'save_transfer_limits').map((m) => m.args);
    expect(saves()).toEqual([{ uploadBytesPerSecond: 1000, downloadBytesPerSecond: null }]);
    bridge!
      .pending('save_transfer_limits')[0]
      .resolve({ upload_bytes_per_second: 1000, download_bytes_per_second: null });
    await settle();
    // the first answer is stale: the limits changed after it was sent
    expect(store.getState().preferences.transferLimits.download_bytes_per_second).toBe(2000);
    expect(saves()).toEqual([
      { uploadBytesPerSecond: 1000, downloadBytesPerSecond: null },
      { uploadBytesPerSecond: 1000, downloadBytesPerSecond: 2000 },
    ]);
    bridge!.pending('save_transfer_limits')[1].reject('Transfer limit must be between 1 and 1000000000');
    await settle();
    expect(store.getState().preferences.transferLimitsError).toBe('Transfer limit must be between 1 and 1000000000');
    stop();
  });

  it('takes a failure text from the string itself, an error object, or the fallback', () => {
    expect(failureText('Select between 1 and 20 catalog items', 'fallback')).toBe(
      'Select between 1 and 20 catalog items',
    );
    expect(failureText(new Error('boom'), 'fallback')).toBe('boom');
    expect(failureText('', LIMITS_LOAD_FAILED)).toBe(LIMITS_LOAD_FAILED);
    expect(failureText({ code: 1 }, LIMITS_LOAD_FAILED)).toBe(LIMITS_LOAD_FAILED);
  });
});

describe('navigation', () => {
  it('scrolls the document to the top on every change of route', () => {
    const { store, shell, stop } = boot({}, { desktop: false });
    const scroller = document.scrollingElement ?? document.documentElement;
    const tops: number[] = [];
    Object.defineProperty(scroller, 'scrollTop', {
      configurable: true,
      get: () => 0,
      set: (v: number) => tops.push(v),
    });
    shell.navigate('settings');
    shell.navigate('nowhere');
    expect(store.getState().navigation.route).toBe('nowhere');
    expect(tops).toEqual([0, 0]);
    delete (scroller as unknown as { scrollTop?: number }).scrollTop;
    stop();
  });
});

describe('keyboard', () => {
  it('closes the transfer panel on Escape only while the palette is closed', () => {
    const { store, shell, stop } = boot({}, { desktop: false });
    store.dispatch({ type: 'transferPanel', open: true });
    shell.openPalette(null);
    const escape = () => window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', cancelable: true }));
    escape();
    expect([store.getState().navigation.paletteOpen, store.getState().navigation.transferPanelOpen]).toEqual([
      false,
      true,
    ]);
    escape();
    expect(store.getState().navigation.transferPanelOpen).toBe(false);
    stop();
    store.dispatch({ type: 'transferPanel', open: true });
    escape();
    expect(store.getState().navigation.transferPanelOpen).toBe(true);
  });

  it('leaves the transfer panel open when a dialog above it took the Escape', () => {
    const { store, stop } = boot({}, { desktop: false });
    store.dispatch({ type: 'transferPanel', open: true });
    store.dispatch({ type: 'clientPicker', open: true });
    const escape = () => window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', cancelable: true }));
    const handled = new KeyboardEvent('keydown', { key: 'Escape', cancelable: true });
    handled.preventDefault();
    window.dispatchEvent(handled);
    expect([store.getState().navigation.clientPickerOpen, store.getState().navigation.transferPanelOpen]).toEqual([
      true,
      true,
    ]);
    escape();
    expect([store.getState().navigation.clientPickerOpen, store.getState().navigation.transferPanelOpen]).toEqual([
      false,
      true,
    ]);
    escape();
    expect(store.getState().navigation.transferPanelOpen).toBe(false);
    stop();
  });
});

describe('status line and notices', () => {
  it('sets the status, raises a classified notice and mirrors it while the document is hidden', async () => {
    const { store, shell, stop, api } = boot({}, { hidden: true });
    await settle();
    shell.setStatus('Scanning local library…');
    expect(store.getState().notices.status).toBe('Scanning local library…');
    expect(store.getState().notices.toasts.notices).toHaveLength(0);
    shell.setStatus(
      'Scan failed; your previous library is unchanged. Retry and check that the osu! installation is available.',
    );
    shell.notify('Download completed: Song', 'success', 'Download Complete');
    expect(store.getState().notices.toasts.notices.map((n) => n.type)).toEqual(['error', 'success']);
    expect(api.sendDesktopNotification.mock.calls).toEqual([
      [
        'quarn Error',
        'Scan failed; your previous library is unchanged. Retry and check that the osu! installation is available.',
      ],
      ['Download Complete', 'Download completed: Song'],
    ]);
    stop();
  });

  it('yields one untitled notice for a status followed at once by the same message', () => {
    const { store, shell, stop, api } = boot({}, { desktop: false });
    shell.setStatus('Could not look up this share.');
    shell.notify('Could not look up this share.', 'success', 'Done');
    expect(store.getState().notices.toasts.notices.map((n) => [n.type, n.title])).toEqual([['info', undefined]]);
    expect(api.sendDesktopNotification).not.toHaveBeenCalled();
    stop();
  });

  it('raises a refused share PIN as an error notice in either language', async () => {
    for (const [language, text] of [
      ['en', 'Use at least 8 characters, or leave the PIN blank.'],
      ['fa', 'پین باید حداقل ۸ نویسه باشد؛ یا آن را خالی بگذارید.'],
    ] as const) {
      localStorage.setItem('quarn-lang', language);
      localStorage.setItem('quarn-account-id', 'acc-1');
      const { store, shell, stop } = boot({
        load_library: { value: LIBRARY },
        list_installations: { value: INSTALLS },
      });
      await settle();
      store.dispatch({ type: 'selection', keys: new Set([mapKey(LIBRARY.beatmaps[0])]) });
      shell.shareCreation.prepare();
      shell.shareCreation.setPin('1234');
      shell.shareCreation.setAccessConsent(true);
      await shell.shareCreation.create();
      expect(store.getState().notices.toasts.notices.map((n) => [n.type, n.message])).toEqual([['error', text]]);
      expect(bridge!.commands()).not.toContain('enqueue_upload_job');
      stop();
      bridge?.remove();
      localStorage.clear();
    }
  });

  it('takes the kind a caller names over the one its words suggest, but raises nothing for a blank text', () => {
    const { store, shell, stop } = boot({}, { desktop: false });
    shell.setStatus('Could not look up this share', 'error');
    shell.setStatus('   ', 'error');
    expect(store.getState().notices.toasts.notices.map((n) => [n.type, n.message])).toEqual([
      ['error', 'Could not look up this share'],
    ]);
    expect(store.getState().notices.status).toBe('   ');
    stop();
  });

  it('re-reads the active account on the account events', () => {
    const { store, stop } = boot({}, { desktop: false });
    localStorage.setItem('quarn-account-id', 'acc-1');
    window.dispatchEvent(new Event('quarn-active-account-change'));
    expect(store.getState().session.accountId).toBe('acc-1');
    localStorage.removeItem('quarn-account-id');
    window.dispatchEvent(new Event('storage'));
    expect(store.getState().session.accountId).toBe('');
    stop();
  });
});
