// The catalog's collections: the list, one collection's items, creating a collection, and
// downloading or importing a whole collection.

import { useEffect, useRef, useState } from 'preact/hooks';

import { type NativeApiTable, isDesktopShell } from '../bridge/native';
import { API_BASE_URL } from '../config';
import { counted, directionOf, formatDate } from '../i18n/locale';
import { StatusLine } from '../notices/StatusLine';
import { useSource } from '../store/store';
import type { Language } from '../storage';
import {
  COLLECTION_IMPORT_LIMIT,
  type CollectionsContext,
  createCollections,
  initialCollectionsState,
} from './collectionsState';
import { ErrorLine } from './ErrorLine';
import { coverAddress } from '../parts/cover';
import { listOf, stableTargets } from './records';
import { COLLECTIONS_TEXTS } from './texts';
import type { CatalogCollection, InstallationRecord } from '../bridge/records';

export interface CollectionsPageProps {
  language: Language;
  installations: readonly InstallationRecord[];
  onImported: () => Promise<void>;
  onBrowse: () => void;
  accountId: string;
  apiBaseUrl?: string;
  desktop?: boolean;
  api: NativeApiTable;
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
    api,
  } = props;
  const t = COLLECTIONS_TEXTS[language];
  // The collections read the page's inputs as they are when they need them.
  const now: CollectionsContext = { api, apiBaseUrl, desktop, language, accountId, onImported };
  const context = useRef(now);
  context.current = now;
  const [page] = useState(() => createCollections(() => context.current, initialCollectionsState(installations)));
  const {
    collections,
    loading,
    preview,
    error,
    listError,
    status,
    formOpen,
    title,
    description,
    isPublic,
    creating,
    expanded,
    details,
    detailsLoading,
    downloadBusy,
    importBusy,
    destination,
  } = useSource(page);
  const destinations = stableTargets(installations);
  const signedIn = accountId !== '';

  useEffect(() => {
    void page.loadList();
  }, [accountId, language]);

  const ownerLine = (c: CatalogCollection) => `${t.owner} ${c.owner_username}`;
  const kind = (type: string) =>
    type === 'skin' ? COLLECTIONS_TEXTS[language].kindSkin : COLLECTIONS_TEXTS[language].kindBeatmap;

  return (
    <section class="page collections-page" data-section="collections" dir={directionOf(language)}>
      <p class="page-eyebrow">{t.eyebrow}</p>
      <div class="collections-head">
        <div>
          <h1 class="page-title">{t.title}</h1>
          <p class="page-intro">{t.intro}</p>
        </div>
        <button type="button" class="button button-coral" disabled={!signedIn} onClick={page.toggleForm}>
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
      <StatusLine text={status} language={language} />
      <ErrorLine
        text={error}
        language={language}
        retryable={listError}
        retry={t.retry}
        onRetry={() => void page.loadList()}
      />
      {formOpen && (
        <form
          class="collections-form"
          onSubmit={(event) => {
            event.preventDefault();
            void page.create();
          }}
        >
          <label class="field">
            <span>{t.name}</span>
            <input
              type="text"
              required
              maxLength={120}
              value={title}
              onInput={(e) => page.setTitle((e.currentTarget as HTMLInputElement).value)}
            />
          </label>
          <label class="field">
            <span>{t.description}</span>
            <textarea
              rows={3}
              maxLength={2000}
              value={description}
              onInput={(e) => page.setDescription((e.currentTarget as HTMLTextAreaElement).value)}
            />
          </label>
          <label class="check-field">
            <input
              type="checkbox"
              checked={isPublic}
              onChange={(e) => page.setPublic((e.currentTarget as HTMLInputElement).checked)}
            />
            <span>{t.visibility}</span>
          </label>
          <div class="collections-form-actions">
            <button type="submit" class="button button-coral" disabled={creating || title.trim() === ''}>
              {creating ? t.loading : t.save}
            </button>
            <button type="button" class="button button-quiet" disabled={creating} onClick={page.closeForm}>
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
                  <p class="collection-count">{counted(language, c.item_count, t.item, t.items)}</p>
                  <p class="collection-description">{c.description || ownerLine(c)}</p>
                  <footer>
                    {COLLECTIONS_TEXTS[language].updated} {formatDate(language, c.updated_at, 'dateOnly', 'en-US')}
                  </footer>
                  <button
                    type="button"
                    class="button button-quiet"
                    aria-expanded={open}
                    onClick={() => void page.toggleCard(c.id)}
                  >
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
                        onClick={() => void page.download(c.id)}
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
                            <select
                              value={destination}
                              onChange={(e) => page.chooseDestination((e.currentTarget as HTMLSelectElement).value)}
                            >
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
                          title={
                            items.length > COLLECTION_IMPORT_LIMIT
                              ? 'Import supports up to 20 items at once.'
                              : undefined
                          }
                          onClick={() => void page.importCollection(c.id)}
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
