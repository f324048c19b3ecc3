// The Transfers page: one view of this device's download queue and the account's upload jobs.
// It shows what the native side reported and what the rate sampler measured, nothing more.

import { useState } from 'preact/hooks';

import { caption, countWord, fill, formatCount, pageDigits } from '../i18n/locale';
import { HISTORY_LIMIT, OlderNotShown } from './DownloadsPage';
import { Ltr } from '../i18n/Ltr';
import { EmptyState } from './EmptyState';
import { Bar, ItemTitle } from './TaskCard';
import type { Language } from '../storage';
import { formatEta, formatSize, formatSpeed } from '../parts/format';
import { stateClass, stateModifier, statusLabel, uploadStateLabel } from './labels';
import { byteCounts, isPaused, isUnfinished, jobName, percentOf, shownFailure } from '../parts/transferRows';
import { TRANSFER_TEXTS } from './texts';
import './transfers.css';
import type { DownloadTask, UploadJob } from '../bridge/records';
import type { TransferRate } from '../frame/state';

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
  const texts = TRANSFER_TEXTS[language];
  const title = task.title || texts.download;
  const { total, done } = byteCounts(task);
  const percent = total > 0 ? percentOf(done, total) : null;
  return (
    <article class={`transfer-work-item ${stateModifier(task.status)}`} data-task-id={task.id}>
      <span class="queue-state-mark" aria-hidden="true">
        ↓
      </span>
      <div class="transfer-work-text">
        <ItemTitle text={title} />
        <p>{task.destination_path ? <Ltr>{task.destination_path}</Ltr> : texts.destinationMissing}</p>
      </div>
      <span class={stateClass(task.status)}>{task.status}</span>
      <span class="tabular">
        <Ltr>{percent === null ? '—' : `${percent}%`}</Ltr>
      </span>
      {task.status === 'Queued' ? (
        <p>{texts.queuedNotStarted}</p>
      ) : percent !== null ? (
        <Bar percent={percent} label={fill(texts.progress, { title })} />
      ) : (
        <div class="indeterminate-track" role="progressbar" aria-label={texts.progressUnavailable} />
      )}
      <p class="queue-progress-figures tabular">
        {total > 0 ? <Ltr>{`${formatSize(done)} / ${formatSize(total)}`}</Ltr> : texts.totalSizeUnavailable}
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
      {TRANSFER_TEXTS[language].viewAll} ↗
    </button>
  );
}

