// The library lists as the pages show them: filtered by source and search text, beatmap
// difficulties grouped into sets. Nothing is re-sorted; the native side sends them in order.

import type { LocalBeatmapMeta, LocalSkinMeta, SourceFilter } from '../shell/state';

// Lower-cased match texts, computed once per library list rather than once per keystroke.
const MATCH_TEXTS = new WeakMap<readonly object[], string[]>();

// Lower-cases the pieces of a match text one at a time: the difficulties of a set repeat their
// title, artist and creator, so most pieces are looked up rather than lower-cased again. Joining
// lower-cased pieces with blanks gives the lower-cased joined text: a blank is neither a cased
// letter nor ignorable, so no casing rule looks across it.
function pieceLowerer(): (piece: string) => string {
  const seen = new Map<string, string>();
  return (piece) => {
    let lower = seen.get(piece);
    if (lower === undefined) {
      lower = piece.toLocaleLowerCase();
      seen.set(piece, lower);
    }
    return lower;
  };
}

type Pieces<T> = (item: T) => readonly string[];

function lowerTexts<T>(items: readonly T[], pieces: Pieces<T>, from: number, to: number, out: string[]): void {
  const lower = pieceLowerer();
  for (let i = from; i < to; i += 1) out[i] = pieces(items[i]).map(lower).join(' ');
}

function matchTexts<T extends object>(items: readonly T[], pieces: Pieces<T>): string[] {
  let texts = MATCH_TEXTS.get(items);
  if (!texts) {
    texts = new Array<string>(items.length);
    lowerTexts(items, pieces, 0, items.length, texts);
    MATCH_TEXTS.set(items, texts);
  }
  return texts;
}

// Works out the match texts of a list a slice at a time between other work, so that the first
// keystroke after a large library arrives finds them ready and no slice holds up a frame.
function prepareMatchTexts<T extends object>(items: readonly T[], pieces: Pieces<T>, slice = 2000): () => void {
  if (MATCH_TEXTS.has(items)) return () => undefined;
  const texts = new Array<string>();
  let next = 0;
  let timer: ReturnType<typeof setTimeout> | null = null;
  const step = () => {
    timer = null;
    if (MATCH_TEXTS.has(items)) return;
    const to = Math.min(next + slice, items.length);
    lowerTexts(items, pieces, next, to, texts);
    next = to;
    if (next >= items.length) MATCH_TEXTS.set(items, texts);
    else timer = setTimeout(step, 0);
  };
  timer = setTimeout(step, 0);
  return () => {
    if (timer !== null) clearTimeout(timer);
  };
}

// The search text is used as typed: surrounding blanks take part in the match.
function filter<T extends { source: string }>(
  items: readonly T[],
  source: SourceFilter,
  search: string,
  pieces: Pieces<T>,
): T[] {
  const needle = search.toLocaleLowerCase();
  if (needle === '' && source === 'all') return items.slice();
  const texts = needle === '' ? null : matchTexts(items, pieces);
  const out: T[] = [];
  for (let i = 0; i < items.length; i += 1) {
    const item = items[i];
    if (source !== 'all' && item.source !== source) continue;
    if (texts && !texts[i].includes(needle)) continue;
    out.push(item);
  }
  return out;
}

const mapPieces = (b: LocalBeatmapMeta) => [b.title, b.artist, b.creator, b.version];
const skinPieces = (s: LocalSkinMeta) => [s.name, s.creator];

export const filterBeatmaps = (maps: readonly LocalBeatmapMeta[], source: SourceFilter, search: string) =>
  filter(maps, source, search, mapPieces);

export const filterSkins = (skins: readonly LocalSkinMeta[], source: SourceFilter, search: string) =>
  filter(skins, source, search, skinPieces);

// Starts working out the match texts of a newly arrived library; the returned function stops it.
export function prepareSearch(library: { beatmaps: readonly LocalBeatmapMeta[]; skins: readonly LocalSkinMeta[] }): () => void {
  const stops = [prepareMatchTexts(library.beatmaps, mapPieces), prepareMatchTexts(library.skins, skinPieces)];
  return () => stops.forEach((stop) => stop());
}

export interface BeatmapSet {
  key: string;
  maps: LocalBeatmapMeta[];
}

// The set folder of a difficulty: its .osu file's folder, else (lazer identifiers hold no "/")
// its folder name.
export function setFolder(map: LocalBeatmapMeta): string {
  const path = map.osu_file_path;
  const cut = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  const folder = cut <= 0 ? '' : path.slice(0, cut);
  if (folder === '') return map.folder_name;
  return folder.includes('\\') ? folder.replaceAll('\\', '/') : folder;
}

// The set key of each difficulty, worked out once per library record: the path splitting is
// what a keystroke over a large library would otherwise repeat for every difficulty.
const SET_KEYS = new WeakMap<LocalBeatmapMeta, string>();

function setKey(map: LocalBeatmapMeta): string {
  let key = SET_KEYS.get(map);
  if (key === undefined) {
    key = `${map.source}:${setFolder(map)}`;
    SET_KEYS.set(map, key);
  }
  return key;
}

const lastSeparator = (path: string) => Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));

// Whether a difficulty lies in the same folder, written the same way, as the one before it: the
// difficulties of a set arrive next to each other, so most of them are placed without a key.
function besidePrevious(map: LocalBeatmapMeta, previous: LocalBeatmapMeta): boolean {
  if (map.source !== previous.source) return false;
  const cut = lastSeparator(map.osu_file_path);
  return (
    cut > 0 &&
    cut === lastSeparator(previous.osu_file_path) &&
    map.osu_file_path.substring(0, cut) === previous.osu_file_path.substring(0, cut)
  );
}

// Sets in the order their first difficulty appears, each set's difficulties in list order.
export function buildSets(maps: readonly LocalBeatmapMeta[]): BeatmapSet[] {
  const sets = new Map<string, BeatmapSet>();
  let last: BeatmapSet | null = null;
  let previous: LocalBeatmapMeta | null = null;
  for (const map of maps) {
    if (last && previous && besidePrevious(map, previous)) {
      last.maps.push(map);
    } else {
      const key = setKey(map);
      last = sets.get(key) ?? null;
      if (last) last.maps.push(map);
      else sets.set(key, (last = { key, maps: [map] }));
    }
    previous = map;
  }
  return [...sets.values()];
}

// What a list shows, one item per text: the drawn count resets when these change.
export const mapIdentity = (m: LocalBeatmapMeta): string => `${m.source}:${m.osu_file_path}:${m.version}`;
export const skinIdentity = (s: LocalSkinMeta): string => `${s.source}:${s.path}`;

export function sameItems<T>(a: readonly T[], b: readonly T[], identity: (item: T) => string): boolean {
  if (a === b) return true;
  if (a.length !== b.length) return false;
  // The same record is the same text; only records that differ are compared by their texts.
  for (let i = 0; i < a.length; i += 1) if (a[i] !== b[i] && identity(a[i]) !== identity(b[i])) return false;
  return true;
}

// "01" … "99", then "100".
export const position = (i: number): string => String(i + 1).padStart(2, '0');

export const PAGE_SIZE = 100;
