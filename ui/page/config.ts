// Fixed settings of the page.

// Surrounding blanks and every trailing "/" are removed once, at start.
export function normaliseBaseUrl(raw: string): string {
  return raw.trim().replace(/\/+$/, '');
}

// The share service's base address, set by the build.
export const API_BASE_URL = normaliseBaseUrl(import.meta.env.VITE_SHARE_API_ORIGIN ?? 'https://api.quarn.example');
