// The shell's handlers and its start-up work. Pages call the handlers; answers that arrive after
// a newer user action, or after the shell was taken down, are dropped.

import { ACCOUNT_CHANGE_EVENTS } from '../parts/accounts';
import { nextTurn } from '../bridge/longReply';
import type { NativeApiTable } from '../bridge/native';
import { type Words, applyLanguage, dictionary } from '../i18n/locale';
import { type NoticeKind, classifyStatus, desktopTitle, dismiss, dropOldest, raise } from '../notices/queue';
import {
  type Language,
  type MapView,
  type Theme,
  isLanguage,
  isTheme,
  parseTransferLimits,
  readAccountId,
  writeBoth,
  writeTransferLimits,
} from '../storage';
import { API_BASE_URL } from '../config';
import { groupLibrary } from '../library/filters';
import { stopPreview } from '../library/preview';
import { createTransferFeeds } from '../transfers/feeds';
import { createShareCreation } from '../sharing/creation';
import { createShareReceiving } from '../sharing/receiving';
import { createLibraryActions } from '../library/actions';
import { pageOf } from '../frame/routes';
import type { PreferencesSlice, ShellStore, SourceFilter } from '../frame/state';

import { failureText } from '../i18n/failure';
import { createConfirm } from '../frame/Confirm';
import type { KeptCatalog } from '../catalog/CatalogPage';
import type { LocalBeatmapMeta, TransferLimits } from '../bridge/records';

export { failureText };

export const LIMITS_LOAD_FAILED = 'Could not load transfer settings.';
export const LIMITS_SAVE_FAILED = 'Could not save transfer settings.';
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
// From this many difficulties on, grouping a loaded library into sets takes a frame of its own.
const GROUP_APART = 20000;

// The page is laid out in quirks mode, where the body is the scrolling element.
function scrollToTop(): void {
  (document.scrollingElement ?? document.documentElement).scrollTop = 0;
}

