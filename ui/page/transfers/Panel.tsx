// The slide-in transfer panel: the running operation with its upload progress, then one card
// per download row. Everything shown is what the native side reported or the rate measured.

import { dictionary, fill } from '../i18n/locale';
import { Ltr, Mixed, Own } from '../i18n/Ltr';
import { EmptyState } from './EmptyState';
import type { ShellState } from '../shell/state';
import type { Language } from '../storage';
import { shareBusy, unfinishedWork } from './activity';
import { type TransferRate, formatEta, formatSize, formatSpeed } from './format';
import { stateClass, stateModifier, statusLabel } from './labels';
import {
  CANCELLABLE_DOWNLOAD,
  type DownloadTask,
  type UploadProgress,
  byteCounts,
  countTransfers,
  failureOf,
  percentOf,
} from './types';
import { TRANSFER_TEXTS } from './texts';
import './transfers.css';

interface Props {
  state: ShellState;
  onClose(): void;
  onCancel(taskId: number): void;
  onRetryLibrary(): void;
}

function readProgress(payload: unknown): UploadProgress | null {
  if (typeof payload !== 'object' || payload === null) return null;
  const p = payload as Record<string, unknown>;
  if (typeof p.stage !== 'string' || typeof p.bytesTransferred !== 'number' || typeof p.totalBytes !== 'number')
    return null;
  return p as unknown as UploadProgress;
}

// The upload detail of the operation card, from the last progress payload.
export function uploadDetail(language: Language, payload: unknown, rate: TransferRate | null): string {
  const texts = TRANSFER_TEXTS[language];
  const p = readProgress(payload);
  if (p?.stage === 'Uploading' && p.totalBytes > 0) {
    const percent = Math.min(100, Math.round((p.bytesTransferred * 100) / p.totalBytes));
    let text = `${formatSize(p.bytesTransferred)} / ${formatSize(p.totalBytes)} (${percent}%)`;
    if (rate) text += ` · ${formatSpeed(rate.bytesPerSecond)} · ${texts.eta} ${formatEta(rate.etaSeconds)}`;
    return text;
  }
  if (p?.stage === 'Processing') return texts.serverFinalizing;
  // The stages after the bytes went up say so; they never read as the start again.
  if (p?.stage === 'Completed') return `${texts.uploadComplete} · ${formatSize(p.totalBytes)}`;
  if (p?.stage === 'Failed') return texts.uploadFailed;
  if (p?.stage === 'Hashing') {
    return `${texts.hashingPackage} · ${formatSize(p.bytesTransferred)} ${texts.processedSoFar}`;
  }
  return texts.preparingPackage;
}

export function Bar({ percent, label }: { percent: number; label: string }) {
  return (
    <div
      class="queue-progress"
      role="progressbar"
      aria-label={label}
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={Math.round(percent)}
    >
      <span style={{ width: `${percent}%` }} />
    </div>
  );
}

const Track = ({ label }: { label?: string }) => (
  <div class="indeterminate-track" role="progressbar" aria-label={label} />
);

function OperationCard({ state }: { state: ShellState }) {
  const { language } = state;
  const texts = TRANSFER_TEXTS[language];
  const uploading = state.shareCreating || state.resumingUploads.size > 0;
  const title = uploading
    ? texts.shareUpload
    : state.shareReceiving
      ? texts.downloadImport
      : state.localOperation === 'scan'
        ? texts.libraryScan
        : texts.findInstallations;
  const detail = uploadDetail(language, state.uploadProgress, state.uploadRate);
  const share = state.shareProgress;
  let line = texts.noByteProgress;
  if (state.shareCreating && share && share.current !== '') {
    line = `${texts.item} ${share.completed + 1} ${texts.of} ${share.total}: ${share.current} · ${detail}`;
  } else if (!state.shareCreating && state.resumingUploads.size > 0) {
    // A resume started from the Uploads page has no item list; its bytes are the detail.
    line = detail;
  }
  const p = readProgress(state.uploadProgress);
  const measured = uploading && p?.stage === 'Uploading' && p.totalBytes > 0;
  return (
    <article class="activity-card transfer-work-item" aria-busy="true">
      <span class="activity-spinner" aria-hidden="true" />
      <div>
        <strong>{title}</strong>
        <p>
          <Mixed text={line} />
        </p>
        {measured ? (
          <Bar percent={Math.min(100, (p.bytesTransferred * 100) / p.totalBytes)} label={texts.uploadProgress} />
        ) : (
          <Track />
        )}
      </div>
      <span class="transfer-state">{texts.working}</span>
    </article>
  );
}

const MARKS: Record<string, string> = { Completed: '✓', Failed: '!', Paused: 'Ⅱ' };
const BAR_STATUSES = new Set(['Downloading', 'Paused', 'Completed', 'Verifying']);

