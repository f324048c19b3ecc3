import { useEffect, useState } from 'preact/hooks';

import { NativeApi, isDesktopShell, listenToNativeEvent } from './bridge/native';
import { type Language, type Theme, readLanguage, readSidebarCollapsed, readTheme, writeBoth } from './storage';

type NavEntry =
  | { caption: string; fa: string }
  | { label: string; fa: string; glyph: string; route: string; also?: string };

const NAV: NavEntry[] = [
  { label: 'Home', fa: 'خانه', glyph: '⌂', route: 'home' },
  { caption: 'DISCOVER', fa: 'کشف' },
  { label: 'Catalog', fa: 'کاتالوگ', glyph: '⌕', route: 'catalog' },
  { label: 'Collections', fa: 'مجموعه‌ها', glyph: '▤', route: 'collections' },
  { caption: 'MY CONTENT', fa: 'محتوای من' },
  { label: 'My Maps', fa: 'نقشه‌های من', glyph: '◫', route: 'library', also: 'maps' },
  { label: 'Skins', fa: 'اسکین‌ها', glyph: '◉', route: 'skins' },
  { label: 'Lazer status', fa: 'وضعیت لیزر', glyph: '↗', route: 'lazer' },
  { label: 'My shares', fa: 'اشتراک‌های من', glyph: '◷', route: 'my-shares' },
  { caption: 'TRANSFERS', fa: 'انتقال‌ها' },
  { label: 'Transfer Center', fa: 'مرکز انتقال', glyph: '⇄', route: 'transfers' },
  { label: 'Downloads', fa: 'دریافت‌ها', glyph: '⇅', route: 'downloads' },
  { label: 'Uploads', fa: 'بارگذاری‌ها', glyph: '↑', route: 'uploads' },
  { caption: 'SHARE & ACCOUNT', fa: 'اشتراک و حساب' },
  { label: 'Get a shared collection', fa: 'دریافت مجموعه اشتراکی', glyph: '⇩', route: 'shares' },
  { label: 'Sign in / Account', fa: 'ورود / حساب', glyph: '◎', route: 'account' },
  { label: 'Settings', fa: 'تنظیمات', glyph: '⚙', route: 'settings' },
];

const TITLES: Record<string, string> = {
  home: 'Home',
  library: 'Your library',
  maps: 'Your library',
  skins: 'Skins',
  lazer: 'Lazer status',
  catalog: 'Catalog',
  collections: 'Collections',
  shares: 'Get a shared collection',
  transfers: 'Transfer Center',
  downloads: 'Downloads',
  uploads: 'Uploads',
  'my-shares': 'My shares',
  account: 'quarn account',
  settings: 'Settings',
};

export function App() {
  const [route, setRoute] = useState('library');
  const [language, setLanguage] = useState<Language>(readLanguage);
  const [theme] = useState<Theme>(readTheme);
  const [collapsed, setCollapsed] = useState(readSidebarCollapsed);
  const desktop = isDesktopShell();
  const fa = language === 'fa';
  const shown = TITLES[route] ? route : 'library';

  useEffect(() => {
    const root = document.documentElement;
    root.lang = language;
    root.dir = fa ? 'rtl' : 'ltr';
    writeBoth('lang', language);
  }, [language]);

  useEffect(() => {
    document.documentElement.dataset.theme = theme;
    writeBoth('theme', theme);
  }, [theme]);

  // Start-up work of the desktop shell; answers after the frame has gone are dropped.
  useEffect(() => {
    if (!desktop) return;
    let live = true;
    let unsubscribe: (() => Promise<void>) | null = null;
    NativeApi.getLazerOptIn().then(
      (enabled) => {
        if (live) writeBoth('lazer-opt-in', String(enabled === true));
      },
      () => undefined,
    );
    listenToNativeEvent('upload-progress', () => undefined).then(
      (stop) => {
        if (live) unsubscribe = stop;
        else void stop().catch(() => undefined);
      },
      () => undefined,
    );
    return () => {
      live = false;
      if (unsubscribe) void unsubscribe().catch(() => undefined);
    };
  }, [desktop]);

  const navigate = (next: string) => {
    setRoute(next);
    document.documentElement.scrollTop = 0;
  };

  const toggleSidebar = () => {
    const next = !collapsed;
    setCollapsed(next);
    writeBoth('sidebar-collapsed', String(next));
  };

  return (
    <div class={collapsed ? 'app-frame sidebar-collapsed' : 'app-frame'} data-rtl={fa ? 'true' : 'false'}>
      <aside class="rail">
        <div class="brand-row">
          <button type="button" class="wordmark" onClick={() => navigate('library')}>
            <span class="wordmark-mark">o.</span>
            <span class="wordmark-name">quarn</span>
          </button>
          <button
            type="button"
            class="collapse-button"
            aria-label={collapsed ? 'Expand sidebar' : 'Collapse sidebar'}
            onClick={toggleSidebar}
          >
            {collapsed ? '»' : '«'}
          </button>
        </div>
        <nav class="rail-nav">
          {NAV.map((entry) =>
            'caption' in entry ? (
              <div class="rail-caption" key={entry.caption}>
                {fa ? entry.fa : entry.caption}
              </div>
            ) : (
              <button
                type="button"
                key={entry.route}
                class={route === entry.route || route === entry.also ? 'rail-link is-active' : 'rail-link'}
                onClick={() => navigate(entry.route)}
              >
                <span class="rail-icon">{entry.glyph}</span>
                <span class="rail-label">{fa ? entry.fa : entry.label}</span>
              </button>
            ),
          )}
        </nav>
        <div class="rail-spacer" />
        <div class="rail-foot">
          <span class="live-dot" />
          {desktop ? 'DESKTOP MODE' : 'PREVIEW MODE'}
        </div>
      </aside>
      <main class="main-area">
        <header class="topline">
          <div class="breadcrumb">
            <span>quarn</span> / <strong>{TITLES[shown]}</strong>
          </div>
          <div class="top-tools">
            <label class="search-box">
              <input type="search" placeholder="Search maps, skins, and catalog" />
              <kbd>Ctrl K</kbd>
            </label>
            <button type="button" class="language-button" aria-label="Toggle language" onClick={() => setLanguage(fa ? 'en' : 'fa')}>
              {fa ? 'EN' : 'فا'}
            </button>
          </div>
        </header>
        <div class="activity-status-strip">
          <span class="activity-dot" />
        </div>
        <section class="page" data-section={shown} />
      </main>
    </div>
  );
}
