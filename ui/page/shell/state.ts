// The whole shell state in one reducer, held by a small synchronous store so that answers
// arriving later can compare against the state as it is now, not as it was when they started.

import type { Words } from '../i18n/locale';
import { EMPTY_QUEUE, type ToastQueue } from '../notices/queue';
import {
  type Language,
  type MapView,
  type Theme,
  type TransferLimits,
  readAccountId,
  readLanguage,
  readLazerOptIn,
  readMapView,
  readSidebarCollapsed,
  readTheme,
  readTransferLimits,
} from '../storage';
import type { TransferRate } from '../transfers/format';
import type { DownloadTask, ShareCreationProgress, UploadJob } from '../transfers/types';
import type { Route } from './routes';

export interface InstallationRecord {
  id: number;
  name: string;
  kind: string;
  path: string;
  is_default: boolean;
  available: boolean;
}

export interface LocalBeatmapMeta {
  title: string;
  artist: string;
  creator: string;
  version: string;
  tags?: string;
  folder_name: string;
  osu_file_path: string;
  source: string;
  installation_id?: number;
  md5?: string;
}

export interface LocalSkinMeta {
  name: string;
  creator: string;
  path: string;
  file_count: number;
  source: string;
  installation_id?: number;
}

export interface LibrarySnapshot {
  beatmaps: LocalBeatmapMeta[];
  skins: LocalSkinMeta[];
}

export type LoadState = 'loading' | 'ready' | 'failed';
export type LocalOperation = 'detect' | 'add' | 'scan' | null;
export type SourceFilter = 'all' | 'stable' | 'lazer';

export interface ShellState {
  desktop: boolean;
  accountId: string;
  route: Route | string;
  language: Language;
  theme: Theme;
  sidebarCollapsed: boolean;
  mapView: MapView;
  transferLimits: TransferLimits;
  transferLimitsReady: boolean;
  transferLimitsError: string;
  search: string;
  sourceFilter: SourceFilter;
  selection: ReadonlySet<string>;
  installations: InstallationRecord[];
  library: LibrarySnapshot;
  libraryLoad: LoadState;
  libraryReload: number;
  installationsGeneration: number;
  libraryGeneration: number;
  localOperation: LocalOperation;
  lazerOptIn: boolean;
  optInBusy: boolean;
  optInTouched: boolean;
  clientPickerOpen: boolean;
  status: string;
  // The status in both languages when its writer gave both, so a language switch rewrites it,
  // and the lines shown below it (each in both languages).
  statusWords: Words | null;
  statusDetails: readonly Words[];
  preferencesCounter: number;
  toasts: ToastQueue;
  paletteOpen: boolean;
  catalogInitialQuery: string;
  transferPanelOpen: boolean;
  uploadProgress: unknown;
  uploadRate: TransferRate | null;
  downloadTasks: DownloadTask[];
  downloadRates: ReadonlyMap<number, TransferRate>;
  uploadJobs: UploadJob[];
  uploadJobsError: string;
  shareCreating: boolean;
  shareProgress: ShareCreationProgress | null;
  shareReceiving: boolean;
  resumingUploads: ReadonlySet<string>;
}

