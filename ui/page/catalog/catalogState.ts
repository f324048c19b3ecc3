// The public catalog's state and what the page does with it: searches and paging, details, the
// selection with its download and import, favourites, comments and adding to a collection. The
// state lives in a small store so that an answer compares against the state as it is when it
// lands; every call the page makes is a plain function here, testable without the DOM.

import type { NativeApiTable, Record_ } from '../bridge/native';
import { fill, formatCount, formatDate } from '../i18n/locale';
import type { NoticeKind } from '../notices/queue';
import { createStore } from '../store/store';
import { downloadSummary } from '../parts/downloads';
import { failureText } from '../i18n/failure';
import type { Language } from '../storage';
import { readCurrent, writeCurrent } from '../storage';
import type { AccountSource } from './account';
import { clearCatalogCache, readCatalogCache, writeCatalogCache } from './cache';
import {
  type CatalogFilters,
  EMPTY_FILTERS,
  PAGE_SIZE,
  TEXT_LIMIT,
  buildQuery,
  cacheKey,
  codePoints,
  cutText,
} from './query';
import { defaultTarget, hasControl, listOf, stableTargets } from './records';
import { CATALOG_TEXTS, type CatalogTexts } from './texts';
import type {
  CatalogCollection,
  CatalogComment,
  CatalogItem,
  InstallationRecord,
  StableImportFailure,
} from '../bridge/records';

// The native side's own limits and refusals, applied before anything is sent.
export const SELECTION_LIMIT = 100;
export const IMPORT_LIMIT = 20;
export const IMPORT_LIMIT_MESSAGE = `Select between 1 and ${IMPORT_LIMIT} catalog items`;
export const COMMENT_LIMIT = 1000;
export const COMMENT_RULE_MESSAGE = 'Comment must contain 1 to 1000 characters and no control characters';
export const COMMENTS_KEPT = 50;

export const VIEW_KEY = 'catalog-view';

export type CatalogView = 'grid' | 'list';

export interface CollectionChoice {
  collections: CatalogCollection[];
  chosen: string;
}

export interface CatalogState {
  filters: CatalogFilters;
  results: CatalogItem[];
  total: number;
  currentPage: number;
  searched: boolean;
  loading: boolean;
  view: CatalogView;
  selection: ReadonlySet<string>;
  folder: string;
  chosenTarget: string;
  importBusy: boolean;
  detail: { sha256: string; item: CatalogItem } | null;
  detailLoading: boolean;
  error: string;
  // Whether the error is the search's own, which a retry repeats.
  searchError: boolean;
  status: string;
  // Per item: whether the signed-in user has it among the favourites, once known.
  marks: ReadonlyMap<string, boolean>;
  openComments: ReadonlySet<string>;
  comments: ReadonlyMap<string, CatalogComment[]>;
  drafts: ReadonlyMap<string, string>;
  // The item whose favourite or comment call is running, or ''.
  favoriteSlot: string;
  commentSlot: string;
  picker: CollectionChoice | null;
  adding: boolean;
}

export function initialCatalogState(
  view: CatalogView = readCurrent(VIEW_KEY) === 'list' ? 'list' : 'grid',
): CatalogState {
  return {
    filters: EMPTY_FILTERS,
    results: [],
    total: 0,
    currentPage: 0,
    searched: false,
    loading: false,
    view,
    selection: new Set(),
    folder: '',
    chosenTarget: '',
    importBusy: false,
    detail: null,
    detailLoading: false,
    error: '',
    searchError: false,
    status: '',
    marks: new Map(),
    openComments: new Set(),
    comments: new Map(),
    drafts: new Map(),
    favoriteSlot: '',
    commentSlot: '',
    picker: null,
    adding: false,
  };
}

