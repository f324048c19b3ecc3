// Receiving a share by its code: the look-up, the choice of items and difficulties, and saving
// the verified archives into a folder or importing them into a stable installation. The state
// lives with the shell, so it stays while the user visits other pages.

import { createStore } from '../store/store';
import type { NativeApiTable } from '../bridge/native';
import { type Words, dictionary, fill, formatCount, inBothLanguages, wordsIn, wordsOf } from '../i18n/locale';
import { MAIN } from '../i18n/main';
import type { Language } from '../storage';
import type { NoticeKind } from '../notices/queue';
import { failureText } from '../i18n/failure';
import { SHARE_TEXTS, type ShareTexts } from './texts';
import { downloadSummary } from '../parts/downloads';
import type { ShellStore } from '../frame/state';
import type { ImportReport, InstallationRecord, ShareItem, ShareLookup } from '../bridge/records';

export const CODE_LENGTH = 32;
export const RECEIVE_PIN_MAX = 32;

export type ReceiveTarget = 'folder' | 'stable';

export interface ReceiveState {
  code: string;
  pin: string;
  share: ShareLookup | null;
  selected: ReadonlySet<string>;
  // Item digest to the chosen difficulty paths; an item without an entry has every one chosen.
  choices: ReadonlyMap<string, ReadonlySet<string>>;
  target: ReceiveTarget;
  folder: string;
  installationId: number | null;
}

export const INITIAL_RECEIVE: ReceiveState = {
  code: '',
  pin: '',
  share: null,
  selected: new Set(),
  choices: new Map(),
  target: 'folder',
  folder: '',
  installationId: null,
};

// What the user typed, kept to the hexadecimal digits of a code.
export const cleanCode = (typed: string): string => typed.replace(/[^0-9a-fA-F]/g, '').slice(0, CODE_LENGTH);

const pathsOf = (item: ShareItem): string[] => (item.difficulties ?? []).map((d) => d.path);

// The chosen paths of an item: its own choice, else all of its difficulties.
export function chosenPaths(state: ReceiveState, item: ShareItem): ReadonlySet<string> {
  return state.choices.get(item.sha256) ?? new Set(pathsOf(item));
}

export type ReceiveAction =
  | { type: 'code'; typed: string }
  | { type: 'pin'; pin: string }
  | { type: 'target'; target: ReceiveTarget }
  | { type: 'installation'; installationId: number | null }
  | { type: 'folder'; folder: string }
  // A share found: every item is selected, and every difficulty of its beatmaps chosen.
  | { type: 'found'; share: ShareLookup }
  | { type: 'notFound' }
  | { type: 'toggleItem'; sha256: string }
  | { type: 'toggleDifficulty'; item: ShareItem; path: string };

export function reduceReceive(state: ReceiveState, action: ReceiveAction): ReceiveState {
  switch (action.type) {
    case 'code':
      return { ...state, code: cleanCode(action.typed) };
    case 'pin':
      return { ...state, pin: action.pin.slice(0, RECEIVE_PIN_MAX) };
    case 'target':
      return { ...state, target: action.target };
    case 'installation':
      return { ...state, installationId: action.installationId };
    case 'folder':
      return { ...state, folder: action.folder };
    case 'found': {
      const { items } = action.share;
      return {
        ...state,
        share: action.share,
        selected: new Set(items.map((i) => i.sha256)),
        choices: new Map(
          items
            .filter((i) => i.content_type === 'beatmap' && (i.difficulties?.length ?? 0) > 0)
            .map((i) => [i.sha256, new Set(pathsOf(i))]),
        ),
      };
    }
    case 'notFound':
      return { ...state, share: null };
    // An item's tick carries its difficulties with it: unticked it has none chosen, ticked again
    // all of them.
    case 'toggleItem': {
      const selected = new Set(state.selected);
      const item = state.share?.items.find((i) => i.sha256 === action.sha256);
      const choices = new Map(state.choices);
      const paths = item ? pathsOf(item) : [];
      if (selected.has(action.sha256)) {
        selected.delete(action.sha256);
        if (paths.length > 0) choices.set(action.sha256, new Set());
      } else {
        selected.add(action.sha256);
        if (paths.length > 0) choices.set(action.sha256, new Set(paths));
      }
      return { ...state, selected, choices };
    }
    // And the other way: the first difficulty ticked ticks its item, the last one unticked
    // unticks it.
    case 'toggleDifficulty': {
      const { item, path } = action;
      const chosen = new Set(chosenPaths(state, item));
      if (chosen.has(path)) chosen.delete(path);
      else chosen.add(path);
      const choices = new Map(state.choices);
      choices.set(item.sha256, chosen);
      const selected = new Set(state.selected);
      if (chosen.size === 0) selected.delete(item.sha256);
      else selected.add(item.sha256);
      return { ...state, choices, selected };
    }
  }
}

