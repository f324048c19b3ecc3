// What the top line's Transfers trigger and the activity strip say about the running work.

import { countWord, dictionary, fill } from '../i18n/locale';
import type { PreferencesSlice, SharingSlice, ShellState, TransfersSlice } from '../shell/state';
import { formatSpeed } from './format';
import { countTransfers } from './types';
import { TRANSFER_TEXTS } from './texts';

export const shareBusy = (state: SharingSlice): boolean => state.shareCreating || state.shareReceiving;

export interface TriggerView {
  label: string;
  badge: number | null;
  rate: string | null;
}

// Unfinished work of every kind: downloads, running upload jobs and a running share flow.
export function unfinishedWork(state: TransfersSlice & SharingSlice): number {
  const counts = countTransfers(state.downloadTasks, state.uploadJobs);
  return counts.unfinished + counts.activeUploads + (shareBusy(state) ? 1 : 0);
}

export function triggerView(state: TransfersSlice & SharingSlice & Pick<PreferencesSlice, 'language'>): TriggerView {
  const counts = countTransfers(state.downloadTasks, state.uploadJobs);
  const busy = shareBusy(state);
  const t = TRANSFER_TEXTS[state.language];
  const label =
    counts.unfinished > 0 ? fill(t.transferActivityUnfinished, { n: counts.unfinished }) : t.transferActivity;
  const live = counts.unfinished > 0 || counts.activeUploads > 0 || busy;
  let rate: string | null = null;
  if (live && state.downloadRates.size > 0) {
    let sum = 0;
    for (const r of state.downloadRates.values()) sum += r.bytesPerSecond;
    rate = `↓ ${formatSpeed(sum)}`;
  }
  return { label, badge: live ? unfinishedWork(state) : null, rate };
}

export function stripText(state: ShellState): string {
  const { language } = state;
  const texts = TRANSFER_TEXTS[language];
  const counts = countTransfers(state.downloadTasks, state.uploadJobs);
  if (counts.unfinished > 0 || counts.activeUploads > 0) {
    return fill(texts.activeCounts, { unfinished: counts.unfinished, activeUploads: counts.activeUploads });
  }
  if (counts.failed > 0) {
    const n = counts.failed;
    return fill(countWord(n, texts.failedTransfer, texts.failedTransfers), { n });
  }
  if (state.shareCreating) {
    const p = state.shareProgress;
    return p && p.current !== ''
      ? fill(texts.uploadingItem, { current: p.current, completed: p.completed, total: p.total })
      : texts.preparingShare;
  }
  if (state.shareReceiving) return texts.receivingContent;
  if (state.localOperation === 'scan') return texts.scanningLibrary;
  if (state.localOperation) return texts.findingInstallations;
  if (state.libraryLoad === 'loading') return dictionary(language).libraryLoadWorking;
  if (state.libraryLoad === 'failed') return dictionary(language).libraryLoadFailedShort;
  return state.desktop ? texts.ready : texts.previewMode;
}

// Routes whose pages have no use for the default stable destination.
const NO_DESTINATION = new Set(['lazer', 'account', 'my-shares', 'shares', 'settings', 'catalog']);

export const stripOffersDestination = (route: string): boolean => !NO_DESTINATION.has(route);
