import { afterEach, describe, expect, it } from 'vitest';

import { MAIN } from './main';
import { NATIVE_SENTENCES, failureIn, failureText, failureWords, titledFailureIn, unreachable } from './failure';

describe('failureText', () => {
  afterEach(() => {
    document.documentElement.lang = '';
  });

  it('shows the refusal of an unchosen place in Persian on a Persian page, and other texts as sent', () => {
    const refusal = 'This location was not chosen in this app. Choose it with the file dialog first.';
    document.documentElement.lang = 'fa';
    expect(failureText(refusal, 'x')).toBe(MAIN.fa.locationNotChosen);
    expect(failureText('Disk full', 'x')).toBe('Disk full');
    document.documentElement.lang = 'en';
    expect(failureText(refusal, 'x')).toBe(refusal);
  });

  it('shows the refusal of a changed installation in Persian on a Persian page', () => {
    const changed = "This installation's folder has changed since it was added; add it again.";
    document.documentElement.lang = 'fa';
    expect(failureText(changed, 'x')).toBe(MAIN.fa.installationChanged);
    document.documentElement.lang = 'en';
    expect(failureText(changed, 'x')).toBe(changed);
  });
});

describe('failures in the page language', () => {
  it.each([
    {
      native: 'Share lookup failed (403)',
      en: 'Wrong or missing PIN for this share (403)',
      fa: 'پین این اشتراک نادرست است یا وارد نشده است (۴۰۳)',
    },
    {
      native: 'Share lookup failed (404)',
      en: 'No share has this code; it may have expired or been revoked (404)',
      fa: 'اشتراکی با این کد پیدا نشد؛ شاید منقضی یا لغو شده باشد (۴۰۴)',
    },
    { native: 'Share lookup failed (500)', en: 'Share lookup failed (500)', fa: 'دریافت اشتراک ناموفق بود (۵۰۰)' },
    {
      native: 'Could not load catalog results',
      en: 'Could not load catalog results: the share service cannot be reached. Check the connection and retry.',
      fa: 'نتایج کاتالوگ بارگیری نشد: سرویس اشتراک در دسترس نیست. اتصال را بررسی و دوباره تلاش کنید.',
    },
    // the file system's own words stay after the sentence
    {
      native: 'Failed to publish verified download: No space left on device (os error 28)',
      en: 'Failed to publish verified download: No space left on device (os error 28)',
      fa: 'ذخیرهٔ فایل دریافت‌شده ممکن نشد: No space left on device (os error 28)',
    },
    {
      native: 'Executable content is not allowed: run.exe',
      en: 'Executable content is not allowed: run.exe',
      fa: 'محتوای اجرایی مجاز نیست: run.exe',
    },
    // a service's own message after a refusal stays as the service wrote it
    {
      native: 'Catalog request failed (429): Slow down, 3 requests left',
      en: 'Catalog request failed (429): Slow down, 3 requests left',
      fa: 'درخواست کاتالوگ ناموفق بود (۴۲۹): Slow down, 3 requests left',
    },
    {
      native: 'Select between 1 and 50 catalog items',
      en: 'Select between 1 and 50 catalog items',
      fa: 'بین ۱ تا ۵۰ مورد از کاتالوگ انتخاب کنید',
    },
    // a bare file-system failure gets a Persian sentence before its own words
    {
      native: 'No space left on device (os error 28)',
      en: 'No space left on device (os error 28)',
      fa: 'فضای دیسک پر است: No space left on device (os error 28)',
    },
    {
      native: 'Input/output error (os error 5)',
      en: 'Input/output error (os error 5)',
      fa: 'کار با فایل روی دیسک ناموفق بود: Input/output error (os error 5)',
    },
    {
      native: "This installation's Imports folder is a link; nothing is imported through it",
      en: "This installation's Imports folder is a link; nothing is imported through it",
      fa: 'پوشهٔ Imports این نصب یک پیوند است؛ چیزی از راه آن درون‌ریزی نمی‌شود',
    },
    {
      native: 'Catalog selection contains duplicate items',
      en: 'Catalog selection contains duplicate items',
      fa: 'موارد انتخاب‌شدهٔ کاتالوگ تکراری دارند',
    },
    {
      native: 'Choose between 1 and 20 collection items to import',
      en: 'Choose between 1 and 20 collection items to import',
      fa: 'بین ۱ تا ۲۰ مورد از مجموعه را برای درون‌ریزی انتخاب کنید',
    },
    { native: 'Something no table knows', en: 'Something no table knows', fa: 'Something no table knows' },
    {
      native: 'Unknown step: Disk full (os error 28)',
      en: 'Unknown step: Disk full (os error 28)',
      fa: 'Unknown step: Disk full (os error 28)',
    },
  ])('$native', ({ native, en, fa }) => {
    expect(failureWords(native, { en: 'x', fa: 'y' })).toEqual({ en, fa });
    // A text already shown in either language turns into the other: a switch rewrites it.
    expect([failureIn(en, 'fa'), failureIn(fa, 'en'), failureIn(fa, 'fa')]).toEqual([fa, en, fa]);
  });

  // What the catalog, the share flows and the uploads can answer a player with: each has its
  // Persian sentence.
  it.each([
    'Catalog selection size overflow',
    'Catalog batch authorization did not match the selection',
    'Minimum stars must not exceed maximum stars',
    'Collection download exceeds the 1 GiB limit',
    'Download was interrupted',
    'Download exceeds its allowed size',
    'Timed out waiting for concurrent transfer',
    'Share details are invalid or exceed the API limits',
    'Upload was interrupted',
    'Settings backup exceeds the 8 MiB limit',
    'The desktop keyring is locked or unavailable; unlock it and try again.',
  ])('%s reads in Persian', (native) => {
    const fa = failureIn(native, 'fa');
    expect(fa).not.toBe(native);
    expect(fa).toMatch(/[\u0600-\u06ff]/);
    expect(failureIn(fa, 'en')).toBe(native);
  });

  it.each([
    // a title holding ": " of its own stays whole before the reason
    [
      'Seed: Long Mix: No space left on device (os error 28)',
      'Seed: Long Mix: فضای دیسک پر است: No space left on device (os error 28)',
    ],
    ['Paper Lanterns: Download was interrupted', 'Paper Lanterns: دریافت قطع شد'],
    ['Paper Lanterns: something new', 'Paper Lanterns: something new'],
  ])('a failure named after its item, %j, keeps the name and translates the reason', (text, fa) => {
    expect([titledFailureIn(text, 'en'), titledFailureIn(text, 'fa')]).toEqual([text, fa]);
  });

  it('tells the unreachable service apart from a refusal, in every form', () => {
    const text = 'Could not look up this share';
    expect([text, failureIn(text, 'en'), failureIn(text, 'fa')].map(unreachable)).toEqual([true, true, true]);
    expect(['Share lookup failed (403)', 'Disk full', ''].map(unreachable)).toEqual([false, false, false]);
  });

  it('keeps an error object message and falls back only without one', () => {
    const fallback = { en: 'Could not look up this share.', fa: 'دریافت این اشتراک ممکن نشد.' };
    expect(failureWords(new Error('cut short'), fallback)).toEqual({ en: 'cut short', fa: 'cut short' });
    expect(failureWords({ code: 403 }, fallback)).toEqual(fallback);
    expect(failureWords('', fallback)).toEqual(fallback);
  });
});

// The build writes every text of the program's sources to the file that the test run names
// (tests/app).
const nativeSentencesFile: string | undefined = import.meta.env.QUARN_NATIVE_SENTENCES;

// The texts a native sentence is made of: its fixed pieces between the values it carries; a
// status in parentheses is added by the shared service call to its prefix.
function nativePieces(sentence: string): string[] {
  const status = /^(.+) \((?:\d+|\{status\})\)$/.exec(sentence);
  if (status) return [status[1]];
  return sentence.split(/\{\w+\}/).filter((piece) => piece !== '');
}

describe.skipIf(!nativeSentencesFile)('the native sentences the failure table translates', () => {
  it("each occurs among the program's own texts", async () => {
    const { readFileSync } = await import('node:fs');
    const texts = new Set<string>(JSON.parse(readFileSync(nativeSentencesFile!, 'utf8')));
    // A text written with a lower layer's cause after it is its sentence and ": ".
    const written = (text: string) => texts.has(text) || texts.has(`${text}: `);
    const gone = NATIVE_SENTENCES.filter((sentence) => !written(sentence) && !nativePieces(sentence).every(written));
    expect(gone).toEqual([]);
  });
});
