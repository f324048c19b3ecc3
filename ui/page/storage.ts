// Web-storage keys of the page. Preferences written by the earlier brand are read when the
// current key is absent, copied under the current name, and written under both names.

const LEGACY_PREFIX = 'tolvek-';
const PREFIX = 'quarn-';

function store(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

// The value under "quarn-{name}", else the legacy value, which is then copied forward.
export function readCopied(name: string): string | null {
  const s = store();
  if (!s) return null;
  const current = s.getItem(PREFIX + name);
  if (current !== null) return current;
  const legacy = s.getItem(LEGACY_PREFIX + name);
  if (legacy !== null) s.setItem(PREFIX + name, legacy);
  return legacy;
}

export function writeBoth(name: string, value: string): void {
  const s = store();
  if (!s) return;
  try {
    s.setItem(PREFIX + name, value);
    s.setItem(LEGACY_PREFIX + name, value);
  } catch {
    // a full or disabled storage loses the preference, not the page
  }
}

export type Language = 'en' | 'fa';
export type Theme = 'dark' | 'light' | 'system';

export const readLanguage = (): Language => (readCopied('lang') === 'en' ? 'en' : 'fa');

export function readTheme(): Theme {
  const t = readCopied('theme');
  return t === 'light' || t === 'system' ? t : 'dark';
}

export const readSidebarCollapsed = (): boolean => readCopied('sidebar-collapsed') === 'true';
