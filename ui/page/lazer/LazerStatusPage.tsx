// The lazer page: the integration switch, each registered lazer installation with its health
// report and collections, and the rescan.

import { useEffect, useMemo, useState } from 'preact/hooks';

import { NativeApi, isDesktopShell } from '../bridge/native';
import { caption, fill, pick } from '../i18n/locale';
import type { LazerCollection } from '../shell/libraryActions';
import type { InstallationRecord } from '../shell/state';
import type { Language } from '../storage';
import './lazer.css';

export interface LazerHealthReport {
  ok?: boolean | null;
  compatibilityState?: string | null;
  configuredSchemaVersion?: number | null;
  schemaVersion?: number | null;
  actualSchemaVersion?: number | null;
  lockPresent?: boolean | null;
  beatmapSetCount?: number | null;
  difficultyCount?: number | null;
}

interface Props {
  language: Language;
  installations: InstallationRecord[];
  onScan: () => void;
  onCancelScan: () => void;
  scanBusy: boolean;
  onAdd: () => void;
  experimentalOptIn: boolean;
  optInBusy: boolean;
  onToggleOptIn: (enabled: boolean) => void;
  onSelectCollection: (installation: InstallationRecord, collection: LazerCollection) => void;
  notice: string;
}

interface Reading {
  health: Record<number, LazerHealthReport>;
  collections: Record<number, LazerCollection[]>;
  // Installations still to be read, and how many there are in all.
  progress: { done: number; total: number; name: string } | null;
}

const EMPTY: Reading = { health: {}, collections: {}, progress: null };

// Only a verdict the companion vouches for earns the check mark.
export function stateBadge(report: LazerHealthReport, language: Language): string {
  const state = report.compatibilityState;
  if (state === 'unverified') return pick(language, 'State: Unverified', 'وضعیت: آزمایشی / تأییدنشده');
  const text = state ?? 'Read-only';
  const supported = report.ok === true && state !== 'unsupported';
  return supported ? `✓ ${text}` : text;
}

export function schemaBadge(report: LazerHealthReport, language: Language): string {
  const version = report.configuredSchemaVersion ?? report.schemaVersion ?? 52;
  const actual =
    report.actualSchemaVersion !== null && report.actualSchemaVersion !== undefined
      ? `v${report.actualSchemaVersion}`
      : pick(language, 'Unavailable', 'نامشخص');
  return `Schema: v${version} (actual: ${actual})`;
}

