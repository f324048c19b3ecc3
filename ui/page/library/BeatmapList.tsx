import type { VNode } from 'preact';
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';

import { counted, fill, formatCount } from '../i18n/locale';
import type { MainTexts } from '../i18n/main';
import type { Language, MapView } from '../storage';
import { type BeatmapSet, PAGE_SIZE, buildSets, mapIdentity, position, sameItems } from './filters';
import { type AudioResolver, type CardPlayer, createCardPlayer, previewTarget } from './preview';
import './library.css';
import type { LocalBeatmapMeta } from '../bridge/records';
import { mapKey } from '../frame/state';

// The items a list drawn anew shows in its first frame: about a screenful. The rest of its page
// follows in the next frame, so that no one frame builds, lays out and paints a whole page.
export const FIRST_STEP = 12;

// How many items a list shows: it grows by a page at a time and starts again whenever the list
// (compared item by item) or the reset key changes. The second number is how many of them are
// drawn yet: fewer than shown only in the first frame of a list drawn anew.
export function useDrawnCount<T>(
  items: readonly T[],
  identity: (item: T) => string,
  resetKey = '',
): [number, () => void, number] {
  const seen = useRef({ items, resetKey, version: 0 });
  const last = seen.current;
  if (last.items !== items || last.resetKey !== resetKey) {
    const same = last.resetKey === resetKey && sameItems(last.items, items, identity);
    seen.current = { items, resetKey, version: last.version + (same ? 0 : 1) };
  }
  const version = seen.current.version;
  const [drawn, setDrawn] = useState<{ version: number; n: number } | null>(null);
  const current = drawn !== null && drawn.version === version;
  const n = current ? drawn.n : PAGE_SIZE;
  // Effects run once the frame is painted: the first step is on screen by then.
  useEffect(() => {
    if (!current) setDrawn({ version, n: PAGE_SIZE });
  }, [version, current]);
  const more = () => setDrawn({ version, n: Math.min(n + PAGE_SIZE, items.length) });
  return [n, more, current ? n : Math.min(n, FIRST_STEP)];
}

// The line under a long list: how much of it shows, and a button for the next page.
export function ShowMore({
  label,
  text,
  button,
  onMore,
}: {
  label: string;
  text: string;
  button: string;
  onMore: () => void;
}) {
  return (
    <div class="show-more" role="group" aria-label={label}>
      <span>{text}</span>
      <button type="button" class="button button-quiet" onClick={onMore}>
        {button}
      </button>
    </div>
  );
}

interface ListProps {
  maps: LocalBeatmapMeta[];
  // The sets of `maps` when the caller has them already; otherwise they are grouped here.
  sets?: BeatmapSet[];
  t: MainTexts;
  language: Language;
  selected: ReadonlySet<string>;
  onToggle: (key: string) => void;
  view?: MapView;
  resolveAudio?: AudioResolver;
}

export function BeatmapList({
  maps,
  sets: given,
  t,
  language,
  selected,
  onToggle,
  view = 'list',
  resolveAudio,
}: ListProps) {
  const sets = useMemo(() => given ?? buildSets(maps), [given, maps]);
  const [n, more, drawn] = useDrawnCount(maps, mapIdentity, view);
  const cards = useRef(new Map<string, DrawnCard>());
  const generation = useRef(0);
  if (maps.length === 0) {
    // Its cards are gone from the page; none may be handed back.
    cards.current = new Map();
    return null;
  }
  const shown = Math.min(n, sets.length);
  // A card whose set and inputs are those it was last drawn with is handed back as the same
  // element, which is not drawn again: a keystroke that keeps a set in place costs it nothing.
  const before = cards.current;
  const now = new Map<string, DrawnCard>();
  let kept = false;
  const drawnCards = sets.slice(0, Math.min(drawn, shown)).map((set, i) => {
    const props: CardProps = { index: i, maps: set.maps, t, language, selected, onToggle, resolveAudio };
    const last = before.get(set.key);
    if (last) kept = true;
    const card =
      last && sameCard(last.props, props) ? last : { props, element: <BeatmapSetCard key={set.key} {...props} /> };
    now.set(set.key, card);
    return card.element;
  });
  cards.current = now;
  // A list that keeps none of the sets drawn before goes as a whole, in one removal from the
  // page rather than one per card.
  if (!kept && before.size > 0) generation.current += 1;
  return (
    <>
      <div key={generation.current} class={`map-list map-view-${view}`} data-view={view}>
        {drawnCards}
      </div>
      {sets.length > shown && (
        <ShowMore
          label={t.maps}
          text={fill(t.showingMapSets, {
            shown: formatCount(shown, language),
            total: formatCount(sets.length, language),
          })}
          button={t.showMoreMaps}
          onMore={more}
        />
      )}
    </>
  );
}

