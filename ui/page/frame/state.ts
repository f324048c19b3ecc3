// The shell state, in slices that each answer their own actions, held in the page's store.

import { type Store, createStore } from '../store/store';
import type { Words } from '../i18n/locale';
import { EMPTY_QUEUE, type ToastQueue } from '../notices/queue';
import {
  type Language,
  type MapView,
  type Theme,
  readAccountId,
  readLanguage,
  readLazerOptIn,
  readMapView,
  readSidebarCollapsed,
  readTheme,
  readTransferLimits,
} from '../storage';
import type { Route } from './routes';
import type {
  DownloadTask,
  InstallationRecord,
  LibrarySnapshot,
  LocalBeatmapMeta,
  TransferLimits,
  UploadJob,
} from '../bridge/records';

export type ClientKind = 'stable' | 'lazer';

// The keys the library selection holds.
export const mapKey = (b: { source: string; osu_file_path: string; version: string }): string =>
  `map:${b.source}:${b.osu_file_path}:${b.version}`;

export const skinKey = (s: { source: string; path: string }): string => `skin:${s.source}:${s.path}`;

// A rate measured between the last two samples of a transfer.
export interface TransferRate {
  bytesPerSecond: number;
  etaSeconds: number;
}

// What the share flows report while they run.
export interface ShareCreationProgress {
  current: string;
  completed: number;
  total: number;
}

export type LoadState = 'loading' | 'ready' | 'failed';
export type LocalOperation = 'detect' | 'add' | 'scan' | null;
export type SourceFilter = 'all' | 'stable' | 'lazer';

// The state in slices, each with its fields, its first values and the actions it answers. A
// slice may answer an action another slice also answers (a language switch rewrites the status).

// Where the page runs and who is signed in.
export interface SessionSlice {
  desktop: boolean;
  accountId: string;
}

// The page shown and what is open over it.
export interface NavigationSlice {
  route: Route | string;
  catalogInitialQuery: string;
  paletteOpen: boolean;
  clientPickerOpen: boolean;
  transferPanelOpen: boolean;
}

export interface PreferencesSlice {
  language: Language;
  theme: Theme;
  sidebarCollapsed: boolean;
  mapView: MapView;
  transferLimits: TransferLimits;
  transferLimitsReady: boolean;
  transferLimitsError: string;
  // Counts the user's own changes; saved preferences arriving after one are not applied.
  preferencesCounter: number;
}

// The local library, its installations and the operations on them.
export interface LibrarySlice {
  search: string;
  sourceFilter: SourceFilter;
  selection: ReadonlySet<string>;
  installations: InstallationRecord[];
  library: LibrarySnapshot;
  // The first beatmaps of a library still arriving, listed while nothing else is.
  libraryPreview: LocalBeatmapMeta[] | null;
  libraryLoad: LoadState;
  libraryReload: number;
  installationsGeneration: number;
  libraryGeneration: number;
  localOperation: LocalOperation;
  lazerOptIn: boolean;
  optInBusy: boolean;
  optInTouched: boolean;
}

export interface NoticesSlice {
  status: string;
  // The status in both languages when its writer gave both, so a language switch rewrites it,
  // and the lines shown below it (each in both languages).
  statusWords: Words | null;
  statusDetails: readonly Words[];
  toasts: ToastQueue;
}

export interface TransfersSlice {
  uploadProgress: unknown;
  uploadRate: TransferRate | null;
  downloadTasks: DownloadTask[];
  downloadRates: ReadonlyMap<number, TransferRate>;
  uploadJobs: UploadJob[];
  uploadJobsError: string;
  resumingUploads: ReadonlySet<string>;
}

export interface SharingSlice {
  shareCreating: boolean;
  shareProgress: ShareCreationProgress | null;
  shareReceiving: boolean;
}

// The state nested by concern: each slice is read and changed on its own.
export interface ShellState {
  session: SessionSlice;
  navigation: NavigationSlice;
  preferences: PreferencesSlice;
  local: LibrarySlice;
  notices: NoticesSlice;
  transfers: TransfersSlice;
  sharing: SharingSlice;
}

