import { describe, expect, it } from 'vitest';

import { API_BASE_URL, normaliseBaseUrl } from './config';

describe('share service base address', () => {
  it.each([
    ['https://api.example', 'https://api.example'],
    ['  https://api.example/  ', 'https://api.example'],
    ['https://api.example/v1///', 'https://api.example/v1'],
    ['', ''],
  ])('%j becomes %j', (raw, expected) => expect(normaliseBaseUrl(raw)).toBe(expected));

  it('has a value without a trailing separator', () => {
    expect(API_BASE_URL.startsWith('https://')).toBe(true);
    expect(API_BASE_URL.endsWith('/')).toBe(false);
  });
});
