// The library page's own texts; the rest are in the main dictionary. The English record fixes the
// keys; the Persian one must hold exactly the same keys.

import type { Texts } from '../i18n/locale';

const en = {
  cancelScan: 'Cancel scan',
  indexedSkin: 'indexed skin',
  indexedSkins: 'indexed skins',
  filesAcrossSkins: 'files across skins',
  beatmapView: 'Beatmap view',
  listView: 'List',
  gridView: 'Grid',
  compactView: 'Compact',
};

export type LibraryTexts = Texts<keyof typeof en>;

const fa: LibraryTexts = {
  cancelScan: 'لغو اسکن',
  indexedSkin: 'اسکین فهرست‌شده',
  indexedSkins: 'اسکین‌های فهرست‌شده',
  filesAcrossSkins: 'فایل در اسکین‌ها',
  beatmapView: 'حالت نمایش نقشه‌ها',
  listView: 'فهرست',
  gridView: 'شبکه',
  compactView: 'فشرده',
};

export const LIBRARY_TEXTS: Readonly<{ en: LibraryTexts; fa: LibraryTexts }> = { en, fa };