// The first render's state, read from web storage.
export function initialState(desktop: boolean): ShellState {
  return {
    desktop,
    accountId: readAccountId(),
    route: 'library',
    language: readLanguage(),
    theme: readTheme(),
    sidebarCollapsed: readSidebarCollapsed(),
    mapView: readMapView(),
    transferLimits: readTransferLimits(),
    transferLimitsReady: !desktop,
    transferLimitsError: '',
    search: '',
    sourceFilter: 'all',
    selection: new Set(),
    installations: [],
    library: { beatmaps: [], skins: [] },
    libraryLoad: desktop ? 'loading' : 'ready',
    libraryReload: 0,
    installationsGeneration: 0,
    libraryGeneration: 0,
    localOperation: null,
    lazerOptIn: readLazerOptIn(),
    optInBusy: false,
    optInTouched: false,
    clientPickerOpen: false,
    status: '',
    statusWords: null,
    statusDetails: [],
    preferencesCounter: 0,
    toasts: EMPTY_QUEUE,
    paletteOpen: false,
    catalogInitialQuery: '',
    transferPanelOpen: false,
    uploadProgress: null,
    uploadRate: null,
    downloadTasks: [],
    downloadRates: new Map(),
    uploadJobs: [],
    uploadJobsError: '',
    shareCreating: false,
    shareProgress: null,
    shareReceiving: false,
    resumingUploads: new Set(),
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

// The state in another language: a status written in both languages follows the switch.
function inLanguage(state: ShellState, language: Language): ShellState {
  const status = state.statusWords ? state.statusWords[language] : state.status;
  return { ...state, language, status };
}

export function reduce(state: ShellState, action: Action): ShellState {
  switch (action.type) {
    case 'navigate':
      return { ...state, route: action.route };
    case 'userLanguage':
      return { ...inLanguage(state, action.language), preferencesCounter: state.preferencesCounter + 1 };
    case 'userTheme':
      return { ...state, theme: action.theme, preferencesCounter: state.preferencesCounter + 1 };
    case 'savedPreferences':
      return { ...inLanguage(state, action.language), theme: action.theme };
    case 'restored':
      return {
        ...inLanguage(state, action.language),
        theme: action.theme,
        transferLimits: action.limits,
        transferLimitsError: '',
        preferencesCounter: state.preferencesCounter + 1,
      };
    case 'sidebar':
      return { ...state, sidebarCollapsed: action.collapsed };
    case 'mapView':
      return { ...state, mapView: action.view };
    case 'search':
      return { ...state, search: action.text };
    case 'sourceFilter':
      return { ...state, sourceFilter: action.filter };
    case 'selection':
      return { ...state, selection: action.keys };
    case 'limits':
      return { ...state, transferLimits: action.limits, transferLimitsError: '' };
    case 'limitsReady':
      return {
        ...state,
        transferLimits: action.limits ?? state.transferLimits,
        transferLimitsError: action.error ?? state.transferLimitsError,
        transferLimitsReady: true,
      };
    case 'limitsError':
      return { ...state, transferLimitsError: action.error };
    case 'account':
      return { ...state, accountId: action.accountId };
    case 'status':
      return { ...state, status: action.text, statusWords: action.words ?? null, statusDetails: action.details ?? [] };
    case 'toasts':
      return { ...state, toasts: action.queue };
    case 'lazerOptIn':
      return { ...state, lazerOptIn: action.enabled };
    case 'libraryLoading':
      return { ...state, libraryLoad: 'loading' };
    case 'libraryLoaded':
      return {
        ...state,
        installations: action.installations ?? state.installations,
        library: action.library ?? state.library,
        libraryLoad: 'ready',
      };
    case 'libraryFailed':
      return { ...state, libraryLoad: 'failed' };
    case 'libraryReload':
      return { ...state, libraryReload: state.libraryReload + 1 };
    case 'installations':
      return {
        ...state,
        installations: action.installations,
        installationsGeneration: state.installationsGeneration + 1,
      };
    case 'library':
      return { ...state, library: action.library, libraryGeneration: state.libraryGeneration + 1 };
    case 'localOperation':
      return { ...state, localOperation: action.operation };
    case 'optInBusy':
      return { ...state, optInBusy: action.busy };
    case 'optInTouched':
      return { ...state, optInTouched: true };
    case 'clientPicker':
      return { ...state, clientPickerOpen: action.open };
    case 'palette':
      return { ...state, paletteOpen: action.open };
    case 'catalogQuery':
      return { ...state, catalogInitialQuery: action.query };
    case 'transferPanel':
      return { ...state, transferPanelOpen: action.open };
    case 'uploadProgress':
      return { ...state, uploadProgress: action.payload, uploadRate: action.rate };
    case 'downloadTasks':
      return { ...state, downloadTasks: action.tasks, downloadRates: action.rates };
    case 'uploadJobs':
      return { ...state, uploadJobs: action.jobs, uploadJobsError: action.error };
    case 'uploadJobsError':
      return { ...state, uploadJobsError: action.error };
    case 'shareCreation':
      return { ...state, shareCreating: action.busy, shareProgress: action.progress };
    case 'shareReceiving':
      return { ...state, shareReceiving: action.busy };
    case 'resuming': {
      const resuming = new Set(state.resumingUploads);
      if (action.running) resuming.add(action.sessionUuid);
      else resuming.delete(action.sessionUuid);
      return { ...state, resumingUploads: resuming };
    }
  }
}

export interface ShellStore {
  getState(): ShellState;
  dispatch(action: Action): void;
  subscribe(listener: (state: ShellState) => void): () => void;
}

export function createStore(initial: ShellState): ShellStore {
  let state = initial;
  const listeners = new Set<(state: ShellState) => void>();
  return {
    getState: () => state,
    dispatch(action) {
      const next = reduce(state, action);
      if (next === state) return;
      state = next;
      for (const listener of listeners) listener(state);
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}
