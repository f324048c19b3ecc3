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
