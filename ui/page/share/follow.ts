// Follows one queued upload job until its package is uploaded and verified. The follow-up ends
// on every state that will not move by itself (paused, failed, cancelled), when the job stops
// changing for too long, and when the user stops waiting, so a share never stays busy for ever.

import type { Language } from '../storage';
import { pick } from '../i18n/locale';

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

export const FOLLOW_TEXTS = {
  notFound: { en: 'Upload job was not found', fa: 'اطلاعات بسته بارگذاری یافت نشد.' },
  failed: { en: 'Upload failed', fa: 'بارگذاری ناموفق بود' },
  cancelled: { en: 'Upload was cancelled', fa: 'بارگذاری لغو شد' },
  paused: {
    en: 'Upload was paused. Resume it on the Uploads page, then create the share again.',
    fa: 'بارگذاری متوقف شد. آن را در صفحهٔ بارگذاری‌ها ادامه دهید و سپس دوباره اشتراک بسازید.',
  },
  stalled: {
    en: 'Upload made no progress for 10 minutes. It stays on the Uploads page.',
    fa: 'بارگذاری ۱۰ دقیقه پیشرفتی نداشت. در صفحهٔ بارگذاری‌ها باقی می‌ماند.',
  },
  // Shown in English in both languages.
  unverified: 'Upload completed without a verified content identifier',
} as const;

const HEX64 = /^[0-9a-fA-F]{64}$/;

function record(answer: unknown): Record<string, unknown> | null {
  return typeof answer === 'object' && answer !== null && !Array.isArray(answer) ? (answer as Record<string, unknown>) : null;
}

export async function followJob(deps: FollowDeps): Promise<FollowEnd> {
  const text = (entry: { en: string; fa: string }) => pick(deps.language(), entry.en, entry.fa);
  let seen = '';
  let mark = deps.progressMark();
  let changedAt = deps.now();
  for (;;) {
    const before = deps.state();
    if (before !== 'go') return { kind: before };
    const job = record(await deps.getJob());
    const after = deps.state();
    if (after !== 'go') return { kind: after };
    if (!job) return { kind: 'failed', message: text(FOLLOW_TEXTS.notFound) };
    const state = String(job.state ?? '');
    if (state === 'completed') {
      const digest = job.packageSha256;
      if (typeof digest !== 'string' || !HEX64.test(digest)) return { kind: 'failed', message: FOLLOW_TEXTS.unverified };
      return { kind: 'completed', sha256: digest.toLowerCase() };
    }
    if (state === 'failed') {
      const error = typeof job.error === 'string' && job.error !== '' ? job.error : text(FOLLOW_TEXTS.failed);
      return { kind: 'failed', message: error };
    }
    if (state === 'cancelled' || state === 'canceled') return { kind: 'failed', message: text(FOLLOW_TEXTS.cancelled) };
    if (state === 'paused') return { kind: 'failed', message: text(FOLLOW_TEXTS.paused) };

    const now = deps.now();
    const look = `${state}\u0000${String(job.updatedAt ?? '')}`;
    const progress = deps.progressMark();
    if (look !== seen || progress !== mark) {
      seen = look;
      mark = progress;
      changedAt = now;
    } else if (now - changedAt >= FOLLOW_STALL_MS) {
      return { kind: 'failed', message: text(FOLLOW_TEXTS.stalled) };
    }
    await deps.wait(FOLLOW_POLL_MS);
  }
}
