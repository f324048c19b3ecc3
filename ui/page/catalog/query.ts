// The catalog search request the page sends, and the cache key it is kept under.

export const PAGE_SIZE = 24;
export const TEXT_LIMIT = 128;

export const SORTS = ['newest', 'downloads', 'favorites', 'plays', 'difficulty_asc', 'difficulty_desc'] as const;
export type Sort = (typeof SORTS)[number];

export interface CatalogFilters {
  query: string;
  tags: string;
  itemType: '' | 'beatmap' | 'skin';
  mode: '' | '0' | '1' | '2' | '3';
  minStars: string;
  maxStars: string;
  sort: Sort;
}

export const EMPTY_FILTERS: CatalogFilters = Object.freeze({
  query: '',
  tags: '',
  itemType: '',
  mode: '',
  minStars: '',
  maxStars: '',
  sort: 'newest',
});

// Members in the order the service and the cache key read them.
export interface CatalogQuery {
  query: string;
  tags: string;
  itemType: string;
  mode: string;
  sort: string;
  page: number;
  pageSize: number;
  minStars: number | null;
  maxStars: number | null;
}

// Cuts by code points, so a character outside the basic plane is never split in half.
export function cutText(text: string, limit: number): string {
  let units = 0;
  let points = 0;
  for (const ch of text) {
    if (points === limit) return text.slice(0, units);
    units += ch.length;
    points += 1;
  }
  return text;
}

export const codePoints = (text: string): number => Array.from(text).length;

const stars = (field: string): number | null => (field.trim() === '' ? null : Number(field));

export function buildQuery(filters: CatalogFilters, page: number, queryText: string = filters.query): CatalogQuery {
  return {
    query: cutText(queryText, TEXT_LIMIT),
    tags: cutText(filters.tags, TEXT_LIMIT),
    itemType: filters.itemType,
    mode: filters.mode,
    sort: filters.sort,
    page,
    pageSize: PAGE_SIZE,
    minStars: stars(filters.minStars),
    maxStars: stars(filters.maxStars),
  };
}

export const cacheKey = (baseUrl: string, query: CatalogQuery): string => `${baseUrl}|${JSON.stringify(query)}`;
