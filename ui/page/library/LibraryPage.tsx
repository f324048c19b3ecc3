// The local library page: beatmaps on "library" and "maps", skins on "skins".

import { Said } from '../notices/StatusLine';
import { Fragment } from 'preact';
import { useEffect, useMemo } from 'preact/hooks';

import { countWord, dictionary, fill, formatCount } from '../i18n/locale';
import type { MainTexts } from '../i18n/main';
import { type ShareActions, SelectionBar, ShareResult } from '../parts/ShareBar';
import { type ShellState, type SourceFilter, mapKey, skinKey } from '../frame/state';
import type { Language, MapView } from '../storage';
import { BeatmapList } from './BeatmapList';
import type { AudioResolver } from './preview';
import { filterSkins, prepareSearch, searchBeatmaps } from './filters';
import { SkinGrid } from './SkinGrid';
import { LIBRARY_TEXTS, type LibraryTexts } from './texts';
import './library.css';

// What the page asks of the shell.
export interface LibraryHandlers {
  scan(): Promise<void>;
  cancelScan(): Promise<void>;
  detect(): Promise<void>;
  openAdd(): void;
  reloadLibrary(): void;
  setSourceFilter(filter: SourceFilter): void;
  setMapView(view: MapView): void;
  clearFilters(): void;
  toggleKey(key: string): void;
  toggleVisible(keys: readonly string[]): void;
  clearSelection(): void;
  shareCreation: ShareActions;
  resolveAudio?: AudioResolver;
}

interface Props {
  state: ShellState;
  shell: LibraryHandlers;
  skins: boolean;
}

const VIEWS: { view: MapView; glyph: string; name: keyof LibraryTexts }[] = [
  { view: 'list', glyph: '☷', name: 'listView' },
  { view: 'grid', glyph: '▦', name: 'gridView' },
  { view: 'compact', glyph: '≡', name: 'compactView' },
];

function Hero({ state, shell, skins, t }: Props & { t: MainTexts }) {
  const op = state.local.localOperation;
  const busy = op !== null;
  const hasInstall = state.local.installations.length > 0;
  return (
    <section class={skins ? 'hero hero-skins' : 'hero'} data-section={state.navigation.route}>
      <div class="hero-copy">
        <p class="hero-eyebrow">✳ {skins ? t.skinKicker : t.kicker}</p>
        <h1>{skins ? t.skins : t.title}</h1>
        <p>{skins ? t.skinIntro : t.intro}</p>
        <div class="hero-actions">
          {op === 'scan' ? (
            <button type="button" class="button" onClick={() => void shell.cancelScan()}>
              ✕ {LIBRARY_TEXTS[state.preferences.language].cancelScan}
            </button>
          ) : hasInstall ? (
            <>
              <button type="button" class="button button-ink" onClick={() => void shell.scan()}>
                ↻ {t.scan}
              </button>
              <button type="button" class="button" disabled={busy} onClick={() => void shell.detect()}>
                ⌕ {op === 'detect' ? t.searching : t.detect}
              </button>
            </>
          ) : (
            <button type="button" class="button button-coral" disabled={busy} onClick={() => void shell.detect()}>
              ⌕ {t.detect}
            </button>
          )}
        </div>
      </div>
      <div class="hero-art" aria-hidden="true">
        <span class="hero-ring" />
        <span class="hero-ring" />
        <span class="hero-disc">
          <strong dir="ltr">osu!</strong>
          <small>{t.localLibraryBadge}</small>
        </span>
        <span class="hero-star">✳</span>
        <span class="hero-star">✦</span>
        <span class="hero-dot" />
        <span class="hero-number">
          <strong>01</strong>
          <small>LOCAL</small>
        </span>
      </div>
    </section>
  );
}

