// The home page: a welcome with the two starting points, three summary cards, two short shelves
// from the public catalog and the first beatmaps of the local library. Every card leads to
// another page; fetching the two shelves is the only work done here.

import { useEffect, useState } from 'preact/hooks';

import { type NativeApiTable, isDesktopShell } from '../bridge/native';
import { coverAddress } from '../parts/cover';
import { API_BASE_URL } from '../config';
import { countWord, counted, directionOf, fill, formatCount, formatDate } from '../i18n/locale';
import type { Language } from '../storage';
import { isUnfinished } from '../parts/transferRows';
import { HOME_TEXTS, type HomeTexts } from './texts';

import './home.css';
import type { CatalogItem, DownloadTask, InstallationRecord, LocalBeatmapMeta, LocalSkinMeta } from '../bridge/records';

export interface HomePageProps {
  language: Language;
  beatmaps: readonly LocalBeatmapMeta[];
  skins: readonly LocalSkinMeta[];
  installations: readonly InstallationRecord[];
  tasks: readonly DownloadTask[];
  onNavigate: (route: string) => void;
  onScan: () => void;
  onCancelScan: () => void;
  scanBusy: boolean;
  onExplore: (query: string) => void;
  apiBaseUrl?: string;
  desktop?: boolean;
  api: Pick<NativeApiTable, 'listCatalogItems'>;
}

type ShelfState = 'loading' | 'ready' | 'failed' | 'unavailable';
type Shelf = 'popular' | 'newest';

const SHELF_SIZE = 4;
const LOCAL_SHELF_SIZE = 5;

// The query of one shelf: the first page of beatmaps in the shelf's order.
export const shelfQuery = (sort: 'downloads' | 'newest') => ({
  query: '',
  tags: '',
  mode: '',
  itemType: 'beatmap',
  sort,
  page: 1,
  pageSize: SHELF_SIZE,
  minStars: null,
  maxStars: null,
});

export function defaultDestination(installations: readonly InstallationRecord[]): InstallationRecord | undefined {
  return installations.find((i) => i.is_default) ?? installations.find((i) => i.kind === 'stable');
}

const MODES = ['osu!', 'Taiko', 'Catch', 'Mania'];

const modeLabel = (t: HomeTexts, mode: number): string =>
  Number.isInteger(mode) && mode >= 0 && mode < 4 ? MODES[mode] : t.modeUnknown;

const resultsOf = (answer: unknown): CatalogItem[] => {
  const results = (answer as { results?: unknown } | null)?.results;
  return Array.isArray(results) ? (results as CatalogItem[]) : [];
};

function Cover({ item, t }: { item: CatalogItem; t: HomeTexts }) {
  const [broken, setBroken] = useState(false);
  // Only a well-formed HTTPS address from the service becomes an image source.
  const cover = coverAddress(item.cover_url);
  return (
    <span class="home-cover">
      {cover ? (
        <img src={cover} alt="" loading="lazy" hidden={broken} onError={() => setBroken(true)} />
      ) : (
        <i aria-hidden="true" dir="ltr">
          osu!
        </i>
      )}
      <small dir="auto">{modeLabel(t, item.game_mode)}</small>
    </span>
  );
}

function ShelfGrid({
  shelf,
  items,
  language,
  t,
  onExplore,
  onNavigate,
}: {
  shelf: Shelf;
  items: readonly CatalogItem[];
  language: Language;
  t: HomeTexts;
  onExplore: (query: string) => void;
  onNavigate: (route: string) => void;
}) {
  if (items.length === 0)
    return (
      <FeedBlock
        mark="⌕"
        title={t.shelfEmptyTitle}
        text={t.shelfEmptyText}
        action={t.browseCatalog}
        onAction={() => onNavigate('catalog')}
      />
    );
  return (
    <div class="home-beatmap-grid">
      {items.map((item) => (
        <button type="button" key={item.sha256} class="home-beatmap-card" onClick={() => onExplore(item.title)}>
          <Cover item={item} t={t} />
          <span class="home-card-copy">
            <strong>{item.title}</strong>
            <span>{`${item.artist} · ${item.creator}`}</span>
            <small>
              {shelf === 'popular'
                ? counted(language, item.download_count, t.download, t.downloads)
                : formatDate(language, item.created_at, 'dateOnly', 'en-US')}
            </small>
          </span>
        </button>
      ))}
    </div>
  );
}

