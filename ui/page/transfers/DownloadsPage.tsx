// The Downloads page: this device's download queue rows, the running ones with their progress
// and a way to cancel them, and the finished ones as history.

import { useState } from 'preact/hooks';

import type { NativeApiTable } from '../bridge/native';
import { caption, fill, formatCount, pageDigits } from '../i18n/locale';
import { EmptyState } from './EmptyState';
import { TaskCard } from './TaskCard';
import type { Language } from '../storage';
import { isUnfinished } from '../parts/transferRows';
import { TRANSFER_TEXTS } from './texts';
import './transfers.css';
import type { DownloadTask } from '../bridge/records';
import type { TransferRate } from '../frame/state';

// Rows are never deleted natively, so the history draws only its newest rows.
export const HISTORY_LIMIT = 200;

// The note under a history cut to its newest rows.
export function OlderNotShown({ language, count }: { language: Language; count: number }) {
  if (count <= 0) return null;
  return (
    <p class="page-footnote tabular">
      {fill(TRANSFER_TEXTS[language].olderNotShown, { count: pageDigits(language, count) })}
    </p>
  );
}

interface Props {
  language: Language;
  api: Pick<NativeApiTable, 'cancelDownloadTask'>;
  tasks: DownloadTask[];
  rates: ReadonlyMap<number, TransferRate>;
  onNavigate(route: string): void;
  onRefresh(): Promise<void>;
}

export function DownloadsPage({ language, api, tasks, rates, onNavigate, onRefresh }: Props) {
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
      if ((await api.cancelDownloadTask(taskId)) === true) await onRefresh();
      else setError(texts.cannotCancelAnyMore);
    } catch {
      setError(texts.downloadCancelFailed);
    }
  }

  const row = (task: DownloadTask) => (
    <TaskCard
      key={task.id}
      place="page"
      task={task}
      rate={rates.get(task.id)}
      language={language}
      onCancel={(taskId) => void cancel(taskId)}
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
          {formatCount(active.length, language)} {texts.active} · {formatCount(history.length, language)}{' '}
          {texts.inHistory}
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
