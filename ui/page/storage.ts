// Web-storage keys of the page. Keys carry the prefix "quarn-"; most were once written under
// "tolvek-", which is still read when the current key is absent.

// The transfer limits as saved here and as the native side sends and takes them.
export interface TransferLimits {
  upload_bytes_per_second: number | null;
  download_bytes_per_second: number | null;
}

const LEGACY_PREFIX = 'tolvek-';
const PREFIX = 'quarn-';

function store(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

function get(key: string): string | null {
  try {
    return store()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

function set(key: string, value: string): void {
  try {
    store()?.setItem(key, value);
  } catch {
    // a full or disabled storage loses the value, not the page
  }
}

// The value under "quarn-{name}", else the legacy value, which is then copied forward.
export function readCopied(name: string): string | null {
  const current = get(PREFIX + name);
  if (current !== null) return current;
  const legacy = get(LEGACY_PREFIX + name);
  if (legacy !== null) set(PREFIX + name, legacy);
  return legacy;
}

// The value under "quarn-{name}", else the legacy value, which is left where it is.
export function readWithLegacy(name: string): string | null {
  return get(PREFIX + name) ?? get(LEGACY_PREFIX + name);
}

export const readCurrent = (name: string): string | null => get(PREFIX + name);

export const writeCurrent = (name: string, value: string): void => set(PREFIX + name, value);

export function writeBoth(name: string, value: string): void {
  set(PREFIX + name, value);
  set(LEGACY_PREFIX + name, value);
}

export function removeBoth(name: string): void {
  try {
    store()?.removeItem(PREFIX + name);
    store()?.removeItem(LEGACY_PREFIX + name);
  } catch {
    // nothing to remove from a disabled storage
  }
}

export type Language = 'en' | 'fa';
export type Theme = 'dark' | 'light' | 'system';
export type MapView = 'list' | 'grid' | 'compact';

export const isLanguage = (v: unknown): v is Language => v === 'en' || v === 'fa';
export const isTheme = (v: unknown): v is Theme => v === 'dark' || v === 'light' || v === 'system';

export const readLanguage = (): Language => (readCopied('lang') === 'en' ? 'en' : 'fa');

export function readTheme(): Theme {
  const t = readCopied('theme');
  return t === 'light' || t === 'system' ? t : 'dark';
}

export const readSidebarCollapsed = (): boolean => readCopied('sidebar-collapsed') === 'true';

export function readMapView(): MapView {
  const v = readCopied('map-view');
  return v === 'grid' || v === 'compact' ? v : 'list';
}

export const readLazerOptIn = (): boolean => readCopied('lazer-opt-in') === 'true';

export const readAccountId = (): string => readWithLegacy('account-id') ?? '';

export const UNLIMITED: TransferLimits = Object.freeze({
  upload_bytes_per_second: null,
  download_bytes_per_second: null,
});

const MAX_RATE = 1_000_000_000;
const isRate = (v: unknown): v is number | null =>
  v === null || (typeof v === 'number' && Number.isInteger(v) && v >= 1 && v <= MAX_RATE);

// Limits in their stored form, or null when the value is not of that form.
export function parseTransferLimits(value: unknown): TransferLimits | null {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return null;
  const { upload_bytes_per_second: up, download_bytes_per_second: down } = value as Record<string, unknown>;
  if (!isRate(up) || !isRate(down)) return null;
  return { upload_bytes_per_second: up, download_bytes_per_second: down };
}

export function readTransferLimits(): TransferLimits {
  const text = readCopied('transfer-limits');
  if (text === null) return { ...UNLIMITED };
  try {
    return parseTransferLimits(JSON.parse(text)) ?? { ...UNLIMITED };
  } catch {
    return { ...UNLIMITED };
  }
}

export const writeTransferLimits = (limits: TransferLimits): void =>
  writeBoth(
    'transfer-limits',
    JSON.stringify({
      upload_bytes_per_second: limits.upload_bytes_per_second,
      download_bytes_per_second: limits.download_bytes_per_second,
    }),
  );
