// The program's failures in the page's language. A native failure is one English sentence,
// sometimes with a status in parentheses or a lower layer's cause after ": ". The page shows the
// sentence in its own language and keeps the status and the cause (a file system's or a
// service's own text) as they came, after it.

import { type Words, persianDigits } from './locale';
import { MAIN } from './main';
import type { Language } from '../storage';

// The native side refuses a place outside what the user granted with these English texts.
const REFUSALS = ['locationNotChosen', 'installationChanged'] as const;

interface Failure {
  // The native sentence; "{name}" stands for a value the page keeps.
  native: string;
  fa: string;
  // The English the page shows, when it says more than the native sentence.
  en?: string;
  // The sentence a command gives when the service could not be reached at all.
  unreachable?: boolean;
}

const UNREACHABLE: Words = {
  en: 'the share service cannot be reached. Check the connection and retry.',
  fa: 'سرویس اشتراک در دسترس نیست. اتصال را بررسی و دوباره تلاش کنید.',
};

const FAILURES: readonly Failure[] = [
  // share look-up and receiving
  {
    native: 'Share lookup failed (403)',
    en: 'Wrong or missing PIN for this share (403)',
    fa: 'پین این اشتراک نادرست است یا وارد نشده است (403)',
  },
  {
    native: 'Share lookup failed (404)',
    en: 'No share has this code; it may have expired or been revoked (404)',
    fa: 'اشتراکی با این کد پیدا نشد؛ شاید منقضی یا لغو شده باشد (404)',
  },
  { native: 'Share lookup failed ({status})', fa: 'دریافت اشتراک ناموفق بود ({status})' },
  { native: 'Could not look up this share', fa: 'دریافت این اشتراک ممکن نشد', unreachable: true },
  { native: 'Could not request share downloads', fa: 'درخواست دریافت اشتراک ممکن نشد', unreachable: true },
  { native: 'Invalid share code or PIN', fa: 'کد یا پین اشتراک نامعتبر است' },
  { native: 'Invalid share code', fa: 'کد اشتراک نامعتبر است' },
  { native: 'Share contains no downloadable items', fa: 'این اشتراک موردی برای دریافت ندارد' },
  { native: 'Share API response could not be read', fa: 'پاسخ سرویس اشتراک خوانده نشد' },
  { native: 'Share API response exceeded the allowed size', fa: 'پاسخ سرویس اشتراک از اندازهٔ مجاز بزرگ‌تر بود' },
  { native: 'Share response was invalid', fa: 'پاسخ سرویس اشتراک نامعتبر بود' },
  { native: 'Choose an existing destination folder', fa: 'یک پوشهٔ مقصد موجود انتخاب کنید' },
  {
    native: 'Downloaded content failed size or SHA-256 verification',
    fa: 'اندازه یا SHA-256 محتوای دریافت‌شده درست نبود',
  },
  { native: 'Download canceled', fa: 'دریافت لغو شد' },
  { native: 'Failed to publish verified download', fa: 'ذخیرهٔ فایل دریافت‌شده ممکن نشد' },
  { native: 'Could not download selected item', fa: 'دریافت مورد انتخاب‌شده ممکن نشد' },
  { native: 'Import failed', fa: 'درون‌ریزی ناموفق بود' },
  { native: 'Beatmap set already installed; refusing overwrite', fa: 'این بیت‌مپ از قبل نصب است؛ بازنویسی نمی‌شود' },
  { native: 'Skin already installed; refusing overwrite', fa: 'این اسکین از قبل نصب است؛ بازنویسی نمی‌شود' },
  {
    native: "This installation's Imports folder is a link; nothing is imported through it",
    fa: 'پوشهٔ Imports این نصب یک پیوند است؛ چیزی از راه آن درون‌ریزی نمی‌شود',
  },
  // sharing and the user's shares
  { native: 'Could not create share collection', fa: 'ساخت اشتراک ممکن نشد', unreachable: true },
  { native: 'Share creation was rejected ({status})', fa: 'سرویس ساخت اشتراک را نپذیرفت ({status})' },
  { native: 'Could not load your shares', fa: 'اشتراک‌های شما بارگیری نشد', unreachable: true },
  { native: 'Could not revoke this share', fa: 'لغو این اشتراک ممکن نشد', unreachable: true },
  { native: 'Share-management response could not be read', fa: 'پاسخ مدیریت اشتراک خوانده نشد' },
  { native: 'Share service returned an invalid revocation result', fa: 'سرویس اشتراک پاسخ نامعتبری به لغو داد' },
  { native: 'A saved account session is required', fa: 'ابتدا وارد حساب شوید' },
  { native: 'A valid account session is required', fa: 'نشست حساب معتبر نیست؛ دوباره وارد شوید' },
  { native: 'A valid saved account session is required', fa: 'نشست حساب معتبر نیست؛ دوباره وارد شوید' },
  {
    native: 'Transfers require HTTPS (HTTP is allowed only for loopback development)',
    fa: 'انتقال‌ها به HTTPS نیاز دارند (HTTP فقط برای توسعهٔ محلی مجاز است)',
  },
  // the catalog and its collections
  { native: 'Could not load catalog results', fa: 'نتایج کاتالوگ بارگیری نشد', unreachable: true },
  { native: 'Could not load catalog item', fa: 'این مورد کاتالوگ بارگیری نشد', unreachable: true },
  { native: 'Could not load catalog comments', fa: 'دیدگاه‌ها بارگیری نشد', unreachable: true },
  { native: 'Could not post catalog comment', fa: 'ارسال دیدگاه ممکن نشد', unreachable: true },
  { native: 'Could not update catalog favorite', fa: 'به‌روزرسانی علاقه‌مندی ممکن نشد', unreachable: true },
  {
    native: 'Could not request catalog batch authorization',
    fa: 'درخواست مجوز دریافت از کاتالوگ ممکن نشد',
    unreachable: true,
  },
  { native: 'Catalog request failed ({status})', fa: 'درخواست کاتالوگ ناموفق بود ({status})' },
  { native: 'Catalog detail request failed ({status})', fa: 'دریافت جزئیات کاتالوگ ناموفق بود ({status})' },
  { native: 'Catalog batch authorization failed ({status})', fa: 'مجوز دریافت از کاتالوگ داده نشد ({status})' },
  { native: 'Catalog response was invalid', fa: 'پاسخ کاتالوگ نامعتبر بود' },
  { native: 'Catalog response could not be read', fa: 'پاسخ کاتالوگ خوانده نشد' },
  { native: 'Catalog search text is invalid or too long', fa: 'متن جست‌وجو نامعتبر یا بیش از حد بلند است' },
  { native: 'Catalog selection exceeds the 1 GiB transfer limit', fa: 'موارد انتخاب‌شده از سقف انتقال 1 GiB بیشترند' },
  { native: 'Select between 1 and {max} catalog items', fa: 'بین 1 تا {max} مورد از کاتالوگ انتخاب کنید' },
  { native: 'Could not load collections', fa: 'مجموعه‌ها بارگیری نشد', unreachable: true },
  { native: 'Could not load collection details', fa: 'جزئیات مجموعه بارگیری نشد', unreachable: true },
  { native: 'Could not create collection', fa: 'ساخت مجموعه ممکن نشد', unreachable: true },
  { native: 'Could not add items to collection', fa: 'افزودن موارد به مجموعه ممکن نشد', unreachable: true },
  {
    native: 'Could not authorize collection downloads',
    fa: 'مجوز دریافت مجموعه گرفته نشد',
    unreachable: true,
  },
  { native: 'Collection request failed ({status})', fa: 'درخواست مجموعه ناموفق بود ({status})' },
  { native: 'Collection details failed ({status})', fa: 'دریافت جزئیات مجموعه ناموفق بود ({status})' },
  { native: 'Collection creation failed ({status})', fa: 'ساخت مجموعه ناموفق بود ({status})' },
  { native: 'Adding collection items failed ({status})', fa: 'افزودن موارد به مجموعه ناموفق بود ({status})' },
  { native: 'Collection title or description is invalid', fa: 'عنوان یا توضیح مجموعه نامعتبر است' },
  {
    native: 'Collection contents changed; refresh the collection before importing',
    fa: 'محتوای مجموعه تغییر کرده است؛ پیش از درون‌ریزی آن را تازه کنید',
  },
  { native: 'This collection has no downloadable items', fa: 'این مجموعه موردی برای دریافت ندارد' },
  // installations, the library and imports
  { native: 'Installation does not exist', fa: 'این نصب وجود ندارد' },
  { native: 'Installation directory does not exist', fa: 'پوشهٔ نصب وجود ندارد' },
  { native: 'Installation directory is unavailable', fa: 'پوشهٔ نصب در دسترس نیست' },
  { native: 'Selected installation is currently unavailable', fa: 'نصب انتخاب‌شده اکنون در دسترس نیست' },
  { native: 'Selected installation is no longer registered', fa: 'نصب انتخاب‌شده دیگر ثبت نیست' },
  { native: 'Selected installation is not registered', fa: 'نصب انتخاب‌شده ثبت نشده است' },
  { native: 'Selected Stable installation is unavailable', fa: 'نصب Stable انتخاب‌شده در دسترس نیست' },
  {
    native: 'Choose an available registered osu!stable installation',
    fa: 'یک نصب osu!stable ثبت‌شده و در دسترس انتخاب کنید',
  },
  { native: 'Library scan lock is unavailable', fa: 'قفل اسکن کتابخانه در دسترس نیست' },
  { native: 'Scan cancelled by user', fa: 'اسکن به درخواست شما لغو شد' },
  { native: 'Only .osz and .osk imports are allowed', fa: 'فقط فایل‌های .osz و .osk درون‌ریزی می‌شوند' },
  { native: 'Choose an .osz or .osk archive', fa: 'یک بایگانی .osz یا .osk انتخاب کنید' },
  { native: 'Import source file is missing', fa: 'فایل درون‌ریزی پیدا نشد' },
  { native: 'Archive contains an unsafe path', fa: 'بایگانی مسیری ناامن دارد' },
  { native: 'Archive contains a symbolic link', fa: 'بایگانی پیوند نمادین دارد' },
  { native: 'Archive expands beyond safety limit', fa: 'بایگانی پس از بازشدن از سقف ایمن بزرگ‌تر است' },
  { native: 'Executable content is not allowed: {entry}', fa: 'محتوای اجرایی مجاز نیست: {entry}' },
  { native: 'No .osu difficulty found', fa: 'هیچ سختی .osu پیدا نشد' },
  { native: 'No skin.ini found', fa: 'فایل skin.ini پیدا نشد' },
  { native: 'Selected content path does not exist', fa: 'مسیر محتوای انتخاب‌شده وجود ندارد' },
  // the refusals of a place outside what the user granted
  ...REFUSALS.map((key) => ({ native: MAIN.en[key], fa: MAIN.fa[key] })),
  // settings and transfers
  { native: 'Could not create settings backup', fa: 'ساخت پشتیبان تنظیمات ممکن نشد' },
  { native: 'Could not write settings backup', fa: 'نوشتن پشتیبان تنظیمات ممکن نشد' },
  { native: 'Settings backup checksum is invalid', fa: 'چکیدهٔ پشتیبان تنظیمات نامعتبر است' },
  {
    native: 'Transfer limits must be between 1 byte/s and 1 GB/s, or unlimited',
    fa: 'محدودیت انتقال باید بین 1 byte/s و 1 GB/s یا بی‌نهایت باشد',
  },
  { native: 'Could not save transfer progress', fa: 'پیشرفت انتقال ذخیره نشد' },
  { native: 'Upload job not found for this account', fa: 'این کار بارگذاری برای این حساب پیدا نشد' },
  { native: 'Upload job was cancelled', fa: 'بارگذاری لغو شد' },
  { native: 'Only paused or failed upload jobs can be resumed', fa: 'فقط بارگذاری‌های متوقف یا ناموفق ادامه می‌یابند' },
  { native: 'Unknown error', fa: 'خطای ناشناخته' },
  // catalog selections, downloads and imports
  { native: 'Catalog selection contains duplicate items', fa: 'موارد انتخاب‌شدهٔ کاتالوگ تکراری دارند' },
  { native: 'Catalog selection size overflow', fa: 'اندازهٔ موارد انتخاب‌شدهٔ کاتالوگ بیش از حد بزرگ است' },
  {
    native: 'Catalog batch authorization did not match the selection',
    fa: 'مجوز دریافت کاتالوگ با موارد انتخاب‌شده نمی‌خواند',
  },
  {
    native: 'Catalog batch grant metadata did not match the selection',
    fa: 'اطلاعات مجوز دریافت کاتالوگ با موارد انتخاب‌شده نمی‌خواند',
  },
  { native: 'Catalog batch authorization contains duplicate grants', fa: 'مجوز دریافت کاتالوگ مورد تکراری دارد' },
  { native: 'Catalog response exceeded the allowed size', fa: 'پاسخ کاتالوگ از اندازهٔ مجاز بزرگ‌تر بود' },
  { native: 'Catalog response exceeded the allowed limits', fa: 'پاسخ کاتالوگ از حدهای مجاز فراتر رفت' },
  { native: 'Catalog tag search is invalid or too long', fa: 'جست‌وجوی برچسب نامعتبر یا بیش از حد بلند است' },
  {
    native: 'Catalog star bounds must be finite values from 0 through 20',
    fa: 'حدهای ستاره باید عددی از 0 تا 20 باشند',
  },
  { native: 'Minimum stars must not exceed maximum stars', fa: 'کمینهٔ ستاره نباید از بیشینهٔ آن بیشتر باشد' },
  {
    native: 'Choose between 1 and {max} collection items to import',
    fa: 'بین 1 تا {max} مورد از مجموعه را برای درون‌ریزی انتخاب کنید',
  },
  { native: 'Could not create private import staging directory', fa: 'ساخت پوشهٔ موقت درون‌ریزی ممکن نشد' },
  { native: 'Invalid catalog content identifier', fa: 'شناسهٔ محتوای کاتالوگ نامعتبر است' },
  {
    native: 'Comment must contain 1 to 1000 characters and no control characters',
    fa: 'دیدگاه باید 1 تا 1000 نویسه و بدون نویسهٔ کنترلی باشد',
  },
  { native: 'Collection download exceeds the 1 GiB limit', fa: 'دریافت مجموعه از سقف 1 GiB بیشتر است' },
  { native: 'Collection exceeds the supported download limit', fa: 'مجموعه از سقف دریافت پشتیبانی‌شده بزرگ‌تر است' },
  { native: 'Collection item selection contains duplicates', fa: 'موارد انتخاب‌شدهٔ مجموعه تکراری دارند' },
  { native: 'Collection or item selection is invalid', fa: 'مجموعه یا موارد انتخاب‌شده نامعتبرند' },
  { native: 'Collection response was invalid', fa: 'پاسخ مجموعه نامعتبر بود' },
  // downloads and receiving
  { native: 'Download was interrupted', fa: 'دریافت قطع شد' },
  { native: 'Download stream failed', fa: 'جریان دریافت قطع شد' },
  { native: 'Download exceeds its allowed size', fa: 'دریافت از اندازهٔ مجاز بزرگ‌تر است' },
  { native: 'Beatmap archive digest mismatch', fa: 'چکیدهٔ بایگانی بیت‌مپ درست نبود' },
  { native: 'Beatmap archive size is outside limits', fa: 'اندازهٔ بایگانی بیت‌مپ خارج از حد مجاز است' },
  { native: 'Skin archive has no skin.ini', fa: 'بایگانی اسکین فایل skin.ini ندارد' },
  { native: 'Skin archive size is outside limits', fa: 'اندازهٔ بایگانی اسکین خارج از حد مجاز است' },
  { native: 'Installation folder does not exist', fa: 'پوشهٔ نصب وجود ندارد' },
  { native: 'Select at least one difficulty', fa: 'دست‌کم یک درجه انتخاب کنید' },
  { native: 'Invalid share code or item selection', fa: 'کد اشتراک یا موارد انتخاب‌شده نامعتبرند' },
  {
    native: 'Share response did not grant exactly the selected items',
    fa: 'پاسخ سرویس اشتراک دقیقاً موارد انتخاب‌شده را نداد',
  },
  { native: 'Share response exceeded content safety limits', fa: 'پاسخ سرویس اشتراک از حدهای ایمنی فراتر رفت' },
  { native: 'Timed out waiting for concurrent transfer', fa: 'زمان انتظار برای انتقال هم‌زمان به پایان رسید' },
  { native: 'Could not start transfer record', fa: 'ثبت انتقال آغاز نشد' },
  { native: 'Could not read transfer state', fa: 'وضعیت انتقال خوانده نشد' },
  // sharing and uploads
  {
    native: 'Share details are invalid or exceed the API limits',
    fa: 'جزئیات اشتراک نامعتبر است یا از حدهای سرویس فراتر می‌رود',
  },
  { native: 'Generated package exceeds its upload limit', fa: 'بستهٔ ساخته‌شده از سقف بارگذاری بزرگ‌تر است' },
  { native: 'Selected local content is unavailable', fa: 'محتوای محلی انتخاب‌شده در دسترس نیست' },
  { native: 'Selected content changed during packaging', fa: 'محتوای انتخاب‌شده هنگام بسته‌بندی تغییر کرد' },
  { native: 'Upload was interrupted', fa: 'بارگذاری قطع شد' },
  { native: 'Upload job is already running', fa: 'این بارگذاری هم‌اکنون در جریان است' },
  { native: 'Only paused upload jobs can be resumed', fa: 'فقط بارگذاری‌های متوقف ادامه می‌یابند' },
  { native: 'Direct object-storage upload failed', fa: 'بارگذاری در فضای ذخیره‌سازی ناموفق بود' },
  { native: 'Share-management response was invalid', fa: 'پاسخ مدیریت اشتراک نامعتبر بود' },
  // settings, the library and the keyring
  { native: 'Settings backup exceeds the 8 MiB limit', fa: 'پشتیبان تنظیمات از سقف 8 MiB بزرگ‌تر است' },
  {
    native: 'Settings backup is malformed or contains unsupported fields',
    fa: 'پشتیبان تنظیمات خراب است یا بخش‌های پشتیبانی‌نشده دارد',
  },
  { native: 'Unsupported settings backup version', fa: 'نسخهٔ پشتیبان تنظیمات پشتیبانی نمی‌شود' },
  { native: 'Transfer limit is outside the supported range', fa: 'محدودیت انتقال خارج از بازهٔ مجاز است' },
  { native: 'Selected installation is not an osu!lazer installation', fa: 'نصب انتخاب‌شده osu!lazer نیست' },
  {
    native: 'The desktop keyring is locked or unavailable; unlock it and try again.',
    fa: 'کلیدساز دسکتاپ قفل است یا در دسترس نیست؛ آن را باز کنید و دوباره تلاش کنید.',
  },
];