export type CatalogAction =
  | { type: 'status'; text: string }
  | { type: 'error'; text: string; fromSearch?: boolean }
  | { type: 'loading'; busy: boolean }
  // The page comes back: what was running when it left answers nobody.
  | { type: 'resumed' }
  // A new query starts again from the first page.
  | { type: 'query'; query: string }
  | { type: 'filter'; filter: FilterChange }
  | { type: 'clearFilters' }
  | { type: 'view'; view: CatalogView }
  | { type: 'detailLoading' }
  | { type: 'detail'; sha256: string; item: CatalogItem }
  | { type: 'detailLoaded' }
  | { type: 'closeDetails' }
  | { type: 'folder'; folder: string }
  | { type: 'target'; id: string }
  | { type: 'importBusy'; busy: boolean }
  | { type: 'clearSelection' }
  | { type: 'favoriteSlot'; sha256: string }
  | { type: 'commentSlot'; sha256: string }
  // The user's own collections arrived; the first is chosen.
  | { type: 'picker'; collections: CatalogCollection[] }
  | { type: 'pickerChoice'; id: string }
  | { type: 'closePicker' }
  | { type: 'adding'; busy: boolean }
  // Added to a collection: the picker closes and the selection empties.
  | { type: 'added'; status: string }
  // A result page arrived; appended pages skip the items already shown and keep the selection.
  | { type: 'results'; received: CatalogItem[]; count: number; page: number; append: boolean }
  | { type: 'toggleItem'; sha256: string }
  | { type: 'togglePage' }
  | { type: 'pickForTransfer'; sha256: string }
  | { type: 'favorited'; sha256: string; count: unknown; favorited: boolean }
  | { type: 'commentsOpen'; sha256: string; open: boolean }
  | { type: 'comments'; sha256: string; comments: CatalogComment[] }
  | { type: 'commentPosted'; sha256: string; comment: CatalogComment }
  | { type: 'draft'; sha256: string; text: string };

// One filter and its new value.
type FilterChange = { [K in keyof CatalogFilters]: { name: K; value: CatalogFilters[K] } }[keyof CatalogFilters];

// The items shown on the current result page.
export const pageRange = (state: CatalogState): CatalogItem[] =>
  state.results.slice(Math.max(0, (state.currentPage - 1) * PAGE_SIZE), state.currentPage * PAGE_SIZE);

export function pageTicked(state: CatalogState): boolean {
  const range = pageRange(state);
  return range.length > 0 && range.every((item) => state.selection.has(item.sha256));
}

export const selectedItems = (state: CatalogState): CatalogItem[] =>
  state.results.filter((item) => state.selection.has(item.sha256));

// The stable installations imports can go to, and the one chosen: the user's choice while it is
// still offered, else the default one.
export function importTargets(state: CatalogState, installations: readonly InstallationRecord[]) {
  const targets = stableTargets(installations);
  const fallback = defaultTarget(targets);
  const target = targets.some((i) => String(i.id) === state.chosenTarget)
    ? state.chosenTarget
    : fallback
      ? String(fallback.id)
      : '';
  return { targets, fallback, target };
}

function toggled<T>(set: ReadonlySet<T>, key: T, on = !set.has(key)): Set<T> {
  const next = new Set(set);
  if (on) next.add(key);
  else next.delete(key);
  return next;
}

