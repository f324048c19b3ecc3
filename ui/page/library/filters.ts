// The library lists as the pages show them: filtered by source and search text, beatmap
// difficulties grouped into sets. Nothing is re-sorted; the native side sends them in order.

import type { SourceFilter } from '../frame/state';
import { mapPieces, type LocalBeatmapMeta, type LocalSkinMeta } from '../bridge/records';

// Lower-cased match texts, computed once per library list rather than once per keystroke.
const MATCH_TEXTS = new WeakMap<readonly object[], string[]>();

// For each character of the match texts, one bit per item whose text holds it: made with the
// texts. A search that does not narrow the last one only reads the texts of the items that hold
// all of its characters, and one of a single character reads none, so a keystroke costs its
// matches rather than the whole library. The engine calls out for each `includes`, which over a
// large library costs more than all the rest of a keystroke.
const CHARACTER_BITS = new WeakMap<readonly object[], Map<number, Uint32Array>>();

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

function lowerTexts<T>(
  items: readonly T[],
  pieces: Pieces<T>,
  from: number,
  to: number,
  out: string[],
  bits: Map<number, Uint32Array>,
): void {
  const lower = pieceLowerer();
  const words = (items.length + 31) >>> 5;
  for (let i = from; i < to; i += 1) {
    const text = pieces(items[i]).map(lower).join(' ');
    out[i] = text;
    const word = i >>> 5;
    const bit = 1 << (i & 31);
    for (let k = 0; k < text.length; k += 1) {
      const c = text.charCodeAt(k);
      let held = bits.get(c);
      if (held === undefined) {
        held = new Uint32Array(words);
        bits.set(c, held);
      }
      held[word] |= bit;
    }
  }
}

function matchTexts<T extends object>(items: readonly T[], pieces: Pieces<T>): string[] {
  let texts = MATCH_TEXTS.get(items);
  if (!texts) {
    texts = new Array<string>(items.length);
    const bits = new Map<number, Uint32Array>();
    lowerTexts(items, pieces, 0, items.length, texts, bits);
    CHARACTER_BITS.set(items, bits);
    MATCH_TEXTS.set(items, texts);
  }
  return texts;
}

// The items whose texts hold every character of the needle, one bit each; null when none can.
function holdingAll(bits: ReadonlyMap<number, Uint32Array>, needle: string): Uint32Array | null {
  let out: Uint32Array | null = null;
  let own = false;
  for (let k = 0; k < needle.length; k += 1) {
    const held = bits.get(needle.charCodeAt(k));
    if (held === undefined) return null;
    if (out === null) out = held;
    else if (held !== out) {
      // The maps are the library's own: the first is copied before it is narrowed.
      if (!own) out = out.slice();
      own = true;
      for (let w = 0; w < out.length; w += 1) out[w] &= held[w];
    }
  }
  return out;
}

// Works out the match texts of a list a slice at a time between other work, so that the first
// keystroke after a large library arrives finds them ready and no slice holds up a frame.
function prepareMatchTexts<T extends object>(items: readonly T[], pieces: Pieces<T>, slice = 2000): () => void {
  if (MATCH_TEXTS.has(items)) return () => undefined;
  const texts = new Array<string>();
  const bits = new Map<number, Uint32Array>();
  let next = 0;
  let timer: ReturnType<typeof setTimeout> | null = null;
  const step = () => {
    timer = null;
    if (MATCH_TEXTS.has(items)) return;
    const to = Math.min(next + slice, items.length);
    lowerTexts(items, pieces, next, to, texts, bits);
    next = to;
    if (next >= items.length) {
      CHARACTER_BITS.set(items, bits);
      MATCH_TEXTS.set(items, texts);
    } else timer = setTimeout(step, 0);
  };
  timer = setTimeout(step, 0);
  return () => {
    if (timer !== null) clearTimeout(timer);
  };
}

// The last search over each list. A search text that contains the last one can only match items
// the last one matched, so typing on only looks through those.
const LAST_SEARCH = new WeakMap<readonly object[], { source: SourceFilter; needle: string; found: Int32Array }>();

// Two position arrays per list, used in turn: a search writes into the one the last search's
// matches are not in, so that no keystroke allocates an array the size of the library, whose
// collection over a large library's heap would cost more than the search.
const POSITIONS = new WeakMap<readonly object[], [Int32Array, Int32Array]>();

