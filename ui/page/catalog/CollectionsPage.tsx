// The catalog's collections: the list, one collection's items, creating a collection, and
// downloading or importing a whole collection.

import { useEffect, useRef, useState } from 'preact/hooks';

import { NativeApi, type NativeApiTable, type Record_, isDesktopShell } from '../bridge/native';
import { API_BASE_URL } from '../config';
import { countWord, directionOf, formatDate } from '../i18n/locale';
import { StatusLine } from '../notices/StatusLine';
import type { InstallationRecord } from '../shell/state';
import type { Language } from '../storage';
import { failureText } from '../shell/failure';
import { ErrorLine } from './ErrorLine';
import {
  type CatalogCollection,
  type StableImportFailure,
  coverAddress,
  defaultTarget,
  hasControl,
  listOf,
  stableTargets,
} from './records';
import { COLLECTIONS_TEXTS } from './texts';

export const COLLECTION_IMPORT_LIMIT = 20;
export const COLLECTION_IMPORT_LIMIT_MESSAGE = `Choose between 1 and ${COLLECTION_IMPORT_LIMIT} collection items to import`;
export const COLLECTION_TEXT_RULE_MESSAGE = 'Collection title or description is invalid';

export interface CollectionsPageProps {
  language: Language;
  installations: readonly InstallationRecord[];
  onImported: () => Promise<void>;
  onBrowse: () => void;
  accountId: string;
  apiBaseUrl?: string;
  desktop?: boolean;
  api?: NativeApiTable;
}

