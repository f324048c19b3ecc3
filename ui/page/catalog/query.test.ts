import { describe, expect, it } from 'vitest';

import { type CatalogFilters, EMPTY_FILTERS, buildQuery, cacheKey, codePoints, cutText } from './query';

const filters = (changes: Partial<CatalogFilters> = {}): CatalogFilters => ({ ...EMPTY_FILTERS, ...changes });

describe('catalog query', () => {
  it('sends every member in the fixed order, with page size 24', () => {
    const query = buildQuery(
      filters({ query: 'camellia', tags: 'tech', itemType: 'beatmap', mode: '3', sort: 'plays' }),
      2,
    );
    expect(JSON.stringify(query)).toBe(
      '{"query":"camellia","tags":"tech","itemType":"beatmap","mode":"3","sort":"plays","page":2,"pageSize":24,"minStars":null,"maxStars":null}',
    );
  });

  it.each([
    ['', '', null, null],
    ['0', '20', 0, 20],
    ['2.5', ' ', 2.5, null],
  ])('star fields %j and %j send %j and %j', (min, max, minStars, maxStars) => {
    const query = buildQuery(filters({ minStars: min, maxStars: max }), 1);
    expect([query.minStars, query.maxStars]).toEqual([minStars, maxStars]);
  });

  it('takes a given query text instead of the field, and cuts both texts to 128 characters', () => {
    const query = buildQuery(filters({ query: 'field', tags: 't'.repeat(200) }), 1, 'q'.repeat(200));
    expect(query.query).toBe('q'.repeat(128));
    expect(query.tags).toBe('t'.repeat(128));
    expect(buildQuery(filters({ query: 'field' }), 1, '').query).toBe('');
  });

  it('cuts by code points, never inside a surrogate pair', () => {
    const text = `${'a'.repeat(127)}😀😀`;
    expect(cutText(text, 128)).toBe(`${'a'.repeat(127)}😀`);
    expect(codePoints(cutText('😀'.repeat(200), 128))).toBe(128);
    expect(cutText('short', 128)).toBe('short');
  });

  it('keys each page and each star bound apart, and each base address apart', () => {
    const keys = [
      cacheKey('https://a.example', buildQuery(filters(), 1)),
      cacheKey('https://a.example', buildQuery(filters(), 2)),
      cacheKey('https://a.example', buildQuery(filters({ minStars: '0' }), 1)),
      cacheKey('https://b.example', buildQuery(filters(), 1)),
    ];
    expect(new Set(keys).size).toBe(4);
    expect(keys[0].startsWith('https://a.example|{"query":""')).toBe(true);
  });
});
