// How the language is applied to the document, and how texts, numbers and dates follow it.

import type { Language } from '../storage';
import { MAIN, type MainKey, type MainTexts } from './main';

export type Direction = 'rtl' | 'ltr';

export const directionOf = (language: Language): Direction => (language === 'fa' ? 'rtl' : 'ltr');

export const dictionary = (language: Language): MainTexts => MAIN[language];

// The texts of one language: every dictionary of the page is a pair of these, the English record
// fixing the keys and the Persian one typed by them.
export type Texts<Key extends string> = Readonly<Record<Key, string>>;

// A text written in both languages.
export interface Words {
  en: string;
  fa: string;
}

// A text written once per language.
export const inBothLanguages = (write: (language: Language) => string): Words => ({ en: write('en'), fa: write('fa') });

// Fills the placeholders of both languages alike.
export const fillWords = (words: Words, values: Record<string, string | number>): Words => ({
  en: fill(words.en, values),
  fa: fill(words.fa, values),
});

// The word of a count: its singular for exactly one, else its plural.
export const countWord = (n: number, one: string, many: string): string => (n === 1 ? one : many);

// The words of the small captions above page titles ("QUARNS / SHARING"); the brand and the
// section numbers stay as they are, the words follow the language.
const CAPTION_WORDS_EN = {
  ACTIVITY: 'ACTIVITY',
  CATALOG: 'CATALOG',
  CLIENTS: 'CLIENTS',
  DESKTOP: 'DESKTOP',
  DOWNLOADS: 'DOWNLOADS',
  LAZER: 'LAZER',
  SHARING: 'SHARING',
  TRANSFERS: 'TRANSFERS',
  UPLOADS: 'UPLOADS',
};

type CaptionWord = keyof typeof CAPTION_WORDS_EN;

const CAPTION_WORDS: Dictionary<CaptionWord> = {
  en: CAPTION_WORDS_EN,
  fa: {
    ACTIVITY: 'فعالیت',
    CATALOG: 'کاتالوگ',
    CLIENTS: 'نصب‌ها',
    DESKTOP: 'دسکتاپ',
    DOWNLOADS: 'دریافت‌ها',
    LAZER: 'لیزر',
    SHARING: 'اشتراک‌گذاری',
    TRANSFERS: 'انتقال‌ها',
    UPLOADS: 'بارگذاری‌ها',
  },
};

export function caption(language: Language, text: string): string {
  const words = CAPTION_WORDS[language];
  return text.replace(/[A-Z]{2,}/g, (word) => (Object.hasOwn(words, word) ? words[word as CaptionWord] : word));
}

// A dictionary: the texts of each language under the same keys.
export type Dictionary<Key extends string> = Readonly<Record<Language, Texts<Key>>>;

// An entry of a dictionary in both languages.
export const wordsIn = <Key extends string>(texts: Dictionary<Key>, key: Key): Words => ({
  en: texts.en[key],
  fa: texts.fa[key],
});

// An entry of the main dictionary in both languages.
export const wordsOf = (key: MainKey): Words => wordsIn(MAIN, key);

// Fills each placeholder's first occurrence in one pass over the text: a value that itself holds
// a placeholder's name is shown as it stands.
export function fill(text: string, values: Record<string, string | number>): string {
  const pending = new Set(Object.keys(values));
  return text.replace(/\{(\w+)\}/g, (whole, name: string) => {
    if (!pending.delete(name)) return whole;
    return String(values[name]);
  });
}

export function applyLanguage(language: Language): void {
  const root = document.documentElement;
  root.lang = language;
  root.dir = directionOf(language);
}

// Counts in notices, stat cells and home cards follow the web view's own locale, or the page's
// language where it is given: a Persian page writes Persian digits.
export const formatCount = (n: number, language?: Language): string =>
  language === undefined ? n.toLocaleString() : formatPageNumber(language, n);

// A text's Latin digits written as Persian ones.
export const persianDigits = (text: string): string =>
  text.replace(/[0-9]/g, (d) => String.fromCharCode(0x6f0 + Number(d)));

// A figure written without grouping, in the digits of the page's language.
export const pageDigits = (language: Language, n: number): string =>
  language === 'fa' ? persianDigits(String(n)) : String(n);

// A count and the word it counts, its digits those of the page's language.
export const counted = (language: Language, n: number, one: string, many: string): string =>
  `${formatCount(n, language)} ${countWord(n, one, many)}`;

// Formatters are costly to make and pages draw many numbers and dates: one per form is kept.
const FORMATS = new Map<string, Intl.NumberFormat | Intl.DateTimeFormat>();

function numberFormat(locale: string, fractionDigits?: number): Intl.NumberFormat {
  const key = `n|${locale}|${fractionDigits ?? ''}`;
  let format = FORMATS.get(key) as Intl.NumberFormat | undefined;
  if (!format) {
    format = new Intl.NumberFormat(
      locale,
      fractionDigits === undefined
        ? {}
        : { minimumFractionDigits: fractionDigits, maximumFractionDigits: fractionDigits },
    );
    FORMATS.set(key, format);
  }
  return format;
}

function dateFormat(locale: string, withTime: boolean): Intl.DateTimeFormat {
  const key = `d|${locale}|${withTime}`;
  let format = FORMATS.get(key) as Intl.DateTimeFormat | undefined;
  if (!format) {
    format = new Intl.DateTimeFormat(
      locale,
      withTime ? { dateStyle: 'medium', timeStyle: 'short' } : { dateStyle: 'medium' },
    );
    FORMATS.set(key, format);
  }
  return format;
}

// Catalog numbers follow the page language; `fractionDigits` fixes the decimals shown.
export const formatPageNumber = (language: Language, n: number, fractionDigits?: number): string =>
  numberFormat(language === 'fa' ? 'fa-IR' : 'en', fractionDigits).format(n);

export type DateStyle = 'dateTimeMedium' | 'dateMedium' | 'dateOnly' | 'dateTime';

// Formats a date of the page; an invalid date gives "—".
export function formatDate(
  language: Language,
  value: Date | number | string,
  style: DateStyle,
  english = 'en',
): string {
  const date = value instanceof Date ? value : new Date(value);
  if (Number.isNaN(date.getTime())) return '—';
  const locale = language === 'fa' ? 'fa-IR' : english;
  switch (style) {
    case 'dateTimeMedium':
      return dateFormat(locale, true).format(date);
    case 'dateMedium':
      return dateFormat(locale, false).format(date);
    case 'dateOnly':
      return date.toLocaleDateString(locale);
    case 'dateTime':
      return date.toLocaleString(locale);
  }
}