export interface ReceiveRequest {
  items: string[];
  difficulties: Record<string, string[]>;
}

// The selected items and their difficulty choices. A beatmap item with every difficulty
// unticked has nothing to deliver, so it is left out rather than sent with an empty list.
export function receiveRequest(state: ReceiveState): ReceiveRequest {
  const items: string[] = [];
  const difficulties: Record<string, string[]> = {};
  for (const item of state.share?.items ?? []) {
    if (!state.selected.has(item.sha256)) continue;
    const choice = state.choices.get(item.sha256);
    if (choice) {
      const paths = pathsOf(item).filter((p) => choice.has(p));
      if (paths.length === 0) continue;
      difficulties[item.sha256] = paths;
    }
    items.push(item.sha256);
  }
  return { items, difficulties };
}

const countOf = (value: unknown): number =>
  Array.isArray(value) ? value.length : typeof value === 'number' ? value : 0;

type Texts = ReturnType<typeof dictionary>;

// A summary written once per language.
const inBoth = (write: (texts: Texts, own: ShareTexts, language: Language) => string): Words =>
  inBothLanguages((language) => write(MAIN[language], SHARE_TEXTS[language], language));

export function importSummary(
  report: ImportReport | null,
  t: Texts,
  own: ShareTexts,
  language: Language = 'en',
): string {
  const count = (n: number) => formatCount(n, language);
  const r: ImportReport = report ?? {};
  const imported = countOf(r.imported);
  const skipped = countOf(r.skipped);
  const failures = Array.isArray(r.failures) ? (r.failures as { title?: unknown }[]) : [];
  const skippedTail = skipped > 0 ? ` (${count(skipped)} ${own.skippedPart})` : '';
  let text: string;
  if (failures.length > 0) {
    const titles = failures.map((f) => String(f.title ?? '')).join(', ');
    text = `${fill(t.shareImportPartial, { imported: count(imported), failed: count(failures.length) })} ${t.shareImportFailedTitles} ${titles}${skippedTail}`;
  } else if (imported > 0) {
    text = `${t.shareImported}${skippedTail}`;
  } else if (skipped > 0) {
    text = fill(own.allPresent, { n: count(skipped) });
  } else {
    text = t.shareImportNoSuccess;
  }
  if (r.cleanup_warning === true) text += ` ${t.shareImportCleanupWarning}`;
  return text;
}

type Api = Pick<
  NativeApiTable,
  | 'lookupShareCollection'
  | 'downloadShareItems'
  | 'importShareItemsToInstallation'
  | 'listInstallations'
  | 'scanLibraryGeneration'
  | 'selectDirectory'
>;

export interface ReceiveDeps {
  api: Api;
  store: ShellStore;
  apiBaseUrl: string;
  live: () => boolean;
  // Sets the status line (given in both languages it follows a language switch); a kind, when
  // given, replaces the one guessed from the words.
  setStatus: (text: string | Words, kind?: NoticeKind) => void;
}

