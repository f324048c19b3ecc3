// The texts of the command palette. The English record fixes the keys; the Persian one must hold
// exactly the same keys.

import type { Texts } from '../i18n/locale';

const en = {
  dialogLabel: 'Quick search and navigation',
  placeholder: 'Search maps, skins, or go to a section…',
  quickSearch: 'Quick search',
  goTo: 'GO TO',
  navigateSection: 'Navigate to section',
  catalogHint: 'CATALOG',
  searchingCatalog: 'Searching the public catalog…',
  noMatches: 'No matching local or catalog items',
  navigate: 'Navigate',
  close: 'Close',
  localMaps: 'LOCAL MAPS',
  localSkins: 'LOCAL SKINS',
  publicCatalog: 'PUBLIC CATALOG',
};

export type PaletteTexts = Texts<keyof typeof en>;

const fa: PaletteTexts = {
  dialogLabel: 'جست‌وجوی سریع',
  placeholder: 'نقشه، اسکین یا بخش را جست‌وجو کنید…',
  quickSearch: 'جست‌وجوی سریع',
  goTo: 'رفتن به بخش',
  navigateSection: 'رفتن به بخش',
  catalogHint: 'کاتالوگ',
  searchingCatalog: 'در حال جست‌وجو در کاتالوگ…',
  noMatches: 'نتیجه‌ای در کتابخانه محلی یا کاتالوگ نیست',
  navigate: 'انتخاب',
  close: 'بستن',
  localMaps: 'نقشه‌های محلی',
  localSkins: 'اسکین‌های محلی',
  publicCatalog: 'کاتالوگ عمومی',
};

export const PALETTE_TEXTS: Readonly<{ en: PaletteTexts; fa: PaletteTexts }> = { en, fa };
