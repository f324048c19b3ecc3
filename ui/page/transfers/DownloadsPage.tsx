// The Downloads page: this device's download queue rows, the running ones with their progress
// and a way to cancel them, and the finished ones as history.

import { useState } from 'preact/hooks';

import { NativeApi } from '../bridge/native';
import { caption, fill } from '../i18n/locale';
import { Ltr, Own } from '../i18n/Ltr';
import { EmptyState } from './EmptyState';
import { Bar } from './Panel';
import type { Language } from '../storage';
import { type TransferRate, formatEta, formatSize, formatSpeed } from './format';
import { stateClass, stateModifier, statusLabel } from './labels';
import { CANCELLABLE_DOWNLOAD, type DownloadTask, byteCounts, failureOf, isUnfinished, percentOf } from './types';
import { TRANSFER_TEXTS } from './texts';

// Rows are never deleted natively, so the history draws only its newest rows.
export const HISTORY_LIMIT = 200;

// The note under a history cut to its newest rows.
export function OlderNotShown({ language, count }: { language: Language; count: number }) {
  if (count <= 0) return null;
  return (
    <p class="page-footnote tabular">
      {fill(TRANSFER_TEXTS[language].olderDownloadsNotShown, { count })}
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
  const title = task.title || TRANSFER_TEXTS[language].download;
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
        <p>{task.destination_path ? <Ltr>{task.destination_path}</Ltr> : TRANSFER_TEXTS[language].destinationUnavailable}</p>
        {failureOf(task) && <p class="queue-failure">{failureOf(task)}</p>}
        {total > 0 && (
          <>
            <Bar percent={percent} label={fill(TRANSFER_TEXTS[language].progress, { title })} />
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
          {TRANSFER_TEXTS[language].cancel}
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
      setError(TRANSFER_TEXTS[language].couldNotRefreshDownloads);
    }
  }

  async function cancel(taskId: number) {
    setError('');
    try {
      if ((await NativeApi.cancelDownloadTask(taskId)) === true) await onRefresh();
      else setError(TRANSFER_TEXTS[language].cannotCancelAnyMore);
    } catch {
      setError(
        TRANSFER_TEXTS[language].couldNotCancelDownload,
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
          {TRANSFER_TEXTS[language].downloads}
        </h1>
        <p>{TRANSFER_TEXTS[language].realDownloadActivityHistory}</p>
      </header>
      {error && <p class="transfer-alert" role="alert">{error}</p>}
      <div class="transfer-summary">
        <span class="tabular">
          {active.length} {TRANSFER_TEXTS[language].active} · {history.length} {TRANSFER_TEXTS[language].inHistory}
        </span>
        <button type="button" class="button button-quiet" onClick={() => void refresh()}>
          {TRANSFER_TEXTS[language].refresh}
        </button>
      </div>
      {active.length > 0 ? (
        <section class="transfer-section" aria-label={TRANSFER_TEXTS[language].activeDownloads}>
          {active.map(row)}
        </section>
      ) : (
        <EmptyState
          glyph="↓"
          title={TRANSFER_TEXTS[language].noActiveDownloads}
          text={TRANSFER_TEXTS[language].downloadsEmpty}
          status
        >
          <button type="button" class="button button-coral" onClick={() => onNavigate('catalog')}>
            {TRANSFER_TEXTS[language].browseBeatmaps} ↗
          </button>
        </EmptyState>
      )}
      {history.length > 0 && (
        <section class="transfer-section transfer-history" aria-label={TRANSFER_TEXTS[language].downloadHistory}>
          <h2>{TRANSFER_TEXTS[language].history}</h2>
          {shown.map(row)}
          <OlderNotShown language={language} count={history.length - shown.length} />
        </section>
      )}
    </section>
  );
}
