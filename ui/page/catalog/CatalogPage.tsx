// The public catalog: search and filters, paged results in a grid or a list, details, the
// selection with its download and import, and the social actions of each card. The last good
// result pages are kept in the catalog cache and shown when a search fails.

import { useEffect, useRef, useState } from 'preact/hooks';

import { type DownloadReport, NativeApi, type NativeApiTable, type Record_, isDesktopShell } from '../bridge/native';
import { API_BASE_URL } from '../config';
import { caption, countWord, fill, formatCount, formatDate, formatPageNumber } from '../i18n/locale';
import type { NoticeKind } from '../notices/queue';
import { StatusLine } from '../notices/StatusLine';
import type { InstallationRecord } from '../shell/state';
import type { Language } from '../storage';
import { readCurrent, writeCurrent } from '../storage';
import { ACCOUNT_SOURCE, type AccountSource } from './account';
import './catalog.css';
import { clearCatalogCache, readCatalogCache, writeCatalogCache } from './cache';
import { CatalogCard, ImportTargetChoice } from './CatalogCard';
import { CollectionPicker } from './CollectionPicker';
import { failureText } from '../shell/failure';
import { ErrorLine } from './ErrorLine';
import {
  type CatalogFilters,
  EMPTY_FILTERS,
  PAGE_SIZE,
  SORTS,
  TEXT_LIMIT,
  buildQuery,
  cacheKey,
  codePoints,
  cutText,
} from './query';
import {
  type CatalogCollection,
  type CatalogComment,
  type CatalogItem,
  type StableImportFailure,
  defaultTarget,
  hasControl,
  listOf,
  stableTargets,
} from './records';
import { CATALOG_TEXTS, type CatalogTexts } from './texts';

// The native side's own limits and refusals, applied before anything is sent.
export const SELECTION_LIMIT = 100;
export const IMPORT_LIMIT = 20;
export const IMPORT_LIMIT_MESSAGE = `Select between 1 and ${IMPORT_LIMIT} catalog items`;
export const COMMENT_LIMIT = 1000;
export const COMMENT_RULE_MESSAGE = 'Comment must contain 1 to 1000 characters and no control characters';
export const COMMENTS_KEPT = 50;

export interface CatalogPageProps {
  language: Language;
  installations: readonly InstallationRecord[];
  onImported: () => Promise<void>;
  initialQuery?: string;
  onNotify: (message: string, kind: NoticeKind, title?: string) => void;
  accountId: string;
  apiBaseUrl?: string;
  desktop?: boolean;
  api?: NativeApiTable;
  accounts?: AccountSource;
}


const VIEW_KEY = 'catalog-view';

