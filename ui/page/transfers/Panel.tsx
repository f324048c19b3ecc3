// The slide-in transfer panel: the running operation with its upload progress, then one card
// per download row. Everything shown is what the native side reported or the rate measured.

import { dictionary, formatCount } from '../i18n/locale';
import { Mixed } from '../i18n/Ltr';
import { EmptyState } from './EmptyState';
import { Bar, TaskCard, Track } from './TaskCard';
import type { ShellState, TransferRate } from '../frame/state';
import type { Language } from '../storage';
import { shareBusy, unfinishedWork } from './activity';
import { formatEta, formatSize, formatSpeed } from '../parts/format';
import { countTransfers } from '../parts/transferRows';
import { TRANSFER_TEXTS } from './texts';
import './transfers.css';
import type { UploadProgress } from '../bridge/records';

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

function OperationCard({ state }: { state: ShellState }) {
  const { language } = state.preferences;
  const texts = TRANSFER_TEXTS[language];
  const uploading = state.sharing.shareCreating || state.transfers.resumingUploads.size > 0;
  const title = uploading
    ? texts.shareUpload
    : state.sharing.shareReceiving
      ? texts.downloadImport
      : state.local.localOperation === 'scan'
        ? texts.libraryScan
        : texts.findInstallations;
  const detail = uploadDetail(language, state.transfers.uploadProgress, state.transfers.uploadRate);
  const share = state.sharing.shareProgress;
  let line = texts.noByteProgress;
  if (state.sharing.shareCreating && share && share.current !== '') {
    line = `${texts.item} ${formatCount(share.completed + 1, language)} ${texts.of} ${formatCount(share.total, language)}: ${share.current} · ${detail}`;
  } else if (!state.sharing.shareCreating && state.transfers.resumingUploads.size > 0) {
    // A resume started from the Uploads page has no item list; its bytes are the detail.
    line = detail;
  }
  const p = readProgress(state.transfers.uploadProgress);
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

export function TransferPanel({ state, onClose, onCancel, onRetryLibrary }: Props) {
  const { language } = state.preferences;
  const texts = TRANSFER_TEXTS[language];
  const t = dictionary(language);
  const counts = countTransfers(state.transfers.downloadTasks, state.transfers.uploadJobs);
  const operating = shareBusy(state) || state.local.localOperation !== null || state.transfers.resumingUploads.size > 0;
  // A resume started from the Uploads page counts as running work until its job is listed.
  const unfinished =
    unfinishedWork(state) + (state.transfers.resumingUploads.size > 0 && counts.activeUploads === 0 ? 1 : 0);
  // Finished rows go last; the order is otherwise the native one.
  const tasks = [
    ...state.transfers.downloadTasks.filter((task) => task.status !== 'Completed'),
    ...state.transfers.downloadTasks.filter((task) => task.status === 'Completed'),
  ];
  return (
    <aside id="transfer-center" class="transfer-panel" aria-label={texts.transferCenter}>
      <header>
        <p class="page-eyebrow">{texts.activity}</p>
        <h2>{texts.transferCenter}</h2>
        <p class="tabular">
          {formatCount(unfinished, language)} {texts.unfinished} · {formatCount(counts.failed, language)} {texts.failed}{' '}
          · {formatCount(counts.completed, language)} {texts.completed}
        </p>
        <button type="button" class="icon-button" aria-label={texts.close} onClick={onClose}>
          ×
        </button>
      </header>
      {state.local.libraryLoad === 'loading' && (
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
      {state.local.libraryLoad === 'failed' && (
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
          place="panel"
          task={task}
          rate={state.transfers.downloadRates.get(task.id)}
          language={language}
          onCancel={onCancel}
        />
      ))}
      {tasks.length === 0 && !operating && state.local.libraryLoad === 'ready' && (
        <EmptyState glyph="⇅" title={texts.noActiveTransfers} text={texts.panelEmptyText} />
      )}
    </aside>
  );
}
