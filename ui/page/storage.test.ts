import { beforeEach, describe, expect, it } from 'vitest';

import {
  readAccountId,
  readCopied,
  readLanguage,
  readLazerOptIn,
  readMapView,
  readSidebarCollapsed,
  readTheme,
  readTransferLimits,
  readWithLegacy,
  removeBoth,
  writeBoth,
  writeTransferLimits,
} from './storage';

beforeEach(() => localStorage.clear());

describe('legacy-aware reads', () => {
  it.each([
    // [stored current, stored legacy, read, current afterwards, legacy afterwards]
    [null, 'en', 'en', 'en', 'en'],
    ['fa', 'en', 'fa', 'fa', 'en'],
    [null, null, null, null, null],
    ['', 'en', '', '', 'en'],
  ])('current %j, legacy %j: copied read gives %j', (current, legacy, read, after, legacyAfter) => {
    if (current !== null) localStorage.setItem('quarn-lang', current);
    if (legacy !== null) localStorage.setItem('tolvek-lang', legacy);
    expect(readCopied('lang')).toBe(read);
    expect(localStorage.getItem('quarn-lang')).toBe(after);
    expect(localStorage.getItem('tolvek-lang')).toBe(legacyAfter);
  });

  it('reads the legacy account id without copying it', () => {
    localStorage.setItem('tolvek-account-id', 'u-7');
    expect(readWithLegacy('account-id')).toBe('u-7');
    expect(readAccountId()).toBe('u-7');
    expect(localStorage.getItem('quarn-account-id')).toBeNull();
    localStorage.setItem('quarn-account-id', 'u-8');
    expect(readAccountId()).toBe('u-8');
  });

  it('writes and removes both names', () => {
    writeBoth('theme', 'light');
    expect([localStorage.getItem('quarn-theme'), localStorage.getItem('tolvek-theme')]).toEqual(['light', 'light']);
    removeBoth('theme');
    expect([localStorage.getItem('quarn-theme'), localStorage.getItem('tolvek-theme')]).toEqual([null, null]);
  });
});

describe('preference values', () => {
  const cases: [string, string | null, () => unknown, unknown][] = [
    ['lang', 'en', readLanguage, 'en'],
    ['lang', 'fa', readLanguage, 'fa'],
    ['lang', 'EN', readLanguage, 'fa'],
    ['lang', 'english', readLanguage, 'fa'],
    ['lang', 'de', readLanguage, 'fa'],
    ['lang', null, readLanguage, 'fa'],
    ['theme', 'light', readTheme, 'light'],
    ['theme', 'system', readTheme, 'system'],
    ['theme', 'dark', readTheme, 'dark'],
    ['theme', 'blue', readTheme, 'dark'],
    ['theme', null, readTheme, 'dark'],
    ['sidebar-collapsed', 'true', readSidebarCollapsed, true],
    ['sidebar-collapsed', 'TRUE', readSidebarCollapsed, false],
    ['sidebar-collapsed', null, readSidebarCollapsed, false],
    ['map-view', 'grid', readMapView, 'grid'],
    ['map-view', 'compact', readMapView, 'compact'],
    ['map-view', 'tiles', readMapView, 'list'],
    ['lazer-opt-in', 'true', readLazerOptIn, true],
    ['lazer-opt-in', '1', readLazerOptIn, false],
  ];
  it.each(cases)('%s = %j reads as %j', (name, value, read, expected) => {
    if (value !== null) localStorage.setItem(`quarn-${name}`, value);
    expect(read()).toEqual(expected);
  });

  it('takes each preference from its legacy key when only that exists', () => {
    localStorage.setItem('tolvek-map-view', 'grid');
    localStorage.setItem('tolvek-sidebar-collapsed', 'true');
    localStorage.setItem('tolvek-lazer-opt-in', 'true');
    expect([readMapView(), readSidebarCollapsed(), readLazerOptIn()]).toEqual(['grid', true, true]);
    expect(localStorage.getItem('quarn-map-view')).toBe('grid');
  });
});

describe('stored transfer limits', () => {
  const unlimited = { upload_bytes_per_second: null, download_bytes_per_second: null };
  it.each([
    [
      '{"upload_bytes_per_second":1024,"download_bytes_per_second":null}',
      { upload_bytes_per_second: 1024, download_bytes_per_second: null },
    ],
    [
      '{"upload_bytes_per_second":1,"download_bytes_per_second":1000000000}',
      { upload_bytes_per_second: 1, download_bytes_per_second: 1000000000 },
    ],
    ['{"upload_bytes_per_second":0,"download_bytes_per_second":2048}', unlimited],
    ['{"upload_bytes_per_second":1000000001,"download_bytes_per_second":null}', unlimited],
    ['{"upload_bytes_per_second":1.5,"download_bytes_per_second":null}', unlimited],
    ['{"upload_bytes_per_second":"64","download_bytes_per_second":null}', unlimited],
    ['{"upload_bytes_per_second":1024}', unlimited],
    ['[1024, 2048]', unlimited],
    ['not json', unlimited],
  ])('%s reads as %j', (text, expected) => {
    localStorage.setItem('quarn-transfer-limits', text);
    expect(readTransferLimits()).toEqual(expected);
  });

  it('reads legacy limits and writes new ones under both names', () => {
    localStorage.setItem(
      'tolvek-transfer-limits',
      '{"upload_bytes_per_second":null,"download_bytes_per_second":65536}',
    );
    expect(readTransferLimits().download_bytes_per_second).toBe(65536);
    writeTransferLimits({ upload_bytes_per_second: 8, download_bytes_per_second: null });
    for (const key of ['quarn-transfer-limits', 'tolvek-transfer-limits']) {
      expect(JSON.parse(localStorage.getItem(key) ?? '')).toEqual({
        upload_bytes_per_second: 8,
        download_bytes_per_second: null,
      });
    }
  });
});
