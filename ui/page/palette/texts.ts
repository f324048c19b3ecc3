// The texts of the command palette. The English record fixes the keys; the Persian one must hold
// exactly the same keys.

import type { Texts } from '../i18n/locale';

const en = {
  quickSearchNavigation: 'Quick search and navigation',
  searchMapsSkinsOr: 'Search maps, skins, or go to a section…',
  quickSearch: 'Quick search',
  goTo: 'GO TO',
  navigateSection: 'Navigate to section',
  catalogHint: 'CATALOG',
  searchingPublicCatalog: 'Searching the public catalog…',
  noMatches: 'No matching local or catalog items',
  navigate: 'Navigate',
  close: 'Close',
  localMaps: 'LOCAL MAPS',
  localSkins: 'LOCAL SKINS',
  publicCatalog: 'PUBLIC CATALOG',
};

export type PaletteTexts = Texts<keyof typeof en>;

const fa: PaletteTexts = {
  quickSearchNavigation: 'جست‌وجوی سریع',
  searchMapsSkinsOr: 'نقشه، اسکین یا بخش را جست‌وجو کنید…',
  quickSearch: 'جست‌وجوی سریع',
  goTo: 'رفتن به بخش',
  navigateSection: 'رفتن به بخش',
  catalogHint: 'کاتالوگ',
  searchingPublicCatalog: 'در حال جست‌وجو در کاتالوگ…',
  noMatches: 'نتیجه‌ای در کتابخانه محلی یا کاتالوگ نیست',
  navigate: 'انتخاب',
  close: 'بستن',
  localMaps: 'نقشه‌های محلی',
  localSkins: 'اسکین‌های محلی',
  publicCatalog: 'کاتالوگ عمومی',
};

export const PALETTE_TEXTS: Readonly<{ en: PaletteTexts; fa: PaletteTexts }> = { en, fa };