export function reduceCatalog(state: CatalogState, action: CatalogAction): CatalogState {
  switch (action.type) {
    case 'status':
      return { ...state, status: action.text };
    case 'error':
      return { ...state, error: action.text, searchError: action.fromSearch === true && action.text !== '' };
    case 'loading':
      return { ...state, loading: action.busy };
    case 'resumed':
      return { ...state, loading: false, detailLoading: false, importBusy: false, adding: false };
    case 'query':
      return { ...state, filters: { ...state.filters, query: action.query }, currentPage: 0 };
    case 'filter':
      return { ...state, filters: { ...state.filters, [action.filter.name]: action.filter.value } };
    case 'clearFilters':
      return {
        ...state,
        filters: EMPTY_FILTERS,
        searched: false,
        results: [],
        total: 0,
        currentPage: 0,
        selection: new Set(),
        status: '',
      };
    case 'view':
      return { ...state, view: action.view };
    case 'detailLoading':
      return { ...state, detailLoading: true, detail: null };
    case 'detail':
      return { ...state, detail: { sha256: action.sha256, item: action.item } };
    case 'detailLoaded':
      return { ...state, detailLoading: false };
    case 'closeDetails':
      return { ...state, detail: null };
    case 'folder':
      return { ...state, folder: action.folder };
    case 'target':
      return { ...state, chosenTarget: action.id };
    case 'importBusy':
      return { ...state, importBusy: action.busy };
    case 'clearSelection':
      return { ...state, selection: new Set() };
    case 'favoriteSlot':
      return { ...state, favoriteSlot: action.sha256 };
    case 'commentSlot':
      return { ...state, commentSlot: action.sha256 };
    case 'picker':
      return { ...state, picker: { collections: action.collections, chosen: action.collections[0]?.id ?? '' } };
    case 'pickerChoice':
      return state.picker ? { ...state, picker: { ...state.picker, chosen: action.id } } : state;
    case 'closePicker':
      return { ...state, picker: null };
    case 'adding':
      return { ...state, adding: action.busy };
    case 'added':
      return { ...state, status: action.status, picker: null, selection: new Set() };
    case 'results': {
      let { results, selection } = state;
      if (action.append) {
        const seen = new Set(results.map((item) => item.sha256));
        const added = action.received.filter((item) => {
          if (seen.has(item.sha256)) return false;
          seen.add(item.sha256);
          return true;
        });
        results = [...results, ...added];
      } else {
        results = action.received;
        selection = new Set();
      }
      return {
        ...state,
        results,
        selection,
        total: action.count,
        currentPage: action.page,
        searched: true,
        detail: null,
      };
    }
    case 'toggleItem':
      return { ...state, selection: toggled(state.selection, action.sha256) };
    case 'togglePage': {
      const ticked = pageTicked(state);
      const selection = new Set(state.selection);
      for (const item of pageRange(state)) {
        if (ticked) selection.delete(item.sha256);
        else selection.add(item.sha256);
      }
      return { ...state, selection };
    }
    case 'pickForTransfer':
      return { ...state, selection: toggled(state.selection, action.sha256, true), detail: null };
    case 'favorited': {
      const { sha256, count } = action;
      return {
        ...state,
        results: state.results.map((item) =>
          item.sha256 === sha256 && typeof count === 'number' ? { ...item, favorite_count: count } : item,
        ),
        marks: new Map(state.marks).set(sha256, action.favorited),
      };
    }
    case 'commentsOpen':
      return { ...state, openComments: toggled(state.openComments, action.sha256, action.open) };
    case 'comments':
      return { ...state, comments: new Map(state.comments).set(action.sha256, action.comments) };
    case 'commentPosted': {
      const { sha256, comment } = action;
      const list = [comment, ...(state.comments.get(sha256) ?? [])].slice(0, COMMENTS_KEPT);
      return {
        ...state,
        comments: new Map(state.comments).set(sha256, list),
        drafts: new Map(state.drafts).set(sha256, ''),
      };
    }
    case 'draft':
      return { ...state, drafts: new Map(state.drafts).set(action.sha256, action.text) };
  }
}

type Api = Pick<
  NativeApiTable,
  | 'listCatalogItems'
  | 'getCatalogItem'
  | 'selectDirectory'
  | 'downloadCatalogItems'
  | 'importCatalogItemsToInstallation'
  | 'toggleCatalogFavorite'
  | 'listCatalogComments'
  | 'createCatalogComment'
  | 'listCatalogCollections'
  | 'addCatalogCollectionItems'
>;

// What the page is given, read as it is at the moment it is needed.
export interface CatalogContext {
  api: Api;
  apiBaseUrl: string;
  desktop: boolean;
  accounts: AccountSource;
  language: Language;
  accountId: string;
  installations: readonly InstallationRecord[];
  onImported: () => Promise<void>;
  onNotify: (message: string, kind: NoticeKind, title?: string) => void;
}

