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

// What a set shows open beyond its heading, and its audio player.
interface Opened {
  expanded?: boolean;
  details?: boolean;
  playing?: boolean;
  player?: CardPlayer;
}

type Change = (key: string, change: Opened) => Opened;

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
  const [, redraw] = useState({});
  // The cards stand at places in the list and take whichever set comes to their place: a
  // keystroke patches their texts rather than taking cards off the page and making new ones.
  // What a set shows open, and its player, is kept here under the set's key while the set is
  // drawn, so that it never passes to the set that takes its card.
  const [held] = useState(() => {
    const opened = new Map<string, Opened>();
    const change: Change = (key, change) => {
      const now = { ...opened.get(key), ...change };
      opened.set(key, now);
      redraw({});
      return now;
    };
    return { cards: [] as DrawnCard[], opened, change };
  });
  const { cards: before, opened, change } = held;
  // The players are made for one resolver: another starts every set afresh.
  useEffect(
    () => () => {
      for (const o of opened.values()) o.player?.dispose();
      opened.clear();
      redraw({});
    },
    [resolveAudio],
  );
  const shown = Math.min(n, sets.length);
  const fresh = Math.min(drawn, shown);
  const cards: DrawnCard[] = [];
  const kept = new Set<string>();
  // The keyboard focus follows its set to the card that shows it now, to the same control, and is
  // let go when the set is no longer drawn, as it is when a card goes: it never stays on a card
  // that now shows another set or waits unseen. Where it was is read before the page changes.
  const list = useRef<HTMLDivElement>(null);
  const focused = document.activeElement as HTMLElement | null;
  const card = focused?.closest('article');
  const place = card ? [...(list.current?.children ?? [])].indexOf(card) : -1;
  const like = `.${focused?.classList[0]}`;
  const nth = card && focused!.classList.length ? [...card.querySelectorAll(like)].indexOf(focused!) : -1;
  // Where the focused card's set is drawn now.
  let to = -1;
  useEffect(() => {
    if (to === place) return;
    const same = to < 0 || nth < 0 ? undefined : list.current?.children[to]?.querySelectorAll<HTMLElement>(like)[nth];
    if (same) same.focus();
    else focused?.blur();
  });
  // Past the first screenful of a new list, the cards of the last one wait unseen, as they were,
  // for the rest of the page in the next frame; but a card that shows at its place the set this
  // list puts there, with the same difficulties, as typing on leaves the first matches, stays
  // drawn: nothing of it is new to the screen.
  const waiting: boolean[] = [];
  for (let i = 0; i < Math.max(fresh, Math.min(shown, before.length)); i += 1) {
    const last = before[i];
    if (i >= fresh && !(last.props.setKey === sets[i].key && sameMaps(last.props.maps, sets[i].maps))) {
      waiting[i] = true;
      cards.push(last);
      continue;
    }
    const { key, maps } = sets[i];
    kept.add(key);
    if (key === before[place]?.props.setKey) to = i;
    const props: CardProps = {
      index: i,
      maps,
      setKey: key,
      // A library arrives with nothing selected: its cards make no keys until one can be.
      chosen: selected.size > 0 ? maps.filter((m) => selected.has(mapKey(m))).length : 0,
      opened: opened.get(key),
      t,
      language,
      selected,
      onToggle,
      resolveAudio,
      change,
    };
    // A card whose set and inputs are those it was last drawn with keeps its element, which is
    // not drawn again.
    cards.push(last && sameCard(last.props, props) ? last : { props, element: <BeatmapSetCard {...props} /> });
  }
  held.cards = cards;
  for (const [key, o] of opened)
    if (!kept.has(key)) {
      o.player?.dispose();
      opened.delete(key);
    }
  if (shown === 0) return null;
  return (
    <>
      <div ref={list} class={`map-list map-view-${view}`} data-view={view}>
        {cards.map(({ props, element }, i) => (
          <article
            key={i}
            class={`map-set${waiting[i] ? '-spare' : ''}${props.chosen > 0 ? ' is-selected' : ''}${props.opened?.details ? ' has-details' : ''}${i % PAGE_SIZE < FIRST_STEP ? ' is-arriving' : ''}`}
            aria-hidden={waiting[i] || undefined}
            inert={waiting[i] === true}
          >
            {element}
          </article>
        ))}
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

interface DrawnCard {
  props: CardProps;
  element: VNode;
}

interface CardProps {
  index: number;
  maps: LocalBeatmapMeta[];
  setKey: string;
  // How many of its difficulties are selected.
  chosen: number;
  opened?: Opened;
  t: MainTexts;
  language: Language;
  selected: ReadonlySet<string>;
  onToggle: (key: string) => void;
  resolveAudio?: AudioResolver;
  change: Change;
}

// A set that only partly matches is a new list of the same difficulties at every keystroke.
function sameCard(a: CardProps, b: CardProps): boolean {
  for (const k in a) if (k !== 'maps' && a[k as keyof CardProps] !== b[k as keyof CardProps]) return false;
  return sameMaps(a.maps, b.maps);
}

function sameMaps(a: readonly LocalBeatmapMeta[], b: readonly LocalBeatmapMeta[]): boolean {
  return a.length === b.length && a.every((m, i) => m === b[i]);
}

const sourceCaps = (source: string) => source.toUpperCase();

// The inside of a set's card: the list draws the card itself.
export function BeatmapSetCard({
  index,
  maps,
  setKey,
  chosen,
  opened: { expanded = false, details = false, playing, player } = {},
  t,
  language,
  selected,
  onToggle,
  resolveAudio,
  change,
}: CardProps) {
  const first = maps[0];
  const all = chosen === maps.length;
  const some = chosen > 0 && !all;

  const toggleSet = () => {
    for (const key of maps.map(mapKey)) if (all || !selected.has(key)) onToggle(key);
  };
  const count = counted(language, maps.length, t.difficulty, t.difficulties);
  const detailId = `map-detail-${index}`;
  const lazer = first.source === 'lazer';
  const client = lazer ? 'osu!lazer' : 'osu!stable';

  return (
    <>
      <div class="map-set-heading">
        {/* The box is the input itself, and the artwork the heading's own decoration: a card
            takes fewer nodes to make and lay out. */}
        <input
          ref={(box) => {
            // Set as the card is drawn, so that a card drawn for another set never shows the
            // last one's mixed state.
            if (box) box.indeterminate = some;
          }}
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
          <span class="map-set-count">{`${count} `}</span>
          <span class="map-difficulty-mode">{sourceCaps(first.source)}</span>
        </div>
        <button
          type="button"
          class="map-set-details"
          aria-label={fill(t.detailsOf, { name: first.title })}
          aria-expanded={details}
          aria-controls={detailId}
          onClick={() => change(setKey, { details: !details })}
        >
          ⓘ
        </button>
        <button
          type="button"
          class="map-set-expand"
          aria-label={`${expanded ? t.hideDifficulties : t.showDifficulties}: ${first.title}`}
          aria-expanded={expanded}
          onClick={() => change(setKey, { expanded: !expanded })}
        >
          {expanded ? '−' : '+'}
        </button>
      </div>
      {/* Made anew for another set: the folds inside keep no state for the set they showed. */}
      {details && (
        <section
          key={setKey}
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
                <bdi dir="ltr">{sourceCaps(client)}</bdi> · <bdi>{count}</bdi>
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
                  class={`map-detail-select${all ? ' is-selected' : ''}`}
                  aria-pressed={all}
                  onClick={toggleSet}
                >
                  {all ? `✓ ${t.selectedForSharing}` : `+ ${t.selectMapSetShare}`}
                </button>
                <button
                  type="button"
                  class={`map-preview-button${playing ? ' is-playing' : ''}`}
                  onClick={(event) => {
                    event.stopPropagation();
                    // Made at the first press: most sets drawn never play.
                    const made =
                      player ??
                      change(setKey, {
                        player: createCardPlayer((on) => change(setKey, { playing: on }), resolveAudio),
                      }).player!;
                    void made.toggle(previewTarget(first));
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
                  <label key={key} class={`map-detail-difficulty${on ? ' is-selected' : ''}`}>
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
                <dd>{client}</dd>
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
              <li key={key} class={`difficulty-item map-difficulty${on ? ' is-selected' : ''}`}>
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
    </>
  );
}
