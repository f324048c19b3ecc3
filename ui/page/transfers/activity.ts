// What the top line's Transfers trigger and the activity strip say about the running work.

import { countWord, dictionary, fill, formatCount } from '../i18n/locale';
import type { ShellState } from '../frame/state';
import { formatSpeed } from '../parts/format';
import { countTransfers } from '../parts/transferRows';
import { TRANSFER_TEXTS } from './texts';

export const shareBusy = ({ sharing }: Pick<ShellState, 'sharing'>): boolean =>
  sharing.shareCreating || sharing.shareReceiving;

export interface TriggerView {
  label: string;
  badge: number | null;
  rate: string | null;
}

type Work = Pick<ShellState, 'transfers' | 'sharing'>;

// Unfinished work of every kind: downloads, running upload jobs and a running share flow.
export function unfinishedWork(state: Work): number {
  const counts = countTransfers(state.transfers.downloadTasks, state.transfers.uploadJobs);
  return counts.unfinished + counts.activeUploads + (shareBusy(state) ? 1 : 0);
}

export function triggerView(state: Work & Pick<ShellState, 'preferences'>): TriggerView {
  const { downloadTasks, uploadJobs, downloadRates } = state.transfers;
  const counts = countTransfers(downloadTasks, uploadJobs);
  const busy = shareBusy(state);
  const { language } = state.preferences;
  const t = TRANSFER_TEXTS[language];
  const label =
    counts.unfinished > 0
      ? fill(t.transferActivityUnfinished, { n: formatCount(counts.unfinished, language) })
      : t.transferActivity;
  const live = counts.unfinished > 0 || counts.activeUploads > 0 || busy;
  let rate: string | null = null;
  if (live && downloadRates.size > 0) {
    let sum = 0;
    for (const r of downloadRates.values()) sum += r.bytesPerSecond;
    rate = `↓ ${formatSpeed(sum)}`;
  }
  return { label, badge: live ? unfinishedWork(state) : null, rate };
}

export function stripText(state: ShellState): string {
  const { language } = state.preferences;
  const texts = TRANSFER_TEXTS[language];
  const counts = countTransfers(state.transfers.downloadTasks, state.transfers.uploadJobs);
  if (counts.unfinished > 0 || counts.activeUploads > 0) {
    return fill(texts.activeCounts, {
      unfinished: formatCount(counts.unfinished, language),
      activeUploads: formatCount(counts.activeUploads, language),
    });
  }
  if (counts.failed > 0) {
    const n = counts.failed;
    return fill(countWord(n, texts.failedTransfer, texts.failedTransfers), { n: formatCount(n, language) });
  }
  if (state.sharing.shareCreating) {
    const p = state.sharing.shareProgress;
    return p && p.current !== ''
      ? fill(texts.uploadingItem, {
          current: p.current,
          completed: formatCount(p.completed, language),
          total: formatCount(p.total, language),
        })
      : texts.preparingShare;
  }
  if (state.sharing.shareReceiving) return texts.receivingContent;
  if (state.local.localOperation === 'scan') return texts.scanningLibrary;
  if (state.local.localOperation) return texts.findingInstallations;
  if (state.local.libraryLoad === 'loading') return dictionary(language).libraryLoadWorking;
  if (state.local.libraryLoad === 'failed') return dictionary(language).libraryLoadFailedShort;
  return state.session.desktop ? texts.ready : texts.previewMode;
}

// Routes whose pages have no use for the default stable destination.
const NO_DESTINATION = new Set(['lazer', 'account', 'my-shares', 'shares', 'settings', 'catalog']);

export const stripOffersDestination = (route: string): boolean => !NO_DESTINATION.has(route);