// The native sentences the table translates, for the check that each still occurs among the
// program's own texts.
export const NATIVE_SENTENCES: readonly string[] = FAILURES.map((entry) => entry.native);

interface Compiled {
  entry: Failure;
  // The native sentence and both page forms, each a pattern of the whole text with an optional
  // cause after ": ".
  forms: Record<'native' | Language, RegExp>;
  names: string[];
}

const escape = (text: string): string => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

function pattern(text: string): { re: RegExp; names: string[] } {
  const names: string[] = [];
  const body = text
    .split(/(\{\w+\})/)
    .map((part) => {
      const name = /^\{(\w+)\}$/.exec(part)?.[1];
      if (!name) return escape(part);
      names.push(name);
      return '(.+?)';
    })
    .join('');
  return { re: new RegExp(`^${body}(?:: ([\\s\\S]+))?$`), names };
}

// Persian sentences write their numbers in Persian digits; a cause keeps its own.
const latinDigits = (text: string): string => text.replace(/[\u06f0-\u06f9]/g, (d) => String(d.charCodeAt(0) - 0x6f0));

// The entry's sentence in both languages, without the word on the unreachable service.
const sentenceOf = (entry: Failure): Words => ({ en: entry.en ?? entry.native, fa: persianDigits(entry.fa) });