function Skeletons({ label }: { label: string }) {
  return (
    <div class="home-beatmap-grid" aria-label={label}>
      {Array.from({ length: SHELF_SIZE }, (_, i) => (
        <div key={i} class="home-skeleton-card">
          <span />
          <i />
          <i />
        </div>
      ))}
    </div>
  );
}

function FeedBlock({
  mark,
  title,
  text,
  action,
  onAction,
  alert = false,
}: {
  mark: string;
  title: string;
  text: string;
  action: string;
  onAction: () => void;
  alert?: boolean;
}) {
  return (
    <div class="home-feed-empty" role={alert ? 'alert' : undefined}>
      <span class="home-empty-mark" aria-hidden="true">
        {mark}
      </span>
      <strong>{title}</strong>
      <p>{text}</p>
      <button type="button" class="button button-quiet" onClick={onAction}>
        {action}
      </button>
    </div>
  );
}

function Heading({
  kind,
  eyebrow,
  title,
  action,
  onAction,
}: {
  kind: string;
  eyebrow: string;
  title: string;
  action: string;
  onAction: () => void;
}) {
  return (
    <div class={kind}>
      <div>
        <p class="page-eyebrow">{eyebrow}</p>
        <h2>{title}</h2>
      </div>
      <button type="button" class="home-text-action" onClick={onAction}>
        {action} →
      </button>
    </div>
  );
}