function TaskCard({
  task,
  rate,
  language,
  onCancel,
}: {
  task: DownloadTask;
  rate?: TransferRate;
  language: Language;
  onCancel(id: number): void;
}) {
  const texts = TRANSFER_TEXTS[language];
  const title = task.title || texts.download;
  const { total, done } = byteCounts(task);
  const percent = percentOf(done, total);
  let body;
  if (total > 0 && BAR_STATUSES.has(task.status)) {
    body = (
      <>
        <Bar percent={percent} label={fill(texts.progress, { title })} />
        <p class="queue-progress-figures tabular">
          <Ltr>
            {formatSize(done)} / {formatSize(total)} {percent}%
          </Ltr>
        </p>
        {rate && (task.status === 'Downloading' || task.status === 'Verifying') && (
          <p class="tabular">
            {texts.measured}: <Ltr>{formatSpeed(rate.bytesPerSecond)}</Ltr> · {texts.eta}:{' '}
            <Ltr>{formatEta(rate.etaSeconds)}</Ltr>
          </p>
        )}
      </>
    );
  } else if (task.status === 'Queued') {
    body = <p>{texts.waitingForActive}</p>;
  } else if (total > 0) {
    body = (
      <p class="tabular">
        <Ltr>
          {formatSize(done)} / {formatSize(total)}
        </Ltr>
      </p>
    );
  } else {
    body = <p>{texts.totalSizeUnknown}</p>;
  }
  return (
    <article class={`activity-card queue-card transfer-work-item ${stateModifier(task.status)}`} data-task-id={task.id}>
      <span class="queue-state-mark" aria-hidden="true">
        {MARKS[task.status] ?? '↓'}
      </span>
      <div>
        <strong>
          <Own>{title}</Own>
        </strong>
        <p>{task.destination_path ? <Ltr>{task.destination_path}</Ltr> : texts.destinationNotSaved}</p>
        {failureOf(task) && <p class="queue-failure">{failureOf(task)}</p>}
        {body}
      </div>
      <span class={stateClass(task.status)}>{statusLabel(language, task.status)}</span>
      {CANCELLABLE_DOWNLOAD.has(task.status) && (
        <button
          type="button"
          class="queue-cancel"
          aria-label={`${texts.cancelDownload}: ${title}`}
          onClick={() => onCancel(task.id)}
        >
          {texts.cancel}
        </button>
      )}
    </article>
  );
}

export function TransferPanel({ state, onClose, onCancel, onRetryLibrary }: Props) {
  const { language } = state;
  const texts = TRANSFER_TEXTS[language];
  const t = dictionary(language);
  const counts = countTransfers(state.downloadTasks, state.uploadJobs);
  const operating = shareBusy(state) || state.localOperation !== null || state.resumingUploads.size > 0;
  // A resume started from the Uploads page counts as running work until its job is listed.
  const unfinished = unfinishedWork(state) + (state.resumingUploads.size > 0 && counts.activeUploads === 0 ? 1 : 0);
  // Finished rows go last; the order is otherwise the native one.
  const tasks = [
    ...state.downloadTasks.filter((task) => task.status !== 'Completed'),
    ...state.downloadTasks.filter((task) => task.status === 'Completed'),
  ];
  return (
    <aside id="transfer-center" class="transfer-panel" aria-label={texts.transferCenter}>
      <header>
        <p class="page-eyebrow">{texts.activity}</p>
        <h2>{texts.transferCenter}</h2>
        <p class="tabular">
          {unfinished} {texts.unfinished} · {counts.failed} {texts.failed} · {counts.completed} {texts.completed}
        </p>
        <button type="button" class="icon-button" aria-label={texts.close} onClick={onClose}>
          ×
        </button>
      </header>
      {state.libraryLoad === 'loading' && (
        <article class="activity-card" aria-busy="true">
          <span class="activity-spinner" aria-hidden="true" />
          <div>
            <strong>{t.libraryLoadWorking}</strong>
            <p>{t.libraryLoading}</p>
            <Track />
          </div>
          <span class="transfer-state">{texts.loading}</span>
        </article>
      )}
      {state.libraryLoad === 'failed' && (
        <article class="activity-card transfer-state-failed">
          <span class="queue-state-mark" aria-hidden="true">
            !
          </span>
          <div>
            <strong>{t.libraryLoadFailedShort}</strong>
            <p>{t.libraryLoadFailed}</p>
          </div>
          <button type="button" class="button button-quiet" onClick={onRetryLibrary}>
            {t.retryLibraryLoad}
          </button>
        </article>
      )}
      {operating && <OperationCard state={state} />}
      {tasks.map((task) => (
        <TaskCard
          key={task.id}
          task={task}
          rate={state.downloadRates.get(task.id)}
          language={language}
          onCancel={onCancel}
        />
      ))}
      {tasks.length === 0 && !operating && state.libraryLoad === 'ready' && (
        <EmptyState glyph="⇅" title={texts.noActiveTransfers} text={texts.panelEmptyText} />
      )}
    </aside>
  );
}
