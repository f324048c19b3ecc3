// The library lists as the pages show them: filtered by source and search text, beatmap
// difficulties grouped into sets. Nothing is re-sorted; the native side sends them in order.

import type { LocalBeatmapMeta, LocalSkinMeta, SourceFilter } from '../shell/state';

// Lower-cased match texts, computed once per library list rather than once per keystroke.
const MATCH_TEXTS = new WeakMap<readonly object[], string[]>();

function matchTexts<T extends object>(items: readonly T[], text: (item: T) => string): string[] {
  let texts = MATCH_TEXTS.get(items);
  if (!texts) {
    texts = items.map((item) => text(item).toLocaleLowerCase());
    MATCH_TEXTS.set(items, texts);
  }
  return texts;
}

// The search text is used as typed: surrounding blanks take part in the match.
function filter<T extends { source: string }>(
  items: readonly T[],
  source: SourceFilter,
  search: string,
  text: (item: T) => string,
): T[] {
  const needle = search.toLocaleLowerCase();
  const texts = needle === '' ? null : matchTexts(items, text);
  const out: T[] = [];
  for (let i = 0; i < items.length; i += 1) {
    const item = items[i];
    if (source !== 'all' && item.source !== source) continue;
    if (texts && !texts[i].includes(needle)) continue;
    out.push(item);
  }
  return out;
}

export const filterBeatmaps = (maps: readonly LocalBeatmapMeta[], source: SourceFilter, search: string) =>
  filter(maps, source, search, (b) => `${b.title} ${b.artist} ${b.creator} ${b.version}`);

export const filterSkins = (skins: readonly LocalSkinMeta[], source: SourceFilter, search: string) =>
  filter(skins, source, search, (s) => `${s.name} ${s.creator}`);

export interface BeatmapSet {
  key: string;
  maps: LocalBeatmapMeta[];
}

// The set folder of a difficulty: its .osu file's folder, else (lazer identifiers hold no "/")
// its folder name.
export function setFolder(map: LocalBeatmapMeta): string {
  const parts = map.osu_file_path.replace(/\\/g, '/').split('/');
  parts.pop();
  const folder = parts.join('/');
  return folder === '' ? map.folder_name : folder;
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

// Sets in the order their first difficulty appears, each set's difficulties in list order.
export function buildSets(maps: readonly LocalBeatmapMeta[]): BeatmapSet[] {
  const sets = new Map<string, BeatmapSet>();
  for (const map of maps) {
    const key = setKey(map);
    const set = sets.get(key);
    if (set) set.maps.push(map);
    else sets.set(key, { key, maps: [map] });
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