export function createShareReceiving({ api, store, apiBaseUrl, live, setStatus }: ReceiveDeps) {
  const get = store.getState;
  const receive = createStore(reduceReceive, INITIAL_RECEIVE);
  const change = receive.dispatch;
  const state = receive.getState;
  const t = () => dictionary(get().preferences.language);
  const busy = () => get().sharing.shareReceiving;
  const setBusy = (value: boolean) => store.dispatch({ type: 'shareReceiving', busy: value });

  // The default stable installation receives, until the user picks one.
  function pickInstallation(installations: readonly InstallationRecord[]): void {
    if (state().installationId !== null || installations.length === 0) return;
    const chosen = installations.find((i) => i.kind === 'stable' && i.available && i.is_default);
    if (chosen) change({ type: 'installation', installationId: chosen.id });
  }
  pickInstallation(get().local.installations);
  const unsubscribe = store.subscribe((shell) => pickInstallation(shell.local.installations));

  async function lookUp(): Promise<void> {
    if (busy()) return;
    const code = state().code.trim();
    if (code === '' || apiBaseUrl === '' || !get().session.desktop) {
      setStatus(apiBaseUrl !== '' ? wordsIn(SHARE_TEXTS, 'desktopOnly') : wordsOf('shareApiMissing'), 'error');
      return;
    }
    setBusy(true);
    store.dispatch({ type: 'status', text: '' });
    try {
      const share = await api.lookupShareCollection(apiBaseUrl, code, state().pin.trim());
      if (!live()) return;
      const items = Array.isArray(share?.items) ? share.items : [];
      change({ type: 'found', share: { ...share, items } });
    } catch (failure) {
      if (!live()) return;
      change({ type: 'notFound' });
      // The native text tells a wrong PIN, an unknown or revoked code and an unreachable service
      // apart, so it is what the user reads, and always as a failure.
      setStatus(failureText(failure, t().shareLookupError), 'error');
    } finally {
      if (live()) setBusy(false);
    }
  }

  async function chooseFolder(): Promise<void> {
    const choice = await api.selectDirectory();
    const folder = Array.isArray(choice) ? choice[0] : choice;
    if (typeof folder === 'string' && folder !== '' && live()) change({ type: 'folder', folder });
  }

  async function refreshLibrary(): Promise<boolean> {
    try {
      const [installations, scan] = await Promise.all([api.listInstallations(), api.scanLibraryGeneration()]);
      if (!live()) return true;
      store.dispatch({ type: 'installations', installations });
      store.dispatch({ type: 'library', library: scan.snapshot });
      return true;
    } catch {
      return false;
    }
  }

  async function deliver(): Promise<void> {
    if (busy()) return;
    const current = state();
    const request = receiveRequest(current);
    if (!current.share || request.items.length === 0) {
      setStatus(wordsOf('shareNoItems'), 'error');
      return;
    }
    if (current.target === 'folder' && current.folder === '') {
      setStatus(wordsOf('shareDestMissing'), 'error');
      return;
    }
    if (current.target === 'stable' && current.installationId === null) {
      setStatus(wordsOf('shareInstallMissing'), 'error');
      return;
    }
    setBusy(true);
    const code = current.share.share_code || current.code.trim();
    const pin = current.pin.trim();
    try {
      if (current.target === 'stable') {
        const report = await api.importShareItemsToInstallation(
          apiBaseUrl,
          code,
          pin,
          request.items,
          current.installationId as number,
          request.difficulties,
        );
        if (!live()) return;
        const text = inBoth((texts, own, language) => importSummary(report, texts, own, language));
        // An import that put nothing in place is a failure, whatever its words.
        const savedNothing = countOf(report?.imported) === 0 && countOf(report?.skipped) === 0;
        setStatus(text, savedNothing ? 'error' : undefined);
        if (countOf(report?.imported) > 0) {
          const refreshed = await refreshLibrary();
          if (live() && !refreshed)
            setStatus(inBothLanguages((language) => `${text[language]} ${MAIN[language].shareImportRefreshFailed}`));
        }
      } else {
        const report = await api.downloadShareItems(
          apiBaseUrl,
          code,
          pin,
          request.items,
          current.folder,
          request.difficulties,
        );
        if (!live()) return;
        const savedNothing = countOf(report?.downloaded) === 0 && countOf(report?.already_in_folder) === 0;
        setStatus(
          inBothLanguages(
            (language) => downloadSummary(report, language, MAIN[language].shareDownloadCleanupWarning).text,
          ),
          savedNothing ? 'error' : undefined,
        );
      }
    } catch (failure) {
      if (live()) setStatus(failureText(failure, t().shareLookupError), 'error');
    } finally {
      if (live()) setBusy(false);
    }
  }

  return {
    state,
    subscribe: receive.subscribe,
    setCode: (typed: string) => change({ type: 'code', typed }),
    setPin: (pin: string) => change({ type: 'pin', pin }),
    setTarget: (target: ReceiveTarget) => change({ type: 'target', target }),
    setInstallation: (installationId: number | null) => change({ type: 'installation', installationId }),
    lookUp,
    toggleItem: (sha256: string) => change({ type: 'toggleItem', sha256 }),
    toggleDifficulty: (item: ShareItem, path: string) => change({ type: 'toggleDifficulty', item, path }),
    chooseFolder,
    deliver,
    dispose: unsubscribe,
  };
}

export type ShareReceiving = ReturnType<typeof createShareReceiving>;
