// The page's one table of native wrappers. Each wrapper fixes its command's name and the exact
// keys of its argument object; no screen names a command itself.

import { readLanguage } from '../storage';
import { type FirstRecords, parseSnapshotEnvelope } from './longReply';
import { convertFileSrc, invoke, isDesktopShell } from './transport';
import type {
  BackupPreview,
  CatalogCollection,
  CatalogComment,
  CatalogItem,
  DetectedPaths,
  DownloadReport,
  DownloadTask,
  FavoriteReply,
  ImportReport,
  InstallationRecord,
  LazerCollection,
  LazerHealthReport,
  LibrarySnapshot,
  LocalBeatmapMeta,
  MySharesPage,
  PreferencesReply,
  PublicationReply,
  ResultsPage,
  ScanAnswer,
  SettingsExportReport,
  ShareCodeReply,
  ShareLookup,
  TransferLimits,
  UploadJob,
} from './records';

export { convertFileSrc, isDesktopShell };

// Records sent back whole, as the pages hold them.
export type Record_ = Record<string, unknown>;

export interface DialogFilter {
  name: string;
  extensions: string[];
}

// The button labels are the page's: the desktop's chooser would speak the session's language.
interface Labels {
  acceptLabel?: string;
  cancelLabel?: string;
}

export interface OpenOptions extends Labels {
  multiple?: boolean;
  directory?: boolean;
  filters?: DialogFilter[];
  defaultPath?: string;
  title?: string;
}

export interface SaveOptions extends Labels {
  defaultPath?: string;
  filters?: DialogFilter[];
  title?: string;
}

// What each file dialog asks, as its title, in the page's language.
const DIALOG_TITLES = {
  en: {
    downloads: 'Choose a folder for the downloads',
    installation: 'Choose the osu! installation folder',
    backupExport: 'Save the settings backup',
    backupImport: 'Choose a settings backup to import',
    content: 'Choose beatmaps and skins to share',
    export: 'Save the exported package',
  },
  fa: {
    downloads: 'پوشه‌ای برای دانلودها انتخاب کنید',
    installation: 'پوشهٔ نصب osu!\u200e را انتخاب کنید',
    backupExport: 'ذخیرهٔ پشتیبان تنظیمات',
    backupImport: 'پشتیبان تنظیمات را برای واردکردن انتخاب کنید',
    content: 'نقشه‌ها و اسکین‌ها را برای اشتراک انتخاب کنید',
    export: 'ذخیرهٔ بستهٔ خروجی',
  },
} as const;

export type DialogPurpose = keyof (typeof DIALOG_TITLES)['en'];

export const dialogTitle = (purpose: DialogPurpose): string => DIALOG_TITLES[readLanguage()][purpose];

// The chooser's buttons, with GTK's mnemonic mark where the language has one.
const DIALOG_BUTTONS = {
  en: { open: '_Open', save: '_Save', cancel: '_Cancel' },
  fa: { open: 'باز کردن', save: 'ذخیره', cancel: 'انصراف' },
} as const;

const dialogLabels = (accept: 'open' | 'save'): Required<Labels> => {
  const words = DIALOG_BUTTONS[readLanguage()];
  return { acceptLabel: words[accept], cancelLabel: words.cancel };
};

export type DialogChoice = string | string[] | null;

// The six keys an upload and a queued upload share.
type UploadParams = [
  accountId: string,
  apiBaseUrl: string,
  sourcePath: string,
  kind: string,
  difficultyPaths: string[],
  metadata: Record_,
];
const uploadArgs = (...[accountId, apiBaseUrl, sourcePath, kind, difficultyPaths, metadata]: UploadParams) => ({
  accountId,
  apiBaseUrl,
  sourcePath,
  kind,
  difficultyPaths,
  metadata,
});

const call = <T = unknown>(cmd: string, args: Record<string, unknown> = {}) => invoke<T>(cmd, args);

function openDialog(options: OpenOptions): Promise<DialogChoice> {
  return invoke<DialogChoice>('plugin:dialog|open', { options: { ...dialogLabels('open'), ...options } });
}

