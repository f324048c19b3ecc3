// The catalog collections' state and what the page does with it: the list, one open collection,
// the new-collection form, and downloading or importing the open collection. Like the catalog,
// the state lives in a small store so that answers compare against the state as it is when they
// land.

import type { NativeApiTable, Record_ } from '../bridge/native';
import { createStore } from '../store/store';
import { PART_TEXTS } from '../parts/texts';
import { fill, formatCount } from '../i18n/locale';
import { failureText } from '../i18n/failure';
import type { Language } from '../storage';
import { defaultTarget, hasControl, listOf, stableTargets } from './records';
import { COLLECTIONS_TEXTS } from './texts';
import type { CatalogCollection, InstallationRecord, StableImportFailure } from '../bridge/records';

export const COLLECTION_IMPORT_LIMIT = 20;
export const COLLECTION_IMPORT_LIMIT_MESSAGE = `Choose between 1 and ${COLLECTION_IMPORT_LIMIT} collection items to import`;
export const COLLECTION_TEXT_RULE_MESSAGE = 'Collection title or description is invalid';

export interface CollectionsState {
  collections: CatalogCollection[];
  loading: boolean;
  // Outside the desktop shell, or without a service address, the page only shows a preview.
  preview: boolean;
  error: string;
  // Whether the error is the list's own, which a retry loads again.
  listError: boolean;
  status: string;
  formOpen: boolean;
  title: string;
  description: string;
  isPublic: boolean;
  creating: boolean;
  // The id of the open collection, or ''; its details once they arrived.
  expanded: string;
  details: CatalogCollection | null;
  detailsLoading: boolean;
  downloadBusy: boolean;
  importBusy: boolean;
  destination: string;
}

export function initialCollectionsState(installations: readonly InstallationRecord[]): CollectionsState {
  const first = defaultTarget(stableTargets(installations));
  return {
    collections: [],
    loading: true,
    preview: false,
    error: '',
    listError: false,
    status: '',
    formOpen: false,
    title: '',
    description: '',
    isPublic: true,
    creating: false,
    expanded: '',
    details: null,
    detailsLoading: false,
    downloadBusy: false,
    importBusy: false,
    destination: first ? String(first.id) : '',
  };
}

export type CollectionsAction =
  | { type: 'status'; text: string }
  | { type: 'error'; text: string }
  | { type: 'listLoading' }
  // Outside the desktop shell, or without a service address, nothing is asked for.
  | { type: 'preview' }
  | { type: 'listed'; collections: CatalogCollection[] }
  | { type: 'listFailed'; error: string }
  | { type: 'expand'; id: string }
  | { type: 'details'; details: CatalogCollection }
  | { type: 'detailsLoaded' }
  | { type: 'collapse' }
  | { type: 'toggleForm' }
  | { type: 'closeForm' }
  | { type: 'title'; text: string }
  | { type: 'description'; text: string }
  | { type: 'public'; isPublic: boolean }
  | { type: 'creating'; busy: boolean }
  | { type: 'downloadBusy'; busy: boolean }
  | { type: 'importBusy'; busy: boolean }
  | { type: 'destination'; id: string }
  // The new collection goes first, in place of an older copy; the form empties.
  | { type: 'created'; collection: CatalogCollection };

const COLLAPSED = { expanded: '', details: null, detailsLoading: false } as const;

