// Which share-service addresses the sign-in requests may go to.

import { API_BASE_URL, SERVICE_DOMAINS } from '../config';
import { ACCOUNT_TEXTS } from './texts';

export const AUTH_URL_MISSING = ACCOUNT_TEXTS.fa.authUrlMissing;
export const AUTH_URL_INVALID = ACCOUNT_TEXTS.fa.authUrlInvalid;
export const AUTH_URL_NOT_HTTPS = ACCOUNT_TEXTS.fa.authUrlNotHttps;
export const AUTH_URL_NOT_ALLOWED = ACCOUNT_TEXTS.fa.authUrlNotAllowed;

const LOOPBACK = new Set(['localhost', '127.0.0.1', '::1', '[::1]']);

const canonicalHost = (host: string): string => host.toLowerCase().replace(/\.+$/, '');

function hostOf(address: string): string {
  try {
    return canonicalHost(new URL(address).hostname);
  } catch {
    return '';
  }
}

export const FIRST_PARTY_HOSTS: readonly string[] = [
  hostOf(API_BASE_URL),
  SERVICE_DOMAINS.webFront,
  SERVICE_DOMAINS.secondApi,
  SERVICE_DOMAINS.apex,
  SERVICE_DOMAINS.staging,
].map(canonicalHost);

// Hosts under the earlier brand's domains move to the current domain, their leading labels kept.
export function mapLegacyHost(host: string): string {
  const h = canonicalHost(host);
  for (const earlier of SERVICE_DOMAINS.earlier) {
    if (h === earlier) return SERVICE_DOMAINS.apex;
    if (h.endsWith(`.${earlier}`)) return `${h.slice(0, -earlier.length)}${SERVICE_DOMAINS.apex}`;
  }
  return h;
}

export const isFirstPartyHost = (host: string): boolean => FIRST_PARTY_HOSTS.includes(mapLegacyHost(host));

const withoutTrailingSlashes = (text: string): string => text.replace(/\/+$/, '');

// The canonical sign-in base address, or a failure with the reason in the user's words.
export function checkAuthBaseUrl(raw: string): string {
  const text = withoutTrailingSlashes(raw);
  if (text === '') throw new Error(AUTH_URL_MISSING);
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    throw new Error(AUTH_URL_INVALID);
  }
  const host = canonicalHost(url.hostname);
  // An empty "?" or "#" leaves no trace in the parsed address, so the text is looked at too.
  const hasQuery = url.search !== '' || text.includes('?');
  const hasFragment = url.hash !== '' || text.includes('#');
  if (url.username !== '' || url.password !== '' || hasQuery || hasFragment) throw new Error(AUTH_URL_INVALID);
  if (url.pathname !== '/' && url.pathname !== '') throw new Error(AUTH_URL_INVALID);
  if (LOOPBACK.has(host)) {
    if (url.protocol !== 'http:' && url.protocol !== 'https:') throw new Error(AUTH_URL_NOT_HTTPS);
    return withoutTrailingSlashes(url.href);
  }
  if (url.protocol !== 'https:') throw new Error(AUTH_URL_NOT_HTTPS);
  // The parser drops the default port, so any port left is another one.
  if (url.port !== '') throw new Error(AUTH_URL_INVALID);
  if (!isFirstPartyHost(host)) throw new Error(AUTH_URL_NOT_ALLOWED);
  url.hostname = mapLegacyHost(host);
  return withoutTrailingSlashes(url.href);
}
