// What the transfer displays work out from the queue rows and upload jobs.

import type { DownloadTask, UploadJob } from '../bridge/records';
import { failureIn } from '../i18n/failure';
import type { Language } from '../storage';

const FINISHED_DOWNLOAD = new Set(['Completed', 'Failed', 'Canceled']);
// Paused jobs wait for the user, so they are not counted as running.
const IDLE_UPLOAD = new Set(['complete', 'completed', 'failed', 'canceled', 'cancelled', 'paused']);
export const CANCELLABLE_DOWNLOAD = new Set(['Queued', 'Downloading', 'Verifying']);

// Why a failed row failed, in the native side's words ("Download was interrupted"), if it says.
const failureOf = (task: DownloadTask): string | null =>
  task.status === 'Failed' && typeof task.error === 'string' && task.error.trim() !== '' ? task.error : null;

// A failed row's reason as the page shows it, in the page's language.
export const shownFailure = (task: DownloadTask, language: Language): string | null => {
  const failure = failureOf(task);
  return failure === null ? null : failureIn(failure, language);
};

export const isUnfinished = (task: DownloadTask): boolean => !FINISHED_DOWNLOAD.has(task.status);
export const isActiveUpload = (job: UploadJob): boolean => !IDLE_UPLOAD.has(job.state);
export const isPaused = (job: UploadJob): boolean => job.state === 'paused';

export interface TransferCounts {
  unfinished: number;
  failed: number;
  completed: number;
  activeUploads: number;
  pausedUploads: number;
}

export function countTransfers(tasks: readonly DownloadTask[], jobs: readonly UploadJob[]): TransferCounts {
  let unfinished = 0;
  let failed = 0;
  let completed = 0;
  for (const task of tasks) {
    if (task.status === 'Failed') failed += 1;
    else if (task.status === 'Completed') completed += 1;
    if (isUnfinished(task)) unfinished += 1;
  }
  return {
    unfinished,
    failed,
    completed,
    activeUploads: jobs.filter(isActiveUpload).length,
    pausedUploads: jobs.filter(isPaused).length,
  };
}

// The last non-empty piece of a folder path; a lazer identifier holds no separator and is
// shown whole.
export function jobName(sourceRef: string, fallback: string): string {
  const pieces = String(sourceRef ?? '')
    .split(/[\\/]/)
    .filter((p) => p !== '');
  return pieces.length > 0 ? pieces[pieces.length - 1] : fallback;
}

// Total and done bytes of a row as the displays use them: an unknown total is 0, a negative
// or unknown count is 0, and a count past a known total reads as the total.
export function byteCounts(task: DownloadTask): { total: number; done: number } {
  const total = Number.isFinite(task.total_bytes) && task.total_bytes > 0 ? task.total_bytes : 0;
  const counted = Number.isFinite(task.downloaded_bytes) ? Math.max(0, task.downloaded_bytes) : 0;
  return { total, done: total > 0 ? Math.min(counted, total) : counted };
}

export const percentOf = (done: number, total: number): number =>
  total > 0 ? Math.min(100, Math.round((done * 100) / total)) : 0;
