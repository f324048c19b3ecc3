// The library page's actions: loading the library, rescan and its cancellation, the lazer
// switch, detecting and adding installations, the default installation, removal, the selection
// and the list's view. Each reports through the status line; answers overtaken by a newer action,
// or arriving after the shell was taken down, change nothing.

import type { NativeApiTable } from '../bridge/native';
import { nextTurn } from '../bridge/longReply';
import { type Words, counted, dictionary, fillWords, inBothLanguages, wordsIn, wordsOf } from '../i18n/locale';
import { MAIN } from '../i18n/main';
import type { NoticeKind } from '../notices/queue';
import { type MapView, writeBoth } from '../storage';
import { type ClientKind, type ShellStore, type SourceFilter, mapKey } from '../frame/state';
import { SHELL_TEXTS } from '../frame/texts';
import type {
  DetectedPaths,
  InstallationRecord,
  LazerCollection,
  LocalBeatmapMeta,
  ScanAnswer,
} from '../bridge/records';
import { groupLibrary } from './filters';

export interface LibraryDeps {
  api: NativeApiTable;
  store: ShellStore;
  live: () => boolean;
  setStatus: (text: string | Words, kind?: NoticeKind, details?: readonly Words[]) => void;
  navigate: (route: string) => void;
  confirm: (question: string) => boolean | Promise<boolean>;
}

// A failure's own text: the bare message, an error object's message, else what it prints as.
const messageOf = (failure: unknown): string =>
  typeof failure === 'string' ? failure : failure instanceof Error ? failure.message : String(failure);

// The native side refuses registry changes while a rescan holds the library; its English text is
// shown in the page's language.
const SCAN_RUNNING = dictionary('en').scanRunning;

const isCancellation = (failure: unknown): boolean => {
  const text = messageOf(failure).toLowerCase();
  return text.includes('cancelled') || text.includes('canceled');
};

// Lazer items are told by the prefix of their key: a stable path may itself contain ":lazer:".
export const isLazerKey = (key: string): boolean => key.startsWith('map:lazer:') || key.startsWith('skin:lazer:');

// "Stable · Songs" for a folder chosen as stable, from the last non-empty part of its path.
export function installationName(kind: ClientKind, folder: string): string {
  const last = folder
    .split(/[/\\]/)
    .filter((part) => part !== '')
    .pop();
  return `${kind === 'stable' ? 'Stable' : 'Lazer client'} · ${last ?? 'Custom'}`;
}

// From this many difficulties on, grouping a loaded library into sets takes a frame of its own.
const GROUP_APART = 20000;

const count = (list: unknown[] | undefined): number => (Array.isArray(list) ? list.length : 0);

const UNAVAILABLE: Words = wordsIn(SHELL_TEXTS, 'folderUnavailable');
const UNSUPPORTED: Words = wordsIn(SHELL_TEXTS, 'lazerUnsupported');
const SCAN_FAILED: Words = wordsIn(SHELL_TEXTS, 'scanFailed');
const listIn = <T>(value: T[] | undefined): T[] => (Array.isArray(value) ? value : []);

// One line per installation the scan left out: its name and why. A failed installation gives
// the native reason; an unavailable or unsupported one the fixed reason for its kind.
export function scanProblems(answer: ScanAnswer, installations: readonly InstallationRecord[]): Words[] {
  const nameOf = (id: unknown) => installations.find((i) => i.id === id)?.name ?? `#${String(id)}`;
  const line = (id: unknown, reason: Words): Words =>
    inBothLanguages((language) => `${nameOf(id)}: ${reason[language]}`);
  const lines: Words[] = [];
  const explained = new Set<unknown>();
  for (const failure of listIn(answer.installation_failures)) {
    const message = typeof failure?.message === 'string' && failure.message !== '' ? failure.message : null;
    explained.add(failure?.installation_id);
    lines.push(line(failure?.installation_id, message ? { en: message, fa: message } : SCAN_FAILED));
  }
  for (const id of listIn(answer.failed_installations)) if (!explained.has(id)) lines.push(line(id, SCAN_FAILED));
  for (const id of listIn(answer.unavailable_installations)) lines.push(line(id, UNAVAILABLE));
  for (const id of listIn(answer.unsupported_lazer_installations)) lines.push(line(id, UNSUPPORTED));
  return lines;
}