export function reduceCollections(state: CollectionsState, action: CollectionsAction): CollectionsState {
  switch (action.type) {
    case 'status':
      return { ...state, status: action.text };
    case 'error':
      return { ...state, error: action.text, listError: false };
    case 'listLoading':
      return { ...state, loading: true, error: '', listError: false, preview: false };
    case 'preview':
      return { ...state, loading: false, preview: true };
    case 'listed':
      return { ...state, loading: false, collections: action.collections };
    case 'listFailed':
      return { ...state, loading: false, error: action.error, listError: true };
    case 'expand':
      return { ...state, expanded: action.id, details: null, detailsLoading: true };
    case 'details':
      return { ...state, details: action.details };
    case 'detailsLoaded':
      return { ...state, detailsLoading: false };
    case 'collapse':
      return { ...state, ...COLLAPSED };
    case 'toggleForm':
      return { ...state, formOpen: !state.formOpen };
    case 'closeForm':
      return { ...state, formOpen: false };
    case 'title':
      return { ...state, title: action.text };
    case 'description':
      return { ...state, description: action.text };
    case 'public':
      return { ...state, isPublic: action.isPublic };
    case 'creating':
      return { ...state, creating: action.busy };
    case 'downloadBusy':
      return { ...state, downloadBusy: action.busy };
    case 'importBusy':
      return { ...state, importBusy: action.busy };
    case 'destination':
      return { ...state, destination: action.id };
    case 'created': {
      const made = action.collection;
      return {
        ...state,
        collections: [made, ...state.collections.filter((c) => c.id !== made.id)],
        title: '',
        description: '',
        formOpen: false,
      };
    }
  }
}

// The open collection's details when they belong to this card and hold items, else null.
export const shownFor = (state: CollectionsState, id: string): CatalogCollection | null =>
  state.details && state.details.id === id && listOf(state.details.items).length > 0 ? state.details : null;

type Api = Pick<
  NativeApiTable,
  | 'listCatalogCollections'
  | 'getCatalogCollection'
  | 'createCatalogCollection'
  | 'selectDirectory'
  | 'downloadCatalogCollection'
  | 'importCatalogCollectionToInstallation'
>;

// What the page is given, read as it is at the moment it is needed.
export interface CollectionsContext {
  api: Api;
  apiBaseUrl: string;
  desktop: boolean;
  language: Language;
  accountId: string;
  onImported: () => Promise<void>;
}

