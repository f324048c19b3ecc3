// The settings page: desktop notifications, theme, transfer limits, the settings backup and the
// registered installations. Only the backup workflow is the page's own; the rest are the shell's
// state and handlers, shown and called here.

import { useEffect, useMemo } from 'preact/hooks';

import { useFlow, useSource } from '../store/store';
import { caption } from '../i18n/locale';
import { Said } from '../notices/StatusLine';
import { Ltr } from '../i18n/Ltr';
import type { MainTexts } from '../i18n/main';
import type { NoticeKind } from '../notices/queue';
import { type Language, type Theme, isTheme } from '../storage';

import './settings.css';
import { type SettingsApi, createSettings } from './settingsState';
import { SETTINGS_TEXTS, type SettingsTexts } from './texts';
import type { InstallationRecord, LibrarySnapshot, TransferLimits } from '../bridge/records';

export interface SettingsPageProps {
  language: Language;
  t: MainTexts;
  theme: Theme;
  onThemeChange: (theme: Theme) => void;
  transferLimits: TransferLimits;
  transferLimitsReady: boolean;
  onTransferLimitChange: (direction: 'upload' | 'download', value: number | null) => void;
  onRestored: (preferences: { language: Language; theme: Theme }, limits: TransferLimits) => void;
  installations: InstallationRecord[];
  // The indexed library: an installation with items in it is no longer waiting for a scan.
  library?: LibrarySnapshot;
  // A rescan holds the library: adding, removing and choosing the default wait for its end.
  scanBusy?: boolean;
  onAdd: () => void;
  onDetect: () => void;
  onSetDefault: (installationId: number) => void;
  onUnregister: (installationId: number) => void;
  error: string;
  notice: string;
  onNotify: (message: string, type?: NoticeKind, title?: string) => void;
  api: SettingsApi;
  // The shell's own dialog; without one nothing is restored.
  confirm?: (question: string) => boolean | Promise<boolean>;
}

// The same choices for both directions: the option's value, its label (null: the unlimited text).
export const RATE_CHOICES: readonly [string, string | null][] = [
  ['', null],
  ['65536', '64 KB/s'],
  ['262144', '256 KB/s'],
  ['1048576', '1 MB/s'],
  ['5242880', '5 MB/s'],
  ['20971520', '20 MB/s'],
];

const optionValue = (limit: number | null | undefined): string =>
  limit === null || limit === undefined ? '' : String(limit);

const SECTIONS = [
  ['#settings-appearance', 'sectionAppearance'],
  ['#settings-transfer', 'sectionTransfers'],
  ['#settings-backup', 'sectionBackup'],
  ['#settings-installations', 'sectionInstallations'],
] as const satisfies readonly (readonly [string, keyof SettingsTexts])[];

function RateSelect({
  label,
  value,
  disabled,
  unlimited,
  onChange,
}: {
  label: string;
  value: number | null | undefined;
  disabled: boolean;
  unlimited: string;
  onChange: (value: number | null) => void;
}) {
  // A value that matches no option leaves the list with nothing selected.
  return (
    <select
      class="settings-select"
      aria-label={label}
      disabled={disabled}
      value={optionValue(value)}
      onChange={(event) => {
        const chosen = (event.currentTarget as HTMLSelectElement).value;
        onChange(chosen === '' ? null : Number(chosen));
      }}
    >
      {RATE_CHOICES.map(([v, text]) => (
        <option key={v} value={v} dir={text === null ? undefined : 'ltr'}>
          {text ?? unlimited}
        </option>
      ))}
    </select>
  );
}