// The status, with the lines that explain it (one installation each) below it.
function StatusText({
  text,
  fallback,
  details = [],
  language,
}: {
  text: string;
  fallback: string;
  details?: readonly string[];
  language: Language;
}) {
  return (
    <p class="status-line" role="status" aria-live="polite">
      <span class="live-dot" aria-hidden="true" />
      <Said text={text.trim() === '' ? fallback : text} language={language} />
      {details.map((line, i) => (
        <Fragment key={i}>
          <br />
          <span class="status-detail">{line}</span>
        </Fragment>
      ))}
    </p>
  );
}

function Stats({
  state,
  shell,
  skins,
  t,
  shownSkins,
}: Props & { t: MainTexts; shownSkins: { count: number; files: number } }) {
  const { installations } = state.local;
  const { language } = state.preferences;
  return (
    <section class={skins ? 'stats-row stats-row-skins' : 'stats-row'} aria-label={skins ? t.skins : t.library}>
      {skins ? (
        <>
          <div class="stat-cell">
            <span class="stat-cell-number">{formatCount(shownSkins.count, language)}</span>
            <span>
              {countWord(shownSkins.count, LIBRARY_TEXTS[language].indexedSkin, LIBRARY_TEXTS[language].indexedSkins)}
            </span>
          </div>
          <div class="stat-cell">
            <span class="stat-cell-number">{formatCount(shownSkins.files, language)}</span>
            <span>{LIBRARY_TEXTS[language].filesAcrossSkins}</span>
          </div>
        </>
      ) : (
        <>
          <div class="stat-cell">
            <span class="stat-cell-number">{formatCount(state.local.library.beatmaps.length, language)}</span>
            <span>{countWord(state.local.library.beatmaps.length, t.mapFound, t.mapsFound)}</span>
          </div>
          <div class="stat-cell">
            <span class="stat-cell-number">{formatCount(state.local.library.skins.length, language)}</span>
            <span>{countWord(state.local.library.skins.length, t.skinFound, t.skinsFound)}</span>
          </div>
        </>
      )}
      <div class="stat-cell install-stat">
        <span class="install-pips" aria-hidden="true">
          {installations.slice(0, 4).map((i) => (
            <span key={i.id} class={i.available ? 'install-pip is-lit' : 'install-pip'} />
          ))}
        </span>
        <span class="stat-cell-number">{formatCount(installations.length, language)}</span>
        <span>{countWord(installations.length, t.installation, t.installations)}</span>
        {installations.length > 0 && (
          <button type="button" class="icon-button" aria-label={t.add} onClick={shell.openAdd}>
            +
          </button>
        )}
      </div>
      <StatusText
        language={language}
        text={state.notices.status}
        fallback={t.localOnly}
        details={state.notices.statusDetails.map((d) => d[language])}
      />
    </section>
  );
}

function FirstRun({ state, shell, skins, t }: Props & { t: MainTexts }) {
  return (
    <div class={skins ? 'first-run first-run-skins' : 'first-run'}>
      <div class="first-run-disc" aria-hidden="true">
        <strong>01</strong>
        <span>{t.firstRunLocal}</span>
      </div>
      <div>
        <p class="page-eyebrow">{skins ? t.skinFirstRunEyebrow : t.firstRunEyebrow}</p>
        <h2>{skins ? t.skinFirstRunTitle : t.noInstall}</h2>
        <p>{skins ? t.skinFirstRunText : t.emptyText}</p>
        <ol class="first-run-steps">
          <li>
            <span class="first-run-step-number">01</span> {skins ? t.skinFirstRunStepOne : t.firstRunStepOne}
          </li>
          <li>
            <span class="first-run-step-number">02</span> {skins ? t.skinFirstRunStepTwo : t.firstRunStepTwo}
          </li>
        </ol>
        <button
          type="button"
          class="button button-coral"
          disabled={state.local.localOperation !== null}
          onClick={() => void shell.detect()}
        >
          ⌕ {state.local.localOperation === 'detect' ? t.searching : t.detect}
        </button>
      </div>
    </div>
  );
}