interface CardProps {
  index: number;
  maps: LocalBeatmapMeta[];
  t: MainTexts;
  language: Language;
  selected: ReadonlySet<string>;
  onToggle: (key: string) => void;
  resolveAudio?: AudioResolver;
}

interface DrawnCard {
  props: CardProps;
  element: VNode;
}

// A set that only partly matches is a new list of the same difficulties at every keystroke.
function sameCard(a: CardProps, b: CardProps): boolean {
  if (
    a.index !== b.index ||
    a.t !== b.t ||
    a.language !== b.language ||
    a.selected !== b.selected ||
    a.onToggle !== b.onToggle ||
    a.resolveAudio !== b.resolveAudio
  )
    return false;
  if (a.maps === b.maps) return true;
  return a.maps.length === b.maps.length && a.maps.every((m, i) => m === b.maps[i]);
}

const sourceCaps = (source: string) => source.toUpperCase();

export function BeatmapSetCard({ index, maps, t, language, selected, onToggle, resolveAudio }: CardProps) {
  const [expanded, setExpanded] = useState(false);
  const [details, setDetails] = useState(false);
  const [playing, setPlaying] = useState(false);
  // Made at the first press: most cards drawn never play.
  const player = useRef<CardPlayer | null>(null);
  const check = useRef<HTMLInputElement>(null);
  useEffect(
    () => () => {
      player.current?.dispose();
      player.current = null;
    },
    [resolveAudio],
  );

  const first = maps[0];
  // A library arrives with nothing selected: its cards make no keys until one can be.
  const keys = selected.size > 0 ? maps.map(mapKey) : null;
  const chosen = keys === null ? 0 : keys.filter((key) => selected.has(key)).length;
  const all = chosen === maps.length;
  const some = chosen > 0 && !all;
  useEffect(() => {
    if (check.current) check.current.indeterminate = some;
  }, [some]);

  const toggleSet = () => {
    for (const key of keys ?? maps.map(mapKey)) if (all || !selected.has(key)) onToggle(key);
  };
  const count = counted(language, maps.length, t.difficulty, t.difficulties);
  const detailId = `map-detail-${index}`;
  const lazer = first.source === 'lazer';

  return (
    <article
      class={`map-set${chosen > 0 ? ' is-selected' : ''}${index % PAGE_SIZE < FIRST_STEP ? ' is-arriving' : ''}`}
    >
      <div class="map-set-heading">
        {/* The box is the input itself, and the artwork the heading's own decoration: a card
            takes fewer nodes to make and lay out. */}
        <input
          ref={check}
          class="content-select"
          type="checkbox"
          checked={all}
          aria-checked={some ? 'mixed' : all}
          aria-label={`${t.selectSet}: ${first.title}`}
          onChange={toggleSet}
        />
        <span class="map-set-index">{position(index)}</span>
        <div class="map-set-text">
          <div class="map-set-title" dir="auto">
            {first.title}
          </div>
          <div class="map-set-line" dir="auto">
            {`${first.artist} · ${first.creator}`}
          </div>
        </div>
        <div class="map-set-line map-set-meta">
          {`${count} `}
          <span class="map-difficulty-mode">{sourceCaps(first.source)}</span>
        </div>
        <button
          type="button"
          class="map-set-details"
          aria-label={fill(t.detailsOf, { name: first.title })}
          aria-expanded={details}
          aria-controls={detailId}
          onClick={() => setDetails(!details)}
        >
          ⓘ
        </button>
        <button
          type="button"
          class="map-set-expand"
          aria-label={`${expanded ? t.hideDifficulties : t.showDifficulties}: ${first.title}`}
          aria-expanded={expanded}
          onClick={() => setExpanded(!expanded)}
        >
          {expanded ? '−' : '+'}
        </button>
      </div>
      {details && (
        <section
          id={detailId}
          class="map-detail-panel map-detail-hero"
          aria-label={fill(t.detailsPanel, { name: first.title })}
        >
          <div class="map-detail-banner">
            <div class="map-detail-art" aria-hidden="true">
              <span>♫</span>
              <small>{t.localLibraryBadge}</small>
            </div>
            <div class="map-detail-heading">
              <p class="map-detail-notice">{t.mapArtworkUnavailable}</p>
              <p class="page-eyebrow">
                <bdi dir="ltr">{lazer ? 'OSU!LAZER' : 'OSU!STABLE'}</bdi> · <bdi>{count}</bdi>
              </p>
              <h3 dir="auto">{first.title}</h3>
              <p class="map-detail-artist" dir="auto">
                {first.artist}
              </p>
              <p class="map-detail-mapper">
                {t.mappedBy} {first.creator === '' ? t.unknownMapper : first.creator}
              </p>
              <div class="map-detail-actions">
                <button
                  type="button"
                  class={all ? 'map-detail-select is-selected' : 'map-detail-select'}
                  aria-pressed={all}
                  onClick={toggleSet}
                >
                  {all ? `✓ ${t.selectedForSharing}` : `+ ${t.selectMapSetShare}`}
                </button>
                <button
                  type="button"
                  class={playing ? 'map-preview-button is-playing' : 'map-preview-button'}
                  onClick={(event) => {
                    event.stopPropagation();
                    player.current ??= createCardPlayer(setPlaying, resolveAudio);
                    void player.current.toggle(previewTarget(first));
                  }}
                >
                  {playing ? `⏹ ${t.stopPreview}` : `▶ ${t.playPreview}`}
                </button>
              </div>
            </div>
            <div class="map-detail-source-badge">
              <strong>{lazer ? t.lazerTab : t.stable}</strong>
              <span class="map-detail-source-caption">{t.localInstallation}</span>
            </div>
          </div>
          <div class="map-detail-body">
            <div class="map-detail-difficulties">
              <p class="page-eyebrow">{t.mapSetEyebrow}</p>
              <h4>{t.difficulties}</h4>
              <p class="map-set-line">{count}</p>
              {maps.map((m) => {
                const key = mapKey(m);
                const on = selected.has(key);
                return (
                  <label key={key} class={on ? 'map-detail-difficulty is-selected' : 'map-detail-difficulty'}>
                    <input
                      type="checkbox"
                      checked={on}
                      aria-label={fill(t.selectNamed, { name: m.version })}
                      onChange={() => onToggle(key)}
                    />
                    <span aria-hidden="true">♪</span>
                    <span class="map-difficulty-name" dir="auto">
                      {m.version}
                    </span>
                    <span class="map-difficulty-mode">{sourceCaps(m.source)}</span>
                    {on && <span aria-hidden="true">✓</span>}
                  </label>
                );
              })}
            </div>
            <aside class="map-detail-about">
              <p class="page-eyebrow">{t.mapSetAbout}</p>
              <dl>
                <dt>{t.mapSource}</dt>
                <dd>{lazer ? 'osu!lazer' : 'osu!stable'}</dd>
                <dt>{t.mapFolder}</dt>
                <dd dir="auto">{first.folder_name === '' ? '—' : first.folder_name}</dd>
                {(first.tags ?? '').trim() !== '' && (
                  <>
                    <dt>{t.mapTags}</dt>
                    <dd dir="auto">{first.tags}</dd>
                  </>
                )}
              </dl>
              <details>
                <summary>{t.localLocation}</summary>
                <code dir="ltr">{first.osu_file_path}</code>
              </details>
            </aside>
          </div>
        </section>
      )}
      {expanded && (
        <ul class="map-difficulties">
          {maps.map((m) => {
            const key = mapKey(m);
            const on = selected.has(key);
            return (
              <li
                key={key}
                class={on ? 'difficulty-item map-difficulty is-selected' : 'difficulty-item map-difficulty'}
              >
                <label class="content-select">
                  <input
                    type="checkbox"
                    checked={on}
                    aria-label={fill(t.selectNamed, { name: `${first.title} — ${m.version}` })}
                    onChange={() => onToggle(key)}
                  />
                  <span class="content-select-box" aria-hidden="true" />
                </label>
                <span class="map-difficulty-name" dir="auto">
                  {m.version}
                </span>
                <span class="map-difficulty-mode">{sourceCaps(m.source)}</span>
              </li>
            );
          })}
        </ul>
      )}
    </article>
  );
}
