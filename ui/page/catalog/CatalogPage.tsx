// The public catalog: search and filters, paged results in a grid or a list, details, the
// selection with its download and import, and the social actions of each card. The last good
// result pages are kept in the catalog cache and shown when a search fails.

import { useEffect, useRef, useState } from 'preact/hooks';

import { type NativeApiTable, isDesktopShell } from '../bridge/native';
import { API_BASE_URL } from '../config';
import { caption, countWord, formatPageNumber } from '../i18n/locale';
import type { NoticeKind } from '../notices/queue';
import { StatusLine } from '../notices/StatusLine';
import { useSource } from '../store/store';
import type { Language } from '../storage';
import { ACCOUNT_SOURCE, type AccountSource } from './account';
import './catalog.css';
import { CatalogCard, ImportTargetChoice } from './CatalogCard';
import {
  type CatalogContext,
  type Catalog,
  SELECTION_LIMIT,
  createCatalog,
  importTargets,
  pageTicked,
  selectedItems,
} from './catalogState';
import { CollectionPicker } from './CollectionPicker';
import { ErrorLine } from './ErrorLine';
import { type CatalogFilters, SORTS, TEXT_LIMIT } from './query';
import { CATALOG_TEXTS } from './texts';
import type { InstallationRecord } from '../bridge/records';

export interface CatalogPageProps {
  language: Language;
  installations: readonly InstallationRecord[];
  onImported: () => Promise<void>;
  initialQuery?: string;
  onNotify: (message: string, kind: NoticeKind, title?: string) => void;
  accountId: string;
  apiBaseUrl?: string;
  desktop?: boolean;
  api: NativeApiTable;
  accounts?: AccountSource;
  // The catalog as the composition keeps it: the page leaves its results, selection and folder
  // there when the user goes elsewhere, and finds them again on coming back. Without it the page
  // makes its own.
  catalog?: Catalog;
}