export function LazerStatusPage(props: Props) {
  const { language, installations, experimentalOptIn, optInBusy, scanBusy, notice } = props;
  const say = (en: string, fa: string) => pick(language, en, fa);
  const lazer = useMemo(() => installations.filter((i) => i.kind === 'lazer'), [installations]);
  // The reports are read again only when what they depend on changes, not on every new list.
  const readKey = JSON.stringify([experimentalOptIn, lazer.map((i) => [i.id, i.path, i.available])]);
  const [reading, setReading] = useState<Reading>(EMPTY);

  useEffect(() => {
    let current = true;
    if (lazer.length === 0 || !isDesktopShell() || !experimentalOptIn) {
      setReading(EMPTY);
      return () => undefined;
    }
    // Each command runs the companion; they run one after another so the window is never
    // waiting on a whole batch, and the page shows how far it got.
    const run = async () => {
      const health: Record<number, LazerHealthReport> = {};
      const collections: Record<number, LazerCollection[]> = {};
      for (let i = 0; i < lazer.length; i += 1) {
        const installation = lazer[i];
        setReading({ health: { ...health }, collections: { ...collections }, progress: { done: i, total: lazer.length, name: installation.name } });
        try {
          const report = (await NativeApi.lazerLibraryHealth(installation.id)) as LazerHealthReport;
          if (!current) return;
          const list = (await NativeApi.scanLazerCollections(installation.id)) as unknown as LazerCollection[];
          if (!current) return;
          health[installation.id] = report;
          collections[installation.id] = Array.isArray(list) ? list : [];
        } catch {
          // this installation shows no badges; the others are not affected
          if (!current) return;
        }
      }
      setReading({ health, collections, progress: null });
    };
    void run();
    return () => {
      current = false;
    };
  }, [readKey]);

  return (
    <section class="page lazer-page" data-section="lazer">
      <p class="page-eyebrow">{caption(language, 'QUARNS / LAZER')}</p>
      <h1 class="page-title">{say('osu!lazer Library Status', 'وضعیت کتابخانه osu!lazer')}</h1>
      <p class="page-intro">
        {say(
          'Direct, read-only scanning of client.realm and files/ content store without manual exports.',
          'اسکن مستقیم و فقط‌خواندنی client.realm و مخزن files/ بدون نیاز به خروجی دستی.',
        )}
      </p>
      {notice.trim() !== '' && (
        <p class="status-line" role="status" aria-live="polite">
          <span class="live-dot" aria-hidden="true" />
          {notice}
        </p>
      )}
      <div class={experimentalOptIn ? 'lazer-opt-in-card is-on' : 'lazer-opt-in-card is-off'}>
        <h2>{say('Direct osu!lazer Experimental Integration', 'ادغام آزمایشی مستقیم osu!lazer')}</h2>
        <p>
          {say(
            'Note: This feature directly reads client.realm in read-only mode. Realm schema compatibility is tested synthetically against schema v52, but live client concurrent execution in headless Linux is UNVERIFIED.',
            'توجه: این ویژگی مستقیماً پایگاه داده client.realm را به صورت فقط‌خواندنی می‌خواند. سازگاری اسکیمای Realm به صورت مصنوعی بررسی شده است اما اجرای همزمان با کلاینت زنده در لینوکس تأییدنشده (Unverified) است.',
          )}
        </p>
        <label class="lazer-opt-in-switch">
          <input
            type="checkbox"
            checked={experimentalOptIn}
            disabled={optInBusy}
            onChange={(event) => props.onToggleOptIn((event.currentTarget as HTMLInputElement).checked)}
          />
          <span>{say('Enable experimental Lazer scan & share', 'فعال‌سازی اسکن و اشتراک‌گذاری آزمایشی لیزر')}</span>
          {optInBusy && <small>{say('Saving…', 'در حال ذخیره…')}</small>}
        </label>
      </div>
      <div class="library-heading">
        <div>
          <p class="page-eyebrow">{caption(language, '01 / CLIENTS')}</p>
          <h2>{say('Detected Lazer Installations', 'نصب‌های شناسایی‌شده لیزر')}</h2>
        </div>
        <div class="lazer-actions">
          {scanBusy ? (
            <button type="button" class="button" onClick={props.onCancelScan}>
              {say('Cancel scan', 'لغو اسکن')}
            </button>
          ) : (
            <button type="button" class="button button-ink" disabled={!experimentalOptIn || optInBusy} onClick={props.onScan}>
              ↻ {say('Scan Library', 'اسکن کتابخانه')}
            </button>
          )}
          <button type="button" class="button button-coral" onClick={props.onAdd}>
            + {say('Add Lazer Folder', 'افزودن پوشه لیزر')}
          </button>
        </div>
      </div>
      {reading.progress && (
        <p class="lazer-progress" role="status" aria-live="polite">
          <span class="activity-indicator is-working" aria-hidden="true" />
          {fill(say('Reading {name} ({n} of {total})…', 'در حال خواندن {name} ({n} از {total})…'), {
            name: reading.progress.name,
            n: reading.progress.done + 1,
            total: reading.progress.total,
          })}
        </p>
      )}
      {lazer.length === 0 ? (
        <div class="empty-state">
          <span class="empty-orbit" aria-hidden="true">
            ⌕
          </span>
          <strong>{say('No osu!lazer installation configured', 'نصب لیزری یافت نشد')}</strong>
          <p>
            {say(
              'Add your osu!lazer data directory containing client.realm and files/.',
              'مسیر پوشه دیتای osu!lazer (شامل client.realm و files/) را اضافه کنید.',
            )}
          </p>
          <button type="button" class="button button-coral" onClick={props.onAdd}>
            + {say('Add installation', 'افزودن نصب')}
          </button>
        </div>
      ) : (
        <div class="lazer-installations">
          {lazer.map((installation) => {
            const report = reading.health[installation.id];
            const collections = reading.collections[installation.id] ?? [];
            return (
              <article key={installation.id} class="install-card lazer-install-card">
                <span class="client-mark is-lazer" aria-hidden="true">
                  L
                </span>
                <div class="lazer-install-body">
                  <strong dir="auto">{installation.name}</strong>
                  <code dir="ltr">{installation.path}</code>
                  {report && (
                    <div class="lazer-badges">
                      <span class="share-status-pill">{stateBadge(report, language)}</span>
                      <span class="share-status-pill">{schemaBadge(report, language)}</span>
                      <span class="share-status-pill">
                        {report.lockPresent === true
                          ? say('Lock: File present (concurrency unverified)', 'قفل: فایل lock وجود دارد (همزمانی تأییدنشده)')
                          : say('Lock: Clean', 'قفل: بدون فایل lock')}
                      </span>
                      <span class="share-status-pill">
                        {report.beatmapSetCount ?? 0} {say('sets', 'ست نقشه')}
                      </span>
                      <span class="share-status-pill">
                        {report.difficultyCount ?? 0} {say('diffs', 'سختی')}
                      </span>
                      <span class="share-status-pill">
                        {collections.length} {say('collections', 'مجموعه')}
                      </span>
                    </div>
                  )}
                  {collections.length > 0 && (
                    <div class="lazer-collections">
                      <p>{say('Collections:', 'مجموعه‌ها:')}</p>
                      <ul>
                        {collections.map((collection, i) => (
                          <li key={`${i}:${collection.name}`}>
                            <span dir="auto">{collection.name}</span> ({collection.beatmapCount} {say('beatmaps', 'نقشه')})
                            <button
                              type="button"
                              class="button button-quiet"
                              disabled={!experimentalOptIn}
                              onClick={() => props.onSelectCollection(installation, collection)}
                            >
                              {say('Select for sharing', 'انتخاب برای اشتراک‌گذاری')}
                            </button>
                          </li>
                        ))}
                      </ul>
                    </div>
                  )}
                </div>
                <span class={installation.available ? 'availability available' : 'availability'}>
                  {installation.available ? say('Ready', 'آماده') : say('Unavailable', 'غیرفعال')}
                </span>
              </article>
            );
          })}
        </div>
      )}
    </section>
  );
}
