// Status words of download rows, shared by the panel and the Downloads page.

import { pick } from '../i18n/locale';
import type { Language } from '../storage';

const STATUS: Record<string, [string, string]> = {
  Queued: ['Queued', 'در صف'],
  Downloading: ['Downloading', 'در حال دریافت'],
  Verifying: ['Verifying', 'در حال بررسی'],
  Paused: ['Paused', 'متوقف‌شده'],
  Completed: ['Complete', 'کامل‌شده'],
  Failed: ['Failed', 'ناموفق'],
  Canceled: ['Canceled', 'لغوشده'],
};

// The label of a status; an unknown status is shown as received. The Downloads page does not
// know "Paused" and shows it as received too.
export function statusLabel(language: Language, status: string, knowsPaused = true): string {
  const pair = Object.hasOwn(STATUS, status) && (knowsPaused || status !== 'Paused') ? STATUS[status] : null;
  return pair ? pick(language, pair[0], pair[1]) : status;
}

// The state modifier of a card, and the classes of its state badge.
export const stateModifier = (status: string): string => `transfer-state-${status.toLowerCase()}`;
export const stateClass = (status: string): string => `transfer-state ${stateModifier(status)}`;

// Label (English, Persian) and mark of each state; running states are listed as history.
export const UPLOAD_STATES: Record<string, [string, string, string]> = {
  paused: ['Paused', 'متوقف', 'Ⅱ'],
  completed: ['Complete', 'کامل', '✓'],
  cancelled: ['Canceled', 'لغوشده', '×'],
  canceled: ['Canceled', 'لغوشده', '×'],
  failed: ['Failed', 'ناموفق', '×'],
  queued: ['Queued', 'در صف', '↑'],
  preparing: ['Preparing', 'در حال آماده‌سازی', '↑'],
  uploading: ['Uploading', 'در حال بارگذاری', '↑'],
};

// The label of an upload job's state; an unknown state is shown as received.
export function uploadStateLabel(language: Language, state: string): string {
  const known = Object.hasOwn(UPLOAD_STATES, state) ? UPLOAD_STATES[state] : null;
  return known ? pick(language, known[0], known[1]) : state;
}
