// What the top line's Transfers trigger and the activity strip say about the running work.

import { dictionary, pick } from '../i18n/locale';
import type { PreferencesSlice, SharingSlice, ShellState, TransfersSlice } from '../shell/state';
import { formatSpeed } from './format';
import { countTransfers } from './types';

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
  const label =
    state.language === 'fa'
      ? 'وضعیت انتقال‌ها'
      : counts.unfinished > 0
        ? `Transfer activity, ${counts.unfinished} unfinished`
        : 'Transfer activity';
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
  const counts = countTransfers(state.downloadTasks, state.uploadJobs);
  if (counts.unfinished > 0 || counts.activeUploads > 0) {
    return pick(language, `${counts.unfinished} active downloads · ${counts.activeUploads} active uploads`, 'انتقال‌های فعال');
  }
  if (counts.failed > 0) {
    const n = counts.failed;
    return pick(
      language,
      `${n} failed transfer${n === 1 ? '' : 's'} · Open Transfers for details`,
      `${n} انتقال ناموفق · برای جزئیات باز کنید`,
    );
  }
  if (state.shareCreating) {
    const p = state.shareProgress;
    return p && p.current !== ''
      ? pick(language, 'Uploading', 'بارگذاری') +
          ` ${p.current} · ${p.completed}/${p.total} ` +
          pick(language, 'items complete', 'مورد کامل')
      : pick(language, 'Preparing share', 'در حال آماده‌سازی اشتراک');
  }
  if (state.shareReceiving) return pick(language, 'Downloading or importing content', 'در حال دریافت یا واردکردن محتوا');
  if (state.localOperation === 'scan') return pick(language, 'Scanning local library', 'در حال اسکن کتابخانهٔ محلی');
  if (state.localOperation) return pick(language, 'Finding osu! installations', 'در حال شناسایی نصب‌ها');
  if (state.libraryLoad === 'loading') return dictionary(language).libraryLoadWorking;
  if (state.libraryLoad === 'failed') return dictionary(language).libraryLoadFailedShort;
  return state.desktop
    ? pick(language, 'Ready', 'آماده')
    : pick(language, 'Preview mode · desktop operations unavailable', 'حالت پیش‌نمایش · عملیات دسکتاپ در دسترس نیست');
}

// Routes whose pages have no use for the default stable destination.
const NO_DESTINATION = new Set(['lazer', 'account', 'my-shares', 'shares', 'settings', 'catalog']);

export const stripOffersDestination = (route: string): boolean => !NO_DESTINATION.has(route);
