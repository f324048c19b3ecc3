import { beforeEach, describe, expect, it } from 'vitest';

import { CACHE_MAX_AGE_MS, CACHE_MAX_BYTES, clearCatalogCache, readCatalogCache, writeCatalogCache } from './cache';

const KEY = 'quarn-catalog-cache-v1';
const LEGACY = 'tolvek-catalog-cache-v1';
const NOW = 1_800_000_000_000;

const digest = (n: number) => n.toString(16).padStart(64, '0');
const item = (n: number, extra: Record<string, unknown> = {}) => ({
  sha256: digest(n),
  item_type: 'beatmap',
  title: `Song ${n}`,
  artist: 'Artist',
  creator: 'Mapper',
  cover_url: 'https://img.example/c.jpg',
  audio_preview_url: 'https://img.example/a.mp3',
  file_size: 1000,
  ...extra,
});
const key = (n: number) => `https://api.example|{"query":"q${n}"}`;
const stored = () => JSON.parse(localStorage.getItem(KEY) ?? 'null') as Record<string, { savedAt: number }> | null;

describe('catalog cache', () => {
  beforeEach(() => localStorage.clear());

  it('keeps count and results without media addresses, each in its place, and reads them back', () => {
    writeCatalogCache(key(1), 7, [item(1)], NOW);
    const entry = readCatalogCache(key(1), NOW + 1);
    expect(entry).toEqual({
      count: 7,
      results: [{ ...item(1), cover_url: '', audio_preview_url: '' }],
      savedAt: NOW,
    });
    expect(Object.keys(entry!.results[0])).toEqual(Object.keys(item(1)));
    expect(Object.keys(stored()![key(1)])).toEqual(['count', 'results', 'savedAt']);
    expect(readCatalogCache(key(2), NOW)).toBeNull();
  });

  it.each([
    ['exactly 720 hours old', CACHE_MAX_AGE_MS, true],
    ['720 hours and 1 ms old', CACHE_MAX_AGE_MS + 1, false],
    ['saved in the future', -1, false],
  ])('an entry %s is answered: %s', (_name, age, valid) => {
    writeCatalogCache(key(1), 1, [item(1)], NOW);
    const readAt = NOW + age;
    expect(readCatalogCache(key(1), readAt) !== null).toBe(valid);
    writeCatalogCache(key(2), 1, [item(2)], readAt);
    expect(Object.keys(stored()!)).toEqual(valid ? [key(2), key(1)] : [key(2)]);
  });

  it('holds the 24 newest entries, newest first, and a rewrite moves an entry to the front', () => {
    for (let n = 1; n <= 25; n += 1) writeCatalogCache(key(n), n, [item(n)], NOW + n);
    const keys = Object.keys(stored()!);
    expect(keys).toHaveLength(24);
    expect(keys[0]).toBe(key(25));
    expect(keys).not.toContain(key(1));
    writeCatalogCache(key(10), 10, [item(10)], NOW + 30);
    expect(Object.keys(stored()!)[0]).toBe(key(10));
    expect(Object.keys(stored()!)).toHaveLength(24);
  });

  it.each([
    ['25 results', { count: 25, results: Array.from({ length: 25 }, (_, i) => item(i)) }],
    ['an item of another type', { count: 1, results: [item(1, { item_type: 'archive' })] }],
    ['a short digest', { count: 1, results: [item(1, { sha256: 'abc' })] }],
    ['a negative size', { count: 1, results: [item(1, { file_size: -1 })] }],
    ['a fractional count', { count: 1.5, results: [item(1)] }],
    ['no save time', { count: 1, results: [item(1)], savedAt: 'yesterday' }],
  ])('an entry with %s is not answered and is dropped at the next write', (_name, entry) => {
    localStorage.setItem(KEY, JSON.stringify({ [key(1)]: { savedAt: NOW, ...entry } }));
    expect(readCatalogCache(key(1), NOW)).toBeNull();
    writeCatalogCache(key(2), 1, [item(2)], NOW);
    expect(Object.keys(stored()!)).toEqual([key(2)]);
  });

  it('ignores a stored text over 1 MiB and replaces it with the new entry alone', () => {
    const big = JSON.stringify({ [key(1)]: { count: 1, results: [item(1)], savedAt: NOW, pad: '' } });
    const text = big.replace('"pad":""', `"pad":"${'x'.repeat(CACHE_MAX_BYTES + 1 - big.length)}"`);
    expect(new TextEncoder().encode(text).length).toBe(CACHE_MAX_BYTES + 1);
    localStorage.setItem(KEY, text);
    expect(readCatalogCache(key(1), NOW)).toBeNull();
    writeCatalogCache(key(2), 1, [item(2)], NOW);
    expect(Object.keys(stored()!)).toEqual([key(2)]);
  });

  it('drops the oldest entries until the text fits, counting UTF-8 bytes', () => {
    // Persian titles take two bytes a character: five such entries are over 1 MiB together.
    const wide = (n: number) => [item(n, { title: 'ن'.repeat(120_000) })];
    for (let n = 1; n <= 5; n += 1) writeCatalogCache(key(n), 1, wide(n), NOW + n);
    const keys = Object.keys(stored()!);
    expect(keys[0]).toBe(key(5));
    expect(keys.length).toBeLessThan(5);
    expect(new TextEncoder().encode(localStorage.getItem(KEY)!).length).toBeLessThanOrEqual(CACHE_MAX_BYTES);
  });

  it('stores nothing when one entry alone is over the limit, and keeps the cache as it was', () => {
    writeCatalogCache(key(1), 1, [item(1)], NOW);
    const before = localStorage.getItem(KEY);
    writeCatalogCache(key(2), 1, [item(2, { title: 'x'.repeat(CACHE_MAX_BYTES) })], NOW + 1);
    expect(localStorage.getItem(KEY)).toBe(before);
  });

  it.each([
    ['a JSON array', '[1,2]'],
    ['text that is not JSON', '{"broken'],
    ['a JSON string', '"text"'],
  ])('a stored value that is %s answers none and is overwritten by the next write', (_name, text) => {
    localStorage.setItem(KEY, text);
    expect(readCatalogCache(key(1), NOW)).toBeNull();
    writeCatalogCache(key(1), 3, [item(1)], NOW);
    expect(readCatalogCache(key(1), NOW)?.count).toBe(3);
  });

  it('reads the earlier key when the current one is absent, carries it over on a write, and clears both', () => {
    localStorage.setItem(LEGACY, JSON.stringify({ [key(1)]: { count: 4, results: [item(1)], savedAt: NOW } }));
    expect(readCatalogCache(key(1), NOW)?.count).toBe(4);
    writeCatalogCache(key(2), 1, [item(2)], NOW + 1);
    expect(Object.keys(stored()!)).toEqual([key(2), key(1)]);
    expect(localStorage.getItem(LEGACY)).not.toBeNull();
    clearCatalogCache();
    expect([localStorage.getItem(KEY), localStorage.getItem(LEGACY)]).toEqual([null, null]);
  });
});
