import { useEffect, useRef, useState } from 'preact/hooks';

import { NativeApi } from '../bridge/native';
import { API_BASE_URL } from '../config';
import { pick } from '../i18n/locale';
import { GO_TO } from '../shell/routes';
import type { LibrarySnapshot } from '../shell/state';
import type { Language } from '../storage';
import { focusables, wrapTab } from './focus';
import {
  CATALOG_DELAY_MS,
  CATALOG_MIN_QUERY,
  type CatalogResult,
  MAX_CATALOG,
  type PaletteRow,
  catalogRequest,
  catalogRow,
  effectiveQuery,
  localRows,
} from './results';
import './palette.css';

interface Props {
  language: Language;
  desktop: boolean;
  search: string;
  library: LibrarySnapshot;
  onSearch: (text: string) => void;
  onClose: () => void;
  onGoTo: (route: string) => void;
  onExplore: (query: string) => void;
}

const GROUPS: { group: PaletteRow['group']; en: string; fa: string }[] = [
  { group: 'maps', en: 'LOCAL MAPS', fa: 'نقشه‌های محلی' },
  { group: 'skins', en: 'LOCAL SKINS', fa: 'اسکین‌های محلی' },
  { group: 'catalog', en: 'PUBLIC CATALOG', fa: 'کاتالوگ عمومی' },
];

export function Palette({ language, desktop, search, library, onSearch, onClose, onGoTo, onExplore }: Props) {
  const box = useRef<HTMLDivElement>(null);
  const [catalog, setCatalog] = useState<CatalogResult[]>([]);
  const [pending, setPending] = useState(false);
  const q = effectiveQuery(search);

  useEffect(() => {
    const el = box.current;
    if (!el) return;
    const target = el.querySelector<HTMLElement>('input:not([disabled])') ?? focusables(el)[0] ?? el;
    target.focus();
  }, []);

  // The catalog search waits 220 ms after the last change; an answer for an older text is dropped.
  useEffect(() => {
    if (!desktop || q.length < CATALOG_MIN_QUERY) {
      setCatalog([]);
      setPending(false);
      return;
    }
    let current = true;
    setPending(true);
    const timer = setTimeout(() => {
      NativeApi.listCatalogItems(API_BASE_URL, catalogRequest(search)).then(
        (page) => {
          if (!current) return;
          const results = (page as { results?: unknown } | null)?.results;
          setCatalog(Array.isArray(results) ? (results.slice(0, MAX_CATALOG) as CatalogResult[]) : []);
          setPending(false);
        },
        () => {
          if (!current) return;
          setCatalog([]);
          setPending(false);
        },
      );
    }, CATALOG_DELAY_MS);
    return () => {
      current = false;
      clearTimeout(timer);
    };
  }, [search, desktop]);

  const rows = q === '' ? [] : [...localRows(q, library.beatmaps, library.skins), ...catalog.map(catalogRow)];
  const choose = (row: PaletteRow) => (row.route === 'catalog' ? onExplore(search.trim()) : onGoTo(row.route));

  return (
    <div
      class="command-palette-scrim"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) onClose();
      }}
    >
      <div
        ref={box}
        class="command-palette"
        role="dialog"
        aria-modal="true"
        aria-label={pick(language, 'Quick search and navigation', 'جست‌وجوی سریع')}
        tabIndex={-1}
        onKeyDown={(event) => box.current && wrapTab(event, box.current)}
      >
        <div class="command-search">
          <span class="command-search-glyph" aria-hidden="true">
            ⌕
          </span>
          <input
            type="text"
            value={search}
            placeholder={pick(language, 'Search maps, skins, or go to a section…', 'نقشه، اسکین یا بخش را جست‌وجو کنید…')}
            aria-label={pick(language, 'Quick search', 'جست‌وجوی سریع')}
            onInput={(event) => onSearch((event.currentTarget as HTMLInputElement).value)}
          />
          <kbd>ESC</kbd>
        </div>
        <div class="command-results">
          {q === '' ? (
            <div class="command-group">
              <div class="command-group-caption">{pick(language, 'GO TO', 'رفتن به بخش')}</div>
              {GO_TO.map((entry) => (
                <button type="button" class="command-result" key={entry.route} onClick={() => onGoTo(entry.route)}>
                  <span class="command-result-icon" aria-hidden="true">
                    {entry.glyph}
                  </span>
                  <span class="command-result-text">
                    <span class="command-result-title">{pick(language, entry.en, entry.fa)}</span>
                    <span class="command-result-line">{pick(language, 'Navigate to section', 'رفتن به بخش')}</span>
                  </span>
                  <kbd>↵</kbd>
                </button>
              ))}
            </div>
          ) : (
            <>
              {GROUPS.map(({ group, en, fa }) => {
                const inGroup = rows.filter((row) => row.group === group);
                if (inGroup.length === 0) return null;
                return (
                  <div class="command-group" key={group}>
                    <div class="command-group-caption">{pick(language, en, fa)}</div>
                    {inGroup.map((row, index) => (
                      <button type="button" class="command-result" key={`${group}-${index}`} onClick={() => choose(row)}>
                        <span class="command-result-icon" aria-hidden="true">
                          {group === 'maps' ? '◫' : group === 'skins' ? '◈' : '⌕'}
                        </span>
                        <span class="command-result-text">
                          <span class="command-result-title" dir="auto">
                            {row.title}
                          </span>
                          <span class="command-result-line" dir="auto">
                            {row.line}
                          </span>
                        </span>
                        <kbd>{group === 'catalog' ? pick(language, 'CATALOG', 'کاتالوگ') : row.hint}</kbd>
                      </button>
                    ))}
                  </div>
                );
              })}
              {pending && (
                <div class="command-note">{pick(language, 'Searching the public catalog…', 'در حال جست‌وجو در کاتالوگ…')}</div>
              )}
              {!pending && rows.length === 0 && (
                <div class="command-note">
                  {pick(language, 'No matching local or catalog items', 'نتیجه‌ای در کتابخانه محلی یا کاتالوگ نیست')}
                </div>
              )}
            </>
          )}
        </div>
        <div class="command-footer">
          <kbd>↑↓</kbd> {pick(language, 'Navigate', 'انتخاب')}
          <kbd>ESC</kbd> {pick(language, 'Close', 'بستن')}
        </div>
      </div>
    </div>
  );
}