function Empty({
  mark,
  title,
  text,
  children,
}: {
  mark: string;
  title: string;
  text: string;
  children?: preact.ComponentChildren;
}) {
  return (
    <div class="empty-state">
      <span class="empty-orbit" aria-hidden="true">
        {mark}
      </span>
      <strong>{title}</strong>
      <p>{text}</p>
      {children}
    </div>
  );
}

export function LibraryPage({ state, shell, skins }: Props) {
  const t = dictionary(state.preferences.language);
  const { library, installations, libraryLoad, localOperation, search, sourceFilter, selection } = state.local;
  const { language } = state.preferences;
  // While a large library is still arriving, the beatmaps that came first are listed.
  const preview = libraryLoad === 'loading' && library.beatmaps.length === 0 ? state.local.libraryPreview : null;
  const beatmaps = preview ?? library.beatmaps;
  // The sets are picked from the library's own grouping: a keystroke does not group its matches anew.
  const found = useMemo(() => searchBeatmaps(beatmaps, sourceFilter, search), [beatmaps, sourceFilter, search]);
  const maps = found.maps;
  const skinList = useMemo(
    () => filterSkins(library.skins, sourceFilter, search),
    [library.skins, sourceFilter, search],
  );
  useEffect(() => prepareSearch(library), [library]);
  const shownCount = skins ? skinList.length : maps.length;
  // The keys are only worked out when they can matter: a large library arrives with nothing
  // selected, and every keystroke would otherwise build one key per difficulty.
  const visibleKeys = () => (skins ? skinList.map(skinKey) : maps.map(mapKey));
  const allVisible = useMemo(
    () => shownCount > 0 && selection.size > 0 && visibleKeys().every((key) => selection.has(key)),
    [skins, maps, skinList, selection],
  );
  const shownSkins = useMemo(
    () => ({ count: skinList.length, files: skinList.reduce((sum, s) => sum + (Number(s.file_count) || 0), 0) }),
    [skinList],
  );
  const ready = libraryLoad === 'ready';
  const hasInstall = installations.length > 0;
  const busy = localOperation !== null;
  const indexed = skins ? library.skins.length : library.beatmaps.length;
  const nothingIndexed = library.beatmaps.length === 0 && library.skins.length === 0;

  const tabs: { filter: SourceFilter; text: string }[] = [
    { filter: 'all', text: t.all },
    { filter: 'stable', text: t.stable },
    { filter: 'lazer', text: t.lazerTab },
  ];

  return (
    <section class={skins ? 'page library-page skins-page' : 'page library-page'} data-section={state.navigation.route}>
      <Hero state={state} shell={shell} skins={skins} t={t} />
      <Stats state={state} shell={shell} skins={skins} t={t} shownSkins={shownSkins} />
      <section class={skins ? 'library-section library-section-skins' : 'library-section'}>
        {libraryLoad === 'loading' && (
          <div class="empty-state library-loading" role="status" aria-live="polite">
            <span class="activity-spinner" aria-hidden="true" />
            <strong>{t.libraryLoading}</strong>
            {preview === null && <p>{t.emptyText}</p>}
          </div>
        )}
        {libraryLoad === 'failed' && (
          <div class="empty-state library-failed" role="alert">
            <span class="empty-orbit" aria-hidden="true">
              !
            </span>
            <strong>{t.libraryLoadFailed}</strong>
            <button type="button" class="button" onClick={shell.reloadLibrary}>
              {t.retryLibraryLoad}
            </button>
          </div>
        )}
        <div class="library-heading">
          <div>
            <p class="page-eyebrow">{t.contentHeading}</p>
            <h2>{skins ? t.skins : t.library}</h2>
          </div>
          {hasInstall && (
            <div class="library-heading-actions">
              {/* The maps pages draw no hero, so their rescan stands here once there is a list. */}
              {!skins &&
                indexed > 0 &&
                (localOperation === 'scan' ? (
                  <button type="button" class="button" onClick={() => void shell.cancelScan()}>
                    ✕ {LIBRARY_TEXTS[language].cancelScan}
                  </button>
                ) : (
                  <button type="button" class="button" disabled={busy} onClick={() => void shell.scan()}>
                    ↻ {t.scan}
                  </button>
                ))}
              <button type="button" class="button button-coral" disabled={busy} onClick={shell.openAdd}>
                + {t.add}
              </button>
            </div>
          )}
        </div>
        <div class="library-toolbar">
          <div class="segmented" role="tablist" aria-label={t.sourceFilter}>
            {tabs.map((tab) => (
              <button
                key={tab.filter}
                type="button"
                role="tab"
                aria-selected={sourceFilter === tab.filter}
                class={sourceFilter === tab.filter ? 'selected' : undefined}
                onClick={() => shell.setSourceFilter(tab.filter)}
              >
                {tab.text}
              </button>
            ))}
          </div>
          <span class="result-count tabular">
            {formatCount(shownCount, language)} {countWord(shownCount, t.itemLabel, t.itemsLabel)}
          </span>
          {!skins && (
            <div class="view-switch" role="group" aria-label={LIBRARY_TEXTS[language].beatmapView}>
              {VIEWS.map((v) => (
                <button
                  key={v.view}
                  type="button"
                  class={state.preferences.mapView === v.view ? 'is-active' : undefined}
                  aria-pressed={state.preferences.mapView === v.view}
                  aria-label={fill(t.viewNamed, { name: LIBRARY_TEXTS[language][v.name] })}
                  onClick={() => shell.setMapView(v.view)}
                >
                  {v.glyph}
                </button>
              ))}
            </div>
          )}
          {shownCount > 0 && (
            <button
              type="button"
              class="button button-quiet select-visible"
              onClick={() => shell.toggleVisible(visibleKeys())}
            >
              {allVisible ? t.deselectAll : t.selectAll}
            </button>
          )}
        </div>
        {((ready && !nothingIndexed) || (preview !== null && !skins)) &&
          (skins ? (
            <SkinGrid skins={skinList} t={t} selected={selection} onToggle={shell.toggleKey} />
          ) : (
            <BeatmapList
              maps={maps}
              sets={found.sets}
              t={t}
              language={language}
              selected={selection}
              onToggle={shell.toggleKey}
              view={state.preferences.mapView}
              resolveAudio={shell.resolveAudio}
            />
          ))}
        {ready && hasInstall && indexed === 0 && (
          <Empty mark="⌕" title={skins ? t.skins : t.maps} text={skins ? t.noSkinsIndexed : t.noMapsIndexed}>
            {/* With nothing indexed at all, the card below holds the one scan button. */}
            {!nothingIndexed && (
              <button type="button" class="button" disabled={busy} onClick={() => void shell.scan()}>
                {localOperation === 'scan' ? t.searching : t.scan}
              </button>
            )}
          </Empty>
        )}
        {ready && hasInstall && indexed > 0 && shownCount === 0 && (
          <Empty mark="⌕" title={t.noResults} text={skins ? t.noSkinMatches : t.noMapMatches}>
            <button type="button" class="button" onClick={shell.clearFilters}>
              {t.clearFilters}
            </button>
          </Empty>
        )}
        {ready && !hasInstall && <FirstRun state={state} shell={shell} skins={skins} t={t} />}
        {ready && hasInstall && nothingIndexed && (
          <Empty mark="◌" title={t.empty} text={t.emptyText}>
            <button type="button" class="button" onClick={() => void shell.scan()}>
              {t.scan}
            </button>
          </Empty>
        )}
        <SelectionBar
          language={language}
          count={selection.size}
          creating={state.sharing.shareCreating}
          creation={shell.shareCreation}
          onClear={shell.clearSelection}
        />
        <ShareResult language={language} creation={shell.shareCreation} />
      </section>
      <footer class="page-footnote library-footer">
        <span>{t.footerIndex}</span> · <span>{t.localOnly}</span>
      </footer>
    </section>
  );
}