function saveDialog(options: SaveOptions): Promise<string | null> {
  return invoke<string | null>('plugin:dialog|save', { options: { ...dialogLabels('save'), ...options } });
}

const notificationClient = () => import('./notification');

async function sendDesktopNotification(title: string, body: string): Promise<boolean> {
  if (isDesktopShell()) {
    try {
      const client = await notificationClient();
      if (await client.isPermissionGranted()) {
        client.sendNotification({ title, body });
        return true;
      }
    } catch {
      // fall through to the page's own notification object
    }
  }
  try {
    if (typeof Notification !== 'undefined' && Notification.permission === 'granted') {
      new Notification(title, { body });
      return true;
    }
  } catch {
    return false;
  }
  return false;
}

async function requestNotificationPermission(): Promise<boolean> {
  if (isDesktopShell()) {
    try {
      const client = await notificationClient();
      let granted = await client.isPermissionGranted();
      if (!granted) granted = (await client.requestPermission()) === 'granted';
      if (granted) return true;
    } catch {
      // fall through
    }
  }
  try {
    if (typeof Notification !== 'undefined') {
      return (await Notification.requestPermission()) === 'granted';
    }
  } catch {
    return false;
  }
  return false;
}

// Subscribes to a native event sent to any window; resolves to the unsubscribe function.
export async function listenToNativeEvent<T>(
  event: string,
  handler: (event: { payload: T }) => void,
): Promise<() => Promise<void>> {
  const client = await import('./event');
  return client.listen<T>(event, handler);
}