function applyDocument(state: Pick<PreferencesSlice, 'language' | 'theme'>): void {
  applyLanguage(state.language);
  writeBoth('lang', state.language);
  document.documentElement.dataset.theme = state.theme;
  writeBoth('theme', state.theme);
}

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
  let limitsChain: Promise<unknown> = Promise.resolve();
  let paletteReturn: Element | null = null;
  const cleanups: (() => void)[] = [];

  const desktop = () => get().session.desktop;
  const feeds = createTransferFeeds({
    api,
    store,
    apiBaseUrl: API_BASE_URL,
    notify: (...args) => notify(...args),
    now,
  });

  // A message or title given in both languages is shown in the language of the moment.
  function notify(said: string | Words, type: NoticeKind = 'info', titled?: string | Words): void {
    const language = get().preferences.language;
    const message = typeof said === 'string' ? said : said[language];
    const title = titled === undefined || typeof titled === 'string' ? titled : titled[language];
    const words = typeof said === 'string' ? undefined : said;
    const titleWords = titled === undefined || typeof titled === 'string' ? undefined : titled;
    const next = raise(get().notices.toasts, { message, type, title, words, titleWords }, now());
    if (!next) return;
    dispatch({ type: 'toasts', queue: next });
    if (documentHidden()) {
      const added = next.notices[next.notices.length - 1];
      void api.sendDesktopNotification(desktopTitle(added), added.message).catch(() => false);
    }
  }

  // A status given in both languages is shown in the current one and follows a switch. The
  // notice's kind is guessed from the words unless the caller knows it.
  function setStatus(said: string | Words, known?: NoticeKind, details?: readonly Words[]): void {
    const text = typeof said === 'string' ? said : said[get().preferences.language];
    dispatch({ type: 'status', text, words: typeof said === 'string' ? undefined : said, details });
    const kind = text.trim() === '' ? null : (known ?? classifyStatus(text));
    if (kind) notify(typeof said === 'string' ? text : said, kind);
  }

  function navigate(route: string): void {
    // A preview belongs to the page it was started on, and so does the status line: a finished
    // scan's words do not follow the user to a share's code or the skins.
    if (route !== get().navigation.route) {
      stopPreview();
      if (get().notices.status !== '') dispatch({ type: 'status', text: '' });
    }
    dispatch({ type: 'navigate', route });
    scrollToTop();
  }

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

  function savePreferences(language: Language, theme: Theme): void {
    if (desktop()) void api.saveBackupPreferences(language, theme).catch(() => undefined);
  }

  function toggleLanguage(): void {
    const next: Language = get().preferences.language === 'fa' ? 'en' : 'fa';
    dispatch({ type: 'userLanguage', language: next });
    savePreferences(next, get().preferences.theme);
  }

  function changeTheme(theme: Theme): void {
    dispatch({ type: 'userTheme', theme });
    savePreferences(get().preferences.language, theme);
  }

  function restored(preferences: { language: Language; theme: Theme }, limits: TransferLimits): void {
    dispatch({ type: 'restored', language: preferences.language, theme: preferences.theme, limits });
  }

  function toggleSidebar(): void {
    const collapsed = !get().preferences.sidebarCollapsed;
    dispatch({ type: 'sidebar', collapsed });
    writeBoth('sidebar-collapsed', String(collapsed));
  }

  function changeTransferLimit(direction: 'upload' | 'download', value: number | null): void {
    const current = get().preferences.transferLimits;
    const limits: TransferLimits =
      direction === 'upload'
        ? { ...current, upload_bytes_per_second: value }
        : { ...current, download_bytes_per_second: value };
    dispatch({ type: 'limits', limits });
    if (!desktop()) {
      writeTransferLimits(limits);
      return;
    }
    // Saves run one after another; each sends the limits current when it runs.
    limitsChain = limitsChain
      .catch(() => undefined)
      .then(async () => {
        if (!live) return;
        const sent = get().preferences.transferLimits;
        try {
          const stored = parseTransferLimits(
            await api.saveTransferLimits(sent.upload_bytes_per_second, sent.download_bytes_per_second),
          );
          if (live && stored && get().preferences.transferLimits === sent) dispatch({ type: 'limits', limits: stored });
        } catch (failure) {
          if (live) dispatch({ type: 'limitsError', error: failureText(failure, LIMITS_SAVE_FAILED) });
        }
      });
  }

  function loadLibrary(): void {
    if (!desktop()) return;
    const { installationsGeneration, libraryGeneration } = get().local;
    dispatch({ type: 'libraryLoading' });
    // The first beatmaps of a large library are listed as soon as they arrive, when there is no
    // list yet to keep showing.
    const firstBeatmaps = (beatmaps: LocalBeatmapMeta[]) => {
      const s = get();
      if (
        live &&
        s.local.libraryLoad === 'loading' &&
        s.local.libraryGeneration === libraryGeneration &&
        s.local.library.beatmaps.length === 0
      )
        dispatch({ type: 'libraryPreview', beatmaps });
    };
    Promise.all([api.listInstallations(), api.loadLibrary(firstBeatmaps)]).then(
      async ([installations, library]) => {
        // A large library's sets are grouped in a turn of their own, apart from reading its
        // last part and from the frame that shows it.
        if (live && (library?.beatmaps?.length ?? 0) >= GROUP_APART) {
          await nextTurn();
          groupLibrary(library.beatmaps);
          await nextTurn();
        }
        if (!live) return;
        const s = get();
        dispatch({
          type: 'libraryLoaded',
          installations: s.local.installationsGeneration === installationsGeneration ? installations : undefined,
          library: s.local.libraryGeneration === libraryGeneration ? library : undefined,
        });
      },
      () => {
        if (live) dispatch({ type: 'libraryFailed' });
      },
    );
  }

  // Palette and keyboard.
  function openPalette(returnTo: Element | null = document.activeElement): void {
    if (get().navigation.paletteOpen) return;
    paletteReturn = returnTo;
    dispatch({ type: 'palette', open: true });
  }

  function closePalette(): void {
    if (!get().navigation.paletteOpen) return;
    dispatch({ type: 'palette', open: false });
    const back = paletteReturn;
    paletteReturn = null;
    if (back instanceof HTMLElement && back.isConnected) back.focus();
  }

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
      else openPalette();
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
    if (!state.navigation.paletteOpen) return;
    const palette = document.querySelector('.command-palette');
    if (!palette) return;
    const results = Array.from(palette.querySelectorAll<HTMLButtonElement>('button.command-result'));
    if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
      if (results.length === 0) return;
      event.preventDefault();
      const at = results.indexOf(document.activeElement as HTMLButtonElement);
      const next =
        event.key === 'ArrowDown'
          ? at < 0 || at === results.length - 1
            ? 0
            : at + 1
          : at <= 0
            ? results.length - 1
            : at - 1;
      results[next].focus();
      return;
    }
    if (event.key === 'Enter') {
      const focused = document.activeElement as HTMLButtonElement;
      if (results.includes(focused)) {
        event.preventDefault();
        focused.click();
      }
    }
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

    applyDocument(get().preferences);
    let previous = get();
    cleanups.push(
      store.subscribe((state) => {
        // The reload below dispatches again at once, so the previous state moves on first.
        const before = previous;
        previous = state;
        const { preferences } = state;
        if (preferences.language !== before.preferences.language || preferences.theme !== before.preferences.theme)
          applyDocument(preferences);
        if (state.local.libraryReload !== before.local.libraryReload) loadLibrary();
      }),
    );

    if (isDesktop) {
      const counter = get().preferences.preferencesCounter;
      api.loadBackupPreferences().then(
        (answer) => {
          if (!live || get().preferences.preferencesCounter !== counter) return;
          if (typeof answer !== 'object' || answer === null) return;
          const { language, theme } = answer;
          if (isLanguage(language) && isTheme(theme)) dispatch({ type: 'savedPreferences', language, theme });
        },
        () => undefined,
      );

      const limitsAtCall = get().preferences.transferLimits;
      api.loadTransferLimits().then(
        (answer) => {
          if (!live) return;
          const stored = parseTransferLimits(answer);
          const unchanged = get().preferences.transferLimits === limitsAtCall;
          dispatch({ type: 'limitsReady', limits: unchanged && stored ? stored : undefined });
        },
        (failure) => {
          if (live) dispatch({ type: 'limitsReady', error: failureText(failure, LIMITS_LOAD_FAILED) });
        },
      );
    }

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

    loadLibrary();

    return stop;
  }

  function setMapView(view: MapView): void {
    dispatch({ type: 'mapView', view });
    writeBoth('map-view', view);
  }

  function stop(): void {
    live = false;
    shareCreation.dispose();
    shareReceiving.dispose();
    stopPreview();
    for (const cleanup of cleanups.splice(0)) cleanup();
  }

  return {
    start,
    stop,
    notify,
    questions,
    ask,
    // The catalog page as the user left it.
    keptCatalog: { state: null, query: '' } as KeptCatalog,
    setMapView,
    setSourceFilter: (filter: SourceFilter) => dispatch({ type: 'sourceFilter', filter }),
    clearFilters: () => {
      dispatch({ type: 'search', text: '' });
      dispatch({ type: 'sourceFilter', filter: 'all' });
    },
    setStatus,
    dismissNotice: (id: string) => dispatch({ type: 'toasts', queue: dismiss(get().notices.toasts, id) }),
    dropOldestNotice: () => dispatch({ type: 'toasts', queue: dropOldest(get().notices.toasts) }),
    navigate,
    toggleLanguage,
    changeTheme,
    restored,
    toggleSidebar,
    changeTransferLimit,
    ...library,
    setDefaultInstallation: library.setDefault,
    reloadLibrary: () => dispatch({ type: 'libraryReload' }),
    setSearch: (text: string) => dispatch({ type: 'search', text }),
    openPalette,
    closePalette,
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
    setTransferPanel: (open: boolean) => dispatch({ type: 'transferPanel', open }),
    shareCreation,
    shareReceiving,
    // Beatmap audio plays only inside the desktop shell.
    resolveAudio: desktop()
      ? (source: string, folderOrPath: string) => api.resolveBeatmapAudio(source, folderOrPath)
      : undefined,
  };
}

export type Shell = ReturnType<typeof createShell>;
