// The frame's own actions: notices and the status line, moving between pages, the palette's
// opening and closing, and the preferences with their start-up loading. They touch the frame's
// state and the document's language and theme, never a page's markup.

import type { NativeApiTable } from '../bridge/native';
import { failureText } from '../i18n/failure';
import { type Words, applyLanguage } from '../i18n/locale';
import { type NoticeKind, classifyStatus, desktopTitle, dismiss, dropOldest, raise } from '../notices/queue';
import type { TransferLimits } from '../bridge/records';
import {
  type Language,
  type Theme,
  isLanguage,
  isTheme,
  parseTransferLimits,
  writeBoth,
  writeTransferLimits,
} from '../storage';
import type { PreferencesSlice, ShellStore } from './state';

export const LIMITS_LOAD_FAILED = 'Could not load transfer settings.';
export const LIMITS_SAVE_FAILED = 'Could not save transfer settings.';

type Api = Pick<
  NativeApiTable,
  | 'sendDesktopNotification'
  | 'saveBackupPreferences'
  | 'loadBackupPreferences'
  | 'saveTransferLimits'
  | 'loadTransferLimits'
>;

export interface FrameDeps {
  api: Api;
  store: ShellStore;
  live: () => boolean;
  now: () => number;
  documentHidden: () => boolean;
  // Called before the route changes to another page.
  leaving: () => void;
}

// The page is laid out in quirks mode, where the body is the scrolling element.
export function scrollToTop(): void {
  (document.scrollingElement ?? document.documentElement).scrollTop = 0;
}

function applyDocument(state: Pick<PreferencesSlice, 'language' | 'theme'>): void {
  applyLanguage(state.language);
  writeBoth('lang', state.language);
  document.documentElement.dataset.theme = state.theme;
  writeBoth('theme', state.theme);
}

export function createFrameActions({ api, store, live, now, documentHidden, leaving }: FrameDeps) {
  const get = store.getState;
  const dispatch = store.dispatch;
  let limitsChain: Promise<unknown> = Promise.resolve();
  let paletteReturn: Element | null = null;
  const desktop = () => get().session.desktop;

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
    // What a page started belongs to it, and so does the status line: a finished scan's words
    // do not follow the user to a share's code or the skins.
    if (route !== get().navigation.route) {
      leaving();
      if (get().notices.status !== '') dispatch({ type: 'status', text: '' });
    }
    dispatch({ type: 'navigate', route });
    scrollToTop();
  }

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
        if (!live()) return;
        const sent = get().preferences.transferLimits;
        try {
          const stored = parseTransferLimits(
            await api.saveTransferLimits(sent.upload_bytes_per_second, sent.download_bytes_per_second),
          );
          if (live() && stored && get().preferences.transferLimits === sent)
            dispatch({ type: 'limits', limits: stored });
        } catch (failure) {
          if (live()) dispatch({ type: 'limitsError', error: failureText(failure, LIMITS_SAVE_FAILED) });
        }
      });
  }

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

  // The document follows the language and theme from now on.
  function followPreferences(): () => void {
    applyDocument(get().preferences);
    let previous = get().preferences;
    return store.subscribe(({ preferences }) => {
      const before = previous;
      previous = preferences;
      if (preferences.language !== before.language || preferences.theme !== before.theme) applyDocument(preferences);
    });
  }

  // The preferences and transfer limits the native side keeps, unless the user changed them
  // before they arrived.
  function loadPreferences(): void {
    const counter = get().preferences.preferencesCounter;
    api.loadBackupPreferences().then(
      (answer) => {
        if (!live() || get().preferences.preferencesCounter !== counter) return;
        if (typeof answer !== 'object' || answer === null) return;
        const { language, theme } = answer;
        if (isLanguage(language) && isTheme(theme)) dispatch({ type: 'savedPreferences', language, theme });
      },
      () => undefined,
    );

    const limitsAtCall = get().preferences.transferLimits;
    api.loadTransferLimits().then(
      (answer) => {
        if (!live()) return;
        const stored = parseTransferLimits(answer);
        const unchanged = get().preferences.transferLimits === limitsAtCall;
        dispatch({ type: 'limitsReady', limits: unchanged && stored ? stored : undefined });
      },
      (failure) => {
        if (live()) dispatch({ type: 'limitsReady', error: failureText(failure, LIMITS_LOAD_FAILED) });
      },
    );
  }

  return {
    notify,
    setStatus,
    navigate,
    toggleLanguage,
    changeTheme,
    restored,
    toggleSidebar,
    changeTransferLimit,
    openPalette,
    closePalette,
    followPreferences,
    loadPreferences,
    dismissNotice: (id: string) => dispatch({ type: 'toasts', queue: dismiss(get().notices.toasts, id) }),
    dropOldestNotice: () => dispatch({ type: 'toasts', queue: dropOldest(get().notices.toasts) }),
    setTransferPanel: (open: boolean) => dispatch({ type: 'transferPanel', open }),
  };
}

export type FrameActions = ReturnType<typeof createFrameActions>;
