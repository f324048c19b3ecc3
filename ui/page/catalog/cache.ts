// The last good catalog result pages, kept in web storage so that a search that fails can still
// show what the same search gave before. One stored JSON object maps entry keys to entries,
// newest first; the whole value stays within 24 entries, 720 hours and 1 MiB.

import { readWithLegacy, removeBoth, writeCurrent } from '../storage';

const NAME = 'catalog-cache-v1';
export const CACHE_MAX_ENTRIES = 24;
export const CACHE_MAX_AGE_MS = 720 * 60 * 60 * 1000;
export const CACHE_MAX_BYTES = 1024 * 1024;

export interface CacheEntry {
  count: number;
  results: Record<string, unknown>[];
  savedAt: number;
}

type Entries = Record<string, unknown>;

const DIGEST = /^[0-9a-fA-F]{64}$/;

const byteLength = (text: string): number => new TextEncoder().encode(text).length;

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function isCachedItem(value: unknown): boolean {
  if (!isObject(value)) return false;
  const { sha256, item_type, title, artist, creator, file_size } = value;
  return (
    typeof sha256 === 'string' &&
    DIGEST.test(sha256) &&
    (item_type === 'beatmap' || item_type === 'skin') &&
    typeof title === 'string' &&
    typeof artist === 'string' &&
    typeof creator === 'string' &&
    typeof file_size === 'number' &&
    Number.isFinite(file_size) &&
    file_size >= 0
  );
}

export function isValidEntry(value: unknown, now: number): value is CacheEntry {
  if (!isObject(value)) return false;
  const { count, results, savedAt } = value;
  return (
    typeof count === 'number' &&
    Number.isSafeInteger(count) &&
    count >= 0 &&
    Array.isArray(results) &&
    results.length <= CACHE_MAX_ENTRIES &&
    typeof savedAt === 'number' &&
    Number.isFinite(savedAt) &&
    savedAt <= now &&
    now - savedAt <= CACHE_MAX_AGE_MS &&
    results.every(isCachedItem)
  );
}

// The stored object, or null when there is none usable. A text over the size limit counts as
// none; a text that is not a JSON object counts as none too, so the next write replaces it.
function storedEntries(): Entries | null {
  const text = readWithLegacy(NAME);
  if (!text || byteLength(text) > CACHE_MAX_BYTES) return null;
  try {
    const value: unknown = JSON.parse(text);
    return isObject(value) ? value : null;
  } catch {
    return null;
  }
}

export function readCatalogCache(key: string, now: number = Date.now()): CacheEntry | null {
  try {
    const entry = storedEntries()?.[key];
    return isValidEntry(entry, now) ? entry : null;
  } catch {
    return null;
  }
}

// Cover and audio addresses are not kept: they keep the entries small, and cached cards show
// plain tiles.
const withoutMedia = (item: Record<string, unknown>): Record<string, unknown> => ({
  ...item,
  cover_url: '',
  audio_preview_url: '',
});

export function writeCatalogCache(
  key: string,
  count: number,
  results: readonly Record<string, unknown>[],
  now: number = Date.now(),
): void {
  try {
    const entries: Entries = storedEntries() ?? {};
    entries[key] = { count, results: results.map(withoutMedia), savedAt: now };
    // Array.prototype.sort is stable, so equal times keep their member order.
    let kept = Object.entries(entries)
      .filter(([, entry]) => isValidEntry(entry, now))
      .sort(([, a], [, b]) => (b as CacheEntry).savedAt - (a as CacheEntry).savedAt)
      .slice(0, CACHE_MAX_ENTRIES);
    let text = JSON.stringify(Object.fromEntries(kept));
    while (byteLength(text) > CACHE_MAX_BYTES && kept.length > 1) {
      kept = kept.slice(0, -1);
      text = JSON.stringify(Object.fromEntries(kept));
    }
    if (byteLength(text) <= CACHE_MAX_BYTES) writeCurrent(NAME, text);
  } catch {
    // a cache that cannot be written keeps what it had
  }
}

export const clearCatalogCache = (): void => removeBoth(NAME);