export const NativeApi = {
  detectInstallations: () => call<DetectedPaths | null>('detect_installations'),
  registerInstallation: (path: string, kind: string, name: string) =>
    call<InstallationRecord>('register_installation', { path, kind, name }),
  unregisterInstallation: (installationId: number) => call<null>('unregister_installation', { installationId }),
  listInstallations: () => call<InstallationRecord[]>('list_installations'),
  setDefaultInstallation: (installationId: number) => call<null>('set_default_installation', { installationId }),
  // A large library may list its first beatmaps while the rest is still arriving.
  loadLibrary: (firstBeatmaps?: (beatmaps: LocalBeatmapMeta[]) => void) =>
    invoke<LibrarySnapshot>('load_library', {}, (reply) =>
      parseSnapshotEnvelope(reply, undefined, undefined, firstBeatmaps as FirstRecords | undefined),
    ),
  scanLibraryGeneration: () => call<ScanAnswer>('scan_library_generation'),
  loadTransferLimits: () => call<TransferLimits>('load_transfer_limits'),
  saveTransferLimits: (uploadBytesPerSecond: number | null, downloadBytesPerSecond: number | null) =>
    call<TransferLimits>('save_transfer_limits', { uploadBytesPerSecond, downloadBytesPerSecond }),
  exportSettingsBackup: (path: string, language: string, theme: string) =>
    call<SettingsExportReport>('export_settings_backup', { path, language, theme }),
  previewSettingsBackup: (path: string) => call<BackupPreview>('preview_settings_backup', { path }),
  applySettingsBackup: (path: string, confirmed: boolean) =>
    call<PreferencesReply | null>('apply_settings_backup', { path, confirmed }),
  loadBackupPreferences: () => call<PreferencesReply | null>('load_backup_preferences'),
  saveBackupPreferences: (language: string, theme: string) =>
    call<null>('save_backup_preferences', { language, theme }),
  queueTasks: () => call<DownloadTask[]>('queue_tasks'),
  cancelDownloadTask: (taskId: number) => call<boolean>('cancel_download_task', { taskId }),
  exportLocalContent: (sourcePath: string, destinationPath: string, kind: string) =>
    call<string>('export_local_content', { sourcePath, destinationPath, kind }),
  validateContent: (path: string) => call('validate_content', { path }),
  importArchive: (source: string, destination: string, filename: string) =>
    call<string>('import_archive', { source, destination, filename }),
  storeToken: (account: string, accessToken: string, refreshToken = '', offlineGrant: string | null = null) =>
    call<null>('store_session_credentials', { account, accessToken, refreshToken, offlineGrant: offlineGrant ?? null }),
  storeRefreshedSession: (
    account: string,
    accessToken: string,
    refreshToken: string,
    offlineGrant: string | null = null,
  ) =>
    call<null>('store_refreshed_session_credentials', {
      account,
      accessToken,
      refreshToken,
      offlineGrant: offlineGrant ?? null,
    }),
  getOrCreateDeviceUuid: () => call<string>('get_or_create_device_uuid'),
  readToken: (account: string) => call<string | null>('read_access_token', { account }),
  readRefreshToken: (account: string) => call<string | null>('read_refresh_token', { account }),
  deleteToken: (account: string) => call<null>('delete_access_token', { account }),
  uploadStableContent: (...args: UploadParams) => call('upload_stable_content', uploadArgs(...args)),
  enqueueUploadJob: (...args: UploadParams) => call<UploadJob>('enqueue_upload_job', uploadArgs(...args)),
  getUploadJob: (accountId: string, sessionUuid: string) =>
    call<UploadJob | null>('get_upload_job', { accountId, sessionUuid }),
  persistPausedUploadJob: (
    accountId: string,
    sourceRef: string,
    selectedDifficulties: string[],
    packageSha256: string,
    packageSize: number,
  ) =>
    call<UploadJob>('persist_paused_upload_job', {
      accountId,
      sourceRef,
      selectedDifficulties,
      packageSha256,
      packageSize,
    }),
  listUploadJobs: (accountId: string) => call<UploadJob[]>('list_upload_jobs', { accountId }),
  cancelUploadJob: (accountId: string, sessionUuid: string) =>
    call<boolean>('cancel_upload_job', { accountId, sessionUuid }),
  resumeUploadJob: (accountId: string, sessionUuid: string, apiBaseUrl?: string) =>
    call('resume_upload_job', { accountId, sessionUuid, apiBaseUrl }),
  createShareCollection: (accountId: string, apiBaseUrl: string, requestData: Record_) =>
    call<ShareCodeReply | null>('create_share_collection', { accountId, apiBaseUrl, requestData }),
  publishCatalogItem: (accountId: string, apiBaseUrl: string, sha256: string) =>
    call<PublicationReply | null>('publish_catalog_item', { accountId, apiBaseUrl, sha256 }),
  listMyShares: (accountId: string, apiBaseUrl: string, limit = 50, offset = 0) =>
    call<MySharesPage>('list_my_shares', { accountId, apiBaseUrl, limit, offset }),
  revokeMyShare: (accountId: string, apiBaseUrl: string, code: string) =>
    call<null>('revoke_my_share', { accountId, apiBaseUrl, code }),
  toggleCatalogFavorite: (accountId: string, apiBaseUrl: string, sha256: string) =>
    call<FavoriteReply | null>('toggle_catalog_favorite', { accountId, apiBaseUrl, sha256 }),
  listCatalogComments: (apiBaseUrl: string, sha256: string) =>
    call<ResultsPage | null>('list_catalog_comments', { apiBaseUrl, sha256 }),
  createCatalogComment: (accountId: string, apiBaseUrl: string, sha256: string, content: string) =>
    call<CatalogComment>('create_catalog_comment', { accountId, apiBaseUrl, sha256, content }),
  getCatalogCollection: (apiBaseUrl: string, collectionId: string) =>
    call<CatalogCollection>('get_catalog_collection', { apiBaseUrl, collectionId }),
  listCatalogCollections: (apiBaseUrl: string, accountId: string | null, page: number) =>
    call<ResultsPage | null>('list_catalog_collections', { apiBaseUrl, accountId, page }),
  createCatalogCollection: (
    accountId: string,
    apiBaseUrl: string,
    title: string,
    description: string,
    isPublic: boolean,
  ) => call<CatalogCollection>('create_catalog_collection', { accountId, apiBaseUrl, title, description, isPublic }),
  addCatalogCollectionItems: (accountId: string, apiBaseUrl: string, collectionId: string, hashes: string[]) =>
    call<CatalogCollection | null>('add_catalog_collection_items', { accountId, apiBaseUrl, collectionId, hashes }),
  listCatalogItems: (apiBaseUrl: string, request: Record_) =>
    call<ResultsPage | null>('list_catalog_items', { apiBaseUrl, request }),
  getCatalogItem: (apiBaseUrl: string, sha256: string) => call<CatalogItem>('get_catalog_item', { apiBaseUrl, sha256 }),
  importCatalogCollectionToInstallation: (apiBaseUrl: string, collection: Record_, installationId: number) =>
    call<ImportReport | null>('import_catalog_collection_to_installation', { apiBaseUrl, collection, installationId }),
  downloadCatalogCollection: (apiBaseUrl: string, collection: Record_, directory: string) =>
    call<DownloadReport | null>('download_catalog_collection', { apiBaseUrl, collection, directory }),
  downloadCatalogItems: (apiBaseUrl: string, items: Record_[], directory: string) =>
    call<DownloadReport | null>('download_catalog_items', { apiBaseUrl, items, directory }),
  importCatalogItemsToInstallation: (apiBaseUrl: string, items: Record_[], installationId: number) =>
    call<ImportReport | null>('import_catalog_items_to_installation', { apiBaseUrl, items, installationId }),
  lookupShareCollection: (apiBaseUrl: string, code: string, pin: string) =>
    call<ShareLookup>('lookup_share_collection', { apiBaseUrl, code, pin }),
  downloadShareItems: (
    apiBaseUrl: string,
    code: string,
    pin: string,
    items: string[],
    directory: string,
    difficulties: Record<string, string[]>,
  ) => call<DownloadReport | null>('download_share_items', { apiBaseUrl, code, pin, items, directory, difficulties }),
  importShareItemsToInstallation: (
    apiBaseUrl: string,
    code: string,
    pin: string,
    items: string[],
    installationId: number,
    difficulties: Record<string, string[]>,
  ) =>
    call<ImportReport | null>('import_share_items_to_installation', {
      apiBaseUrl,
      code,
      pin,
      items,
      installationId,
      difficulties,
    }),
  lazerLibraryHealth: (installationId: number) => call<LazerHealthReport>('lazer_library_health', { installationId }),
  scanLazerCollections: (installationId: number) =>
    call<LazerCollection[]>('scan_lazer_collections', { installationId }),
  readLazerAsset: (installationId: number, sha256: string) =>
    call<string>('read_lazer_asset', { installationId, sha256 }),
  resolveBeatmapAudio: (source: string, folderOrPath: string) =>
    call<string>('resolve_beatmap_audio', { source, folderOrPath }),
  getLazerOptIn: () => call<boolean>('get_lazer_opt_in'),
  setLazerOptIn: (enabled: boolean) => call<null>('set_lazer_opt_in', { enabled }),
  cancelScan: () => call<null>('cancel_scan'),

  chooseBackupExportPath: () =>
    saveDialog({
      defaultPath: 'quarn-settings.json',
      filters: [{ name: 'Settings backup', extensions: ['json'] }],
      title: dialogTitle('backupExport'),
    }),
  chooseBackupImportPath: () =>
    openDialog({
      multiple: false,
      directory: false,
      filters: [{ name: 'Settings backup', extensions: ['json'] }],
      title: dialogTitle('backupImport'),
    }),
  selectContentFiles: () =>
    openDialog({
      multiple: true,
      directory: false,
      filters: [{ name: 'osu! Content', extensions: ['osz', 'osk'] }],
      title: dialogTitle('content'),
    }),
  // A folder to save into, unless another purpose is named.
  selectDirectory: (purpose: DialogPurpose = 'downloads') =>
    openDialog({ multiple: false, directory: true, title: dialogTitle(purpose) }),
  saveExport: (defaultPath: string, extension: string) =>
    saveDialog({
      defaultPath,
      filters: [{ name: 'osu! package', extensions: [extension] }],
      title: dialogTitle('export'),
    }),

  sendDesktopNotification,
  requestNotificationPermission,
  isDesktopShell,
} as const;

export type NativeApiTable = typeof NativeApi;