// The first render's state, read from web storage.
export function initialState(desktop: boolean): ShellState {
  return {
    session: { desktop, accountId: readAccountId() },
    navigation: {
      route: 'library',
      catalogInitialQuery: '',
      paletteOpen: false,
      clientPickerOpen: false,
      transferPanelOpen: false,
    },
    preferences: {
      language: readLanguage(),
      theme: readTheme(),
      sidebarCollapsed: readSidebarCollapsed(),
      mapView: readMapView(),
      transferLimits: readTransferLimits(),
      transferLimitsReady: !desktop,
      transferLimitsError: '',
      preferencesCounter: 0,
    },
    local: {
      search: '',
      sourceFilter: 'all',
      selection: new Set(),
      installations: [],
      library: { beatmaps: [], skins: [] },
      libraryPreview: null,
      libraryLoad: desktop ? 'loading' : 'ready',
      libraryReload: 0,
      installationsGeneration: 0,
      libraryGeneration: 0,
      localOperation: null,
      lazerOptIn: readLazerOptIn(),
      optInBusy: false,
      optInTouched: false,
    },
    notices: { status: '', statusWords: null, statusDetails: [], toasts: EMPTY_QUEUE },
    transfers: {
      uploadProgress: null,
      uploadRate: null,
      downloadTasks: [],
      downloadRates: new Map(),
      uploadJobs: [],
      uploadJobsError: '',
      resumingUploads: new Set(),
    },
    sharing: { shareCreating: false, shareProgress: null, shareReceiving: false },
  };
}

export type Action =
  | { type: 'navigate'; route: string }
  | { type: 'userLanguage'; language: Language }
  | { type: 'userTheme'; theme: Theme }
  | { type: 'savedPreferences'; language: Language; theme: Theme }
  | { type: 'restored'; language: Language; theme: Theme; limits: TransferLimits }
  | { type: 'sidebar'; collapsed: boolean }
  | { type: 'mapView'; view: MapView }
  | { type: 'search'; text: string }
  | { type: 'sourceFilter'; filter: SourceFilter }
  | { type: 'selection'; keys: ReadonlySet<string> }
  | { type: 'limits'; limits: TransferLimits }
  | { type: 'limitsReady'; limits?: TransferLimits; error?: string }
  | { type: 'limitsError'; error: string }
  | { type: 'account'; accountId: string }
  | { type: 'status'; text: string; words?: Words; details?: readonly Words[] }
  | { type: 'toasts'; queue: ToastQueue }
  | { type: 'lazerOptIn'; enabled: boolean }
  | { type: 'libraryLoading' }
  | { type: 'libraryPreview'; beatmaps: LocalBeatmapMeta[] }
  | { type: 'libraryLoaded'; installations?: InstallationRecord[]; library?: LibrarySnapshot }
  | { type: 'libraryFailed' }
  | { type: 'libraryReload' }
  | { type: 'installations'; installations: InstallationRecord[] }
  | { type: 'library'; library: LibrarySnapshot }
  | { type: 'localOperation'; operation: LocalOperation }
  | { type: 'optInBusy'; busy: boolean }
  | { type: 'optInTouched' }
  | { type: 'clientPicker'; open: boolean }
  | { type: 'palette'; open: boolean }
  | { type: 'catalogQuery'; query: string }
  | { type: 'transferPanel'; open: boolean }
  | { type: 'uploadProgress'; payload: unknown; rate: TransferRate | null }
  | { type: 'downloadTasks'; tasks: DownloadTask[]; rates: ReadonlyMap<number, TransferRate> }
  | { type: 'uploadJobs'; jobs: UploadJob[]; error: string }
  | { type: 'uploadJobsError'; error: string }
  | { type: 'shareCreation'; busy: boolean; progress: ShareCreationProgress | null }
  | { type: 'shareReceiving'; busy: boolean }
  | { type: 'resuming'; sessionUuid: string; running: boolean };

// A slice's answer to an action: the fields it changes, or nothing when the action is not its own.
type SliceReducer<S> = (state: Readonly<S>, action: Action) => Partial<S> | undefined;

const reduceSession: SliceReducer<SessionSlice> = (_state, action) => {
  if (action.type === 'account') return { accountId: action.accountId };
  return undefined;
};

const reduceNavigation: SliceReducer<NavigationSlice> = (_state, action) => {
  switch (action.type) {
    case 'navigate':
      return { route: action.route };
    case 'catalogQuery':
      return { catalogInitialQuery: action.query };
    case 'palette':
      return { paletteOpen: action.open };
    case 'clientPicker':
      return { clientPickerOpen: action.open };
    case 'transferPanel':
      return { transferPanelOpen: action.open };
    default:
      return undefined;
  }
};

