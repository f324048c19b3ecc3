// The texts of creating and receiving shares; the rest are in the main dictionary. The English
// record fixes the keys; the Persian one must hold exactly the same keys.

import type { Texts } from '../i18n/locale';

const en = {
  desktopOnly: 'Receiving a share is available in the desktop app.',
  downloading: 'Downloading selected content…',
  importing: 'Importing selected content…',
  searching: 'Searching…',
  skippedPart: 'already existing / skipped',
  allPresent: 'All selected items ({n}) were already present in osu! and skipped.',
  kindBeatmap: 'Beatmap',
  kindSkin: 'Skin',
  difficulties: 'Difficulties',
  jobNotFound: 'Upload job was not found',
  uploadFailed: 'Upload failed',
  uploadCancelled: 'Upload was cancelled',
  uploadPaused: 'Upload was paused. Resume it on the Uploads page, then create the share again.',
  uploadStalled: 'Upload made no progress for 10 minutes. It stays on the Uploads page.',
  shareCreated: 'Share Created',
  shareFailedTitle: 'Share Upload Failed',
  stoppedWaiting: 'Stopped waiting for the uploads. They keep running on the Uploads page.',
};

export type ShareTexts = Texts<keyof typeof en>;

const fa: ShareTexts = {
  desktopOnly: 'دریافت اشتراک در برنامهٔ دسکتاپ در دسترس است.',
  downloading: 'در حال دانلود محتوای انتخاب‌شده…',
  importing: 'در حال واردکردن محتوای انتخاب‌شده…',
  searching: 'در حال جست‌وجو…',
  skippedPart: 'قبلاً موجود / رد شد',
  allPresent: 'همهٔ موارد انتخاب‌شده ({n}) قبلاً در osu!\u200e موجود بودند و رد شدند.',
  kindBeatmap: 'نقشه',
  kindSkin: 'اسکین',
  difficulties: 'درجه‌های سختی',
  jobNotFound: 'اطلاعات بسته بارگذاری یافت نشد.',
  uploadFailed: 'بارگذاری ناموفق بود',
  uploadCancelled: 'بارگذاری لغو شد',
  uploadPaused: 'بارگذاری متوقف شد. آن را در صفحهٔ بارگذاری‌ها ادامه دهید و سپس دوباره اشتراک بسازید.',
  uploadStalled: 'بارگذاری ۱۰ دقیقه پیشرفتی نداشت. در صفحهٔ بارگذاری‌ها باقی می‌ماند.',
  shareCreated: 'اشتراک ساخته شد',
  shareFailedTitle: 'خطای بارگذاری اشتراک',
  stoppedWaiting: 'انتظار برای بارگذاری‌ها متوقف شد. آن‌ها در صفحهٔ بارگذاری‌ها ادامه می‌یابند.',
};

export const SHARE_TEXTS: Readonly<{ en: ShareTexts; fa: ShareTexts }> = { en, fa };
