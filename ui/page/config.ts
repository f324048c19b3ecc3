// Fixed settings of the page.

// Surrounding blanks and every trailing "/" are removed once, at start.
export function normaliseBaseUrl(raw: string): string {
  return raw.trim().replace(/\/+$/, '');
}

const BUILT_IN = normaliseBaseUrl(import.meta.env.VITE_SHARE_API_ORIGIN ?? 'https://api.quarn.example');

// Test builds only: the window tests point the page at a fake service on loopback through web
// storage. The release page is built without this branch.
function testOverride(): string | null {
  try {
    const value = window.localStorage.getItem('quarn-test-api-base');
    return value ? normaliseBaseUrl(value) : null;
  } catch {
    return null;
  }
}

// The share service's base address, set by the build.
export const API_BASE_URL = import.meta.env.VITE_QUARN_TEST_BUILD === '1' ? (testOverride() ?? BUILT_IN) : BUILT_IN;