const reducePreferences: SliceReducer<PreferencesSlice> = (state, action) => {
  switch (action.type) {
    case 'userLanguage':
      return { language: action.language, preferencesCounter: state.preferencesCounter + 1 };
    case 'userTheme':
      return { theme: action.theme, preferencesCounter: state.preferencesCounter + 1 };
    case 'savedPreferences':
      return { language: action.language, theme: action.theme };
    case 'restored':
      return {
        language: action.language,
        theme: action.theme,
        transferLimits: action.limits,
        transferLimitsError: '',
        preferencesCounter: state.preferencesCounter + 1,
      };
    case 'sidebar':
      return { sidebarCollapsed: action.collapsed };
    case 'mapView':
      return { mapView: action.view };
    case 'limits':
      return { transferLimits: action.limits, transferLimitsError: '' };
    case 'limitsReady':
      return {
        transferLimits: action.limits ?? state.transferLimits,
        transferLimitsError: action.error ?? state.transferLimitsError,
        transferLimitsReady: true,
      };
    case 'limitsError':
      return { transferLimitsError: action.error };
    default:
      return undefined;
  }
};

const reduceLibrary: SliceReducer<LibrarySlice> = (state, action) => {
  switch (action.type) {
    case 'search':
      return { search: action.text };
    case 'sourceFilter':
      return { sourceFilter: action.filter };
    case 'selection':
      return { selection: action.keys };
    case 'lazerOptIn':
      return { lazerOptIn: action.enabled };
    case 'libraryLoading':
      return { libraryLoad: 'loading' };
    case 'libraryPreview':
      return { libraryPreview: action.beatmaps };
    case 'libraryLoaded':
      return {
        installations: action.installations ?? state.installations,
        library: action.library ?? state.library,
        libraryPreview: null,
        libraryLoad: 'ready',
      };
    case 'libraryFailed':
      return { libraryPreview: null, libraryLoad: 'failed' };
    case 'libraryReload':
      return { libraryReload: state.libraryReload + 1 };
    case 'installations':
      return { installations: action.installations, installationsGeneration: state.installationsGeneration + 1 };
    case 'library':
      return { library: action.library, libraryGeneration: state.libraryGeneration + 1 };
    case 'localOperation':
      return { localOperation: action.operation };
    case 'optInBusy':
      return { optInBusy: action.busy };
    case 'optInTouched':
      return { optInTouched: true };
    default:
      return undefined;
  }
};

const reduceNotices: SliceReducer<NoticesSlice> = (state, action) => {
  switch (action.type) {
    case 'status':
      return { status: action.text, statusWords: action.words ?? null, statusDetails: action.details ?? [] };
    case 'toasts':
      return { toasts: action.queue };
    // A status written in both languages follows a language switch.
    case 'userLanguage':
    case 'savedPreferences':
    case 'restored':
      return state.statusWords ? { status: state.statusWords[action.language] } : undefined;
    default:
      return undefined;
  }
};

const reduceTransfers: SliceReducer<TransfersSlice> = (state, action) => {
  switch (action.type) {
    case 'uploadProgress':
      return { uploadProgress: action.payload, uploadRate: action.rate };
    case 'downloadTasks':
      return { downloadTasks: action.tasks, downloadRates: action.rates };
    case 'uploadJobs':
      return { uploadJobs: action.jobs, uploadJobsError: action.error };
    case 'uploadJobsError':
      return { uploadJobsError: action.error };
    case 'resuming': {
      const resuming = new Set(state.resumingUploads);
      if (action.running) resuming.add(action.sessionUuid);
      else resuming.delete(action.sessionUuid);
      return { resumingUploads: resuming };
    }
    default:
      return undefined;
  }
};

const reduceSharing: SliceReducer<SharingSlice> = (_state, action) => {
  switch (action.type) {
    case 'shareCreation':
      return { shareCreating: action.busy, shareProgress: action.progress };
    case 'shareReceiving':
      return { shareReceiving: action.busy };
    default:
      return undefined;
  }
};

const SLICES: { [K in keyof ShellState]: SliceReducer<ShellState[K]> } = {
  session: reduceSession,
  navigation: reduceNavigation,
  preferences: reducePreferences,
  local: reduceLibrary,
  notices: reduceNotices,
  transfers: reduceTransfers,
  sharing: reduceSharing,
};

const sliceNames = Object.keys(SLICES) as (keyof ShellState)[];

// Every slice reads its part as it was before the action; a slice the action leaves alone keeps
// its object.
export function reduce(state: ShellState, action: Action): ShellState {
  let next = state;
  for (const name of sliceNames) {
    const change = (SLICES[name] as SliceReducer<ShellState[typeof name]>)(state[name], action);
    if (change) next = { ...next, [name]: { ...state[name], ...change } };
  }
  return next;
}

export type ShellStore = Store<ShellState, Action>;

export const createShellStore = (initial: ShellState): ShellStore => createStore(reduce, initial);
