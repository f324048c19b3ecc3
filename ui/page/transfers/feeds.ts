// The transfer feeds of the shell: the download queue poll, the upload-job poll, the upload
// progress rate and the handlers that pages call to refresh, cancel and resume transfers.
//
// Each poll waits for its answer before it schedules the next call, and every answer carries
// the number of the call that asked for it: an answer older than one already shown is dropped,
// so a slow call never replaces a newer list.

import type { NativeApiTable } from '../bridge/native';
import { fill } from '../i18n/locale';
import type { NoticeKind } from '../notices/queue';
import { failureText } from '../i18n/failure';
import type { ShellState, ShellStore, TransferRate } from '../frame/state';
import { type RateSample, measureRate } from '../parts/format';
import { TRANSFER_TEXTS } from './texts';
import type { DownloadTask, UploadJob, UploadProgress } from '../bridge/records';

export const DOWNLOAD_POLL_MS = 5000;
export const UPLOAD_POLL_MS = 10000;

export const UPLOAD_JOBS_FAILED = 'Could not load upload jobs.';

type Api = Pick<
  NativeApiTable,
  'queueTasks' | 'cancelDownloadTask' | 'listUploadJobs' | 'cancelUploadJob' | 'resumeUploadJob'
>;

export interface FeedDeps {
  api: Api;
  store: ShellStore;
  apiBaseUrl: string;
  notify: (message: string, type: NoticeKind, title?: string) => void;
  now?: () => number;
}

function asList<T>(answer: unknown): T[] {
  if (!Array.isArray(answer)) throw 'The transfer list could not be read';
  return answer as T[];
}

function asProgress(payload: unknown): UploadProgress | null {
  if (typeof payload !== 'object' || payload === null) return null;
  const { stage, bytesTransferred, totalBytes } = payload as Record<string, unknown>;
  if (typeof stage !== 'string' || typeof bytesTransferred !== 'number' || typeof totalBytes !== 'number') return null;
  return { stage, bytesTransferred, totalBytes };
}

// Ordered calls: `begin` numbers a call, `current` says whether its answer is still the newest.
function sequence() {
  let asked = 0;
  let shown = 0;
  return {
    begin: () => ++asked,
    // True once per call that is newer than the last one shown; that call becomes the shown one.
    take(call: number): boolean {
      if (call <= shown) return false;
      shown = call;
      return true;
    },
  };
}

