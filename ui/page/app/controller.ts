// The page's composition: it makes the frame's actions and each page's flow over the one store,
// hands them to the pages, and starts and stops them. Answers that arrive after a newer user
// action, or after the shell was taken down, are dropped.

import { ACCOUNT_CHANGE_EVENTS } from '../parts/accounts';
import type { NativeApiTable } from '../bridge/native';
import { dictionary } from '../i18n/locale';
import { readAccountId, writeBoth } from '../storage';
import { API_BASE_URL } from '../config';
import { stopPreview } from '../library/preview';
import { createTransferFeeds } from '../transfers/feeds';
import { createShareCreation } from '../sharing/creation';
import { createShareReceiving } from '../sharing/receiving';
import { createLibraryActions } from '../library/actions';
import { paletteKey } from '../palette/keys';
import { ACCOUNT_SOURCE } from '../catalog/account';
import { createCatalog } from '../catalog/catalogState';
import { pageOf } from '../frame/routes';
import type { ShellStore } from '../frame/state';
import { LIMITS_LOAD_FAILED, LIMITS_SAVE_FAILED, createFrameActions, scrollToTop } from '../frame/actions';

import { failureText } from '../i18n/failure';
import { createConfirm } from '../frame/Confirm';

export { failureText, LIMITS_LOAD_FAILED, LIMITS_SAVE_FAILED };

export const PANEL_CANCEL_FAILED = 'Could not cancel this download.';

export interface ShellDeps {
  api: NativeApiTable;
  store: ShellStore;
  confirm?: (question: string) => boolean | Promise<boolean>;
  listen?: (event: string, handler: (event: { payload: unknown }) => void) => Promise<() => Promise<void>>;
  now?: () => number;
  documentHidden?: () => boolean;
}

// Another window's change of the active account arrives as a storage event.
const ACCOUNT_EVENTS = [...ACCOUNT_CHANGE_EVENTS, 'storage'];

