// How the language is applied to the document, and how texts, numbers and dates follow it.

import type { Language } from '../storage';
import { MAIN, type MainTexts } from './main';

export type Direction = 'rtl' | 'ltr';

export const directionOf = (language: Language): Direction => (language === 'fa' ? 'rtl' : 'ltr');

export const dictionary = (language: Language): MainTexts => MAIN[language];

// An inline pair written where it is shown: the Persian text for "fa", else the English one.
export const pick = (language: Language, english: string, persian: string): string =>
  language === 'fa' ? persian : english;

// Fills each placeholder's first occurrence, in order, by plain substitution.
export function fill(text: string, values: Record<string, string | number>): string {
  let out = text;
  for (const [name, value] of Object.entries(values)) out = out.replace(`{${name}}`, String(value));
  return out;
}

export function applyLanguage(language: Language): void {
  const root = document.documentElement;
  root.lang = language;
  root.dir = directionOf(language);
}

// Counts in notices, stat cells and home cards follow the web view's own locale.
export const formatCount = (n: number): string => n.toLocaleString();

// Catalog numbers follow the page language.
export const formatPageNumber = (language: Language, n: number): string =>
  new Intl.NumberFormat(language === 'fa' ? 'fa-IR' : 'en').format(n);

export type DateStyle = 'dateTimeMedium' | 'dateMedium' | 'dateOnly' | 'dateTime';

// Formats a date of the page; an invalid date gives "—".
export function formatDate(language: Language, value: Date | number | string, style: DateStyle, english = 'en'): string {
  const date = value instanceof Date ? value : new Date(value);
  if (Number.isNaN(date.getTime())) return '—';
  const locale = language === 'fa' ? 'fa-IR' : english;
  switch (style) {
    case 'dateTimeMedium':
      return new Intl.DateTimeFormat(locale, { dateStyle: 'medium', timeStyle: 'short' }).format(date);
    case 'dateMedium':
      return new Intl.DateTimeFormat(locale, { dateStyle: 'medium' }).format(date);
    case 'dateOnly':
      return date.toLocaleDateString(locale);
    case 'dateTime':
      return date.toLocaleString(locale);
  }
}
