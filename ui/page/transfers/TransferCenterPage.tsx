// The Transfers page: one view of this device's download queue and the account's upload jobs.
// It shows what the native side reported and what the rate sampler measured, nothing more.

import { useState } from 'preact/hooks';

import { caption, countWord, pick } from '../i18n/locale';
import { HISTORY_LIMIT, OlderNotShown } from './DownloadsPage';
import { Ltr, Own } from '../i18n/Ltr';
import { EmptyState } from './EmptyState';
import { Bar } from './Panel';
import type { Language } from '../storage';
import { type TransferRate, formatEta, formatSize, formatSpeed } from './format';
import { stateClass, stateModifier, statusLabel, uploadStateLabel } from './labels';
import { type DownloadTask, type UploadJob, byteCounts, failureOf, isPaused, isUnfinished, jobName, percentOf } from './types';
import './transfers.css';

interface Props {
  language: Language;
  tasks: DownloadTask[];
  rates: ReadonlyMap<number, TransferRate>;
  uploads: UploadJob[];
  onNavigate(route: string): void;
  onRefreshDownloads(): Promise<void>;
  onRefreshUploads(): Promise<void>;
}

function ActiveRow({ task, rate, language }: { task: DownloadTask; rate?: TransferRate; language: Language }) {
  const title = task.title || pick(language, 'Download', 'دانلود');
  const { total, done } = byteCounts(task);
  const percent = total > 0 ? percentOf(done, total) : null;
  return (
    <article class={`transfer-work-item ${stateModifier(task.status)}`} data-task-id={task.id}>
      <span class="queue-state-mark" aria-hidden="true">
        ↓
      </span>
      <div>
        <strong>
          <Own>{title}</Own>
        </strong>
        <p>{task.destination_path ? <Ltr>{task.destination_path}</Ltr> : pick(language, 'Destination unavailable', 'مقصد موجود نیست')}</p>
      </div>
      <span class={stateClass(task.status)}>{task.status}</span>
      <span class="tabular">
        <Ltr>{percent === null ? '—' : `${percent}%`}</Ltr>
      </span>
      {task.status === 'Queued' ? (
        <p>{pick(language, 'Queued · byte transfer has not started yet.', 'در صف؛ هنوز انتقال بایتی آغاز نشده است.')}</p>
      ) : percent !== null ? (
        <Bar percent={percent} label={pick(language, `${title} progress`, `پیشرفت ${title}`)} />
      ) : (
        <div class="indeterminate-track" role="progressbar" aria-label={pick(language, 'Progress unavailable', 'پیشرفت نامشخص')} />
      )}
      <p class="queue-progress-figures tabular">
        {total > 0 ? <Ltr>{`${formatSize(done)} / ${formatSize(total)}`}</Ltr> : pick(language, 'Total size unavailable', 'اندازه کل موجود نیست')}
      </p>
      {rate && (
        <p class="tabular">
          <Ltr>{`${formatSpeed(rate.bytesPerSecond)} · ETA ${formatEta(rate.etaSeconds)}`}</Ltr>
        </p>
      )}
    </article>
  );
}

function ViewAll({ language, onClick }: { language: Language; onClick(): void }) {
  return (
    <button type="button" class="text-action" onClick={onClick}>
      {pick(language, 'View all', 'همه')} ↗
    </button>
  );
}

