// Fixed settings of the page.

// Surrounding blanks and every trailing "/" are removed once, at start.
export function normaliseBaseUrl(raw: string): string {
  return raw.trim().replace(/\/+$/, '');
}

// A test build may be pointed at a fake share service by the address it was opened with.
function testServiceOverride(): string | null {
  if (import.meta.env.VITE_QUARN_TEST_BUILD !== '1') return null;
  try {
    return new URLSearchParams(window.location.search).get('share-api');
  } catch {
    return null;
  }
}

// The share service's base address as it is set, before any check.
export const DEFAULT_API_BASE_URL: string =
  testServiceOverride() ?? import.meta.env.VITE_SHARE_API_ORIGIN ?? 'https://api.quarn.example';

// The share service's base address, set by the build.
export const API_BASE_URL = normaliseBaseUrl(DEFAULT_API_BASE_URL);