function positions(items: readonly object[], last: Int32Array | undefined): Int32Array {
  let pair = POSITIONS.get(items);
  if (pair === undefined || pair[0].length !== items.length) {
    pair = [new Int32Array(items.length), new Int32Array(items.length)];
    POSITIONS.set(items, pair);
  }
  return last !== undefined && last.buffer === pair[0].buffer ? pair[1] : pair[0];
}

// The positions of the items that pass the source and the search text, in list order; null when
// every item passes. The search text is used as typed: surrounding blanks take part in the match.
function matching<T extends { source: string }>(
  items: readonly T[],
  source: SourceFilter,
  search: string,
  pieces: Pieces<T>,
): Int32Array | null {
  const needle = search.toLocaleLowerCase();
  if (needle === '' && source === 'all') return null;
  const texts = needle === '' ? null : matchTexts(items, pieces);
  const last = LAST_SEARCH.get(items);
  const narrowed = last !== undefined && last.source === source && last.needle !== '' && needle.includes(last.needle);
  const found = positions(items, last?.found);
  let result: Int32Array;
  if (texts && !narrowed) {
    result = matchingHolders(items, source, needle, texts, found);
  } else {
    const candidates = narrowed ? last.found.length : items.length;
    let count = 0;
    for (let k = 0; k < candidates; k += 1) {
      const i = narrowed ? last.found[k] : k;
      if (source !== 'all' && items[i].source !== source) continue;
      if (texts && !texts[i].includes(needle)) continue;
      found[count] = i;
      count += 1;
    }
    result = found.subarray(0, count);
  }
  LAST_SEARCH.set(items, { source, needle, found: result });
  return result;
}

// The matches among the items that hold every character of the needle, in list order. A needle
// of one character is in every item that holds it.
function matchingHolders<T extends { source: string }>(
  items: readonly T[],
  source: SourceFilter,
  needle: string,
  texts: readonly string[],
  found: Int32Array,
): Int32Array {
  const holders = holdingAll(CHARACTER_BITS.get(items) ?? new Map(), needle);
  if (holders === null) return found.subarray(0, 0);
  let count = 0;
  const whole = needle.length === 1;
  for (let w = 0; w < holders.length; w += 1) {
    let word = holders[w];
    while (word !== 0) {
      const low = word & -word;
      const i = (w << 5) + 31 - Math.clz32(low);
      word ^= low;
      if (source !== 'all' && items[i].source !== source) continue;
      if (!whole && !texts[i].includes(needle)) continue;
      found[count] = i;
      count += 1;
    }
  }
  return found.subarray(0, count);
}

function filter<T extends { source: string }>(
  items: readonly T[],
  source: SourceFilter,
  search: string,
  pieces: Pieces<T>,
): T[] {
  const found = matching(items, source, search, pieces);
  if (found === null) return items.slice();
  const out = new Array<T>(found.length);
  for (let j = 0; j < found.length; j += 1) out[j] = items[found[j]];
  return out;
}

const skinPieces = (s: LocalSkinMeta) => [s.name, s.creator];

export const filterBeatmaps = (maps: readonly LocalBeatmapMeta[], source: SourceFilter, search: string) =>
  filter(maps, source, search, mapPieces);

export const filterSkins = (skins: readonly LocalSkinMeta[], source: SourceFilter, search: string) =>
  filter(skins, source, search, skinPieces);

// Starts working out the match texts of a newly arrived library; the returned function stops it.
export function prepareSearch(library: {
  beatmaps: readonly LocalBeatmapMeta[];
  skins: readonly LocalSkinMeta[];
}): () => void {
  const stops = [prepareMatchTexts(library.beatmaps, mapPieces), prepareMatchTexts(library.skins, skinPieces)];
  return () => stops.forEach((stop) => stop());
}

export interface BeatmapSet {
  key: string;
  maps: LocalBeatmapMeta[];
}

// The position of a path's last "/" or "\\", or -1: one scan from the end, which stops at the
// file name, where two lastIndexOf calls would read a path without backslashes in full.
function lastSeparator(path: string): number {
  let i = path.length - 1;
  while (i >= 0) {
    const c = path.charCodeAt(i);
    if (c === 47 || c === 92) break;
    i -= 1;
  }
  return i;
}

