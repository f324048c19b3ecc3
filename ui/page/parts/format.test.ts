import { describe, expect, it } from 'vitest';

import { formatEta, formatSize, formatSpeed, measureRate } from './format';

describe('measureRate', () => {
  const cases: [string, Parameters<typeof measureRate>, ReturnType<typeof measureRate>][] = [
    [
      'one interval',
      [{ bytes: 1000, at: 0 }, { bytes: 6000, at: 5000 }, 11000],
      { bytesPerSecond: 1000, etaSeconds: 5 },
    ],
    [
      'time left rounds up',
      [{ bytes: 0, at: 0 }, { bytes: 3000, at: 1000 }, 10000],
      { bytesPerSecond: 3000, etaSeconds: 3 },
    ],
    ['finished exactly', [{ bytes: 0, at: 0 }, { bytes: 500, at: 250 }, 500], { bytesPerSecond: 2000, etaSeconds: 0 }],
    ['no previous sample', [null, { bytes: 6000, at: 5000 }, 11000], null],
    ['same byte count twice', [{ bytes: 6000, at: 0 }, { bytes: 6000, at: 5000 }, 11000], null],
    ['bytes went back', [{ bytes: 7000, at: 0 }, { bytes: 6000, at: 5000 }, 11000], null],
    ['same time twice', [{ bytes: 1000, at: 5000 }, { bytes: 6000, at: 5000 }, 11000], null],
    ['clock went back', [{ bytes: 1000, at: 6000 }, { bytes: 6000, at: 5000 }, 11000], null],
    ['total below the count', [{ bytes: 1000, at: 0 }, { bytes: 6000, at: 5000 }, 5999], null],
    ['total not a number', [{ bytes: 1000, at: 0 }, { bytes: 6000, at: 5000 }, Number.NaN], null],
    ['total endless', [{ bytes: 1000, at: 0 }, { bytes: 6000, at: 5000 }, Number.POSITIVE_INFINITY], null],
    ['zero total never rates', [{ bytes: 0, at: 0 }, { bytes: 10, at: 5000 }, 0], null],
  ];
  it.each(cases)('%s', (_, args, expected) => {
    expect(measureRate(...args)).toEqual(expected);
  });
});

describe('formatSize', () => {
  const cases: [number, string][] = [
    [0, '0 B'],
    [512, '512 B'],
    [1023, '1023 B'],
    [512.5, '512.5 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [102_400, '100 KB'],
    [102_348, '99.9 KB'],
    [1_048_575, '1024 KB'],
    [1_048_576, '1.0 MB'],
    [2_097_152, '2.0 MB'],
    [1024 ** 3 * 5.25, '5.3 GB'],
    [1024 ** 4, '1.0 TB'],
    [1024 ** 5 * 2, '2048 TB'],
    [-1, '—'],
    [Number.NaN, '—'],
    [Number.POSITIVE_INFINITY, '—'],
  ];
  it.each(cases)('%s bytes read %s', (n, text) => {
    expect(formatSize(n)).toBe(text);
  });

  it('writes a speed as its size per second', () => {
    expect([formatSpeed(512.5), formatSpeed(2_097_152)]).toEqual(['512.5 B/s', '2.0 MB/s']);
  });
});

describe('formatEta', () => {
  const cases: [number, string][] = [
    [0, '0s'],
    [59, '59s'],
    [60, '1:00'],
    [75, '1:15'],
    [605, '10:05'],
    [3600, '60:00'],
    [-1, '—'],
    [Number.NaN, '—'],
    [Number.POSITIVE_INFINITY, '—'],
  ];
  it.each(cases)('%s seconds read %s', (s, text) => {
    expect(formatEta(s)).toBe(text);
  });
});
