// The settings page's own texts; the rest are in the main dictionary. The English record fixes the
// keys; the Persian one must hold exactly the same keys.

import type { Texts } from '../i18n/locale';

const en = {
  settingsSections: 'Settings sections',
  indexed: 'Indexed',
  sectionAppearance: 'Appearance',
  sectionTransfers: 'Transfers',
  sectionBackup: 'Backup',
  sectionInstallations: 'osu! installations',
};

export type SettingsTexts = Texts<keyof typeof en>;

const fa: SettingsTexts = {
  settingsSections: 'بخش‌های تنظیمات',
  indexed: 'فهرست‌شده',
  sectionAppearance: 'ظاهر',
  sectionTransfers: 'انتقال‌ها',
  sectionBackup: 'پشتیبان‌گیری',
  sectionInstallations: 'نصب‌های osu!\u200e',
};

export const SETTINGS_TEXTS: Readonly<{ en: SettingsTexts; fa: SettingsTexts }> = { en, fa };
