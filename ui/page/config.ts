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

// The service's own hosts, set by the build beside the native side's copy of them.
const env = import.meta.env;
export const SERVICE_DOMAINS = {
  apex: env.VITE_QUARN_APEX_DOMAIN ?? 'quarn.example',
  webFront: env.VITE_QUARN_WEB_FRONT_HOST ?? 'share.quarn.example',
  secondApi: env.VITE_QUARN_SECOND_API_HOST ?? 'api.quarn.example',
  staging: env.VITE_QUARN_STAGING_HOST ?? 'staging.share.quarn.example',
  earlier: [
    env.VITE_QUARN_EARLIER_APEX_DOMAIN ?? 'tolvek-osu.example',
    env.VITE_QUARN_EARLIER_APEX_DOMAIN_2 ?? 'tolvek.example',
  ],
} as const;