export function SettingsPage(props: SettingsPageProps) {
  const { language, t, installations, api, confirm = () => false } = props;
  const scanBusy = props.scanBusy ?? false;
  const settings = useFlow(createSettings, {
    api,
    language,
    t,
    theme: props.theme,
    confirm,
    onRestored: props.onRestored,
    onNotify: props.onNotify,
  });
  const { preview, backupError, backupNotice } = useSource(settings);
  useEffect(() => settings.close, []);
  const indexed = useMemo(() => {
    const ids = new Set<number>();
    for (const item of [...(props.library?.beatmaps ?? []), ...(props.library?.skins ?? [])]) {
      if (typeof item.installation_id === 'number') ids.add(item.installation_id);
    }
    return ids;
  }, [props.library]);

  return (
    <section class="settings-page settings-workspace">
      <header class="settings-header">
        <p class="page-eyebrow">{caption(language, 'QUARNS / DESKTOP')}</p>
        <h1 class="page-title">{t.settings}</h1>
        <p>{t.settingsIntro}</p>
      </header>
      <nav class="settings-index" aria-label={SETTINGS_TEXTS[language].settingsSections}>
        {SECTIONS.map(([href, name]) => (
          <a key={href} href={href}>
            {SETTINGS_TEXTS[language][name]}
          </a>
        ))}
      </nav>
      <div class="settings-content">
        <div class="appearance-card" id="settings-notifications">
          <div>
            <strong>{t.desktopNotifications}</strong>
            <small>{t.desktopNotificationsHelp}</small>
            <div class="install-actions" style={{ marginTop: '0.75rem', display: 'flex', gap: '0.5rem' }}>
              <button type="button" class="button button-quiet" onClick={() => void settings.enableNotifications()}>
                {t.requestNotificationPermission}
              </button>
              <button type="button" class="button button-quiet" onClick={() => void settings.testNotification()}>
                {t.testDesktopNotification}
              </button>
            </div>
          </div>
        </div>

        <div class="appearance-card" id="settings-appearance">
          <div>
            <strong>{t.theme}</strong>
            <small>{`${t.themeSystem} / ${t.themeLight} / ${t.themeDark}`}</small>
          </div>
          <select
            class="settings-select"
            aria-label={t.theme}
            value={props.theme}
            onChange={(event) => {
              const chosen = (event.currentTarget as HTMLSelectElement).value;
              if (isTheme(chosen)) props.onThemeChange(chosen);
            }}
          >
            <option value="system">{t.themeSystem}</option>
            <option value="light">{t.themeLight}</option>
            <option value="dark">{t.themeDark}</option>
          </select>
        </div>

        {(['upload', 'download'] as const).map((direction) => {
          const label = direction === 'upload' ? t.uploadRate : t.downloadRate;
          return (
            <div key={direction} class="appearance-card" id={direction === 'upload' ? 'settings-transfer' : undefined}>
              <div>
                <strong>{label}</strong>
                <small>{t.transferRateHelp}</small>
              </div>
              <RateSelect
                label={label}
                value={props.transferLimits[`${direction}_bytes_per_second`]}
                disabled={!props.transferLimitsReady}
                unlimited={t.unlimited}
                onChange={(value) => props.onTransferLimitChange(direction, value)}
              />
            </div>
          );
        })}
        {props.error && (
          <p class="scan-status" role="alert">
            {props.error}
          </p>
        )}
        {props.notice && (
          <p class="scan-status" role="status">
            {props.notice}
          </p>
        )}

        <div class="appearance-card backup-card" id="settings-backup">
          <div>
            <strong>{t.backupTitle}</strong>
            <small>{t.backupHelp}</small>
            <div class="install-actions">
              <button type="button" class="button button-quiet" onClick={() => void settings.exportBackup()}>
                {t.backupExport}
              </button>
              <button type="button" class="button button-quiet" onClick={() => void settings.previewBackup()}>
                {t.backupPreview}
              </button>
            </div>
            {backupError && (
              <p class="scan-status" role="alert">
                {backupError}
              </p>
            )}
            {backupNotice && (
              <p class="scan-status" role="status">
                <Said text={backupNotice} language={language} />
              </p>
            )}
            {preview && (
              <div class="backup-preview" role="status">
                <strong>{t.backupPreviewReady}</strong>
                <p>{`${preview.preview.language} · ${preview.preview.theme}`}</p>
                <small>{t.backupIntegrity}</small>
                <button type="button" class="button button-coral" onClick={() => void settings.restoreBackup()}>
                  {t.backupRestore}
                </button>
              </div>
            )}
          </div>
        </div>

        <div class="section-heading" id="settings-installations">
          <div>
            <p class="page-eyebrow">{caption(language, '01 / CLIENTS')}</p>
            <h2>{t.installations}</h2>
          </div>
          <button type="button" class="button button-coral" disabled={scanBusy} onClick={props.onAdd}>
            {`＋ ${t.add}`}
          </button>
        </div>
        <div class="install-list">
          {installations.map((installation) => {
            const stable = installation.kind === 'stable';
            return (
              <article key={installation.id} class="install-card">
                <span class={`client-mark ${installation.kind}`} aria-hidden="true">
                  {stable ? 'S' : 'L'}
                </span>
                <div class="install-copy">
                  <strong dir="auto">{installation.name}</strong>
                  <small>
                    {stable ? t.stableKind : t.lazerKind} · <Ltr>{installation.path}</Ltr>
                  </small>
                </div>
                <div class="install-actions">
                  <span class={installation.available ? 'availability available' : 'availability'}>
                    {installation.is_default
                      ? t.default
                      : !installation.available
                        ? t.unavailable
                        : indexed.has(installation.id)
                          ? SETTINGS_TEXTS[language].indexed
                          : t.ready}
                  </span>
                  {installation.available && !installation.is_default && (
                    <button
                      type="button"
                      class="button button-quiet"
                      disabled={scanBusy}
                      onClick={() => props.onSetDefault(installation.id)}
                    >
                      {t.makeDefault}
                    </button>
                  )}
                  <button
                    type="button"
                    class="button button-quiet button-danger-quiet"
                    disabled={scanBusy}
                    onClick={() => props.onUnregister(installation.id)}
                  >
                    {t.remove}
                  </button>
                </div>
              </article>
            );
          })}
        </div>
        {installations.length === 0 && (
          <div class="empty-state compact">
            <b>{t.noInstall}</b>
            <button type="button" class="button button-ink" disabled={scanBusy} onClick={props.onDetect}>
              {t.detect}
            </button>
          </div>
        )}
      </div>
    </section>
  );
}