const withHint = (sentence: Words): Words => ({
  en: `${sentence.en}: ${UNREACHABLE.en}`,
  fa: `${sentence.fa}: ${UNREACHABLE.fa}`,
});

const COMPILED: readonly Compiled[] = FAILURES.map((entry) => {
  const sentence = sentenceOf(entry);
  const shown = entry.unreachable ? withHint(sentence) : sentence;
  const native = pattern(entry.native);
  return {
    entry,
    forms: { native: native.re, en: pattern(shown.en).re, fa: pattern(shown.fa).re },
    names: native.names,
  };
});

const fillIn = (text: string, names: readonly string[], values: readonly string[]): string =>
  names.reduce((shown, name, i) => shown.replace(`{${name}}`, values[i]), text);

interface Known {
  // The sentence with its values and cause, in both languages.
  sentence: Words;
  unreachable: boolean;
}

// A write or read that failed with nothing but the file system's own words (a full disk while a
// download writes) gets a Persian sentence of its own before them; English shows them as they came.
const FILE_SYSTEM_FA: Readonly<Record<number, string>> = {
  2: 'فایل یا پوشه پیدا نشد',
  13: 'اجازهٔ دسترسی به فایل داده نشد',
  17: 'فایلی با این نام از قبل هست',
  28: 'فضای دیسک پر است',
};
const FILE_SYSTEM_OTHER_FA = 'کار با فایل روی دیسک ناموفق بود';
const FILE_SYSTEM_SENTENCES = new Set([...Object.values(FILE_SYSTEM_FA), FILE_SYSTEM_OTHER_FA]);

