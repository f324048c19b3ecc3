// Follows one queued upload job until its package is uploaded and verified. The follow-up ends
// on every state that will not move by itself (paused, failed, cancelled), when the job stops
// changing for too long, and when the user stops waiting, so a share never stays busy for ever.

import type { Language } from '../storage';
import { SHARE_TEXTS, type ShareTexts } from './texts';

export const FOLLOW_POLL_MS = 500;
// How long a job may go without any visible change (its record or the upload progress).
export const FOLLOW_STALL_MS = 10 * 60 * 1000;

export type FollowEnd =
  | { kind: 'completed'; sha256: string }
  | { kind: 'failed'; message: string }
  // The user stopped waiting: the job keeps running natively.
  | { kind: 'stopped' }
  // The shell went down or another account became active: nothing is reported.
  | { kind: 'gone' };

export interface FollowDeps {
  getJob: () => Promise<unknown>;
  // 'go' to keep following, 'gone' when the flow no longer belongs to anyone, 'stopped' when the
  // user asked to stop.
  state: () => 'go' | 'gone' | 'stopped';
  wait: (ms: number) => Promise<void>;
  now: () => number;
  // Anything that changes while an upload moves (the last upload-progress payload).
  progressMark: () => unknown;
  language: () => Language;
}

// Shown in English in both languages.
export const UNVERIFIED_UPLOAD = 'Upload completed without a verified content identifier';

const HEX64 = /^[0-9a-fA-F]{64}$/;

function record(answer: unknown): Record<string, unknown> | null {
  return typeof answer === 'object' && answer !== null && !Array.isArray(answer)
    ? (answer as Record<string, unknown>)
    : null;
}

export async function followJob(deps: FollowDeps): Promise<FollowEnd> {
  const text = (key: keyof ShareTexts) => SHARE_TEXTS[deps.language()][key];
  let seen = '';
  let mark = deps.progressMark();
  let changedAt = deps.now();
  for (;;) {
    const before = deps.state();
    if (before !== 'go') return { kind: before };
    const job = record(await deps.getJob());
    const after = deps.state();
    if (after !== 'go') return { kind: after };
    if (!job) return { kind: 'failed', message: text('jobNotFound') };
    const state = String(job.state ?? '');
    if (state === 'completed') {
      const digest = job.packageSha256;
      if (typeof digest !== 'string' || !HEX64.test(digest)) return { kind: 'failed', message: UNVERIFIED_UPLOAD };
      return { kind: 'completed', sha256: digest.toLowerCase() };
    }
    if (state === 'failed') {
      const error = typeof job.error === 'string' && job.error !== '' ? job.error : text('uploadFailed');
      return { kind: 'failed', message: error };
    }
    if (state === 'cancelled' || state === 'canceled') return { kind: 'failed', message: text('uploadCancelled') };
    if (state === 'paused') return { kind: 'failed', message: text('uploadPaused') };

    const now = deps.now();
    const look = `${state}\u0000${String(job.updatedAt ?? '')}`;
    const progress = deps.progressMark();
    if (look !== seen || progress !== mark) {
      seen = look;
      mark = progress;
      changedAt = now;
    } else if (now - changedAt >= FOLLOW_STALL_MS) {
      return { kind: 'failed', message: text('uploadStalled') };
    }
    await deps.wait(FOLLOW_POLL_MS);
  }
}
