// The catalog collections' state and what the page does with it: the list, one open collection,
// the new-collection form, and downloading or importing the open collection. Like the catalog,
// the state lives in a small store so that answers compare against the state as it is when they
// land.

import type { NativeApiTable, Record_ } from '../bridge/native';
import { SHARE_TEXTS } from '../share/texts';
import { fill, formatCount } from '../i18n/locale';
import { reducerSource } from '../share/useSource';
import { failureText } from '../shell/failure';
import type { InstallationRecord } from '../shell/state';
import type { Language } from '../storage';
import {
  type CatalogCollection,
  type StableImportFailure,
  defaultTarget,
  hasControl,
  listOf,
  stableTargets,
} from './records';
import { COLLECTIONS_TEXTS } from './texts';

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
  // Fields that change on their own, with nothing to work out.
  | { type: 'set'; patch: Partial<CollectionsState> }
  // The new collection goes first, in place of an older copy; the form empties.
  | { type: 'created'; collection: CatalogCollection };

const COLLAPSED = { expanded: '', details: null, detailsLoading: false } as const;

export function reduceCollections(state: CollectionsState, action: CollectionsAction): CollectionsState {
  switch (action.type) {
    case 'set':
      return { ...state, ...action.patch };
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
  const source = reducerSource(reduceCollections, initial);
  const { dispatch } = source;
  const set = (patch: Partial<CollectionsState>) => dispatch({ type: 'set', patch });
  // Each list load has its number; an answer to an older one (another account's) is dropped.
  let loadNumber = 0;

  const get = source.state;
  const texts = () => COLLECTIONS_TEXTS[context().language];
  const setError = (text: string) => set({ error: text, listError: false });
  const setStatus = (text: string) => set({ status: text });

  async function loadList(): Promise<void> {
    const { api, apiBaseUrl, desktop, accountId } = context();
    const t = texts();
    const number = ++loadNumber;
    set({ loading: true, error: '', listError: false, preview: false });
    if (!desktop || apiBaseUrl === '') return set({ loading: false, preview: true });
    try {
      const reply = await api.listCatalogCollections(apiBaseUrl, accountId, 1);
      if (number === loadNumber) set({ loading: false, collections: listOf<CatalogCollection>(reply?.results) });
    } catch (failure) {
      if (number === loadNumber) set({ loading: false, error: failureText(failure, t.failed), listError: true });
    }
  }

  async function toggleCard(id: string): Promise<void> {
    if (get().expanded === id) return set(COLLAPSED);
    const { api, apiBaseUrl } = context();
    const t = texts();
    set({ expanded: id, details: null, detailsLoading: true });
    setError('');
    try {
      const reply = await api.getCatalogCollection(apiBaseUrl, id);
      // An answer for a card that is no longer the open one is dropped.
      if (get().expanded === id) set({ details: reply });
    } catch (failure) {
      if (get().expanded === id) {
        setError(failureText(failure, t.failedDetails));
        set(COLLAPSED);
      }
    } finally {
      // A late answer leaves the loading state to the card opened after it.
      if (get().expanded === id) set({ detailsLoading: false });
    }
  }

  async function create(): Promise<void> {
    const { api, apiBaseUrl, accountId } = context();
    const t = texts();
    const { title, description, isPublic } = get();
    if (accountId === '') return setError(t.signIn);
    if (hasControl(title) || hasControl(description)) return setError(COLLECTION_TEXT_RULE_MESSAGE);
    set({ creating: true });
    setError('');
    setStatus('');
    try {
      const made = await api.createCatalogCollection(accountId, apiBaseUrl, title, description, isPublic);
      dispatch({ type: 'created', collection: made });
      setStatus(t.created);
    } catch (failure) {
      setError(failureText(failure, t.createFailed));
    } finally {
      set({ creating: false });
    }
  }

  async function download(id: string): Promise<void> {
    const collection = shownFor(get(), id);
    if (!collection) return;
    const { api, apiBaseUrl } = context();
    const t = texts();
    set({ downloadBusy: true });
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
          line += ` · ${fill(SHARE_TEXTS[context().language].alreadyInFolder, { n: formatCount(already) })}`;
      }
      if (report?.cleanup_warning === true) line = line === '' ? t.downloadPartial : `${line} · ${t.downloadPartial}`;
      setStatus(line);
    } catch (failure) {
      setError(failureText(failure, t.failedDetails));
    } finally {
      set({ downloadBusy: false });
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
    set({ importBusy: true });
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
      set({ importBusy: false });
    }
  }

  return {
    state: get,
    subscribe: source.subscribe,
    loadList,
    toggleCard,
    toggleForm: () => set({ formOpen: !get().formOpen }),
    closeForm: () => set({ formOpen: false }),
    setTitle: (text: string) => set({ title: text }),
    setDescription: (text: string) => set({ description: text }),
    setPublic: (isPublic: boolean) => set({ isPublic }),
    create,
    download,
    importCollection,
    chooseDestination: (id: string) => set({ destination: id }),
  };
}

export type Collections = ReturnType<typeof createCollections>;