function fileSystemFailure(text: string): Known | null {
  const match = /^(?:([^:]+): )?([^:]+ \(os error (\d+)\))$/.exec(text);
  if (!match) return null;
  if (match[1] !== undefined && !FILE_SYSTEM_SENTENCES.has(match[1])) return null;
  const cause = match[2];
  const sentence = FILE_SYSTEM_FA[Number(match[3])] ?? FILE_SYSTEM_OTHER_FA;
  return { sentence: { en: cause, fa: `${sentence}: ${cause}` }, unreachable: false };
}

// A known failure with what it carries, or null.
function known(text: string): Known | null {
  for (const { entry, forms, names } of COMPILED) {
    // A page form first: the native sentence would also match it, taking the page's own
    // addition for a cause.
    for (const form of ['en', 'fa', 'native'] as const) {
      const match = forms[form].exec(text);
      if (!match) continue;
      const values = match.slice(1, names.length + 1).map(latinDigits);
      const cause = match[names.length + 1];
      const words = sentenceOf(entry);
      const tail = cause === undefined ? '' : `: ${cause}`;
      return {
        sentence: {
          en: fillIn(words.en, names, values) + tail,
          fa: fillIn(words.fa, names, values.map(persianDigits)) + tail,
        },
        unreachable: entry.unreachable === true,
      };
    }
  }
  return fileSystemFailure(text);
}