export function TransferCenterPage({ language, tasks, rates, uploads, onNavigate, onRefreshDownloads, onRefreshUploads }: Props) {
  const [error, setError] = useState('');
  const unfinished = tasks.filter(isUnfinished);
  // Finished rows are kept for ever: as on the Downloads page only the newest are drawn.
  const history = tasks.filter((task) => !isUnfinished(task));
  const shown = history.slice(0, HISTORY_LIMIT);
  const failed = shown.filter((task) => task.status === 'Failed');
  const finished = shown.filter((task) => task.status === 'Completed' || task.status === 'Canceled');
  const paused = uploads.filter(isPaused);
  const others = uploads.filter((job) => !isPaused(job));
  const completed = tasks.filter((task) => task.status === 'Completed').length + others.filter((job) => job.state === 'completed').length;
  const downloadTitle = (task: DownloadTask) => task.title || pick(language, 'Download', 'دانلود');
  const uploadName = (job: UploadJob) => jobName(job.sourceRef, pick(language, 'Upload package', 'بستهٔ بارگذاری'));

  async function refresh() {
    setError('');
    const results = await Promise.allSettled([onRefreshDownloads(), onRefreshUploads()]);
    if (results.some((r) => r.status === 'rejected')) {
      setError(pick(language, 'Could not refresh transfer status.', 'تازه‌سازی وضعیت انتقال‌ها ناموفق بود.'));
    }
  }

  return (
    <section class="page transfer-center-page" data-section="transfers">
      <header class="page-header">
        <p class="page-eyebrow">{caption(language, 'QUARNS / ACTIVITY')}</p>
        <h1 class="page-title">{pick(language, 'Transfer Center', 'مرکز انتقال')}</h1>
        <p>
          {pick(
            language,
            'Real download queue and saved upload-package activity from this device.',
            'دریافت‌ها و بسته‌های بارگذاری ذخیره‌شده، با وضعیت واقعی این دستگاه.',
          )}
        </p>
        <button type="button" class="button button-quiet" onClick={() => void refresh()}>
          {pick(language, 'Refresh status', 'تازه‌سازی')}
        </button>
        <button type="button" class="button button-coral" onClick={() => onNavigate('catalog')}>
          {pick(language, 'Browse beatmaps', 'مرور نقشه‌ها')}
        </button>
      </header>
      {error && <p class="transfer-alert" role="alert">{error}</p>}

      <div class="transfer-counts">
        <button type="button" class="stat-cell" onClick={() => onNavigate('downloads')}>
          <span class="stat-cell-glyph" aria-hidden="true">
            ↓
          </span>
          <span class="stat-cell-number tabular">{unfinished.length}</span>
          <span>{pick(language, 'ACTIVE DOWNLOADS', 'دریافت‌های فعال')}</span>
          <span aria-hidden="true">↗</span>
        </button>
        <button type="button" class="stat-cell" onClick={() => onNavigate('uploads')}>
          <span class="stat-cell-glyph" aria-hidden="true">
            ↑
          </span>
          <span class="stat-cell-number tabular">{uploads.length}</span>
          <span>{pick(language, 'SAVED UPLOADS', 'بسته‌های ذخیره‌شده')}</span>
          <span aria-hidden="true">↗</span>
        </button>
        <div class="stat-cell">
          <span class="stat-cell-glyph" aria-hidden="true">
            ✓
          </span>
          <span class="stat-cell-number tabular">{completed}</span>
          <span>{pick(language, 'COMPLETED', 'تکمیل‌شده')}</span>
        </div>
      </div>

      <div class="transfer-columns">
        <section class="transfer-column" aria-label={pick(language, 'Downloads', 'دریافت‌ها')}>
          <p class="page-eyebrow">{caption(language, '01 / DOWNLOADS')}</p>
          <h2>{pick(language, 'Downloads', 'دریافت‌ها')}</h2>
          <ViewAll language={language} onClick={() => onNavigate('downloads')} />
          {unfinished.map((task) => (
            <ActiveRow key={task.id} task={task} rate={rates.get(task.id)} language={language} />
          ))}
          {unfinished.length === 0 && (
            <EmptyState
              glyph="↓"
              title={pick(language, 'No active downloads', 'دریافت فعالی نیست')}
              text={pick(language, 'Downloads started from the catalog appear here.', 'دریافت‌ها از کاتالوگ اینجا ظاهر می‌شوند.')}
            >
              <button type="button" class="text-action" onClick={() => onNavigate('catalog')}>
                {pick(language, 'Open catalog', 'رفتن به کاتالوگ')} ↗
              </button>
            </EmptyState>
          )}
          {failed.length > 0 && (
            <section class="transfer-subsection">
              <h3>{pick(language, 'Failed', 'ناموفق')}</h3>
              {failed.map((task) => (
                <div key={task.id} class="transfer-work-item transfer-state-failed" data-task-id={task.id}>
                  <span class="queue-state-mark" aria-hidden="true">
                    !
                  </span>
                  <strong>{downloadTitle(task)}</strong>
                  <span>{failureOf(task) ?? pick(language, 'Download failed', 'دریافت ناموفق بود')}</span>
                  <span class="transfer-state transfer-state-failed">{pick(language, 'Failed', 'ناموفق')}</span>
                </div>
              ))}
            </section>
          )}
          {finished.length > 0 && (
            <section class="transfer-subsection">
              <h3>{pick(language, 'Completed / history', 'تاریخچه')}</h3>
              {finished.map((task) => (
                <div key={task.id} class={`transfer-work-item ${stateModifier(task.status)}`} data-task-id={task.id}>
                  <span class="queue-state-mark" aria-hidden="true">
                    {task.status === 'Completed' ? '✓' : '×'}
                  </span>
                  <strong>{downloadTitle(task)}</strong>
                  <span class={stateClass(task.status)}>{statusLabel(language, task.status)}</span>
                </div>
              ))}
            </section>
          )}
          <OlderNotShown language={language} count={history.length - shown.length} />
        </section>

        <section class="transfer-column" aria-label={pick(language, 'Uploads', 'بارگذاری‌ها')}>
          <p class="page-eyebrow">{caption(language, '02 / UPLOADS')}</p>
          <h2>{pick(language, 'Uploads', 'بارگذاری‌ها')}</h2>
          <ViewAll language={language} onClick={() => onNavigate('uploads')} />
          {paused.map((job) => (
            <article key={job.sessionUuid} class="transfer-work-item transfer-state-paused" data-job={job.sessionUuid}>
              <span class="queue-state-mark" aria-hidden="true">
                ↑
              </span>
              <div>
                <strong>{uploadName(job)}</strong>
                <p>
                  {pick(
                    language,
                    'Saved package · server resume flow unavailable',
                    'بستهٔ ذخیره‌شده · ادامه بارگذاری پشتیبانی نمی‌شود',
                  )}
                </p>
              </div>
              <span class="transfer-state transfer-state-paused">{pick(language, 'Paused', 'متوقف')}</span>
              <p class="tabular">
                <Ltr>{formatSize(job.packageSize)}</Ltr> · {(job.selectedDifficulties ?? []).length}{' '}
                {countWord((job.selectedDifficulties ?? []).length, pick(language, 'selected difficulty', 'درجه'), pick(language, 'selected difficulties', 'درجه'))}
              </p>
            </article>
          ))}
          {uploads.length === 0 && (
            <EmptyState
              glyph="↑"
              title={pick(language, 'No saved upload packages', 'بستهٔ بارگذاری ذخیره‌شده‌ای نیست')}
              text={pick(
                language,
                'Saved upload packages for this account appear here.',
                'بسته‌های قابل ادامه در این دستگاه پس از بارگذاری ظاهر می‌شوند.',
              )}
            >
              <button type="button" class="text-action" onClick={() => onNavigate('uploads')}>
                {pick(language, 'Open uploads', 'نمایش بارگذاری‌ها')} ↗
              </button>
            </EmptyState>
          )}
          {others.length > 0 && (
            <section class="transfer-subsection">
              <h3>{pick(language, 'Upload history', 'تاریخچه بارگذاری')}</h3>
              {others.slice(0, 5).map((job) => (
                <div key={job.sessionUuid} class={`transfer-work-item ${stateModifier(job.state)}`} data-job={job.sessionUuid}>
                  <span class="queue-state-mark" aria-hidden="true">
                    {job.state === 'completed' ? '✓' : '×'}
                  </span>
                  <strong>{uploadName(job)}</strong>
                  <span class={stateClass(job.state)}>{uploadStateLabel(language, job.state)}</span>
                </div>
              ))}
            </section>
          )}
        </section>
      </div>

      <p class="page-footnote">
        {pick(
          language,
          'Speed and ETA appear only when measured by the transfer engine. No progress is estimated or fabricated.',
          'سرعت و زمان تقریبی فقط زمانی نمایش داده می‌شوند که موتور انتقال آن‌ها را اندازه‌گیری کند.',
        )}
      </p>
    </section>
  );
}