export function TransferCenterPage({
  language,
  tasks,
  rates,
  uploads,
  onNavigate,
  onRefreshDownloads,
  onRefreshUploads,
}: Props) {
  const texts = TRANSFER_TEXTS[language];
  const [error, setError] = useState('');
  const unfinished = tasks.filter(isUnfinished);
  // Finished rows are kept for ever: as on the Downloads page only the newest are drawn.
  const history = tasks.filter((task) => !isUnfinished(task));
  const shown = history.slice(0, HISTORY_LIMIT);
  const failed = shown.filter((task) => task.status === 'Failed');
  const finished = shown.filter((task) => task.status === 'Completed' || task.status === 'Canceled');
  const paused = uploads.filter(isPaused);
  const others = uploads.filter((job) => !isPaused(job));
  const completed =
    tasks.filter((task) => task.status === 'Completed').length +
    others.filter((job) => job.state === 'completed').length;
  const downloadTitle = (task: DownloadTask) => task.title || texts.download;
  const uploadName = (job: UploadJob) => jobName(job.sourceRef, texts.uploadPackage);

  async function refresh() {
    setError('');
    const results = await Promise.allSettled([onRefreshDownloads(), onRefreshUploads()]);
    if (results.some((r) => r.status === 'rejected')) {
      setError(texts.centerRefreshFailed);
    }
  }

  return (
    <section class="page transfer-center-page" data-section="transfers">
      <header class="page-header">
        <p class="page-eyebrow">{caption(language, 'QUARNS / ACTIVITY')}</p>
        <h1 class="page-title">{texts.transferCenterTitle}</h1>
        <p>{texts.centerIntro}</p>
        <button type="button" class="button button-quiet" onClick={() => void refresh()}>
          {texts.refreshStatus}
        </button>
        <button type="button" class="button button-coral" onClick={() => onNavigate('catalog')}>
          {texts.browseBeatmaps}
        </button>
      </header>
      {error && (
        <p class="transfer-alert" role="alert">
          {error}
        </p>
      )}

      <div class="transfer-counts">
        <button type="button" class="stat-cell" onClick={() => onNavigate('downloads')}>
          <span class="stat-cell-glyph" aria-hidden="true">
            ↓
          </span>
          <span class="stat-cell-number tabular">{pageDigits(language, unfinished.length)}</span>
          <span>{texts.activeDownloadsCaption}</span>
          <span aria-hidden="true">↗</span>
        </button>
        <button type="button" class="stat-cell" onClick={() => onNavigate('uploads')}>
          <span class="stat-cell-glyph" aria-hidden="true">
            ↑
          </span>
          <span class="stat-cell-number tabular">{pageDigits(language, uploads.length)}</span>
          <span>{texts.savedUploads}</span>
          <span aria-hidden="true">↗</span>
        </button>
        <div class="stat-cell">
          <span class="stat-cell-glyph" aria-hidden="true">
            ✓
          </span>
          <span class="stat-cell-number tabular">{pageDigits(language, completed)}</span>
          <span>{texts.completedCaption}</span>
        </div>
      </div>

      <div class="transfer-columns">
        <section class="transfer-column" aria-label={texts.downloads}>
          <p class="page-eyebrow">{caption(language, '01 / DOWNLOADS')}</p>
          <h2>{texts.downloads}</h2>
          <ViewAll language={language} onClick={() => onNavigate('downloads')} />
          {unfinished.map((task) => (
            <ActiveRow key={task.id} task={task} rate={rates.get(task.id)} language={language} />
          ))}
          {unfinished.length === 0 && (
            <EmptyState glyph="↓" title={texts.noActiveDownloads} text={texts.centerDownloadsEmpty}>
              <button type="button" class="text-action" onClick={() => onNavigate('catalog')}>
                {texts.openCatalog} ↗
              </button>
            </EmptyState>
          )}
          {failed.length > 0 && (
            <section class="transfer-subsection">
              <h3>{texts.failedTitle}</h3>
              {failed.map((task) => (
                <div key={task.id} class="transfer-work-item transfer-state-failed" data-task-id={task.id}>
                  <span class="queue-state-mark" aria-hidden="true">
                    !
                  </span>
                  <div class="transfer-work-text">
                    <ItemTitle text={downloadTitle(task)} />
                    <p class="queue-failure">{shownFailure(task, language) ?? texts.downloadFailed}</p>
                  </div>
                  <span class="transfer-state transfer-state-failed">{texts.failedTitle}</span>
                </div>
              ))}
            </section>
          )}
          {finished.length > 0 && (
            <section class="transfer-subsection">
              <h3>{texts.completedHistory}</h3>
              {finished.map((task) => (
                <div key={task.id} class={`transfer-work-item ${stateModifier(task.status)}`} data-task-id={task.id}>
                  <span class="queue-state-mark" aria-hidden="true">
                    {task.status === 'Completed' ? '✓' : '×'}
                  </span>
                  <ItemTitle text={downloadTitle(task)} />
                  <span class={stateClass(task.status)}>{statusLabel(language, task.status)}</span>
                </div>
              ))}
            </section>
          )}
          <OlderNotShown language={language} count={history.length - shown.length} />
        </section>

        <section class="transfer-column" aria-label={texts.uploads}>
          <p class="page-eyebrow">{caption(language, '02 / UPLOADS')}</p>
          <h2>{texts.uploads}</h2>
          <ViewAll language={language} onClick={() => onNavigate('uploads')} />
          {paused.map((job) => (
            <article key={job.sessionUuid} class="transfer-work-item transfer-state-paused" data-job={job.sessionUuid}>
              <span class="queue-state-mark" aria-hidden="true">
                ↑
              </span>
              <div class="transfer-work-text">
                <ItemTitle text={uploadName(job)} />
                <p>{texts.savedPackage}</p>
              </div>
              <span class="transfer-state transfer-state-paused">{texts.paused}</span>
              <p class="tabular">
                <Ltr>{formatSize(job.packageSize)}</Ltr> ·{' '}
                {formatCount((job.selectedDifficulties ?? []).length, language)}{' '}
                {countWord(
                  (job.selectedDifficulties ?? []).length,
                  texts.selectedDifficulty,
                  texts.selectedDifficulties,
                )}
              </p>
            </article>
          ))}
          {uploads.length === 0 && (
            <EmptyState glyph="↑" title={texts.noSavedUploadPackages} text={texts.centerUploadsEmpty}>
              <button type="button" class="text-action" onClick={() => onNavigate('uploads')}>
                {texts.openUploads} ↗
              </button>
            </EmptyState>
          )}
          {others.length > 0 && (
            <section class="transfer-subsection">
              <h3>{texts.uploadHistory}</h3>
              {others.slice(0, 5).map((job) => (
                <div
                  key={job.sessionUuid}
                  class={`transfer-work-item ${stateModifier(job.state)}`}
                  data-job={job.sessionUuid}
                >
                  <span class="queue-state-mark" aria-hidden="true">
                    {job.state === 'completed' ? '✓' : '×'}
                  </span>
                  <ItemTitle text={uploadName(job)} />
                  <span class={stateClass(job.state)}>{uploadStateLabel(language, job.state)}</span>
                </div>
              ))}
            </section>
          )}
        </section>
      </div>

      <p class="page-footnote">{texts.measuredOnlyNote}</p>
    </section>
  );
}