export function createCollections(context: () => CollectionsContext, initial: CollectionsState) {
  const store = createStore(reduceCollections, initial);
  const { dispatch } = store;
  // Each list load has its number; an answer to an older one (another account's) is dropped.
  let loadNumber = 0;

  const get = store.getState;
  const texts = () => COLLECTIONS_TEXTS[context().language];
  const setError = (text: string) => dispatch({ type: 'error', text });
  const setStatus = (text: string) => dispatch({ type: 'status', text });

  async function loadList(): Promise<void> {
    const { api, apiBaseUrl, desktop, accountId } = context();
    const t = texts();
    const number = ++loadNumber;
    dispatch({ type: 'listLoading' });
    if (!desktop || apiBaseUrl === '') return dispatch({ type: 'preview' });
    try {
      const reply = await api.listCatalogCollections(apiBaseUrl, accountId, 1);
      if (number === loadNumber) dispatch({ type: 'listed', collections: listOf<CatalogCollection>(reply?.results) });
    } catch (failure) {
      if (number === loadNumber) dispatch({ type: 'listFailed', error: failureText(failure, t.failed) });
    }
  }

  async function toggleCard(id: string): Promise<void> {
    if (get().expanded === id) return dispatch({ type: 'collapse' });
    const { api, apiBaseUrl } = context();
    const t = texts();
    dispatch({ type: 'expand', id });
    setError('');
    try {
      const reply = await api.getCatalogCollection(apiBaseUrl, id);
      // An answer for a card that is no longer the open one is dropped.
      if (get().expanded === id) dispatch({ type: 'details', details: reply });
    } catch (failure) {
      if (get().expanded === id) {
        setError(failureText(failure, t.failedDetails));
        dispatch({ type: 'collapse' });
      }
    } finally {
      // A late answer leaves the loading state to the card opened after it.
      if (get().expanded === id) dispatch({ type: 'detailsLoaded' });
    }
  }

  async function create(): Promise<void> {
    const { api, apiBaseUrl, accountId } = context();
    const t = texts();
    const { title, description, isPublic } = get();
    if (accountId === '') return setError(t.signIn);
    if (hasControl(title) || hasControl(description)) return setError(COLLECTION_TEXT_RULE_MESSAGE);
    dispatch({ type: 'creating', busy: true });
    setError('');
    setStatus('');
    try {
      const made = await api.createCatalogCollection(accountId, apiBaseUrl, title, description, isPublic);
      dispatch({ type: 'created', collection: made });
      setStatus(t.created);
    } catch (failure) {
      setError(failureText(failure, t.createFailed));
    } finally {
      dispatch({ type: 'creating', busy: false });
    }
  }

  async function download(id: string): Promise<void> {
    const collection = shownFor(get(), id);
    if (!collection) return;
    const { api, apiBaseUrl } = context();
    const t = texts();
    dispatch({ type: 'downloadBusy', busy: true });
    setError('');
    setStatus('');
    try {
      const answer = await api.selectDirectory();
      const folder = Array.isArray(answer) ? (answer[0] ?? '') : (answer ?? '');
      if (folder === '') return;
      const report = await api.downloadCatalogCollection(apiBaseUrl, collection as Record_, folder);
      const failures = listOf<string>(report?.failures);
      let line = '';
      if (failures.length > 0) setError(`${t.downloadPartial} ${failures.join('; ')}`);
      else {
        const already = listOf(report?.already_in_folder).length;
        line = `${t.downloadDone} ${listOf(report?.downloaded).length}`;
        if (already > 0)
          line += ` · ${fill(PART_TEXTS[context().language].alreadyInFolder, { n: formatCount(already, context().language) })}`;
      }
      if (report?.cleanup_warning === true) line = line === '' ? t.downloadPartial : `${line} · ${t.downloadPartial}`;
      setStatus(line);
    } catch (failure) {
      setError(failureText(failure, t.failedDetails));
    } finally {
      dispatch({ type: 'downloadBusy', busy: false });
    }
  }

  async function importCollection(id: string): Promise<void> {
    const collection = shownFor(get(), id);
    const { destination } = get();
    if (!collection || destination === '') return;
    const { api, apiBaseUrl, onImported } = context();
    const t = texts();
    // The native import takes at most 20 items; its own refusal is said here, before sending.
    if (collection.items.length > COLLECTION_IMPORT_LIMIT) return setError(COLLECTION_IMPORT_LIMIT_MESSAGE);
    dispatch({ type: 'importBusy', busy: true });
    setError('');
    setStatus('');
    try {
      const report = await api.importCatalogCollectionToInstallation(
        apiBaseUrl,
        collection as Record_,
        Number(destination),
      );
      const failures = listOf<StableImportFailure>(report?.failures);
      const imported = listOf(report?.imported).length;
      let line = '';
      if (failures.length > 0)
        setError(`${t.importPartial} ${failures.map((f) => `${f.title}: ${f.error}`).join('; ')}`);
      else line = `${t.importDone} ${imported}`;
      setStatus(line);
      if (imported > 0) await onImported();
      if (report?.cleanup_warning === true) setStatus(line === '' ? t.importPartial : `${line} · ${t.importPartial}`);
    } catch (failure) {
      setError(failureText(failure, t.importPartial));
    } finally {
      dispatch({ type: 'importBusy', busy: false });
    }
  }

  return {
    state: get,
    subscribe: store.subscribe,
    loadList,
    toggleCard,
    toggleForm: () => dispatch({ type: 'toggleForm' }),
    closeForm: () => dispatch({ type: 'closeForm' }),
    setTitle: (text: string) => dispatch({ type: 'title', text }),
    setDescription: (text: string) => dispatch({ type: 'description', text }),
    setPublic: (isPublic: boolean) => dispatch({ type: 'public', isPublic }),
    create,
    download,
    importCollection,
    chooseDestination: (id: string) => dispatch({ type: 'destination', id }),
  };
}

export type Collections = ReturnType<typeof createCollections>;
