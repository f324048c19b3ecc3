import { describe, expect, it } from 'vitest';

import { ACCOUNT_TEXTS } from '../account/texts';
import { CATALOG_TEXTS, COLLECTIONS_TEXTS } from '../catalog/texts';
import { HOME_TEXTS } from '../home/texts';
import { LAZER_TEXTS } from '../lazer/texts';
import { LIBRARY_TEXTS } from '../library/texts';
import { NOTICE_TEXTS } from '../notices/texts';
import { PALETTE_TEXTS } from '../palette/texts';
import { PART_TEXTS } from '../parts/texts';
import { SETTINGS_TEXTS } from '../settings/texts';
import { SHARE_TEXTS } from '../sharing/texts';
import { SHARES_TEXTS } from '../myShares/texts';
import { SHELL_TEXTS } from '../frame/texts';
import { TRANSFER_TEXTS } from '../transfers/texts';
import { MAIN } from './main';

type Pair = { en: Record<string, unknown>; fa: Record<string, unknown> };

const DICTIONARIES: [string, Pair][] = [
  ['main', MAIN],
  ['account', ACCOUNT_TEXTS],
  ['catalog', CATALOG_TEXTS],
  ['collections', COLLECTIONS_TEXTS],
  ['home', HOME_TEXTS],
  ['lazer', LAZER_TEXTS],
  ['library', LIBRARY_TEXTS],
  ['notices', NOTICE_TEXTS],
  ['palette', PALETTE_TEXTS],
  ['parts', PART_TEXTS],
  ['settings', SETTINGS_TEXTS],
  ['share', SHARE_TEXTS],
  ['my shares', SHARES_TEXTS],
  ['shell', SHELL_TEXTS],
  ['transfers', TRANSFER_TEXTS],
];

const placeholders = (text: string) => new Set(text.match(/\{\w+\}/g) ?? []);

describe.each(DICTIONARIES)('the %s dictionary', (_name, texts) => {
  it('holds the same keys in both languages, each with a text', () => {
    expect(Object.keys(texts.fa).sort()).toEqual(Object.keys(texts.en).sort());
    for (const [key, text] of Object.entries(texts.fa)) {
      if (typeof text === 'string') expect(text.trim(), key).not.toBe('');
    }
  });

  // A Persian placeholder the English text lacks is never filled and would be shown as written.
  it('fills in Persian only placeholders the English text has', () => {
    for (const [key, text] of Object.entries(texts.fa)) {
      if (typeof text !== 'string') continue;
      const english = placeholders(String(texts.en[key]));
      for (const name of placeholders(text)) expect(english.has(name), `${key}: ${name}`).toBe(true);
    }
  });
});
