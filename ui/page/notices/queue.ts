// The notice queue and the status classifier, kept free of the page so they can be tested alone.

import type { Words } from '../i18n/locale';

export type NoticeKind = 'info' | 'success' | 'error';

export interface Notice {
  id: string;
  type: NoticeKind;
  title?: string;
  message: string;
  // The texts in both languages when the raiser gave both: the notice follows a language switch.
  words?: Words;
  titleWords?: Words;
  timestamp: number;
}

export interface ToastQueue {
  notices: readonly Notice[];
  last: { message: string; type: NoticeKind; time: number } | null;
}

export const EMPTY_QUEUE: ToastQueue = { notices: [], last: null };

export const MAX_NOTICES = 5;
export const REPEAT_WINDOW_MS = 50;
export const NOTICE_LIFETIME_MS = 5000;

export const noticeId = (now: number, random: number = Math.random()): string =>
  `toast-${now}-${random.toString(36).slice(2, 7).padEnd(5, '0')}`;

// The queue after raising a notice, or null when the notice is dropped: blank messages, and
// the same message again within 50 ms (whatever its kind or title).
export function raise(
  queue: ToastQueue,
  notice: { message: string; type?: NoticeKind; title?: string; words?: Words; titleWords?: Words },
  now: number,
  id: string = noticeId(now),
): ToastQueue | null {
  const message = notice.message;
  if (message.trim() === '') return null;
  if (queue.last && queue.last.message === message && now - queue.last.time < REPEAT_WINDOW_MS) return null;
  const type = notice.type ?? 'info';
  const added: Notice = { id, type, message, timestamp: now };
  if (notice.title !== undefined) added.title = notice.title;
  if (notice.words !== undefined) added.words = notice.words;
  if (notice.titleWords !== undefined) added.titleWords = notice.titleWords;
  return {
    notices: [...queue.notices.slice(-(MAX_NOTICES - 1)), added],
    last: { message, type, time: now },
  };
}

export const dismiss = (queue: ToastQueue, id: string): ToastQueue => ({
  ...queue,
  notices: queue.notices.filter((n) => n.id !== id),
});

export const dropOldest = (queue: ToastQueue): ToastQueue => ({ ...queue, notices: queue.notices.slice(1) });

// Persian cue words are compared without zero-width non-joiners, which writers use unevenly.
const fold = (text: string): string => text.toLocaleLowerCase().replace(/\u200c/g, '');

const PROGRESS_CUES = [
  'scanning',
  'در حال اسکن',
  'searching',
  'در حال جستجو',
  'packaging',
  'در حال بسته‌بندی',
  'cancelling scan',
  'درخواست لغو اسکن',
  'در حال آماده‌سازی',
].map(fold);
const PROGRESS_TEXTS = ['در حال جست‌وجو…', 'در حال اسکن کتابخانهٔ محلی…', 'cancelling scan…'].map(fold);
const ERROR_CUES = [
  'error',
  'failed',
  'invalid',
  'missing',
  'needs login',
  'unavailable',
  'خطا',
  'ناموفق',
  'یافت نشد',
  'پشتیبانی نمی‌شود',
  'در دسترس نبود',
  'ابتدا وارد شوید',
  'آدرس api',
].map(fold);
const SUCCESS_CUES = [
  'success',
  'completed',
  'موفقیت',
  'پایان یافت',
  'کامل شد',
  'حفظ گردید',
  'unchanged',
  'detected',
  'شناسایی شد',
].map(fold);

// The notice kind a status text raises, or null for blank and progress texts.
export function classifyStatus(text: string): NoticeKind | null {
  if (text.trim() === '') return null;
  const folded = fold(text);
  if (PROGRESS_CUES.some((cue) => folded.includes(cue)) || PROGRESS_TEXTS.includes(folded)) return null;
  if (ERROR_CUES.some((cue) => folded.includes(cue))) return 'error';
  if (SUCCESS_CUES.some((cue) => folded.includes(cue))) return 'success';
  return 'info';
}

// The desktop notice's title when the notice has none.
export const desktopTitle = (notice: Notice): string =>
  notice.title ?? (notice.type === 'error' ? 'quarn Error' : 'quarn');
