// The Uploads page: the account's saved upload jobs, paused ones to resume or discard and the
// rest as history.

import { useState } from 'preact/hooks';

import { caption, countWord, formatDate, pick } from '../i18n/locale';
import { Ltr, Own } from '../i18n/Ltr';
import { EmptyState } from './EmptyState';
import type { Language } from '../storage';
import { formatSize } from './format';
import { UPLOAD_STATES as STATES } from './labels';
import { type UploadJob, isPaused, jobName } from './types';
import './transfers.css';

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
const JOB_LINES: Record<string, [string, string]> = {
  paused: ['Packaged upload awaiting multipart resume', 'بستهٔ آماده برای ادامهٔ بارگذاری'],
  completed: ['Package uploaded', 'بسته بارگذاری شد'],
  cancelled: ['Upload canceled', 'بارگذاری لغو شد'],
  canceled: ['Upload canceled', 'بارگذاری لغو شد'],
  failed: ['Upload failed', 'بارگذاری ناموفق بود'],
  queued: ['Upload in progress', 'بارگذاری در جریان است'],
  preparing: ['Upload in progress', 'بارگذاری در جریان است'],
  uploading: ['Upload in progress', 'بارگذاری در جریان است'],
};

function jobLine(job: UploadJob, language: Language): string | null {
  if (job.state === 'failed' && typeof job.error === 'string' && job.error.trim() !== '') return job.error;
  const line = Object.hasOwn(JOB_LINES, job.state) ? JOB_LINES[job.state] : null;
  return line ? pick(language, line[0], line[1]) : null;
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
  const known = Object.hasOwn(STATES, job.state) ? STATES[job.state] : null;
  const digest = String(job.packageSha256 ?? '').slice(0, 12);
  return (
    <article class={`activity-card queue-card transfer-state-${job.state}`} data-job={job.sessionUuid}>
      <span class="queue-state-mark" aria-hidden="true">
        {known ? known[2] : '↑'}
      </span>
      <div>
        <strong>
          <Own>{jobName(job.sourceRef, pick(language, 'Upload package', 'محتوای بارگذاری'))}</Own>
        </strong>
        {jobLine(job, language) && <p>{jobLine(job, language)}</p>}
        <p class="tabular">
          <Ltr>{formatSize(job.packageSize)}</Ltr> · {(job.selectedDifficulties ?? []).length}{' '}
          {countWord(
            (job.selectedDifficulties ?? []).length,
            pick(language, 'selected difficulty', 'درجه انتخاب‌شده'),
            pick(language, 'selected difficulties', 'درجه انتخاب‌شده'),
          )}{' '}
          · <Ltr>SHA-256 {digest}…</Ltr>
        </p>
        <p class="tabular">
          {pick(language, 'Updated', 'آخرین تغییر')}: {formatDate(language, job.updatedAt * 1000, 'dateTime', 'en-US')}
        </p>
      </div>
      <span class={`transfer-state transfer-state-${job.state}`}>{known ? pick(language, known[0], known[1]) : job.state}</span>
      {isPaused(job) && (
        <div class="transfer-actions">
          <button type="button" class="button button-coral" disabled={resuming} onClick={onResume}>
            {pick(language, 'Resume', 'ادامه')}
          </button>
          <button type="button" class="button button-danger-quiet" onClick={onDiscard}>
            {pick(language, 'Discard', 'حذف')}
          </button>
        </div>
      )}
    </article>
  );
}

export function UploadsPage({ language, accountId, jobs, error, resuming, onRefresh, onCancel, onResume, onSignIn }: Props) {
  const [actionError, setActionError] = useState('');
  const paused = jobs.filter(isPaused);
  const history = jobs.filter((job) => !isPaused(job));

  async function refresh() {
    try {
      await onRefresh();
    } catch {
      setActionError(pick(language, 'Could not refresh upload jobs.', 'تازه‌سازی ناموفق بود.'));
    }
  }

  async function resume(sessionUuid: string) {
    setActionError('');
    try {
      await onResume(sessionUuid);
      await onRefresh();
    } catch (failure) {
      setActionError(pick(language, 'Could not resume upload: ', 'ادامهٔ بارگذاری ناموفق بود: ') + messageOf(failure));
    }
  }

  async function discard(sessionUuid: string) {
    setActionError('');
    try {
      await onCancel(sessionUuid);
    } catch {
      setActionError(
        pick(language, 'Could not cancel this upload job. Refresh and try again.', 'لغو بارگذاری انجام نشد؛ دوباره تازه‌سازی کنید.'),
      );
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
          {pick(language, 'Uploads', 'بارگذاری‌ها')}
        </h1>
        <p>
          {pick(
            language,
            'Persisted upload packages for the currently selected account.',
            'وضعیت واقعی بسته‌های بارگذاری ذخیره‌شده برای این حساب.',
          )}
        </p>
      </header>
      {accountId === '' && (
        <EmptyState
          glyph="↑"
          title={pick(language, 'Sign in to view account upload jobs', 'برای مشاهده بارگذاری‌ها وارد حساب شوید')}
          text={pick(
            language,
            'Upload packages are private to your account. Sign in to see saved jobs, their real states, and upload history.',
            'بسته‌های ذخیره‌شده به حساب فعال محدود هستند. پس از ورود، وضعیت واقعی بسته‌ها و تاریخچه در اینجا نمایش داده می‌شود.',
          )}
          status
        >
          <button type="button" class="button button-coral" onClick={onSignIn}>
            {pick(language, 'Sign in to quarn', 'ورود به حساب')}
          </button>
        </EmptyState>
      )}
      {error && <p class="transfer-alert" role="alert">{error}</p>}
      {actionError && <p class="transfer-alert" role="alert">{actionError}</p>}
      {accountId !== '' && (
        <>
          <div class="transfer-summary">
            <span class="tabular">
              {paused.length} {pick(language, 'paused', 'متوقف')} · {history.length} {pick(language, 'in history', 'در تاریخچه')}
            </span>
            <button type="button" class="button button-quiet" onClick={() => void refresh()}>
              {pick(language, 'Refresh', 'تازه‌سازی')}
            </button>
          </div>
          {paused.length > 0 && (
            <section class="transfer-section" aria-label={pick(language, 'Paused uploads', 'بارگذاری‌های متوقف')}>
              <h2>{pick(language, 'Needs attention', 'نیازمند اقدام')}</h2>
              {paused.map(card)}
            </section>
          )}
          {history.length > 0 && (
            <section class="transfer-section transfer-history" aria-label={pick(language, 'Upload history', 'تاریخچه بارگذاری')}>
              <h2>{pick(language, 'History', 'تاریخچه')}</h2>
              {history.map(card)}
            </section>
          )}
          {jobs.length === 0 && error === '' && (
            <EmptyState
              glyph="↑"
              title={pick(language, 'No saved uploads', 'بارگذاری ذخیره‌شده‌ای نیست')}
              text={pick(
                language,
                'Upload activity will appear here when a share upload is saved.',
                'بارگذاری‌های انجام‌شده هنگام ساخت اشتراک در اینجا ثبت می‌شوند.',
              )}
              status
            />
          )}
        </>
      )}
      {paused.length > 0 && (
        <p class="page-footnote">
          {pick(
            language,
            'Paused upload packages can be resumed when server connection is available, or discarded.',
            'بسته‌های متوقف‌شده می‌توانند در صورت برقراری اتصال سرور ادامه یابند یا حذف شوند.',
          )}
        </p>
      )}
    </section>
  );
}