export function createTransferFeeds({ api, store, apiBaseUrl, notify, now = Date.now }: FeedDeps) {
  const get = store.getState;
  const dispatch = store.dispatch;
  let running = false;
  let unsubscribe: (() => void) | null = null;

  const samples = new Map<number, RateSample>();
  const seenStatus = new Map<number, string>();
  const queueCalls = sequence();
  let downloadTimer: ReturnType<typeof setTimeout> | undefined;
  let downloadRound = 0;

  const jobCalls = sequence();
  let uploadTimer: ReturnType<typeof setTimeout> | undefined;
  let uploadRound = 0;
  let uploadSample: RateSample | null = null;

  function showTasks(tasks: DownloadTask[]): void {
    const at = now();
    const rates = new Map<number, TransferRate>();
    const language = get().preferences.language;
    for (const task of tasks) {
      if (task.status === 'Downloading') {
        const sample = { bytes: task.downloaded_bytes, at };
        const rate = measureRate(samples.get(task.id), sample, task.total_bytes);
        if (rate) rates.set(task.id, rate);
        samples.set(task.id, sample);
      } else {
        samples.delete(task.id);
      }
      const before = seenStatus.get(task.id);
      if (before !== undefined && before !== task.status) {
        const title = task.title || TRANSFER_TEXTS[language].download;
        if (task.status === 'Completed') {
          notify(
            fill(TRANSFER_TEXTS[language].downloadCompletedNamed, { title }),
            'success',
            TRANSFER_TEXTS[language].downloadCompleteTitle,
          );
        } else if (task.status === 'Failed') {
          notify(
            fill(TRANSFER_TEXTS[language].downloadFailedNamed, { title }),
            'error',
            TRANSFER_TEXTS[language].downloadFailedTitle,
          );
        }
      }
      seenStatus.set(task.id, task.status);
    }
    dispatch({ type: 'downloadTasks', tasks, rates });
  }

  // One queue_tasks call whose answer replaces the list unless a newer one was shown.
  async function loadTasks(): Promise<void> {
    const call = queueCalls.begin();
    const tasks = asList<DownloadTask>(await api.queueTasks());
    if (running && queueCalls.take(call)) showTasks(tasks);
  }

  function pollDownloads(round: number): void {
    loadTasks()
      .catch(() => undefined)
      .then(() => {
        if (running && round === downloadRound)
          downloadTimer = setTimeout(() => pollDownloads(round), DOWNLOAD_POLL_MS);
      });
  }

  function restartDownloads(): void {
    clearTimeout(downloadTimer);
    downloadRound += 1;
    pollDownloads(downloadRound);
  }

  async function loadJobs(accountId: string, fromPoll: boolean): Promise<void> {
    const call = jobCalls.begin();
    let jobs: UploadJob[];
    try {
      jobs = asList<UploadJob>(await api.listUploadJobs(accountId));
    } catch (failure) {
      if (fromPoll && running && get().session.accountId === accountId && jobCalls.take(call)) {
        dispatch({ type: 'uploadJobsError', error: failureText(failure, UPLOAD_JOBS_FAILED) });
      }
      throw failure;
    }
    if (running && get().session.accountId === accountId && jobCalls.take(call))
      dispatch({ type: 'uploadJobs', jobs, error: '' });
  }

  function pollUploads(round: number, accountId: string): void {
    loadJobs(accountId, true)
      .catch(() => undefined)
      .then(() => {
        if (running && round === uploadRound)
          uploadTimer = setTimeout(() => pollUploads(round, accountId), UPLOAD_POLL_MS);
      });
  }

  function restartUploads(): void {
    clearTimeout(uploadTimer);
    uploadRound += 1;
    const accountId = get().session.accountId;
    if (accountId === '') {
      jobCalls.take(jobCalls.begin());
      dispatch({ type: 'uploadJobs', jobs: [], error: '' });
      return;
    }
    pollUploads(uploadRound, accountId);
  }

  function uploadProgress(payload: unknown): void {
    if (!running) return;
    const progress = asProgress(payload);
    let rate: TransferRate | null = null;
    if (progress && progress.stage === 'Uploading' && progress.totalBytes > 0) {
      const sample = { bytes: progress.bytesTransferred, at: now() };
      rate = measureRate(uploadSample, sample, progress.totalBytes);
      uploadSample = sample;
    } else {
      uploadSample = null;
    }
    dispatch({ type: 'uploadProgress', payload, rate });
  }

  function start(): () => void {
    if (!get().session.desktop) {
      dispatch({ type: 'uploadJobs', jobs: [], error: '' });
      return stop;
    }
    running = true;
    let previous: ShellState = get();
    unsubscribe = store.subscribe((state) => {
      const before = previous;
      previous = state;
      if (state.preferences.language !== before.preferences.language) restartDownloads();
      if (state.session.accountId !== before.session.accountId) restartUploads();
    });
    restartDownloads();
    restartUploads();
    return stop;
  }

  function stop(): void {
    running = false;
    clearTimeout(downloadTimer);
    clearTimeout(uploadTimer);
    unsubscribe?.();
    unsubscribe = null;
  }

  const signedIn = () => (get().session.desktop ? get().session.accountId : '');

  return {
    start,
    stop,
    uploadProgress,
    // Replaces the task list with a fresh answer; fails with the command's failure.
    refreshDownloads: async (): Promise<void> => {
      if (running) await loadTasks();
    },
    // Answers the command's own answer; a true answer reloads the list at once.
    cancelDownload: async (taskId: number): Promise<boolean> => {
      const cancelled = (await api.cancelDownloadTask(taskId)) === true;
      if (cancelled && running) await loadTasks();
      return cancelled;
    },
    // For the signed-in account, or the one named; an answer for an account that is no longer
    // the active one is dropped.
    refreshUploads: async (accountId = signedIn()): Promise<void> => {
      if (accountId !== '' && running) await loadJobs(accountId, false);
    },
    cancelUpload: async (sessionUuid: string): Promise<boolean> => {
      const accountId = signedIn();
      if (accountId === '') return false;
      const cancelled = (await api.cancelUploadJob(accountId, sessionUuid)) === true;
      if (cancelled && running) await loadJobs(accountId, false);
      return cancelled;
    },
    // Answers once the resumed upload has ended and the list was reloaded.
    resumeUpload: async (sessionUuid: string): Promise<void> => {
      const accountId = signedIn();
      if (accountId === '' || get().transfers.resumingUploads.has(sessionUuid)) return;
      dispatch({ type: 'resuming', sessionUuid, running: true });
      try {
        await api.resumeUploadJob(accountId, sessionUuid, apiBaseUrl);
        if (running) await loadJobs(accountId, false);
      } finally {
        dispatch({ type: 'resuming', sessionUuid, running: false });
      }
    },
  };
}

export type TransferFeeds = ReturnType<typeof createTransferFeeds>;
