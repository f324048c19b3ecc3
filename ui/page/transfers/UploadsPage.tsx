// The Uploads page: the account's saved upload jobs, paused ones to resume or discard and the
// rest as history.

import { useState } from 'preact/hooks';

import { caption, countWord, formatCount, formatDate } from '../i18n/locale';
import { Ltr, Own } from '../i18n/Ltr';
import { EmptyState } from './EmptyState';
import type { Language } from '../storage';
import { formatSize } from '../parts/format';
import { UPLOAD_STATES as STATES } from './labels';
import { isPaused, jobName } from '../parts/transferRows';
import { TRANSFER_TEXTS, type TransferTexts } from './texts';
import './transfers.css';
import type { UploadJob } from '../bridge/records';

interface Props {
  language: Language;
  accountId: string;
  // The base address a resume is sent to; the shell's handler carries it.
  apiBaseUrl: string;
  jobs: UploadJob[];
  error: string;
  resuming: ReadonlySet<string>;
  onRefresh(): Promise<void>;
  onCancel(sessionUuid: string): Promise<boolean>;
  onResume(sessionUuid: string): Promise<void>;
  onSignIn(): void;
}

// What a job's card says about it, by its state: only a paused job waits for a resume.
const JOB_LINES: Record<string, keyof TransferTexts> = {
  paused: 'jobPaused',
  completed: 'jobCompleted',
  cancelled: 'jobCanceled',
  canceled: 'jobCanceled',
  failed: 'uploadFailed',
  queued: 'jobRunning',
  preparing: 'jobRunning',
  uploading: 'jobRunning',
};

function jobLine(job: UploadJob, language: Language): string | null {
  if (job.state === 'failed' && typeof job.error === 'string' && job.error.trim() !== '') return job.error;
  const line = Object.hasOwn(JOB_LINES, job.state) ? JOB_LINES[job.state] : null;
  return line ? TRANSFER_TEXTS[language][line] : null;
}

const messageOf = (failure: unknown): string =>
  typeof failure === 'string' ? failure : failure instanceof Error ? failure.message : String(failure);

function JobCard({
  job,
  language,
  resuming,
  onResume,
  onDiscard,
}: {
  job: UploadJob;
  language: Language;
  resuming: boolean;
  onResume(): void;
  onDiscard(): void;
}) {
  const texts = TRANSFER_TEXTS[language];
  const known = Object.hasOwn(STATES, job.state) ? STATES[job.state] : null;
  const digest = String(job.packageSha256 ?? '').slice(0, 12);
  return (
    <article class={`activity-card queue-card transfer-state-${job.state}`} data-job={job.sessionUuid}>
      <span class="queue-state-mark" aria-hidden="true">
        {known ? known[1] : '↑'}
      </span>
      <div>
        <strong>
          <Own>{jobName(job.sourceRef, texts.uploadContent)}</Own>
        </strong>
        {jobLine(job, language) && <p>{jobLine(job, language)}</p>}
        <p class="tabular">
          <Ltr>{formatSize(job.packageSize)}</Ltr> · {(job.selectedDifficulties ?? []).length}{' '}
          {countWord((job.selectedDifficulties ?? []).length, texts.jobDifficulty, texts.jobDifficulties)} ·{' '}
          <Ltr>SHA-256 {digest}…</Ltr>
        </p>
        <p class="tabular">
          {texts.updated}: {formatDate(language, job.updatedAt * 1000, 'dateTime', 'en-US')}
        </p>
      </div>
      <span class={`transfer-state transfer-state-${job.state}`}>{known ? texts[known[0]] : job.state}</span>
      {isPaused(job) && (
        <div class="transfer-actions">
          <button type="button" class="button button-coral" disabled={resuming} onClick={onResume}>
            {texts.resume}
          </button>
          <button type="button" class="button button-danger-quiet" onClick={onDiscard}>
            {texts.discard}
          </button>
        </div>
      )}
    </article>
  );
}

export function UploadsPage({
  language,
  accountId,
  jobs,
  error,
  resuming,
  onRefresh,
  onCancel,
  onResume,
  onSignIn,
}: Props) {
  const texts = TRANSFER_TEXTS[language];
  const [actionError, setActionError] = useState('');
  const paused = jobs.filter(isPaused);
  const history = jobs.filter((job) => !isPaused(job));

  async function refresh() {
    try {
      await onRefresh();
    } catch {
      setActionError(texts.uploadsRefreshFailed);
    }
  }

  async function resume(sessionUuid: string) {
    setActionError('');
    try {
      await onResume(sessionUuid);
      await onRefresh();
    } catch (failure) {
      setActionError(texts.resumeFailed + messageOf(failure));
    }
  }

  async function discard(sessionUuid: string) {
    setActionError('');
    try {
      await onCancel(sessionUuid);
    } catch {
      setActionError(texts.uploadCancelFailed);
    }
  }

  const card = (job: UploadJob) => (
    <JobCard
      key={job.sessionUuid}
      job={job}
      language={language}
      resuming={resuming.has(job.sessionUuid)}
      onResume={() => void resume(job.sessionUuid)}
      onDiscard={() => void discard(job.sessionUuid)}
    />
  );

  return (
    <section class="page uploads-page" data-section="uploads" aria-labelledby="uploads-title">
      <header class="page-header">
        <p class="page-eyebrow">{caption(language, 'QUARNS / TRANSFERS')}</p>
        <h1 class="page-title" id="uploads-title">
          {texts.uploads}
        </h1>
        <p>{texts.uploadsIntro}</p>
      </header>
      {accountId === '' && (
        <EmptyState glyph="↑" title={texts.uploadsSignInTitle} text={texts.uploadsSignInText} status>
          <button type="button" class="button button-coral" onClick={onSignIn}>
            {texts.signQuarn}
          </button>
        </EmptyState>
      )}
      {error && (
        <p class="transfer-alert" role="alert">
          {error}
        </p>
      )}
      {actionError && (
        <p class="transfer-alert" role="alert">
          {actionError}
        </p>
      )}
      {accountId !== '' && (
        <>
          <div class="transfer-summary">
            <span class="tabular">
              {formatCount(paused.length, language)} {texts.pausedCount} · {formatCount(history.length, language)}{' '}
              {texts.inHistory}
            </span>
            <button type="button" class="button button-quiet" onClick={() => void refresh()}>
              {texts.refresh}
            </button>
          </div>
          {paused.length > 0 && (
            <section class="transfer-section" aria-label={texts.pausedUploads}>
              <h2>{texts.needsAttention}</h2>
              {paused.map(card)}
            </section>
          )}
          {history.length > 0 && (
            <section class="transfer-section transfer-history" aria-label={texts.uploadHistory}>
              <h2>{texts.history}</h2>
              {history.map(card)}
            </section>
          )}
          {jobs.length === 0 && error === '' && (
            <EmptyState glyph="↑" title={texts.noSavedUploads} text={texts.uploadsEmptyText} status />
          )}
        </>
      )}
      {paused.length > 0 && <p class="page-footnote">{texts.pausedNote}</p>}
    </section>
  );
}