export function downloadSummary(language: Language, t: CatalogTexts, report: DownloadReport) {
  const d = listOf(report.downloaded).length;
  const s = listOf(report.skipped).length;
  const failures = listOf<string>(report.failures);
  const summary =
    d === 0 && s === 0 && failures.length === 0
      ? CATALOG_TEXTS[language].noneDownloaded
      : d > 0 && s > 0
        ? fill(CATALOG_TEXTS[language].someSkipped, { d: formatCount(d), s: formatCount(s) })
        : s > 0
          ? fill(CATALOG_TEXTS[language].allExisted, { s: formatCount(s) })
          : `${d} ${t.downloadDone}`;
  const cleanup = report.cleanup_warning === true;
  if (failures.length === 0 && !cleanup) return { error: false, text: summary };
  let text = summary;
  if (failures.length > 0) text += ` ${failures.join('; ')}`;
  if (cleanup) text += ` ${t.cleanupWarning}`;
  return { error: true, text };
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
    api = NativeApi,
    accounts = ACCOUNT_SOURCE,
  } = props;
  const t = CATALOG_TEXTS[language];

  const [filters, setFilters] = useState<CatalogFilters>(EMPTY_FILTERS);
  const [results, setResults] = useState<CatalogItem[]>([]);
  const [total, setTotal] = useState(0);
  const [currentPage, setCurrentPage] = useState(0);
  const [searched, setSearched] = useState(false);
  const [loading, setLoading] = useState(false);
  const [view, setView] = useState<'grid' | 'list'>(() => (readCurrent(VIEW_KEY) === 'list' ? 'list' : 'grid'));
  const [selection, setSelection] = useState<ReadonlySet<string>>(new Set());
  const [folder, setFolder] = useState('');
  const [chosenTarget, setChosenTarget] = useState('');
  const [importBusy, setImportBusy] = useState(false);
  const [detail, setDetail] = useState<{ sha256: string; item: CatalogItem } | null>(null);
  const [detailLoading, setDetailLoading] = useState(false);
  const [error, setErrorText] = useState('');
  const [status, setStatus] = useState('');

  const [marks, setMarks] = useState<ReadonlyMap<string, boolean>>(new Map());
  const [openComments, setOpenComments] = useState<ReadonlySet<string>>(new Set());
  const [comments, setComments] = useState<ReadonlyMap<string, CatalogComment[]>>(new Map());
  const [drafts, setDrafts] = useState<ReadonlyMap<string, string>>(new Map());
  const [favoriteSlot, setFavoriteSlot] = useState('');
  const [commentSlot, setCommentSlot] = useState('');
  const [picker, setPicker] = useState<{ collections: CatalogCollection[]; chosen: string } | null>(null);
  const [adding, setAdding] = useState(false);

  const searchNumber = useRef(0);
  const detailNumber = useRef(0);
  // Answers read the state as it is when they land, not as it was when they were asked for.
  const live = useRef({ filters, results, comments, openComments, language });
  live.current = { filters, results, comments, openComments, language };

  const signedIn = accountId !== '';
  const targets = stableTargets(installations);
  const fallbackTarget = defaultTarget(targets);
  const target = targets.some((i) => String(i.id) === chosenTarget)
    ? chosenTarget
    : fallbackTarget
      ? String(fallbackTarget.id)
      : '';

  function setError(text: string): void {
    setErrorText(text);
    if (text !== '') onNotify(text, 'error', CATALOG_TEXTS[live.current.language].title);
  }

  const selectedItems = (): CatalogItem[] => live.current.results.filter((item) => selection.has(item.sha256));

  function take(received: CatalogItem[], count: number, page: number, append: boolean): void {
    if (append) {
      const seen = new Set(live.current.results.map((item) => item.sha256));
      const added = received.filter((item) => {
        if (seen.has(item.sha256)) return false;
        seen.add(item.sha256);
        return true;
      });
      setResults([...live.current.results, ...added]);
    } else {
      setResults(received);
      setSelection(new Set());
    }
    setTotal(count);
    setCurrentPage(page);
    setSearched(true);
    setDetail(null);
  }

  async function search(page: number, append: boolean, queryText?: string): Promise<void> {
    if (!desktop) return setError(t.localOnly);
    if (apiBaseUrl === '') return setError(t.apiMissing);
    searchNumber.current += 1;
    const number = searchNumber.current;
    const request = buildQuery(live.current.filters, page, queryText ?? live.current.filters.query);
    const key = cacheKey(apiBaseUrl, request);
    setLoading(true);
    setError('');
    try {
      const reply = await api.listCatalogItems(apiBaseUrl, request as unknown as Record_);
      if (number !== searchNumber.current) return;
      const received = listOf<CatalogItem>(reply?.results);
      const count = typeof reply?.count === 'number' ? reply.count : received.length;
      writeCatalogCache(key, count, received);
      setStatus('');
      take(received, count, page, append);
    } catch (failure) {
      if (number !== searchNumber.current) return;
      const entry = append ? null : readCatalogCache(key);
      if (entry) {
        take(entry.results as CatalogItem[], entry.count, page, false);
        setError('');
        setStatus(`${t.cached} ${formatDate(live.current.language, entry.savedAt, 'dateTimeMedium')}`);
        return;
      }
      setError(failureText(failure, t.error));
    } finally {
      if (number === searchNumber.current) setLoading(false);
    }
  }

  useEffect(() => {
    const text = initialQuery.trim();
    if (text === '') return;
    const query = cutText(text, TEXT_LIMIT);
    const next = { ...live.current.filters, query };
    live.current.filters = next;
    setFilters(next);
    setCurrentPage(0);
    void search(1, false, query);
  }, [initialQuery]);

  const setFilter = <K extends keyof CatalogFilters>(name: K, value: CatalogFilters[K]) => {
    const next = { ...live.current.filters, [name]: value };
    live.current.filters = next;
    setFilters(next);
  };

  function clearFilters(): void {
    live.current.filters = EMPTY_FILTERS;
    setFilters(EMPTY_FILTERS);
    setSearched(false);
    setResults([]);
    setTotal(0);
    setCurrentPage(0);
    setSelection(new Set());
    setStatus('');
  }

  function chooseView(next: 'grid' | 'list'): void {
    setView(next);
    writeCurrent(VIEW_KEY, next);
  }

  const pageRange = results.slice(Math.max(0, (currentPage - 1) * PAGE_SIZE), currentPage * PAGE_SIZE);
  const pageTicked = pageRange.length > 0 && pageRange.every((item) => selection.has(item.sha256));

  function togglePage(): void {
    const next = new Set(selection);
    for (const item of pageRange) {
      if (pageTicked) next.delete(item.sha256);
      else next.add(item.sha256);
    }
    setSelection(next);
  }

  function toggleItem(sha256: string): void {
    setSelection((old) => {
      const next = new Set(old);
      if (next.has(sha256)) next.delete(sha256);
      else next.add(sha256);
      return next;
    });
  }

  async function openDetails(item: CatalogItem): Promise<void> {
    if (detail?.sha256 === item.sha256) {
      setDetail(null);
      return;
    }
    if (!desktop) return setError(t.localOnly);
    if (apiBaseUrl === '') return setError(t.apiMissing);
    detailNumber.current += 1;
    const number = detailNumber.current;
    setDetailLoading(true);
    setDetail(null);
    setError('');
    try {
      const reply = await api.getCatalogItem(apiBaseUrl, item.sha256);
      if (number === detailNumber.current) setDetail({ sha256: item.sha256, item: reply });
    } catch (failure) {
      if (number === detailNumber.current) setError(failureText(failure, t.detailFailed));
    } finally {
      if (number === detailNumber.current) setDetailLoading(false);
    }
  }

  async function chooseFolder(): Promise<void> {
    try {
      const answer = await api.selectDirectory();
      if (typeof answer === 'string') setFolder(answer);
    } catch {
      // a dialog that cannot open leaves the folder as it was
    }
  }

  async function download(): Promise<void> {
    if (!desktop) return setError(t.localOnly);
    if (folder === '') return setError(t.destinationMissing);
    if (apiBaseUrl === '') return setError(t.apiMissing);
    const items = selectedItems();
    if (items.length === 0 || items.length > SELECTION_LIMIT) return setError(t.error);
    setLoading(true);
    setError('');
    setStatus('');
    try {
      const report = await api.downloadCatalogItems(apiBaseUrl, items, folder);
      const outcome = downloadSummary(live.current.language, t, report ?? {});
      if (outcome.error) setError(outcome.text);
      else setStatus(outcome.text);
    } catch (failure) {
      setError(failureText(failure, t.error));
    } finally {
      setLoading(false);
    }
  }

  async function importSelected(): Promise<void> {
    if (!desktop) return setError(t.localOnly);
    if (target === '') return setError(t.importUnavailable);
    if (apiBaseUrl === '') return setError(t.apiMissing);
    const items = selectedItems();
    if (items.length === 0 || items.length > SELECTION_LIMIT) return setError(t.error);
    // The native import takes at most 20 items; its own refusal is said here, before sending.
    if (items.length > IMPORT_LIMIT) return setError(IMPORT_LIMIT_MESSAGE);
    setImportBusy(true);
    setError('');
    setStatus('');
    try {
      const report = await api.importCatalogItemsToInstallation(apiBaseUrl, items, Number(target));
      const imported = listOf(report?.imported).length;
      const skipped = listOf(report?.skipped).length;
      const failures = listOf<StableImportFailure>(report?.failures);
      const cleanup = report?.cleanup_warning === true;
      const lang = live.current.language;
      const parts: string[] = [];
      if (imported > 0) {
        try {
          await onImported();
          parts.push(t.importDone);
        } catch {
          parts.push(t.importRefreshFailed);
        }
      }
      if (skipped > 0)
        parts.push(
          fill(CATALOG_TEXTS[lang].skippedPresent, { skipped: formatCount(skipped) }),
        );
      if (imported === 0 && skipped === 0) parts.push(t.importNone);
      if (failures.length > 0)
        parts.push(`${t.importPartial} ${failures.map((f) => `${f.title}: ${f.error}`).join('; ')}`);
      if (cleanup) parts.push(t.cleanupWarning);
      const text = parts.join(' ');
      if (failures.length > 0 || cleanup || (imported === 0 && skipped === 0)) setError(text);
      else setStatus(text);
    } catch (failure) {
      setError(failureText(failure, t.error));
    } finally {
      setImportBusy(false);
    }
  }

  function selectForTransfer(sha256: string): void {
    setSelection(new Set(selection).add(sha256));
    setDetail(null);
  }

  async function toggleFavorite(sha256: string): Promise<void> {
    if (!signedIn) return setError(t.signIn);
    if (!desktop) return setError(t.localOnly);
    setFavoriteSlot(sha256);
    setError('');
    try {
      const reply = await api.toggleCatalogFavorite(accountId, apiBaseUrl, sha256);
      const count = reply?.favorite_count;
      setResults(
        live.current.results.map((item) =>
          item.sha256 === sha256 && typeof count === 'number' ? { ...item, favorite_count: count } : item,
        ),
      );
      setMarks((old) => new Map(old).set(sha256, reply?.favorited === true));
      setStatus(t.favoriteDone);
    } catch (failure) {
      setError(failureText(failure, t.error));
    } finally {
      setFavoriteSlot('');
    }
  }

  async function toggleComments(sha256: string): Promise<void> {
    const wasOpen = live.current.openComments.has(sha256);
    const flipped = new Set(live.current.openComments);
    if (wasOpen) flipped.delete(sha256);
    else flipped.add(sha256);
    live.current.openComments = flipped;
    setOpenComments(flipped);
    if (wasOpen || live.current.comments.has(sha256)) return;
    setCommentSlot(sha256);
    setError('');
    try {
      const reply = await api.listCatalogComments(apiBaseUrl, sha256);
      const loaded = listOf<CatalogComment>(reply?.results).slice(0, COMMENTS_KEPT);
      const next = new Map(live.current.comments).set(sha256, loaded);
      live.current.comments = next;
      setComments(next);
    } catch (failure) {
      setError(failureText(failure, t.error));
      const closed = new Set(live.current.openComments);
      closed.delete(sha256);
      live.current.openComments = closed;
      setOpenComments(closed);
    } finally {
      setCommentSlot('');
    }
  }

  async function postComment(sha256: string): Promise<void> {
    if (!signedIn) return setError(t.commentLogin);
    const text = drafts.get(sha256) ?? '';
    if (text.trim() === '' || codePoints(text) > COMMENT_LIMIT) return setError(t.commentInvalid);
    if (hasControl(text)) return setError(COMMENT_RULE_MESSAGE);
    setCommentSlot(sha256);
    setError('');
    try {
      const posted = await api.createCatalogComment(accountId, apiBaseUrl, sha256, text);
      const next = new Map(live.current.comments).set(
        sha256,
        [posted, ...(live.current.comments.get(sha256) ?? [])].slice(0, COMMENTS_KEPT),
      );
      live.current.comments = next;
      setComments(next);
      setDrafts((old) => new Map(old).set(sha256, ''));
      setStatus('');
    } catch (failure) {
      setError(failureText(failure, t.error));
    } finally {
      setCommentSlot('');
    }
  }

  async function openPicker(): Promise<void> {
    if (!signedIn) return setError(t.signIn);
    setError('');
    try {
      const reply = await api.listCatalogCollections(apiBaseUrl, accountId, 1);
      // Only the signed-in user's own collections can take items.
      const me = accounts.username(accountId);
      const own = listOf<CatalogCollection>(reply?.results).filter(
        (c) => c.owner_username !== '' && c.owner_username === me,
      );
      setPicker({ collections: own, chosen: own[0]?.id ?? '' });
    } catch (failure) {
      setError(failureText(failure, t.collectionLoadError));
    }
  }

  async function addToCollection(): Promise<void> {
    if (!signedIn || !picker || picker.chosen === '') return setError(t.signIn);
    const hashes = selectedItems().map((item) => item.sha256);
    if (hashes.length === 0 || hashes.length > SELECTION_LIMIT) return setError(t.error);
    setAdding(true);
    setError('');
    setStatus('');
    try {
      const reply = await api.addCatalogCollectionItems(accountId, apiBaseUrl, picker.chosen, hashes);
      setStatus(`${t.collectionAdded} ${typeof reply?.title === 'string' ? reply.title : ''}`);
      setPicker(null);
      setSelection(new Set());
    } catch (failure) {
      setError(failureText(failure, t.error));
    } finally {
      setAdding(false);
    }
  }

  const pageNumber = (value: number) => formatPageNumber(language, value);
  const selectedCount = results.filter((item) => selection.has(item.sha256)).length;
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
            onChange={(e) => setFilter('itemType', (e.currentTarget as HTMLSelectElement).value as CatalogFilters['itemType'])}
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
            <p>
              {CATALOG_TEXTS[language].searchHelp}
            </p>
            <button type="button" class="button button-quiet" disabled={loading} onClick={() => void search(1, false, '')}>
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
                <input type="checkbox" checked={pageTicked} onChange={togglePage} />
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
                onClick={() => chooseView('grid')}
              >
                ▦
              </button>
              <button
                type="button"
                aria-label={t.listView}
                aria-pressed={view === 'list'}
                class={view === 'list' ? 'is-active' : undefined}
                onClick={() => chooseView('list')}
              >
                ☷
              </button>
            </div>
          )}
          {loading && <span class="catalog-loading">{t.loading}</span>}
          {searched && (
            <button
              type="button"
              class="button button-quiet"
              onClick={() => {
                clearCatalogCache();
                setStatus('');
              }}
            >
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
          <button type="button" class="button button-quiet" onClick={() => setSelection(new Set())}>
            {t.clearSelection}
          </button>
          <button type="button" class="button button-quiet" disabled={adding || overLimit} onClick={() => void openPicker()}>
            {t.addToCollection}
          </button>
          <label class="field catalog-import-target">
            <span>{t.importInto}</span>
            <ImportTargetChoice
              t={t}
              targets={targets}
              target={target}
              defaultTargetId={fallbackTarget?.id}
              onTarget={setChosenTarget}
            />
          </label>
          <button
            type="button"
            class="button button-coral"
            disabled={loading || importBusy || overLimit || target === ''}
            onClick={() => void importSelected()}
          >
            {importBusy ? t.importProgress : t.importSelected}
          </button>
          <button type="button" class="button button-quiet catalog-folder" onClick={() => void chooseFolder()}>
            {folder || t.chooseDestination}
          </button>
          <button
            type="button"
            class="button button-coral"
            disabled={loading || importBusy || overLimit}
            onClick={() => void download()}
          >
            {loading ? t.loading : t.downloadSelected}
          </button>
        </div>
      )}

      <ErrorLine text={error} retry={loading ? t.loading : t.retry} disabled={loading} onRetry={() => void search(1, false)} />
      <StatusLine text={status} />

      {picker && (
        <CollectionPicker
          t={t}
          collections={picker.collections}
          chosen={picker.chosen}
          adding={adding}
          onChoose={(id) => setPicker({ ...picker, chosen: id })}
          onAdd={() => void addToCollection()}
          onClose={() => setPicker(null)}
        />
      )}

      {searched && !loading && results.length === 0 && error === '' && (
        <div class="empty-state catalog-empty">
          <span class="empty-orbit" aria-hidden="true">
            ⌕
          </span>
          <strong>{t.empty}</strong>
          <p>{t.emptyHelp}</p>
          <button type="button" class="button button-quiet" onClick={clearFilters}>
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
              onToggleSelected={() => toggleItem(item.sha256)}
              detail={detail?.sha256 === item.sha256 ? detail.item : null}
              detailLoading={detailLoading}
              onDetails={() => void openDetails(item)}
              onCloseDetails={() => setDetail(null)}
              onSelectForTransfer={() => selectForTransfer(item.sha256)}
              targets={targets}
              target={target}
              defaultTargetId={fallbackTarget?.id}
              onTarget={setChosenTarget}
              signedIn={signedIn}
              mark={marks.get(item.sha256)}
              favoriteBusy={favoriteSlot === item.sha256}
              onFavorite={() => void toggleFavorite(item.sha256)}
              commentsOpen={openComments.has(item.sha256)}
              comments={comments.get(item.sha256)}
              commentBusy={commentSlot === item.sha256}
              draft={drafts.get(item.sha256) ?? ''}
              onDraft={(text) => setDrafts((old) => new Map(old).set(item.sha256, text))}
              onToggleComments={() => void toggleComments(item.sha256)}
              onPost={() => void postComment(item.sha256)}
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