export function CollectionsPage(props: CollectionsPageProps) {
  const {
    language,
    installations,
    onImported,
    onBrowse,
    accountId,
    apiBaseUrl = API_BASE_URL,
    desktop = isDesktopShell(),
    api = NativeApi,
  } = props;
  const t = COLLECTIONS_TEXTS[language];
  const [collections, setCollections] = useState<CatalogCollection[]>([]);
  const [loading, setLoading] = useState(true);
  const [preview, setPreview] = useState(false);
  const [error, setError] = useState('');
  const [status, setStatus] = useState('');
  const [formOpen, setFormOpen] = useState(false);
  const [title, setTitle] = useState('');
  const [description, setDescription] = useState('');
  const [isPublic, setIsPublic] = useState(true);
  const [creating, setCreating] = useState(false);
  const [expanded, setExpanded] = useState('');
  const [details, setDetails] = useState<CatalogCollection | null>(null);
  const [detailsLoading, setDetailsLoading] = useState(false);
  const [downloadBusy, setDownloadBusy] = useState(false);
  const [importBusy, setImportBusy] = useState(false);
  const destinations = stableTargets(installations);
  const [destination, setDestination] = useState(() => {
    const first = defaultTarget(stableTargets(installations));
    return first ? String(first.id) : '';
  });
  const expandedNow = useRef('');
  const signedIn = accountId !== '';

  async function loadList(): Promise<void> {
    setLoading(true);
    setError('');
    setPreview(false);
    if (!desktop || apiBaseUrl === '') {
      setPreview(true);
      setLoading(false);
      return;
    }
    try {
      const reply = await api.listCatalogCollections(apiBaseUrl, accountId, 1);
      setCollections(listOf<CatalogCollection>(reply?.results));
    } catch (failure) {
      setError(failureText(failure, t.failed));
    } finally {
      setLoading(false);
    }
  }

  useEffect(() => {
    void loadList();
  }, [accountId, language]);

  function collapse(): void {
    expandedNow.current = '';
    setExpanded('');
    setDetails(null);
    setDetailsLoading(false);
  }

  async function toggleCard(id: string): Promise<void> {
    if (expandedNow.current === id) return collapse();
    expandedNow.current = id;
    setExpanded(id);
    setDetails(null);
    setDetailsLoading(true);
    setError('');
    try {
      const reply = await api.getCatalogCollection(apiBaseUrl, id);
      // An answer for a card that is no longer the open one is dropped.
      if (expandedNow.current === id) setDetails(reply);
    } catch (failure) {
      if (expandedNow.current === id) {
        setError(failureText(failure, t.failedDetails));
        collapse();
      }
    } finally {
      // A late answer leaves the loading state to the card opened after it.
      if (expandedNow.current === id) setDetailsLoading(false);
    }
  }

  async function create(): Promise<void> {
    if (!signedIn) return setError(t.signIn);
    if (hasControl(title) || hasControl(description)) return setError(COLLECTION_TEXT_RULE_MESSAGE);
    setCreating(true);
    setError('');
    setStatus('');
    try {
      const made = await api.createCatalogCollection(accountId, apiBaseUrl, title, description, isPublic);
      setCollections((old) => [made, ...old.filter((c) => c.id !== made.id)]);
      setTitle('');
      setDescription('');
      setFormOpen(false);
      setStatus(t.created);
    } catch (failure) {
      setError(failureText(failure, t.createFailed));
    } finally {
      setCreating(false);
    }
  }

  const shownFor = (id: string): CatalogCollection | null =>
    details && details.id === id && listOf(details.items).length > 0 ? details : null;

  async function download(id: string): Promise<void> {
    const collection = shownFor(id);
    if (!collection) return;
    setDownloadBusy(true);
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
      else line = `${t.downloadDone} ${listOf(report?.downloaded).length}`;
      if (report?.cleanup_warning === true) line = line === '' ? t.downloadPartial : `${line} · ${t.downloadPartial}`;
      setStatus(line);
    } catch (failure) {
      setError(failureText(failure, t.failedDetails));
    } finally {
      setDownloadBusy(false);
    }
  }

  async function importCollection(id: string): Promise<void> {
    const collection = shownFor(id);
    if (!collection || destination === '') return;
    // The native import takes at most 20 items; its own refusal is said here, before sending.
    if (collection.items.length > COLLECTION_IMPORT_LIMIT) return setError(COLLECTION_IMPORT_LIMIT_MESSAGE);
    setImportBusy(true);
    setError('');
    setStatus('');
    try {
      const report = await api.importCatalogCollectionToInstallation(apiBaseUrl, collection as Record_, Number(destination));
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
      setImportBusy(false);
    }
  }

  const ownerLine = (c: CatalogCollection) => `${t.owner} ${c.owner_username}`;
  const kind = (type: string) => (type === 'skin' ? COLLECTIONS_TEXTS[language].kindSkin : COLLECTIONS_TEXTS[language].kindBeatmap);

  return (
    <section class="page collections-page" data-section="collections" dir={directionOf(language)}>
      <p class="page-eyebrow">{t.eyebrow}</p>
      <div class="collections-head">
        <div>
          <h1 class="page-title">{t.title}</h1>
          <p class="page-intro">{t.intro}</p>
        </div>
        <button type="button" class="button button-coral" disabled={!signedIn} onClick={() => setFormOpen(!formOpen)}>
          {t.create}
        </button>
      </div>
      {!signedIn && !preview && (
        <p class="collections-sign-in" role="status">
          {t.signIn}
        </p>
      )}
      {preview && (
        <div class="empty-state collections-preview">
          <span class="empty-orbit" aria-hidden="true">
            ⌕
          </span>
          <strong>{COLLECTIONS_TEXTS[language].previewMode}</strong>
          <p>{t.preview}</p>
          <button type="button" class="button button-quiet" onClick={onBrowse}>
            {COLLECTIONS_TEXTS[language].browseBeatmaps} ↗
          </button>
        </div>
      )}
      <StatusLine text={status} />
      <ErrorLine text={error} retry={t.retry} onRetry={() => void loadList()} />
      {formOpen && (
        <form
          class="collections-form"
          onSubmit={(event) => {
            event.preventDefault();
            void create();
          }}
        >
          <label class="field">
            <span>{t.name}</span>
            <input
              type="text"
              required
              maxLength={120}
              value={title}
              onInput={(e) => setTitle((e.currentTarget as HTMLInputElement).value)}
            />
          </label>
          <label class="field">
            <span>{t.description}</span>
            <textarea
              rows={3}
              maxLength={2000}
              value={description}
              onInput={(e) => setDescription((e.currentTarget as HTMLTextAreaElement).value)}
            />
          </label>
          <label class="check-field">
            <input type="checkbox" checked={isPublic} onChange={(e) => setIsPublic((e.currentTarget as HTMLInputElement).checked)} />
            <span>{t.visibility}</span>
          </label>
          <div class="collections-form-actions">
            <button type="submit" class="button button-coral" disabled={creating || title.trim() === ''}>
              {creating ? t.loading : t.save}
            </button>
            <button type="button" class="button button-quiet" disabled={creating} onClick={() => setFormOpen(false)}>
              {t.cancel}
            </button>
          </div>
        </form>
      )}
      {loading ? (
        <p class="collections-loading" role="status">
          {t.loading}
        </p>
      ) : !preview && error === '' && collections.length === 0 ? (
        <div class="empty-state collections-empty">
          <strong>{t.empty}</strong>
          <p>{t.emptyHelp}</p>
        </div>
      ) : (
        <div class="collections-grid">
          {collections.map((c) => {
            const cover = coverAddress(c.cover_url);
            const open = expanded === c.id;
            const shown = open && details ? details : null;
            const items = shown ? listOf<CatalogCollection['items'][number]>(shown.items) : [];
            return (
              <article key={c.id} class={open ? 'collection-card is-expanded' : 'collection-card'}>
                <div class="collection-card-cover">
                  {cover ? (
                    <img class="collection-cover-image" src={cover} alt="" loading="lazy" />
                  ) : (
                    <div
                      class="collection-cover-placeholder"
                      role="img"
                      aria-label={COLLECTIONS_TEXTS[language].artworkUnavailable}
                    >
                      ♫
                    </div>
                  )}
                  <span class="collection-cover-kind">{c.is_public ? t.public : t.private}</span>
                </div>
                <div class="collection-card-body">
                  <h3>
                    <bdi dir="auto">{c.title}</bdi>
                  </h3>
                  <p class="collection-owner">{ownerLine(c)}</p>
                  <p class="collection-count">
                    {c.item_count} {countWord(c.item_count, t.item, t.items)}
                  </p>
                  <p class="collection-description">{c.description || ownerLine(c)}</p>
                  <footer>
                    {COLLECTIONS_TEXTS[language].updated} {formatDate(language, c.updated_at, 'dateOnly', 'en-US')}
                  </footer>
                  <button type="button" class="button button-quiet" aria-expanded={open} onClick={() => void toggleCard(c.id)}>
                    {open && detailsLoading ? t.loading : open ? t.close : t.view}
                  </button>
                </div>
                {shown && (
                  <div class="collection-details">
                    <div class="collection-details-head">
                      <span class="page-eyebrow">{COLLECTIONS_TEXTS[language].curatedPlaylist}</span>
                      <h4>
                        <bdi dir="auto">{shown.title}</bdi>
                      </h4>
                      <p>{shown.description || ownerLine(shown)}</p>
                      <button
                        type="button"
                        class="button button-coral"
                        disabled={downloadBusy || items.length === 0}
                        onClick={() => void download(c.id)}
                      >
                        {downloadBusy ? t.loading : t.download}
                      </button>
                    </div>
                    {items.length === 0 ? (
                      <p>{t.emptyItems}</p>
                    ) : (
                      <>
                        <ol class="collection-items">
                          {items.map((item, i) => (
                            <li key={item.sha256}>
                              <span class="collection-position">{String(i + 1).padStart(2, '0')}</span>
                              <span aria-hidden="true">{item.item_type === 'skin' ? '◉' : '♫'}</span>
                              <bdi dir="auto">{item.title}</bdi>
                              <span class="collection-item-by">
                                <bdi dir="auto">{item.artist}</bdi> · <bdi dir="auto">{item.creator}</bdi>
                              </span>
                              <span class="collection-item-kind">{kind(item.item_type)}</span>
                            </li>
                          ))}
                        </ol>
                        {destinations.length > 0 && (
                          <label class="field">
                            <span>{t.installation}</span>
                            <select value={destination} onChange={(e) => setDestination((e.currentTarget as HTMLSelectElement).value)}>
                              {destinations.map((d) => (
                                <option key={d.id} value={String(d.id)}>
                                  {d.name}
                                </option>
                              ))}
                            </select>
                          </label>
                        )}
                        <button
                          type="button"
                          class="button button-coral"
                          disabled={importBusy || destination === '' || items.length > COLLECTION_IMPORT_LIMIT}
                          title={items.length > COLLECTION_IMPORT_LIMIT ? 'Import supports up to 20 items at once.' : undefined}
                          onClick={() => void importCollection(c.id)}
                        >
                          {importBusy ? t.loading : t.importStable}
                        </button>
                        {items.length > COLLECTION_IMPORT_LIMIT && (
                          <p class="collection-hint">Import supports up to 20 items at once.</p>
                        )}
                      </>
                    )}
                  </div>
                )}
              </article>
            );
          })}
        </div>
      )}
    </section>
  );
}