// The set folder of a difficulty: its .osu file's folder, else (lazer identifiers hold no "/")
// its folder name.
export function setFolder(map: LocalBeatmapMeta): string {
  const path = map.osu_file_path;
  const cut = lastSeparator(path);
  const folder = cut <= 0 ? '' : path.slice(0, cut);
  if (folder === '') return map.folder_name;
  return folder.includes('\\') ? folder.replaceAll('\\', '/') : folder;
}

const setKey = (map: LocalBeatmapMeta): string => `${map.source}:${setFolder(map)}`;

interface Grouping {
  sets: BeatmapSet[];
  // The position in `sets` of each difficulty's set.
  setOf: Int32Array;
  // A search's count of matches per set, left all zero after each search.
  counts: Int32Array;
}

// Sets in the order their first difficulty appears, each set's difficulties in list order. The
// difficulties of a set arrive next to each other, so a difficulty whose folder is written the
// same way as the one before it is placed without working out its key.
function group(maps: readonly LocalBeatmapMeta[]): Grouping {
  const sets: BeatmapSet[] = [];
  const setOf = new Int32Array(maps.length);
  const byKey = new Map<string, number>();
  let last = -1;
  let previous: LocalBeatmapMeta | null = null;
  let folder = ''; // the previous difficulty's folder as written
  for (let i = 0; i < maps.length; i += 1) {
    const map = maps[i];
    const path = map.osu_file_path;
    const cut = lastSeparator(path);
    if (previous && map.source === previous.source && cut > 0 && cut === folder.length && path.startsWith(folder)) {
      sets[last].maps.push(map);
    } else {
      const key = setKey(map);
      const known = byKey.get(key);
      if (known === undefined) {
        last = sets.length;
        byKey.set(key, last);
        sets.push({ key, maps: [map] });
      } else {
        last = known;
        sets[last].maps.push(map);
      }
      folder = cut > 0 ? path.substring(0, cut) : '';
    }
    setOf[i] = last;
    previous = map;
  }
  return { sets, setOf, counts: new Int32Array(sets.length) };
}

export function buildSets(maps: readonly LocalBeatmapMeta[]): BeatmapSet[] {
  return group(maps).sets;
}

// The grouping of a whole library list, worked out once: a search then only picks the sets its
// matches fall in instead of grouping them anew.
const GROUPINGS = new WeakMap<readonly LocalBeatmapMeta[], Grouping>();

function grouping(maps: readonly LocalBeatmapMeta[]): Grouping {
  let found = GROUPINGS.get(maps);
  if (!found) {
    found = group(maps);
    GROUPINGS.set(maps, found);
  }
  return found;
}

// Groups a library list ahead of its first search, which then finds the grouping made.
export function groupLibrary(maps: readonly LocalBeatmapMeta[]): void {
  grouping(maps);
}

export interface BeatmapSearch {
  // The matching difficulties in list order, as `filterBeatmaps` gives them.
  maps: LocalBeatmapMeta[];
  // Their sets, as `buildSets` groups them: in the order of each set's first match, a set whose
  // difficulties all match being the library's own set record.
  sets: BeatmapSet[];
}

export function searchBeatmaps(all: readonly LocalBeatmapMeta[], source: SourceFilter, search: string): BeatmapSearch {
  const { sets, setOf, counts } = grouping(all);
  const found = matching(all, source, search, mapPieces);
  // Every difficulty matching is the whole library, in its order: its own lists, which no one
  // changes, rather than copies of them at every keystroke.
  if (found === null || found.length === all.length) return { maps: all as LocalBeatmapMeta[], sets };
  const maps = new Array<LocalBeatmapMeta>(found.length);
  const order: number[] = [];
  for (let j = 0; j < found.length; j += 1) {
    const i: number = found[j];
    maps[j] = all[i];
    const s = setOf[i];
    if (counts[s] === 0) order.push(s);
    counts[s] += 1;
  }
  // Sets of which only some difficulties match are made anew, in a second pass over the matches.
  const parts = new Map<number, LocalBeatmapMeta[]>();
  const shown = order.map((s) => {
    const set = sets[s];
    if (counts[s] === set.maps.length) return set;
    const part: LocalBeatmapMeta[] = [];
    parts.set(s, part);
    return { key: set.key, maps: part };
  });
  if (parts.size > 0) {
    for (let j = 0; j < found.length; j += 1) parts.get(setOf[found[j]])?.push(maps[j]);
  }
  for (const s of order) counts[s] = 0;
  return { maps, sets: shown };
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