export function HomePage(props: HomePageProps) {
  const {
    language,
    beatmaps,
    skins,
    installations,
    tasks,
    onNavigate,
    onExplore,
    apiBaseUrl = API_BASE_URL,
    desktop = isDesktopShell(),
    api,
  } = props;
  const t = HOME_TEXTS[language];
  const [shelves, setShelves] = useState<Record<Shelf, CatalogItem[]>>({ popular: [], newest: [] });
  const [state, setState] = useState<ShelfState>('loading');
  const [retry, setRetry] = useState(0);

  useEffect(() => {
    const base = apiBaseUrl.trim().replace(/\/+$/, '');
    if (!desktop || base === '') {
      setState('unavailable');
      return;
    }
    let current = true;
    setState('loading');
    Promise.all([
      api.listCatalogItems(base, shelfQuery('downloads')),
      api.listCatalogItems(base, shelfQuery('newest')),
    ]).then(
      ([popular, newest]) => {
        if (!current) return;
        setShelves({ popular: resultsOf(popular), newest: resultsOf(newest) });
        setState('ready');
      },
      () => {
        if (current) setState('failed');
      },
    );
    // A closed page, or a newer fetch, drops these answers.
    return () => {
      current = false;
    };
  }, [retry]);

  const destination = defaultDestination(installations);
  const active = tasks.filter(isUnfinished).length;
  const raiseRetry = () => setRetry((n) => n + 1);
  const toCatalog = () => onNavigate('catalog');

  const shelfBody = (shelf: Shelf) => {
    if (state === 'ready')
      return (
        <ShelfGrid
          shelf={shelf}
          items={shelves[shelf]}
          language={language}
          t={t}
          onExplore={onExplore}
          onNavigate={onNavigate}
        />
      );
    if (state === 'loading') return <Skeletons label={shelf === 'popular' ? t.loadingPopular : t.loadingNewest} />;
    if (state === 'unavailable')
      return shelf === 'popular' ? (
        <FeedBlock
          mark="⌕"
          title={t.popularUnavailable}
          text={t.popularUnavailableText}
          action={t.openCatalog}
          onAction={toCatalog}
        />
      ) : (
        <FeedBlock
          mark="⌕"
          title={t.newestUnavailable}
          text={t.newestUnavailableText}
          action={t.openCatalog}
          onAction={toCatalog}
        />
      );
    return shelf === 'popular' ? (
      <FeedBlock
        mark="!"
        title={t.popularFailed}
        text={t.popularFailedText}
        action={t.retry}
        onAction={raiseRetry}
        alert
      />
    ) : (
      <FeedBlock mark="!" title={t.newestFailed} text={t.newestFailedText} action={t.refresh} onAction={raiseRetry} />
    );
  };

  return (
    <section class="home-page" aria-labelledby="home-title" dir={directionOf(language)}>
      <header class="home-welcome">
        <p class="page-eyebrow">{`QUARNS / ${t.eyebrow}`}</p>
        <h1 id="home-title" class="page-title">
          {t.title}
        </h1>
        <p>{t.intro}</p>
        <div class="home-welcome-actions">
          <button type="button" class="button button-coral" onClick={toCatalog}>
            {t.discover} <span aria-hidden="true">↗</span>
          </button>
          {props.scanBusy ? (
            <button type="button" class="button button-quiet" onClick={props.onCancelScan}>
              {t.cancelScan}
            </button>
          ) : (
            <button type="button" class="button button-quiet" onClick={props.onScan}>
              {t.scanLibrary}
            </button>
          )}
        </div>
      </header>

      <div class="home-context-grid">
        <article class="home-context-card home-destination">
          <span class="home-context-icon" aria-hidden="true">
            ◫
          </span>
          <span class="home-context-copy">
            <small>{t.destination}</small>
            <strong>{destination ? destination.name : t.noDestination}</strong>
            <span class={destination?.available ? 'home-status online' : 'home-status'}>
              {destination ? (destination.available ? t.available : t.unavailable) : t.addStable}
            </span>
          </span>
          <button
            type="button"
            class="home-context-go"
            aria-label={t.manageDestination}
            onClick={() => onNavigate(destination ? 'library' : 'settings')}
          >
            ↗
          </button>
        </article>
        <button type="button" class="home-context-card home-stat" onClick={() => onNavigate('library')}>
          <span class="home-context-icon" aria-hidden="true">
            ▦
          </span>
          <span class="home-context-copy">
            <small>{t.localLibrary}</small>
            <strong>
              {formatCount(beatmaps.length, language)} <i>{countWord(beatmaps.length, t.beatmap, t.beatmaps)}</i>
            </strong>
            <span>{counted(language, skins.length, t.skin, t.skins)}</span>
          </span>
        </button>
        <button type="button" class="home-context-card home-stat" onClick={() => onNavigate('downloads')}>
          <span class="home-context-icon transfer" aria-hidden="true">
            ⇅
          </span>
          <span class="home-context-copy">
            <small>{t.activeTransfers}</small>
            <strong>
              {formatCount(active, language)} <i>{t.active}</i>
            </strong>
            <span>
              {tasks.length === 0
                ? t.noSavedDownloads
                : fill(countWord(tasks.length, t.savedQueueItem, t.savedQueueItems), {
                    n: formatCount(tasks.length, language),
                  })}
            </span>
          </span>
        </button>
      </div>

      <Heading
        kind="home-shelf-heading"
        eyebrow={t.popularEyebrow}
        title={t.popularTitle}
        action={t.allBeatmaps}
        onAction={toCatalog}
      />
      {shelfBody('popular')}

      <Heading
        kind="home-shelf-heading home-shelf-secondary"
        eyebrow={t.newestEyebrow}
        title={t.newestTitle}
        action={t.exploreCatalog}
        onAction={toCatalog}
      />
      {shelfBody('newest')}

      <Heading
        kind="home-library-heading"
        eyebrow={t.libraryEyebrow}
        title={t.libraryTitle}
        action={t.myMaps}
        onAction={() => onNavigate('library')}
      />
      {beatmaps.length > 0 ? (
        <div class="home-local-list">
          {beatmaps.slice(0, LOCAL_SHELF_SIZE).map((b) => (
            <button
              type="button"
              key={`${b.source}:${b.osu_file_path}`}
              class="home-local-item"
              onClick={() => onNavigate('library')}
            >
              <span class="home-local-disc" aria-hidden="true">
                ◉
              </span>
              <span class="home-local-copy">
                <strong>{b.title}</strong>
                <small>{`${b.artist} · ${b.creator}`}</small>
              </span>
              <em>{b.version}</em>
              <span aria-hidden="true">↗</span>
            </button>
          ))}
        </div>
      ) : (
        <FeedBlock
          mark="◫"
          title={t.libraryEmptyTitle}
          text={t.libraryEmptyText}
          action={t.setUpLibrary}
          onAction={() => onNavigate('library')}
        />
      )}
    </section>
  );
}