export function createLibraryActions({ api, store, live, setStatus, navigate, confirm }: LibraryDeps) {
  const get = store.getState;
  const dispatch = store.dispatch;
  const t = () => dictionary(get().preferences.language);
  let operationToken = 0;
  let optInChain: Promise<void> = Promise.resolve();
  let optInPending = 0;

  const clearStatus = () => dispatch({ type: 'status', text: '' });
  const failureText = (failure: unknown): string => {
    const text = messageOf(failure);
    return text === SCAN_RUNNING ? t().scanRunning : text;
  };
  // Adding, removing or choosing the default waits for no rescan: while one runs it is refused
  // here, as the native side would refuse it.
  const refusedDuringScan = (): boolean => {
    if (get().local.localOperation !== 'scan') return false;
    setStatus(t().scanRunning);
    return true;
  };
  const endOperation = (operation: 'scan' | 'detect' | 'add') => {
    if (get().local.localOperation === operation) dispatch({ type: 'localOperation', operation: null });
  };
  const replaceInstallations = (list: unknown) =>
    dispatch({ type: 'installations', installations: list as InstallationRecord[] });
  const emptySelection = () => dispatch({ type: 'selection', keys: new Set() });

  async function scan(): Promise<void> {
    if (!get().session.desktop) return;
    dispatch({ type: 'localOperation', operation: 'scan' });
    setStatus(wordsIn(SHELL_TEXTS, 'scanningLibrary'));
    try {
      const answer = await api.scanLibraryGeneration();
      if (!live()) return;
      dispatch({ type: 'library', library: answer.snapshot });
      emptySelection();
      const n =
        count(answer.failed_installations) +
        count(answer.unavailable_installations) +
        count(answer.unsupported_lazer_installations);
      setStatus(
        n > 0 ? fillWords(wordsIn(SHELL_TEXTS, 'scanFinishedLeftOut'), { n }) : wordsIn(SHELL_TEXTS, 'scanCompleted'),
        undefined,
        scanProblems(answer, get().local.installations),
      );
    } catch (failure) {
      if (!live()) return;
      setStatus(
        isCancellation(failure) ? wordsIn(SHELL_TEXTS, 'scanCancelled') : wordsIn(SHELL_TEXTS, 'scanFailedKept'),
      );
    } finally {
      if (live()) endOperation('scan');
    }
  }

  // After an import: the new snapshot, without the status line or the local operation.
  async function rescanAfterImport(): Promise<void> {
    if (!get().session.desktop) return;
    const answer = await api.scanLibraryGeneration();
    if (live()) dispatch({ type: 'library', library: answer.snapshot });
  }

  async function cancelScan(): Promise<void> {
    if (get().local.localOperation !== 'scan') return;
    try {
      await api.cancelScan();
      if (live()) setStatus(wordsIn(SHELL_TEXTS, 'cancellingScan'));
    } catch (failure) {
      if (live()) setStatus(fillWords(wordsIn(SHELL_TEXTS, 'cancelScanFailed'), { message: messageOf(failure) }));
    }
  }

  async function applyOptIn(wanted: boolean): Promise<void> {
    try {
      if (get().session.desktop) await api.setLazerOptIn(wanted);
      if (!live()) return;
      dispatch({ type: 'lazerOptIn', enabled: wanted });
      writeBoth('lazer-opt-in', String(wanted));
      if (!wanted) {
        if (get().local.localOperation === 'scan') {
          await api.cancelScan().catch(() => undefined);
          if (!live()) return;
          setStatus(wordsIn(SHELL_TEXTS, 'lazerScanCancelled'));
        }
        const kept = new Set([...get().local.selection].filter((key) => !isLazerKey(key)));
        dispatch({ type: 'selection', keys: kept });
      }
    } catch (failure) {
      if (live())
        setStatus(
          fillWords(wordsIn(SHELL_TEXTS, 'lazerOptInFailed'), {
            message: messageOf(failure),
          }),
        );
    }
  }

  // Toggles run one after another in the order made; the switch is busy until the last ends.
  function toggleOptIn(wanted: boolean): Promise<void> {
    dispatch({ type: 'optInTouched' });
    dispatch({ type: 'optInBusy', busy: true });
    optInPending += 1;
    optInChain = optInChain.then(async () => {
      await applyOptIn(wanted);
      optInPending -= 1;
      if (live() && optInPending === 0) dispatch({ type: 'optInBusy', busy: false });
    });
    return optInChain;
  }

  async function detect(): Promise<void> {
    if (!get().session.desktop || refusedDuringScan()) return;
    operationToken += 1;
    const token = operationToken;
    const current = () => live() && token === operationToken;
    dispatch({ type: 'localOperation', operation: 'detect' });
    clearStatus();
    try {
      const found: DetectedPaths = (await api.detectInstallations()) ?? {};
      // Registering a path again would rename it: a folder the user already named keeps its name.
      const known = new Set((await api.listInstallations()).map((i) => i.path));
      if (found.stable_path && !known.has(found.stable_path))
        await api.registerInstallation(found.stable_path, 'stable', 'Stable · Main');
      if (found.lazer_path && !known.has(found.lazer_path))
        await api.registerInstallation(found.lazer_path, 'lazer', 'Lazer · Main');
      const list = await api.listInstallations();
      if (!current()) return;
      replaceInstallations(list);
      const n = list.length;
      setStatus(
        n > 0
          ? inBothLanguages((language) => counted(language, n, MAIN[language].detectedOne, MAIN[language].detected))
          : wordsOf('noneFound'),
      );
    } catch (failure) {
      if (current()) setStatus(failureText(failure));
    } finally {
      if (current()) endOperation('detect');
    }
  }

  function openAdd(): void {
    if (!get().session.desktop) {
      setStatus(wordsOf('desktopOnly'));
      return;
    }
    if (refusedDuringScan()) return;
    dispatch({ type: 'clientPicker', open: true });
  }

  const closePicker = () => dispatch({ type: 'clientPicker', open: false });

  async function chooseClient(kind: ClientKind): Promise<void> {
    operationToken += 1;
    const token = operationToken;
    const current = () => live() && token === operationToken;
    closePicker();
    if (refusedDuringScan()) return;
    dispatch({ type: 'localOperation', operation: 'add' });
    try {
      const choice = await api.selectDirectory('installation');
      const folder = Array.isArray(choice) ? choice[0] : choice;
      if (!folder || !current()) return;
      await api.registerInstallation(folder, kind, installationName(kind, folder));
      const list = await api.listInstallations();
      if (!current()) return;
      replaceInstallations(list);
      setStatus(wordsOf('ready'));
    } catch (failure) {
      if (current()) setStatus(failureText(failure));
    } finally {
      // A dismissed folder dialog ends the operation too, or the add buttons would stay disabled.
      if (current()) endOperation('add');
    }
  }

  async function setDefault(installationId: number): Promise<void> {
    if (!get().session.desktop || refusedDuringScan()) return;
    try {
      await api.setDefaultInstallation(installationId);
      const list = await api.listInstallations();
      if (!live()) return;
      replaceInstallations(list);
      setStatus(wordsOf('default'));
    } catch (failure) {
      if (live()) setStatus(failureText(failure));
    }
  }

  async function unregister(installationId: number): Promise<void> {
    if (!get().session.desktop || refusedDuringScan()) return;
    if (!(await confirm(t().removeInstallConfirm))) return;
    try {
      await api.unregisterInstallation(installationId);
      const list = await api.listInstallations();
      if (!live()) return;
      replaceInstallations(list);
      emptySelection();
      const library = await api.loadLibrary();
      if (!live()) return;
      dispatch({ type: 'library', library });
      setStatus(wordsOf('installRemoved'));
    } catch (failure) {
      if (live()) setStatus(failureText(failure));
    }
  }

  // The lazer page's collection pick: its indexed difficulties of that installation become the
  // selection, shown on the library page under the lazer tab.
  function selectCollection(installation: InstallationRecord, collection: LazerCollection): void {
    const hashes = new Set((collection.beatmapHashes ?? []).map((h) => String(h).toLowerCase()));
    const keys: string[] = [];
    for (const b of get().local.library.beatmaps) {
      if (b.source !== 'lazer' || b.installation_id !== installation.id || !b.md5) continue;
      if (hashes.has(b.md5.toLowerCase())) keys.push(mapKey(b));
    }
    dispatch({ type: 'selection', keys: new Set(keys) });
    if (keys.length === 0) {
      setStatus({
        fa: `هیچ سختی منطبقی در کالکشن «${collection.name}» در نصب انتخابی یافت نشد.`,
        en: `No matching indexed difficulties found for collection "${collection.name}" in ${installation.name}.`,
      });
      return;
    }
    dispatch({ type: 'sourceFilter', filter: 'lazer' });
    navigate('library');
  }

  function toggleKey(key: string): void {
    const next = new Set(get().local.selection);
    if (next.has(key)) next.delete(key);
    else next.add(key);
    dispatch({ type: 'selection', keys: next });
  }

  // Select all visible: removes them all when every one is selected, else adds the missing ones.
  function toggleVisible(keys: readonly string[]): void {
    const selection = get().local.selection;
    const next = new Set(selection);
    if (keys.every((key) => selection.has(key))) for (const key of keys) next.delete(key);
    else for (const key of keys) next.add(key);
    dispatch({ type: 'selection', keys: next });
  }

  function loadLibrary(): void {
    if (!get().session.desktop) return;
    const { installationsGeneration, libraryGeneration } = get().local;
    dispatch({ type: 'libraryLoading' });
    // The first beatmaps of a large library are listed as soon as they arrive, when there is no
    // list yet to keep showing.
    const firstBeatmaps = (beatmaps: LocalBeatmapMeta[]) => {
      const s = get();
      if (
        live() &&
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
        if (live() && (library?.beatmaps?.length ?? 0) >= GROUP_APART) {
          await nextTurn();
          groupLibrary(library.beatmaps);
          await nextTurn();
        }
        if (!live()) return;
        const s = get();
        dispatch({
          type: 'libraryLoaded',
          installations: s.local.installationsGeneration === installationsGeneration ? installations : undefined,
          library: s.local.libraryGeneration === libraryGeneration ? library : undefined,
        });
      },
      () => {
        if (live()) dispatch({ type: 'libraryFailed' });
      },
    );
  }

  // The library is read again whenever an action asks for it.
  function followReloads(): () => void {
    let previous = get().local.libraryReload;
    return store.subscribe((state) => {
      // The reload dispatches again at once, so the previous state moves on first.
      const before = previous;
      previous = state.local.libraryReload;
      if (state.local.libraryReload !== before) loadLibrary();
    });
  }

  function setMapView(view: MapView): void {
    dispatch({ type: 'mapView', view });
    writeBoth('map-view', view);
  }

  return {
    loadLibrary,
    followReloads,
    setMapView,
    setSourceFilter: (filter: SourceFilter) => dispatch({ type: 'sourceFilter', filter }),
    clearFilters: () => {
      dispatch({ type: 'search', text: '' });
      dispatch({ type: 'sourceFilter', filter: 'all' });
    },
    reloadLibrary: () => dispatch({ type: 'libraryReload' }),
    setSearch: (text: string) => dispatch({ type: 'search', text }),
    scan,
    rescanAfterImport,
    cancelScan,
    toggleOptIn,
    detect,
    openAdd,
    closePicker,
    chooseClient,
    setDefault,
    unregister,
    selectCollection,
    toggleKey,
    toggleVisible,
    clearSelection: emptySelection,
  };
}

export type LibraryActions = ReturnType<typeof createLibraryActions>;
