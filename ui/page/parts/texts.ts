// The texts of the parts several pages draw: what a save into a folder did, and the selection
// bar's stop. The English record fixes the keys; the Persian one must hold exactly the same keys.

import type { Texts } from '../i18n/locale';

const en = {
  noneDownloaded: 'No files were downloaded.',
  downloadedCount: 'Downloaded ({n})',
  alreadyInFolder: '{n} already in the folder',
  summaryJoin: '; ',
  stopWaiting: 'Stop waiting',
};

export type PartTexts = Texts<keyof typeof en>;

const fa: PartTexts = {
  noneDownloaded: 'هیچ فایلی دانلود نشد.',
  downloadedCount: 'دانلود شد ({n})',
  alreadyInFolder: '{n} مورد از پیش در پوشه بود',
  summaryJoin: '؛ ',
  stopWaiting: 'توقف انتظار',
};

export const PART_TEXTS: Readonly<{ en: PartTexts; fa: PartTexts }> = { en, fa };