export function CatalogPage(props: CatalogPageProps) {
  const {
    language,
    installations,
    onImported,
    initialQuery = '',
    onNotify,
    accountId,
    apiBaseUrl = API_BASE_URL,
    desktop = isDesktopShell(),
    api,
    accounts = ACCOUNT_SOURCE,
    catalog: given,
  } = props;
  const t = CATALOG_TEXTS[language];

  // The catalog reads the page's inputs as they are when it needs them.
  const now: CatalogContext = {
    api,
    apiBaseUrl,
    desktop,
    accounts,
    language,
    accountId,
    installations,
    onImported,
    onNotify,
  };
  const context = useRef(now);
  context.current = now;
  const [catalog] = useState(() => given ?? createCatalog(() => context.current));
  // Coming back to the same search finds it as it was left.
  const [cameBack] = useState(() => catalog.comeBack(initialQuery));
  const resumed = useRef(cameBack);
  const state = useSource(catalog);
  useEffect(() => catalog.showing(initialQuery), [initialQuery]);
  useEffect(() => catalog.leave, []);
  const {
    filters,
    results,
    total,
    currentPage,
    searched,
    loading,
    view,
    selection,
    folder,
    importBusy,
    detail,
    detailLoading,
    error,
    status,
    marks,
    openComments,
    comments,
    drafts,
    favoriteSlot,
    commentSlot,
    picker,
    adding,
  } = state;

  useEffect(() => {
    if (resumed.current) {
      resumed.current = false;
      return;
    }
    catalog.searchFor(initialQuery);
  }, [initialQuery]);

  const signedIn = accountId !== '';
  const { targets, fallback: fallbackTarget, target } = importTargets(state, installations);
  const setFilter = catalog.setFilter;
  const search = catalog.search;

  const pageNumber = (value: number) => formatPageNumber(language, value);
  const selectedCount = selectedItems(state).length;
  const overLimit = selectedCount > SELECTION_LIMIT;
  const sortLabels: Record<string, string> = {
    newest: t.newest,
    downloads: t.downloads,
    favorites: t.favorites,
    plays: t.plays,
    difficulty_asc: t.easy,
    difficulty_desc: t.hard,
  };

  return (
    <section
      class={detail ? 'page catalog-page has-details' : 'page catalog-page'}
      data-section="catalog"
      aria-label={CATALOG_TEXTS[language].publicCatalog}
    >
      <p class="page-eyebrow">{caption(language, 'QUARNS / CATALOG')}</p>
      <h1 class="page-title">{CATALOG_TEXTS[language].title}</h1>
      <p class="page-intro">{t.intro}</p>
      <form
        class="catalog-filters"
        onSubmit={(event) => {
          event.preventDefault();
          void search(1, false);
        }}
      >
        <label class="field catalog-query">
          <span>{t.search}</span>
          <input
            class="catalog-search-input"
            type="search"
            maxLength={TEXT_LIMIT}
            value={filters.query}
            onInput={(e) => setFilter('query', (e.currentTarget as HTMLInputElement).value)}
          />
        </label>
        <label class="field">
          <span>{t.tags}</span>
          <input
            type="text"
            maxLength={TEXT_LIMIT}
            value={filters.tags}
            onInput={(e) => setFilter('tags', (e.currentTarget as HTMLInputElement).value)}
          />
        </label>
        <label class="field">
          <span>{t.type}</span>
          <select
            value={filters.itemType}
            onChange={(e) =>
              setFilter('itemType', (e.currentTarget as HTMLSelectElement).value as CatalogFilters['itemType'])
            }
          >
            <option value="">{t.allTypes}</option>
            <option value="beatmap">{t.beatmap}</option>
            <option value="skin">{t.skin}</option>
          </select>
        </label>
        <label class="field">
          <span>{t.mode}</span>
          <select
            value={filters.mode}
            onChange={(e) => setFilter('mode', (e.currentTarget as HTMLSelectElement).value as CatalogFilters['mode'])}
          >
            <option value="">{t.allModes}</option>
            {t.modeNames.map((name, i) => (
              <option key={name} value={String(i)}>
                {name}
              </option>
            ))}
          </select>
        </label>
        <label class="field">
          <span>{t.minStars}</span>
          <input
            type="number"
            min={0}
            max={20}
            step={0.1}
            value={filters.minStars}
            onInput={(e) => setFilter('minStars', (e.currentTarget as HTMLInputElement).value)}
          />
        </label>
        <label class="field">
          <span>{t.maxStars}</span>
          <input
            type="number"
            min={0}
            max={20}
            step={0.1}
            value={filters.maxStars}
            onInput={(e) => setFilter('maxStars', (e.currentTarget as HTMLInputElement).value)}
          />
        </label>
        <label class="field">
          <span>{t.sort}</span>
          <select
            value={filters.sort}
            onChange={(e) => setFilter('sort', (e.currentTarget as HTMLSelectElement).value as CatalogFilters['sort'])}
          >
            {SORTS.map((sort) => (
              <option key={sort} value={sort}>
                {sortLabels[sort]}
              </option>
            ))}
          </select>
        </label>
        <button type="submit" class="button button-coral catalog-search-button" disabled={loading}>
          {loading ? t.loading : t.searchButton}
        </button>
      </form>

      <div class="catalog-results-head">
        {!searched ? (
          <div class="catalog-first-search">
            <span class="empty-orbit" aria-hidden="true">
              ⌕
            </span>
            <strong>{t.searchFirst}</strong>
            <p>{CATALOG_TEXTS[language].searchHelp}</p>
            <button
              type="button"
              class="button button-quiet"
              disabled={loading}
              onClick={() => void search(1, false, '')}
            >
              {t.browseAll}
            </button>
            <span class="catalog-hint">{CATALOG_TEXTS[language].filtersResults}</span>
          </div>
        ) : (
          <div class="catalog-count">
            <strong>
              {pageNumber(total)} {countWord(total, t.countOne, t.count)}
            </strong>
            {results.length > 0 && (
              <label class="catalog-select-page">
                <input type="checkbox" checked={pageTicked(state)} onChange={catalog.togglePage} />
                <span>{t.selectPage}</span>
              </label>
            )}
          </div>
        )}
        <div class="catalog-tools">
          {searched && results.length > 0 && (
            <div class="view-switch catalog-view-switch" role="group" aria-label={CATALOG_TEXTS[language].catalogView}>
              <button
                type="button"
                aria-label={t.gridView}
                aria-pressed={view === 'grid'}
                class={view === 'grid' ? 'is-active' : undefined}
                onClick={() => catalog.chooseView('grid')}
              >
                ▦
              </button>
              <button
                type="button"
                aria-label={t.listView}
                aria-pressed={view === 'list'}
                class={view === 'list' ? 'is-active' : undefined}
                onClick={() => catalog.chooseView('list')}
              >
                ☷
              </button>
            </div>
          )}
          {loading && <span class="catalog-loading">{t.loading}</span>}
          {searched && (
            <button type="button" class="button button-quiet" onClick={catalog.clearCache}>
              {t.clearCache}
            </button>
          )}
        </div>
      </div>

      {searched && results.length > 0 && selection.size > 0 && (
        <div class="catalog-selection-bar">
          <span aria-live="polite">
            {pageNumber(selectedCount)} {t.selected}
          </span>
          <button type="button" class="button button-quiet" onClick={catalog.clearSelection}>
            {t.clearSelection}
          </button>
          <button
            type="button"
            class="button button-quiet"
            disabled={adding || overLimit}
            onClick={() => void catalog.openPicker()}
          >
            {t.addToCollection}
          </button>
          <label class="field catalog-import-target">
            <span>{t.importInto}</span>
            <ImportTargetChoice
              t={t}
              targets={targets}
              target={target}
              defaultTargetId={fallbackTarget?.id}
              onTarget={catalog.chooseTarget}
            />
          </label>
          <button
            type="button"
            class="button button-coral"
            disabled={loading || importBusy || overLimit || target === ''}
            onClick={() => void catalog.importSelected()}
          >
            {importBusy ? t.importProgress : t.importSelected}
          </button>
          <button type="button" class="button button-quiet catalog-folder" onClick={() => void catalog.chooseFolder()}>
            {folder || t.chooseDestination}
          </button>
          <button
            type="button"
            class="button button-coral"
            disabled={loading || importBusy || overLimit}
            onClick={() => void catalog.download()}
          >
            {loading ? t.loading : t.downloadSelected}
          </button>
        </div>
      )}

      <ErrorLine
        text={error}
        language={language}
        retryable={state.searchError}
        retry={loading ? t.loading : t.retry}
        disabled={loading}
        onRetry={() => void search(1, false)}
      />
      <StatusLine text={status} language={language} />

      {picker && (
        <CollectionPicker
          t={t}
          collections={picker.collections}
          chosen={picker.chosen}
          adding={adding}
          onChoose={catalog.choosePickerCollection}
          onAdd={() => void catalog.addToCollection()}
          onClose={catalog.closePicker}
        />
      )}

      {searched && !loading && results.length === 0 && error === '' && (
        <div class="empty-state catalog-empty">
          <span class="empty-orbit" aria-hidden="true">
            ⌕
          </span>
          <strong>{t.empty}</strong>
          <p>{t.emptyHelp}</p>
          <button type="button" class="button button-quiet" onClick={catalog.clearFilters}>
            {t.clearFilters}
          </button>
        </div>
      )}

      {loading && results.length === 0 && (
        <div class="catalog-results catalog-view-grid" aria-busy="true" aria-label={t.loading}>
          {[0, 1, 2, 3].map((i) => (
            <div key={i} class="catalog-placeholder" />
          ))}
        </div>
      )}

      {results.length > 0 && (
        <div class={view === 'list' ? 'catalog-results catalog-view-list' : 'catalog-results catalog-view-grid'}>
          {results.map((item) => (
            <CatalogCard
              key={item.sha256}
              language={language}
              t={t}
              item={item}
              selected={selection.has(item.sha256)}
              onToggleSelected={() => catalog.toggleItem(item.sha256)}
              detail={detail?.sha256 === item.sha256 ? detail.item : null}
              detailLoading={detailLoading}
              onDetails={() => void catalog.openDetails(item)}
              onCloseDetails={catalog.closeDetails}
              onSelectForTransfer={() => catalog.selectForTransfer(item.sha256)}
              targets={targets}
              target={target}
              defaultTargetId={fallbackTarget?.id}
              onTarget={catalog.chooseTarget}
              signedIn={signedIn}
              mark={marks.get(item.sha256)}
              favoriteBusy={favoriteSlot === item.sha256}
              onFavorite={() => void catalog.toggleFavorite(item.sha256)}
              commentsOpen={openComments.has(item.sha256)}
              comments={comments.get(item.sha256)}
              commentBusy={commentSlot === item.sha256}
              draft={drafts.get(item.sha256) ?? ''}
              onDraft={(text) => catalog.setDraft(item.sha256, text)}
              onToggleComments={() => void catalog.toggleComments(item.sha256)}
              onPost={() => void catalog.postComment(item.sha256)}
            />
          ))}
        </div>
      )}
      {searched && results.length < total && (
        <button
          type="button"
          class="button button-quiet catalog-load-more"
          disabled={loading}
          onClick={() => void search(currentPage + 1, true)}
        >
          {loading ? t.loading : t.loadMore}
        </button>
      )}
    </section>
  );
}
