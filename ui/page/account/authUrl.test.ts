import { describe, expect, it } from 'vitest';

import {
  AUTH_URL_INVALID,
  AUTH_URL_MISSING,
  AUTH_URL_NOT_ALLOWED,
  AUTH_URL_NOT_HTTPS,
  checkAuthBaseUrl,
  mapLegacyHost,
} from './authUrl';

describe('the sign-in address check', () => {
  it.each([
    ['https://api.quarn.example', 'https://api.quarn.example'],
    ['https://API.Quarn.Example.///', 'https://api.quarn.example'],
    ['https://api.quarn.example:443/', 'https://api.quarn.example'],
    ['https://quarn.example', 'https://quarn.example'],
    ['https://staging.share.quarn.example', 'https://staging.share.quarn.example'],
    // Loopback: any port, plain HTTP allowed, never mapped.
    ['http://localhost:8085', 'http://localhost:8085'],
    ['http://127.0.0.1:9/', 'http://127.0.0.1:9'],
    ['https://[::1]:4443', 'https://[::1]:4443'],
    // The earlier brand's addresses come back under the current domain.
    ['https://tolvek-osu.example', 'https://quarn.example'],
    ['https://share.tolvek-osu.example', 'https://share.quarn.example'],
    ['https://api.tolvek.example.', 'https://api.quarn.example'],
  ])('accepts %s as %s', (raw, expected) => expect(checkAuthBaseUrl(raw)).toBe(expected));

  it.each([
    ['', AUTH_URL_MISSING],
    ['///', AUTH_URL_MISSING],
    ['api.quarn.example', AUTH_URL_INVALID],
    ['https://api.quarn.example/v1', AUTH_URL_INVALID],
    ['https://api.quarn.example/?next=1', AUTH_URL_INVALID],
    ['https://api.quarn.example?', AUTH_URL_INVALID],
    ['https://api.quarn.example#top', AUTH_URL_INVALID],
    ['https://user:secret@api.quarn.example', AUTH_URL_INVALID],
    ['https://api.quarn.example:8443', AUTH_URL_INVALID],
    ['http://localhost:8085/api', AUTH_URL_INVALID],
    ['http://api.quarn.example', AUTH_URL_NOT_HTTPS],
    ['ftp://localhost', AUTH_URL_NOT_HTTPS],
    ['https://evil.example', AUTH_URL_NOT_ALLOWED],
    ['https://api.quarn.example.evil.example', AUTH_URL_NOT_ALLOWED],
    ['https://notquarn.example', AUTH_URL_NOT_ALLOWED],
  ])('refuses %j', (raw, message) => expect(() => checkAuthBaseUrl(raw)).toThrow(message));

  it.each([
    ['tolvek.example', 'quarn.example'],
    ['A.B.Tolvek-Osu.Example..', 'a.b.quarn.example'],
    ['xtolvek.example', 'xtolvek.example'],
    ['api.quarn.example', 'api.quarn.example'],
  ])('maps the host %s to %s', (host, expected) => expect(mapLegacyHost(host)).toBe(expected));
});
