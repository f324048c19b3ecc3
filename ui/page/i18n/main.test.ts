import { describe, expect, it } from 'vitest';

import { caption, countWord, directionOf, fill, formatDate, formatPageNumber } from './locale';
import { MAIN } from './main';

const placeholders = (text: string) => (text.match(/\{[a-z]+\}/gi) ?? []).sort();

describe('main dictionary', () => {
  it('holds the same keys in both languages', () => {
    expect(Object.keys(MAIN.fa).sort()).toEqual(Object.keys(MAIN.en).sort());
  });

  it('has a text for every key, with the same placeholders in both languages', () => {
    for (const key of Object.keys(MAIN.en) as (keyof typeof MAIN.en)[]) {
      expect(MAIN.en[key].trim(), key).not.toBe('');
      expect(MAIN.fa[key].trim(), key).not.toBe('');
      expect(placeholders(MAIN.fa[key]), key).toEqual(placeholders(MAIN.en[key]));
    }
  });

  it('writes fixed numbers in Persian digits in Persian texts and keeps the product word', () => {
    for (const [key, text] of Object.entries(MAIN.fa)) {
      expect(/[0-9]/.test(text.replace(/\{[a-z]+\}/gi, '')), `${key}: ${text}`).toBe(false);
    }
    expect(MAIN.fa.showMoreMaps).toContain('۱۰۰');
    expect(MAIN.fa.contentHeading).toContain('۰۱');
    expect([MAIN.fa.brand, MAIN.fa.accountLabel, MAIN.fa.footerIndex].every((t) => t.includes('quarn'))).toBe(true);
  });

  it('breaks the title over two lines in both languages', () => {
    expect(MAIN.en.title.split('\n')).toEqual(['Every beatmap,', 'in its right place.']);
    expect(MAIN.fa.title.split('\n')).toHaveLength(2);
  });
});

describe('composition and formatting', () => {
  it.each([
    [MAIN.en.showingMapSets, { shown: 3, total: 12 }, 'Showing 3 of 12 beatmap sets'],
    [MAIN.fa.showingSkins, { shown: 1, total: 2 }, 'نمایش 1 از 2 اسکین'],
    [MAIN.en.publishPartial, { code: '{code}x' }, 'Share created ({code}x); catalog publication results:'],
    ['{a} and {a}', { a: 1 }, '1 and {a}'],
    // a value is shown as it stands, even when it holds the name of a later placeholder
    ['{title}: {n} items', { title: 'Set {n}', n: 3 }, 'Set {n}: 3 items'],
  ])('%s with %j gives %s', (text, values, expected) => expect(fill(text, values)).toBe(expected));

  it('sets direction by language', () => {
    expect([directionOf('fa'), directionOf('en')]).toEqual(['rtl', 'ltr']);
  });

  it('writes page numbers in Persian digits only for Persian', () => {
    expect(formatPageNumber('fa', 1234)).toBe('۱٬۲۳۴');
    expect(formatPageNumber('en', 1234)).toBe('1,234');
  });

  it('writes a dash for a text that is no date', () => {
    expect(formatDate('en', 'not a date', 'dateMedium')).toBe('—');
    expect(formatDate('en', Date.UTC(2026, 0, 5, 12), 'dateOnly', 'en-US')).toMatch(/1\/5\/2026/);
    expect(formatDate('fa', Date.UTC(2026, 0, 5, 12), 'dateOnly')).toMatch(/[۰-۹]/);
  });
});

describe('words of the page', () => {
  it.each([
    ['en', 'QUARNS / SHARING', 'QUARNS / SHARING'],
    ['fa', 'QUARNS / SHARING', 'QUARNS / اشتراک‌گذاری'],
    ['fa', '01 / CLIENTS', '01 / نصب‌ها'],
    ['fa', '02 / UPLOADS', '02 / بارگذاری‌ها'],
  ] as const)('the %s caption of %j reads %j', (language, text, shown) => {
    expect(caption(language, text)).toBe(shown);
  });

  it.each([
    [0, 'skins'],
    [1, 'skin'],
    [2, 'skins'],
  ])('a count of %i takes %j', (n, word) => {
    expect(countWord(n, 'skin', 'skins')).toBe(word);
  });
});