export function createCatalog(context: () => CatalogContext, initial: CatalogState = initialCatalogState()) {
  const store = createStore(reduceCatalog, initial);
  const { dispatch } = store;
  // Each search and each details request has its number; only the latest one's answer counts.
  let searchNumber = 0;
  let detailNumber = 0;

  const get = store.getState;
  const texts = () => CATALOG_TEXTS[context().language];
  const setStatus = (text: string) => dispatch({ type: 'status', text });

  // The error line; a new error is also told as a notice.
  function setError(text: string, fromSearch = false): void {
    dispatch({ type: 'error', text, fromSearch });
    if (text !== '') context().onNotify(text, 'error', CATALOG_TEXTS[context().language].title);
  }

  // Clears the error and status lines as an action starts.
  function starting(): void {
    setError('');
    setStatus('');
  }

  async function search(page: number, append: boolean, queryText?: string): Promise<void> {
    const { api, apiBaseUrl, desktop } = context();
    const t = texts();
    if (!desktop) return setError(t.localOnly);
    if (apiBaseUrl === '') return setError(t.apiMissing);
    const number = ++searchNumber;
    const request = buildQuery(get().filters, page, queryText ?? get().filters.query);
    const key = cacheKey(apiBaseUrl, request);
    dispatch({ type: 'loading', busy: true });
    setError('');
    try {
      const reply = await api.listCatalogItems(apiBaseUrl, request as unknown as Record_);
      if (number !== searchNumber) return;
      const received = listOf<CatalogItem>(reply?.results);
      const count = typeof reply?.count === 'number' ? reply.count : received.length;
      writeCatalogCache(key, count, received);
      setStatus('');
      dispatch({ type: 'results', received, count, page, append });
    } catch (failure) {
      if (number !== searchNumber) return;
      // A failed first page falls back on the same search's last good answer.
      const entry = append ? null : readCatalogCache(key);
      if (entry) {
        dispatch({
          type: 'results',
          received: entry.results as CatalogItem[],
          count: entry.count,
          page,
          append: false,
        });
        setError('');
        setStatus(`${t.cached} ${formatDate(context().language, entry.savedAt, 'dateTimeMedium')}`);
        return;
      }
      setError(failureText(failure, t.error), true);
    } finally {
      if (number === searchNumber) dispatch({ type: 'loading', busy: false });
    }
  }

  // A search started from elsewhere (the palette): the text becomes the query.
  // The search the page last showed, or null before it first did.
  let shownFor: string | null = null;

  // The page goes away: a search or details request still running answers nobody.
  function leave(): void {
    searchNumber += 1;
    detailNumber += 1;
  }

  // The page comes back. True when it comes back to the search it left, which it then shows as
  // it was left, without searching again.
  function comeBack(query: string): boolean {
    if (shownFor === null) return false;
    dispatch({ type: 'resumed' });
    return shownFor === query;
  }

  function searchFor(text: string): void {
    const trimmed = text.trim();
    if (trimmed === '') return;
    const query = cutText(trimmed, TEXT_LIMIT);
    dispatch({ type: 'query', query });
    void search(1, false, query);
  }

  function setFilter<K extends keyof CatalogFilters>(name: K, value: CatalogFilters[K]): void {
    dispatch({ type: 'filter', filter: { name, value } as FilterChange });
  }

  function chooseView(view: CatalogView): void {
    dispatch({ type: 'view', view });
    writeCurrent(VIEW_KEY, view);
  }

  async function openDetails(item: CatalogItem): Promise<void> {
    if (get().detail?.sha256 === item.sha256) return dispatch({ type: 'closeDetails' });
    const { api, apiBaseUrl, desktop } = context();
    const t = texts();
    if (!desktop) return setError(t.localOnly);
    if (apiBaseUrl === '') return setError(t.apiMissing);
    const number = ++detailNumber;
    dispatch({ type: 'detailLoading' });
    setError('');
    try {
      const reply = await api.getCatalogItem(apiBaseUrl, item.sha256);
      if (number === detailNumber) dispatch({ type: 'detail', sha256: item.sha256, item: reply });
    } catch (failure) {
      if (number === detailNumber) setError(failureText(failure, t.detailFailed));
    } finally {
      if (number === detailNumber) dispatch({ type: 'detailLoaded' });
    }
  }

  async function chooseFolder(): Promise<void> {
    try {
      const answer = await context().api.selectDirectory();
      if (typeof answer === 'string') dispatch({ type: 'folder', folder: answer });
    } catch {
      // a dialog that cannot open leaves the folder as it was
    }
  }

  // The selected items when their number is one the native side takes, else null (error said).
  function selectionToSend(t: CatalogTexts): CatalogItem[] | null {
    const items = selectedItems(get());
    if (items.length === 0 || items.length > SELECTION_LIMIT) {
      setError(t.error);
      return null;
    }
    return items;
  }

  async function download(): Promise<void> {
    const { api, apiBaseUrl, desktop } = context();
    const t = texts();
    if (!desktop) return setError(t.localOnly);
    const { folder } = get();
    if (folder === '') return setError(t.destinationMissing);
    if (apiBaseUrl === '') return setError(t.apiMissing);
    const items = selectionToSend(t);
    if (!items) return;
    dispatch({ type: 'loading', busy: true });
    starting();
    try {
      const report = await api.downloadCatalogItems(apiBaseUrl, items, folder);
      const outcome = downloadSummary(report, context().language, t.cleanupWarning);
      if (outcome.error) setError(outcome.text);
      else setStatus(outcome.text);
    } catch (failure) {
      setError(failureText(failure, t.error));
    } finally {
      dispatch({ type: 'loading', busy: false });
    }
  }

  async function importSelected(): Promise<void> {
    const { api, apiBaseUrl, desktop, onImported, installations } = context();
    const t = texts();
    if (!desktop) return setError(t.localOnly);
    const { target } = importTargets(get(), installations);
    if (target === '') return setError(t.importUnavailable);
    if (apiBaseUrl === '') return setError(t.apiMissing);
    const items = selectionToSend(t);
    if (!items) return;
    // The native import takes at most 20 items; its own refusal is said here, before sending.
    if (items.length > IMPORT_LIMIT) return setError(IMPORT_LIMIT_MESSAGE);
    dispatch({ type: 'importBusy', busy: true });
    starting();
    try {
      const report = await api.importCatalogItemsToInstallation(apiBaseUrl, items, Number(target));
      const imported = listOf(report?.imported).length;
      const skipped = listOf(report?.skipped).length;
      const failures = listOf<StableImportFailure>(report?.failures);
      const cleanup = report?.cleanup_warning === true;
      const lang = context().language;
      const parts: string[] = [];
      if (imported > 0) {
        try {
          await onImported();
          parts.push(t.importDone);
        } catch {
          parts.push(t.importRefreshFailed);
        }
      }
      if (skipped > 0) parts.push(fill(CATALOG_TEXTS[lang].skippedPresent, { skipped: formatCount(skipped, lang) }));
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
      dispatch({ type: 'importBusy', busy: false });
    }
  }

  async function toggleFavorite(sha256: string): Promise<void> {
    const { api, apiBaseUrl, desktop, accountId } = context();
    const t = texts();
    if (accountId === '') return setError(t.signIn);
    if (!desktop) return setError(t.localOnly);
    dispatch({ type: 'favoriteSlot', sha256 });
    setError('');
    try {
      const reply = await api.toggleCatalogFavorite(accountId, apiBaseUrl, sha256);
      dispatch({ type: 'favorited', sha256, count: reply?.favorite_count, favorited: reply?.favorited === true });
      setStatus(t.favoriteDone);
    } catch (failure) {
      setError(failureText(failure, t.error));
    } finally {
      dispatch({ type: 'favoriteSlot', sha256: '' });
    }
  }

  // Opens or closes an item's comments; they are fetched the first time they open.
  async function toggleComments(sha256: string): Promise<void> {
    const { api, apiBaseUrl } = context();
    const t = texts();
    const wasOpen = get().openComments.has(sha256);
    dispatch({ type: 'commentsOpen', sha256, open: !wasOpen });
    if (wasOpen || get().comments.has(sha256)) return;
    dispatch({ type: 'commentSlot', sha256 });
    setError('');
    try {
      const reply = await api.listCatalogComments(apiBaseUrl, sha256);
      dispatch({ type: 'comments', sha256, comments: listOf<CatalogComment>(reply?.results).slice(0, COMMENTS_KEPT) });
    } catch (failure) {
      setError(failureText(failure, t.error));
      dispatch({ type: 'commentsOpen', sha256, open: false });
    } finally {
      dispatch({ type: 'commentSlot', sha256: '' });
    }
  }

  async function postComment(sha256: string): Promise<void> {
    const { api, apiBaseUrl, accountId } = context();
    const t = texts();
    if (accountId === '') return setError(t.commentLogin);
    const text = get().drafts.get(sha256) ?? '';
    if (text.trim() === '' || codePoints(text) > COMMENT_LIMIT) return setError(t.commentInvalid);
    if (hasControl(text)) return setError(COMMENT_RULE_MESSAGE);
    dispatch({ type: 'commentSlot', sha256 });
    setError('');
    try {
      const comment = await api.createCatalogComment(accountId, apiBaseUrl, sha256, text);
      dispatch({ type: 'commentPosted', sha256, comment });
      setStatus('');
    } catch (failure) {
      setError(failureText(failure, t.error));
    } finally {
      dispatch({ type: 'commentSlot', sha256: '' });
    }
  }

  async function openPicker(): Promise<void> {
    const { api, apiBaseUrl, accounts, accountId } = context();
    const t = texts();
    if (accountId === '') return setError(t.signIn);
    setError('');
    try {
      const reply = await api.listCatalogCollections(apiBaseUrl, accountId, 1);
      // Only the signed-in user's own collections can take items.
      const me = accounts.username(accountId);
      const own = listOf<CatalogCollection>(reply?.results).filter(
        (c) => c.owner_username !== '' && c.owner_username === me,
      );
      dispatch({ type: 'picker', collections: own });
    } catch (failure) {
      setError(failureText(failure, t.collectionLoadError));
    }
  }

  async function addToCollection(): Promise<void> {
    const { api, apiBaseUrl, accountId } = context();
    const t = texts();
    const { picker } = get();
    if (accountId === '' || !picker || picker.chosen === '') return setError(t.signIn);
    const items = selectionToSend(t);
    if (!items) return;
    dispatch({ type: 'adding', busy: true });
    starting();
    try {
      const hashes = items.map((item) => item.sha256);
      const reply = await api.addCatalogCollectionItems(accountId, apiBaseUrl, picker.chosen, hashes);
      dispatch({
        type: 'added',
        status: `${t.collectionAdded} ${typeof reply?.title === 'string' ? reply.title : ''}`,
      });
    } catch (failure) {
      setError(failureText(failure, t.error));
    } finally {
      dispatch({ type: 'adding', busy: false });
    }
  }

  return {
    state: get,
    subscribe: store.subscribe,
    leave,
    comeBack,
    showing: (query: string) => {
      shownFor = query;
    },
    search,
    searchFor,
    setFilter,
    clearFilters: () => dispatch({ type: 'clearFilters' }),
    chooseView,
    togglePage: () => dispatch({ type: 'togglePage' }),
    toggleItem: (sha256: string) => dispatch({ type: 'toggleItem', sha256 }),
    clearSelection: () => dispatch({ type: 'clearSelection' }),
    selectForTransfer: (sha256: string) => dispatch({ type: 'pickForTransfer', sha256 }),
    openDetails,
    closeDetails: () => dispatch({ type: 'closeDetails' }),
    chooseFolder,
    chooseTarget: (id: string) => dispatch({ type: 'target', id }),
    download,
    importSelected,
    toggleFavorite,
    toggleComments,
    setDraft: (sha256: string, text: string) => dispatch({ type: 'draft', sha256, text }),
    postComment,
    openPicker,
    choosePickerCollection: (id: string) => dispatch({ type: 'pickerChoice', id }),
    closePicker: () => dispatch({ type: 'closePicker' }),
    addToCollection,
    clearCache: () => {
      clearCatalogCache();
      setStatus('');
    },
  };
}

export type Catalog = ReturnType<typeof createCatalog>;
