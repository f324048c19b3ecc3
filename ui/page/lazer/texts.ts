// The texts of the lazer status page. The English record fixes the keys; the Persian one must hold
// exactly the same keys.

import type { Texts } from '../i18n/locale';

const en = {
  stateUnverified: 'State: Unverified',
  actualUnavailable: 'Unavailable',
  title: 'osu!lazer Library Status',
  intro: 'Direct, read-only scanning of client.realm and files/ content store without manual exports.',
  experimentalTitle: 'Direct osu!lazer Experimental Integration',
  experimentalNote:
    'Note: This feature directly reads client.realm in read-only mode. Realm schema compatibility is tested synthetically against schema v52, but live client concurrent execution in headless Linux is UNVERIFIED.',
  enableExperimental: 'Enable experimental Lazer scan & share',
  saving: 'Saving…',
  detectedTitle: 'Detected Lazer Installations',
  cancelScan: 'Cancel scan',
  scanLibrary: 'Scan Library',
  addLazerFolder: 'Add Lazer Folder',
  reading: 'Reading {name} ({n} of {total})…',
  noInstallation: 'No osu!lazer installation configured',
  noInstallationText: 'Add your osu!lazer data directory containing client.realm and files/.',
  addInstallation: 'Add installation',
  lockPresent: 'Lock: File present (concurrency unverified)',
  lockClean: 'Lock: Clean',
  sets: 'sets',
  diffs: 'diffs',
  collections: 'collections',
  collectionsLabel: 'Collections:',
  beatmaps: 'beatmaps',
  selectSharing: 'Select for sharing',
  ready: 'Ready',
  unavailable: 'Unavailable',
};

export type LazerTexts = Texts<keyof typeof en>;

const fa: LazerTexts = {
  stateUnverified: 'وضعیت: آزمایشی / تأییدنشده',
  actualUnavailable: 'نامشخص',
  title: 'وضعیت کتابخانه osu!lazer',
  intro: 'اسکن مستقیم و فقط‌خواندنی client.realm و مخزن files/ بدون نیاز به خروجی دستی.',
  experimentalTitle: 'ادغام آزمایشی مستقیم osu!lazer',
  experimentalNote:
    'توجه: این ویژگی مستقیماً پایگاه داده client.realm را به صورت فقط‌خواندنی می‌خواند. سازگاری اسکیمای Realm به صورت مصنوعی بررسی شده است اما اجرای همزمان با کلاینت زنده در لینوکس تأییدنشده (Unverified) است.',
  enableExperimental: 'فعال‌سازی اسکن و اشتراک‌گذاری آزمایشی لیزر',
  saving: 'در حال ذخیره…',
  detectedTitle: 'نصب‌های شناسایی‌شده لیزر',
  cancelScan: 'لغو اسکن',
  scanLibrary: 'اسکن کتابخانه',
  addLazerFolder: 'افزودن پوشه لیزر',
  reading: 'در حال خواندن {name} ({n} از {total})…',
  noInstallation: 'نصب لیزری یافت نشد',
  noInstallationText: 'مسیر پوشه دیتای osu!lazer (شامل client.realm و files/) را اضافه کنید.',
  addInstallation: 'افزودن نصب',
  lockPresent: 'قفل: فایل lock وجود دارد (همزمانی تأییدنشده)',
  lockClean: 'قفل: بدون فایل lock',
  sets: 'ست نقشه',
  diffs: 'سختی',
  collections: 'مجموعه',
  collectionsLabel: 'مجموعه‌ها:',
  beatmaps: 'نقشه',
  selectSharing: 'انتخاب برای اشتراک‌گذاری',
  ready: 'آماده',
  unavailable: 'غیرفعال',
};

export const LAZER_TEXTS: Readonly<{ en: LazerTexts; fa: LazerTexts }> = { en, fa };
