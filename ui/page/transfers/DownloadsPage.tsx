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
import './transfers.css';

// Rows are never deleted natively, so the history draws only its newest rows.
export const HISTORY_LIMIT = 200;

// The note under a history cut to its newest rows.
export function OlderNotShown({ language, count }: { language: Language; count: number }) {
  if (count <= 0) return null;
  return <p class="page-footnote tabular">{fill(TRANSFER_TEXTS[language].olderNotShown, { count })}</p>;
}

interface Props {
  language: Language;
  tasks: DownloadTask[];
  rates: ReadonlyMap<number, TransferRate>;
  onNavigate(route: string): void;
  onRefresh(): Promise<void>;
}

const MARKS: Record<string, string> = { Completed: '✓', Failed: '!', Canceled: '×' };

function Row({
  task,
  rate,
  language,
  onCancel,
}: {
  task: DownloadTask;
  rate?: TransferRate;
  language: Language;
  onCancel(): void;
}) {
  const texts = TRANSFER_TEXTS[language];
  const title = task.title || texts.download;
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
        <p>{task.destination_path ? <Ltr>{task.destination_path}</Ltr> : texts.destinationUnavailable}</p>
        {failureOf(task) && <p class="queue-failure">{failureOf(task)}</p>}
        {total > 0 && (
          <>
            <Bar percent={percent} label={fill(texts.progress, { title })} />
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
          {texts.cancel}
        </button>
      )}
    </article>
  );
}

export function DownloadsPage({ language, tasks, rates, onNavigate, onRefresh }: Props) {
  const texts = TRANSFER_TEXTS[language];
  const [error, setError] = useState('');
  const active = tasks.filter(isUnfinished);
  const history = tasks.filter((task) => !isUnfinished(task));
  const shown = history.slice(0, HISTORY_LIMIT);

  async function refresh() {
    try {
      await onRefresh();
    } catch {
      setError(texts.downloadsRefreshFailed);
    }
  }

  async function cancel(taskId: number) {
    setError('');
    try {
      if ((await NativeApi.cancelDownloadTask(taskId)) === true) await onRefresh();
      else setError(texts.cannotCancelAnyMore);
    } catch {
      setError(texts.downloadCancelFailed);
    }
  }

  const row = (task: DownloadTask) => (
    <Row
      key={task.id}
      task={task}
      rate={rates.get(task.id)}
      language={language}
      onCancel={() => void cancel(task.id)}
    />
  );

  return (
    <section class="page downloads-page" data-section="downloads" aria-labelledby="downloads-title">
      <header class="page-header">
        <p class="page-eyebrow">{caption(language, 'QUARNS / TRANSFERS')}</p>
        <h1 class="page-title" id="downloads-title">
          {texts.downloads}
        </h1>
        <p>{texts.downloadsIntro}</p>
      </header>
      {error && (
        <p class="transfer-alert" role="alert">
          {error}
        </p>
      )}
      <div class="transfer-summary">
        <span class="tabular">
          {active.length} {texts.active} · {history.length} {texts.inHistory}
        </span>
        <button type="button" class="button button-quiet" onClick={() => void refresh()}>
          {texts.refresh}
        </button>
      </div>
      {active.length > 0 ? (
        <section class="transfer-section" aria-label={texts.activeDownloads}>
          {active.map(row)}
        </section>
      ) : (
        <EmptyState glyph="↓" title={texts.noActiveDownloads} text={texts.downloadsEmpty} status>
          <button type="button" class="button button-coral" onClick={() => onNavigate('catalog')}>
            {texts.browseBeatmaps} ↗
          </button>
        </EmptyState>
      )}
      {history.length > 0 && (
        <section class="transfer-section transfer-history" aria-label={texts.downloadHistory}>
          <h2>{texts.history}</h2>
          {shown.map(row)}
          <OlderNotShown language={language} count={history.length - shown.length} />
        </section>
      )}
    </section>
  );
}
