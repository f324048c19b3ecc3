// The Downloads page: this device's download queue rows, the running ones with their progress
// and a way to cancel them, and the finished ones as history.

import { useState } from 'preact/hooks';

import { NativeApi } from '../bridge/native';
import { caption, pick } from '../i18n/locale';
import { Ltr, Own } from '../i18n/Ltr';
import { EmptyState } from './EmptyState';
import { Bar } from './Panel';
import type { Language } from '../storage';
import { type TransferRate, formatEta, formatSize, formatSpeed } from './format';
import { stateClass, stateModifier, statusLabel } from './labels';
import { CANCELLABLE_DOWNLOAD, type DownloadTask, byteCounts, failureOf, isUnfinished, percentOf } from './types';
import './transfers.css';

// Rows are never deleted natively, so the history draws only its newest rows.
export const HISTORY_LIMIT = 200;

// The note under a history cut to its newest rows.
export function OlderNotShown({ language, count }: { language: Language; count: number }) {
  if (count <= 0) return null;
  return (
    <p class="page-footnote tabular">
      {pick(language, `${count} older downloads are not shown`, `${count} دریافت قدیمی‌تر نمایش داده نمی‌شود`)}
    </p>
  );
}

interface Props {
  language: Language;
  tasks: DownloadTask[];
  rates: ReadonlyMap<number, TransferRate>;
  onNavigate(route: string): void;
  onRefresh(): Promise<void>;
}

const MARKS: Record<string, string> = { Completed: '✓', Failed: '!', Canceled: '×' };

function Row({ task, rate, language, onCancel }: { task: DownloadTask; rate?: TransferRate; language: Language; onCancel(): void }) {
  const title = task.title || pick(language, 'Download', 'دانلود');
  const { total, done } = byteCounts(task);
  const percent = percentOf(done, total);
  return (
    <article class={`activity-card queue-card ${stateModifier(task.status)}`} data-task-id={task.id}>
      <span class="queue-state-mark" aria-hidden="true">
        {MARKS[task.status] ?? '↓'}
      </span>
      <div>
        <strong>
          <Own>{title}</Own>
        </strong>
        <p>{task.destination_path ? <Ltr>{task.destination_path}</Ltr> : pick(language, 'Destination unavailable', 'مسیر مقصد در دسترس نیست')}</p>
        {failureOf(task) && <p class="queue-failure">{failureOf(task)}</p>}
        {total > 0 && (
          <>
            <Bar percent={percent} label={pick(language, `${title} progress`, `پیشرفت ${title}`)} />
            <p class="queue-progress-figures tabular">
              <Ltr>{`${formatSize(done)} / ${formatSize(total)} · ${percent}%`}</Ltr>
            </p>
          </>
        )}
        {rate && (
          <p class="tabular">
            <Ltr>{`${formatSpeed(rate.bytesPerSecond)} · ${formatEta(rate.etaSeconds)}`}</Ltr>
          </p>
        )}
      </div>
      <span class={stateClass(task.status)}>{statusLabel(language, task.status, false)}</span>
      {CANCELLABLE_DOWNLOAD.has(task.status) && (
        <button type="button" class="queue-cancel" onClick={onCancel}>
          {pick(language, 'Cancel', 'لغو')}
        </button>
      )}
    </article>
  );
}

export function DownloadsPage({ language, tasks, rates, onNavigate, onRefresh }: Props) {
  const [error, setError] = useState('');
  const active = tasks.filter(isUnfinished);
  const history = tasks.filter((task) => !isUnfinished(task));
  const shown = history.slice(0, HISTORY_LIMIT);

  async function refresh() {
    try {
      await onRefresh();
    } catch {
      setError(pick(language, 'Could not refresh downloads.', 'تازه‌سازی ناموفق بود.'));
    }
  }

  async function cancel(taskId: number) {
    setError('');
    try {
      if ((await NativeApi.cancelDownloadTask(taskId)) === true) await onRefresh();
      else setError(pick(language, 'This transfer can no longer be canceled.', 'این انتقال دیگر قابل لغو نیست.'));
    } catch {
      setError(
        pick(
          language,
          'Could not cancel this download. Refresh the transfer state and try again.',
          'لغو دریافت انجام نشد؛ وضعیت انتقال را تازه کنید.',
        ),
      );
    }
  }

  const row = (task: DownloadTask) => (
    <Row key={task.id} task={task} rate={rates.get(task.id)} language={language} onCancel={() => void cancel(task.id)} />
  );

  return (
    <section class="page downloads-page" data-section="downloads" aria-labelledby="downloads-title">
      <header class="page-header">
        <p class="page-eyebrow">{caption(language, 'QUARNS / TRANSFERS')}</p>
        <h1 class="page-title" id="downloads-title">
          {pick(language, 'Downloads', 'دریافت‌ها')}
        </h1>
        <p>{pick(language, 'Real download activity and history saved on this device.', 'وضعیت و تاریخچهٔ دریافت‌های واقعی این دستگاه.')}</p>
      </header>
      {error && <p class="transfer-alert" role="alert">{error}</p>}
      <div class="transfer-summary">
        <span class="tabular">
          {active.length} {pick(language, 'active', 'فعال')} · {history.length} {pick(language, 'in history', 'در تاریخچه')}
        </span>
        <button type="button" class="button button-quiet" onClick={() => void refresh()}>
          {pick(language, 'Refresh', 'تازه‌سازی')}
        </button>
      </div>
      {active.length > 0 ? (
        <section class="transfer-section" aria-label={pick(language, 'Active downloads', 'دریافت‌های فعال')}>
          {active.map(row)}
        </section>
      ) : (
        <EmptyState
          glyph="↓"
          title={pick(language, 'No active downloads', 'دریافت فعالی نیست')}
          text={pick(
            language,
            'Downloads started from the catalog or a share code appear here.',
            'دریافت‌ها از کاتالوگ یا کد اشتراک در این بخش نمایش داده می‌شوند.',
          )}
          status
        >
          <button type="button" class="button button-coral" onClick={() => onNavigate('catalog')}>
            {pick(language, 'Browse beatmaps', 'مرور نقشه‌ها')} ↗
          </button>
        </EmptyState>
      )}
      {history.length > 0 && (
        <section class="transfer-section transfer-history" aria-label={pick(language, 'Download history', 'تاریخچه دریافت')}>
          <h2>{pick(language, 'History', 'تاریخچه')}</h2>
          {shown.map(row)}
          <OlderNotShown language={language} count={history.length - shown.length} />
        </section>
      )}
    </section>
  );
}
