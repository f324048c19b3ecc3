import { useEffect, useRef, useState } from 'preact/hooks';

import type { Record_ } from '../bridge/native';

import { GO_TO, navText } from '../frame/routes';
import type { Language } from '../storage';
import { focusables, wrapTab } from '../frame/focus';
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
import { PALETTE_TEXTS, type PaletteTexts } from './texts';
import './palette.css';
import type { LibrarySnapshot, ResultsPage } from '../bridge/records';

interface Props {
  language: Language;
  desktop: boolean;
  search: string;
  library: LibrarySnapshot;
  onSearch: (text: string) => void;
  onClose: () => void;
  onGoTo: (route: string) => void;
  onExplore: (query: string) => void;
  // Asks the public catalog for the first matches of a request.
  searchCatalog: (request: Record_) => Promise<ResultsPage | null>;
}

const GROUPS: { group: PaletteRow['group']; caption: keyof PaletteTexts }[] = [
  { group: 'maps', caption: 'localMaps' },
  { group: 'skins', caption: 'localSkins' },
  { group: 'catalog', caption: 'publicCatalog' },
];

export function Palette({
  language,
  desktop,
  search,
  library,
  onSearch,
  onClose,
  onGoTo,
  onExplore,
  searchCatalog,
}: Props) {
  const texts = PALETTE_TEXTS[language];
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
      searchCatalog(catalogRequest(search)).then(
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
        aria-label={texts.dialogLabel}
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
            placeholder={texts.placeholder}
            aria-label={texts.quickSearch}
            onInput={(event) => onSearch((event.currentTarget as HTMLInputElement).value)}
          />
          <kbd>ESC</kbd>
        </div>
        <div class="command-results">
          {q === '' ? (
            <div class="command-group">
              <div class="command-group-caption">{texts.goTo}</div>
              {GO_TO.map((entry) => (
                <button type="button" class="command-result" key={entry.route} onClick={() => onGoTo(entry.route)}>
                  <span class="command-result-icon" aria-hidden="true">
                    {entry.glyph}
                  </span>
                  <span class="command-result-text">
                    <span class="command-result-title">{navText(language, entry.text)}</span>
                    <span class="command-result-line">{texts.navigateSection}</span>
                  </span>
                  <kbd>↵</kbd>
                </button>
              ))}
            </div>
          ) : (
            <>
              {GROUPS.map(({ group, caption }) => {
                const inGroup = rows.filter((row) => row.group === group);
                if (inGroup.length === 0) return null;
                return (
                  <div class="command-group" key={group}>
                    <div class="command-group-caption">{PALETTE_TEXTS[language][caption]}</div>
                    {inGroup.map((row, index) => (
                      <button
                        type="button"
                        class="command-result"
                        key={`${group}-${index}`}
                        onClick={() => choose(row)}
                      >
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
                        <kbd>{group === 'catalog' ? texts.catalogHint : row.hint}</kbd>
                      </button>
                    ))}
                  </div>
                );
              })}
              {pending && <div class="command-note">{texts.searchingCatalog}</div>}
              {!pending && rows.length === 0 && <div class="command-note">{texts.noMatches}</div>}
            </>
          )}
        </div>
        <div class="command-footer">
          <kbd>↑↓</kbd> {texts.navigate}
          <kbd>ESC</kbd> {texts.close}
        </div>
      </div>
    </div>
  );
}
