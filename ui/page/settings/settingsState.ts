// The settings page's own workflows: the settings backup (export, preview, restore) and the
// desktop notification checks. Their state lives in a small store; the rest of the page is the
// shell's state and handlers.

import type { NativeApiTable } from '../bridge/native';
import { createFieldStore } from '../store/store';
import { failureText } from '../i18n/failure';
import { fill, formatCount } from '../i18n/locale';
import type { MainTexts } from '../i18n/main';
import type { NoticeKind } from '../notices/queue';
import { type Language, type Theme, isLanguage, isTheme, parseTransferLimits } from '../storage';
import type { BackupPreview, SettingsExportReport, TransferLimits } from '../bridge/records';

export type SettingsApi = Pick<
  NativeApiTable,
  | 'chooseBackupExportPath'
  | 'chooseBackupImportPath'
  | 'exportSettingsBackup'
  | 'previewSettingsBackup'
  | 'applySettingsBackup'
  | 'loadTransferLimits'
  | 'requestNotificationPermission'
  | 'sendDesktopNotification'
>;

export interface BackupState {
  // The verified file waiting for a restore, and where it is.
  preview: { preview: BackupPreview; path: string } | null;
  backupError: string;
  backupNotice: string;
}

export const INITIAL_BACKUP: BackupState = { preview: null, backupError: '', backupNotice: '' };

// What the page is given, read as it is at the moment it is needed.
export interface SettingsContext {
  api: SettingsApi;
  language: Language;
  t: MainTexts;
  theme: Theme;
  // The shell's own dialog; without a yes nothing is restored.
  confirm: (question: string) => boolean | Promise<boolean>;
  onRestored: (preferences: { language: Language; theme: Theme }, limits: TransferLimits) => void;
  onNotify: (message: string, type?: NoticeKind, title?: string) => void;
}

// What the user reads after an export: where the file went and, when the native side left
// library entries out, how many and why.
export function exportNotice(t: MainTexts, path: string, report: unknown, language?: Language): string {
  const saved = fill(t.backupExported, { path });
  const r = (report ?? {}) as Partial<SettingsExportReport>;
  const leftOut = typeof r.left_out === 'number' && r.left_out > 0 ? r.left_out : 0;
  if (leftOut === 0) return saved;
  const count = fill(leftOut === 1 ? t.backupLeftOutOne : t.backupLeftOut, { n: formatCount(leftOut, language) });
  const reason = typeof r.reason === 'string' && r.reason.trim() !== '' ? `: ${r.reason}` : '';
  return `${saved} ${count}${reason}`;
}

// A dialog that answers a list of paths gives no single file to preview.
const singlePath = (chosen: unknown): string | null => (typeof chosen === 'string' && chosen !== '' ? chosen : null);

export function createSettings(context: () => SettingsContext) {
  const store = createFieldStore(INITIAL_BACKUP);
  const { dispatch } = store;
  // Once the page is gone its answers are dropped.
  let live = true;

  async function exportBackup(): Promise<void> {
    const { api, language, t, theme } = context();
    try {
      const path = singlePath(await api.chooseBackupExportPath());
      if (path === null) return;
      const report = await api.exportSettingsBackup(path, language, theme);
      if (live) dispatch({ backupError: '', backupNotice: exportNotice(t, path, report, language) });
    } catch (failure) {
      if (live) dispatch({ backupError: failureText(failure, t.backupError) });
    }
  }

  async function previewBackup(): Promise<void> {
    const { api, t } = context();
    try {
      const path = singlePath(await api.chooseBackupImportPath());
      if (path === null) return;
      const answer = await api.previewSettingsBackup(path);
      if (live) dispatch({ preview: { preview: answer, path }, backupError: '', backupNotice: '' });
    } catch (failure) {
      if (live) dispatch({ preview: null, backupError: failureText(failure, t.backupError) });
    }
  }

  async function restoreBackup(): Promise<void> {
    const { api, t, confirm, onRestored } = context();
    const held = store.getState().preview;
    if (!held) return;
    if (!(await confirm(t.backupConfirm))) return;
    try {
      const restored = await api.applySettingsBackup(held.path, true);
      const limits = parseTransferLimits(await api.loadTransferLimits());
      if (!live) return;
      // A reply the page cannot read has no words of its own: the fixed text stands for it.
      if (!limits || !isLanguage(restored?.language) || !isTheme(restored?.theme))
        return dispatch({ backupNotice: '', backupError: t.backupError });
      onRestored({ language: restored.language, theme: restored.theme }, limits);
      dispatch({ preview: null, backupNotice: t.backupDone, backupError: '' });
    } catch (failure) {
      if (live) dispatch({ backupNotice: '', backupError: failureText(failure, t.backupError) });
    }
  }

  async function enableNotifications(): Promise<void> {
    const { api, t, onNotify } = context();
    const allowed = await api.requestNotificationPermission().catch(() => false);
    if (allowed === true) onNotify(t.notificationsEnabled, 'success', t.desktopNotifications);
    else onNotify(t.notificationsDenied, 'info', t.desktopNotifications);
  }

  async function testNotification(): Promise<void> {
    const { api, t, onNotify } = context();
    const shown = await api
      .sendDesktopNotification(t.notificationsTestTitle, t.notificationsTestBody)
      .catch(() => false);
    if (shown === true) onNotify(t.notificationsTestBody, 'success', t.notificationsTestTitle);
    else onNotify(t.notificationsDenied, 'info', t.desktopNotifications);
  }

  return {
    state: store.getState,
    subscribe: store.subscribe,
    exportBackup,
    previewBackup,
    restoreBackup,
    enableNotifications,
    testNotification,
    close: () => {
      live = false;
    },
  };
}

export type Settings = ReturnType<typeof createSettings>;