// A failure's sentence and, when the service could not be reached, the word on that, in the
// page's language; any text the table does not know is the sentence as it came.
export function failureParts(text: string, language: Language): { sentence: string; hint: string } {
  const found = known(text);
  if (!found) return { sentence: text, hint: '' };
  return { sentence: found.sentence[language], hint: found.unreachable ? UNREACHABLE[language] : '' };
}

// A failure text in the page's language: a known sentence (native, or already shown in either
// language) is written in that language; any other text is shown as it came.
export function failureIn(text: string, language: Language): string {
  const { sentence, hint } = failureParts(text, language);
  return hint === '' ? sentence : `${sentence}: ${hint}`;
}

// A failure named after its item ("Title: reason", as a catalog download lists them) in the
// page's language: the reason is the longest known tail, the title is kept as it came.
export function titledFailureIn(text: string, language: Language): string {
  for (let at = text.indexOf(': '); at !== -1; at = text.indexOf(': ', at + 2)) {
    const reason = text.slice(at + 2);
    if (known(reason)) return `${text.slice(0, at)}: ${failureIn(reason, language)}`;
  }
  return failureIn(text, language);
}

// Whether the text says the service could not be reached (in any of its forms).
export const unreachable = (text: string): boolean => known(text)?.unreachable === true;

// A failure in both languages: a native failure's text, an error object's message, else the
// page's fixed text.
export function failureWords(failure: unknown, fallback: Words): Words {
  if (typeof failure === 'string' && failure !== '') {
    return { en: failureIn(failure, 'en'), fa: failureIn(failure, 'fa') };
  }
  if (failure instanceof Error && failure.message !== '') return { en: failure.message, fa: failure.message };
  return fallback;
}

// The text of a failure as a page keeps it: a native failure is its message text itself, an
// error object gives its message, and only a failure without either falls back to the fixed
// text. Pages show what they keep through `failureIn`, so a language switch rewrites it; only
// the refusals of a place outside the user's grants have always been kept in the page's language.
export function failureText(failure: unknown, fallback: string): string {
  const persian = typeof document !== 'undefined' && document.documentElement.lang === 'fa';
  if (typeof failure === 'string' && failure !== '') {
    const refusal = REFUSALS.find((key) => MAIN.en[key] === failure);
    return persian && refusal !== undefined ? MAIN.fa[refusal] : failure;
  }
  return failureWords(failure, { en: fallback, fa: fallback }).en;
}
