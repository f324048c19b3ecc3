// Status words of download rows, shared by the panel and the Downloads page.

import type { Language } from '../storage';
import { TRANSFER_TEXTS, type TransferTexts } from './texts';

type TextKey = keyof TransferTexts;

const STATUS: Record<string, TextKey> = {
  Queued: 'statusQueued',
  Downloading: 'statusDownloading',
  Verifying: 'statusVerifying',
  Paused: 'statusPaused',
  Completed: 'statusCompleted',
  Failed: 'failedTitle',
  Canceled: 'statusCanceled',
};

// The label of a status; an unknown status is shown as received. The Downloads page does not
// know "Paused" and shows it as received too.
export function statusLabel(language: Language, status: string, knowsPaused = true): string {
  const key = Object.hasOwn(STATUS, status) && (knowsPaused || status !== 'Paused') ? STATUS[status] : null;
  return key ? TRANSFER_TEXTS[language][key] : status;
}

// The state modifier of a card, and the classes of its state badge.
export const stateModifier = (status: string): string => `transfer-state-${status.toLowerCase()}`;
export const stateClass = (status: string): string => `transfer-state ${stateModifier(status)}`;

// The label's text and the mark of each state; running states are listed as history.
export const UPLOAD_STATES: Record<string, readonly [label: TextKey, mark: string]> = {
  paused: ['uploadPaused', 'Ⅱ'],
  completed: ['uploadCompleted', '✓'],
  cancelled: ['statusCanceled', '×'],
  canceled: ['statusCanceled', '×'],
  failed: ['failedTitle', '×'],
  queued: ['statusQueued', '↑'],
  preparing: ['uploadPreparing', '↑'],
  uploading: ['uploadUploading', '↑'],
};

// The label of an upload job's state; an unknown state is shown as received.
export function uploadStateLabel(language: Language, state: string): string {
  const known = Object.hasOwn(UPLOAD_STATES, state) ? UPLOAD_STATES[state] : null;
  return known ? TRANSFER_TEXTS[language][known[0]] : state;
}