export function createShell({
  api,
  store,
  listen,
  confirm,
  now = Date.now,
  documentHidden = () => document.hidden,
}: ShellDeps) {
  const get = store.getState;
  const dispatch = store.dispatch;
  let live = true;
  const cleanups: (() => void)[] = [];

  const desktop = () => get().session.desktop;
  // A preview belongs to the page it was started on.
  const frame = createFrameActions({ api, store, live: () => live, now, documentHidden, leaving: stopPreview });
  const { notify, setStatus, navigate, closePalette } = frame;
  const feeds = createTransferFeeds({
    api,
    store,
    apiBaseUrl: API_BASE_URL,
    notify: (...args) => notify(...args),
    now,
  });

  // The page's own dialog asks the questions, in the page's language.
  const questions = createConfirm();
  const ask = (text: string, yes: string) => questions.ask({ text, yes });
  const library = createLibraryActions({
    api,
    store,
    live: () => live,
    setStatus,
    navigate,
    confirm: confirm ?? ((text) => ask(text, dictionary(get().preferences.language).remove)),
  });

  const shareCreation = createShareCreation({
    api,
    store,
    apiBaseUrl: API_BASE_URL,
    live: () => live,
    setStatus,
    notify,
    refreshJobs: (accountId) => feeds.refreshUploads(accountId),
    now,
  });
  const shareReceiving = createShareReceiving({ api, store, apiBaseUrl: API_BASE_URL, live: () => live, setStatus });

  // The catalog as the user left it: its page takes it up again on coming back.
  const catalog = createCatalog(() => ({
    api,
    apiBaseUrl: API_BASE_URL,
    desktop: desktop(),
    accounts: ACCOUNT_SOURCE,
    language: get().preferences.language,
    accountId: get().session.accountId,
    installations: get().local.installations,
    onImported: library.rescanAfterImport,
    onNotify: notify,
  }));

  function explore(query: string): void {
    dispatch({ type: 'catalogQuery', query });
    navigate('catalog');
    closePalette();
  }

  function goToSection(route: string): void {
    navigate(route);
    closePalette();
    const page = pageOf(route);
    if (page === 'library' || page === 'maps' || page === 'skins') {
      (document.querySelector('.topline .search-box input') as HTMLInputElement | null)?.focus();
    }
  }

  function handleKey(event: KeyboardEvent): void {
    const state = get();
    if ((event.ctrlKey || event.metaKey) && event.key.toLowerCase() === 'k') {
      event.preventDefault();
      if (state.navigation.paletteOpen) closePalette();
      else frame.openPalette();
      return;
    }
    if (event.key === 'Escape') {
      // One Escape closes one overlay, the topmost: the palette, then a modal dialog (which
      // marks the key as handled itself), then the transfer panel.
      if (state.navigation.paletteOpen) {
        event.preventDefault();
        closePalette();
      } else if (event.defaultPrevented) {
        return;
      } else if (state.navigation.clientPickerOpen) {
        event.preventDefault();
        library.closePicker();
      } else if (state.navigation.transferPanelOpen) {
        dispatch({ type: 'transferPanel', open: false });
      }
      return;
    }
    if (state.navigation.paletteOpen) paletteKey(event);
  }

  // Start-up: every step starts without waiting for the earlier ones to finish.
  function start(): () => void {
    const isDesktop = desktop();
    scrollToTop();

    if (isDesktop) {
      api.getLazerOptIn().then(
        (enabled) => {
          if (!live || get().local.optInTouched) return;
          dispatch({ type: 'lazerOptIn', enabled: enabled === true });
          writeBoth('lazer-opt-in', String(enabled === true));
        },
        () => undefined,
      );
    }

    cleanups.push(frame.followPreferences(), library.followReloads());
    if (isDesktop) frame.loadPreferences();

    window.addEventListener('keydown', handleKey);
    cleanups.push(() => window.removeEventListener('keydown', handleKey));

    const onAccount = () => dispatch({ type: 'account', accountId: readAccountId() });
    for (const name of ACCOUNT_EVENTS) window.addEventListener(name, onAccount);
    cleanups.push(() => {
      for (const name of ACCOUNT_EVENTS) window.removeEventListener(name, onAccount);
    });

    if (isDesktop && listen) {
      let unsubscribe: (() => Promise<void>) | null = null;
      listen('upload-progress', (event) => {
        if (live) feeds.uploadProgress(event.payload);
      }).then(
        (stop) => {
          if (live) unsubscribe = stop;
          else void stop().catch(() => undefined);
        },
        () => undefined,
      );
      cleanups.push(() => {
        if (unsubscribe) void unsubscribe().catch(() => undefined);
      });
    }

    feeds.start();
    cleanups.push(feeds.stop);

    library.loadLibrary();

    return stop;
  }

  function stop(): void {
    live = false;
    shareCreation.dispose();
    shareReceiving.dispose();
    stopPreview();
    for (const cleanup of cleanups.splice(0)) cleanup();
  }

  const { followPreferences: _preferences, loadPreferences: _loaded, ...frameHandlers } = frame;
  const { loadLibrary: _library, followReloads: _reloads, ...libraryHandlers } = library;
  return {
    start,
    stop,
    questions,
    ask,
    catalog,
    ...frameHandlers,
    ...libraryHandlers,
    setDefaultInstallation: library.setDefault,
    explore,
    goToSection,
    handleKey,
    refreshDownloads: feeds.refreshDownloads,
    cancelDownload: feeds.cancelDownload,
    // The panel has no error line of its own, so a failed cancel there is a notice.
    cancelPanelDownload: (taskId: number) =>
      void feeds.cancelDownload(taskId).catch((failure) => notify(failureText(failure, PANEL_CANCEL_FAILED), 'error')),
    refreshUploads: () => feeds.refreshUploads(),
    cancelUpload: feeds.cancelUpload,
    resumeUpload: feeds.resumeUpload,
    shareCreation,
    shareReceiving,
    // Beatmap audio plays only inside the desktop shell.
    resolveAudio: desktop()
      ? (source: string, folderOrPath: string) => api.resolveBeatmapAudio(source, folderOrPath)
      : undefined,
  };
}

export type Shell = ReturnType<typeof createShell>;
