// What a share uploads: the selection grouped into beatmap sets and skins, one upload
// description per set or skin, and the checks made before anything is queued.

import type { LibrarySnapshot, LocalBeatmapMeta, LocalSkinMeta } from '../bridge/records';
import { mapKey, skinKey } from '../frame/state';

export const MAX_SHARE_ITEMS = 500;
export const PIN_MIN = 8;
export const PIN_MAX = 32;

// The native side measures these fields in UTF-8 bytes and refuses longer ones.
export const BYTE_LIMITS = { title: 256, artist: 256, creator: 64, version: 128 } as const;
export const VERSION_CHARS = 128;
export const TAGS_CHARS = 512;

export interface UploadMetadata {
  title: string;
  artist: string;
  creator: string;
  version: string;
  tags: string;
}

export interface UploadDescription {
  sourcePath: string;
  kind: 'beatmap' | 'skin';
  difficultyPaths: string[];
  metadata: UploadMetadata;
  displayName: string;
}

export interface SelectedSet {
  key: string;
  maps: LocalBeatmapMeta[];
  // How many difficulties of this set the library holds, selected or not.
  inLibrary: number;
}

export interface Selected {
  sets: SelectedSet[];
  skins: LocalSkinMeta[];
}

const encoder = new TextEncoder();

export const utf8Length = (text: string): number => encoder.encode(text).length;

// The longest start of `text` that fits in `max` UTF-8 bytes, never splitting a character.
export function cutUtf8(text: string, max: number): string {
  if (utf8Length(text) <= max) return text;
  let bytes = 0;
  let out = '';
  for (const ch of text) {
    const size = utf8Length(ch);
    if (bytes + size > max) break;
    bytes += size;
    out += ch;
  }
  return out;
}

// The first `max` characters, counted as the user sees them (a surrogate pair is one).
export function cutChars(text: string, max: number): string {
  const chars = Array.from(text);
  return chars.length <= max ? text : chars.slice(0, max).join('');
}

// The folder of a stable difficulty: its .osu path without the file name.
function stableFolder(osuFilePath: string): string {
  const parts = osuFilePath.replace(/\\/g, '/').split('/');
  parts.pop();
  return parts.join('/');
}

export function setKeyOf(map: LocalBeatmapMeta): string {
  if (map.source === 'lazer') return map.folder_name;
  return stableFolder(map.osu_file_path) || map.folder_name;
}

// Sets and skins are grouped per source, so a lazer identifier never merges with a folder.
const groupOf = (map: LocalBeatmapMeta): string => `${map.source}\u0000${setKeyOf(map)}`;

// The selected difficulties grouped into sets, and the selected skins, in library order.
export function selectedContent(library: LibrarySnapshot, selection: ReadonlySet<string>): Selected {
  const sets = new Map<string, SelectedSet>();
  const counts = new Map<string, number>();
  for (const map of library.beatmaps) {
    const group = groupOf(map);
    counts.set(group, (counts.get(group) ?? 0) + 1);
    if (!selection.has(mapKey(map))) continue;
    const set = sets.get(group);
    if (set) set.maps.push(map);
    else sets.set(group, { key: setKeyOf(map), maps: [map], inLibrary: 0 });
  }
  for (const [group, set] of sets) set.inLibrary = counts.get(group) ?? set.maps.length;
  const skins = library.skins.filter((skin) => selection.has(skinKey(skin)));
  return { sets: [...sets.values()], skins };
}

export function setDescription(set: SelectedSet): UploadDescription {
  const first = set.maps[0];
  const lazer = first.source === 'lazer';
  const version = cutChars(set.maps.map((m) => m.version).join(', '), VERSION_CHARS);
  const metadata: UploadMetadata = {
    title: cutUtf8(first.title ?? '', BYTE_LIMITS.title),
    artist: cutUtf8(first.artist ?? '', BYTE_LIMITS.artist),
    creator: cutUtf8(first.creator ?? '', BYTE_LIMITS.creator),
    version: cutUtf8(version, BYTE_LIMITS.version),
    tags: cutChars(first.tags ?? '', TAGS_CHARS),
  };
  // A whole lazer set is sent without a difficulty list; a stable set always names its files.
  const difficultyPaths = lazer && set.maps.length >= set.inLibrary ? [] : set.maps.map((m) => m.osu_file_path);
  return {
    sourcePath: lazer ? first.folder_name : stableFolder(first.osu_file_path) || first.folder_name,
    kind: 'beatmap',
    difficultyPaths,
    metadata,
    displayName: `${first.artist} — ${first.title}`,
  };
}

export function skinDescription(skin: LocalSkinMeta): UploadDescription {
  return {
    sourcePath: skin.path,
    kind: 'skin',
    difficultyPaths: [],
    metadata: {
      title: cutUtf8(skin.name ?? '', BYTE_LIMITS.title),
      artist: '',
      creator: cutUtf8(skin.creator ?? '', BYTE_LIMITS.creator),
      version: '',
      tags: '',
    },
    displayName: skin.name,
  };
}

// Sets first, then skins.
export const describe = (content: Selected): UploadDescription[] => [
  ...content.sets.map(setDescription),
  ...content.skins.map(skinDescription),
];

// The key under which a queued job is remembered while the dialog stays open.
export const memoKey = (accountId: string, apiBaseUrl: string, d: UploadDescription): string =>
  [accountId, apiBaseUrl, d.kind, d.sourcePath, d.difficultyPaths.join(','), JSON.stringify(d.metadata)].join(':');

export interface CatalogProblem {
  label: string;
  field: 'title' | 'artist' | 'creator';
  limit: number | null;
}

const CATALOG_LIMITS = { title: 256, artist: 256, creator: 64 } as const;

function fieldProblem(label: string, field: CatalogProblem['field'], value: string | undefined): CatalogProblem | null {
  const trimmed = (value ?? '').trim();
  if (trimmed === '') return { label, field, limit: null };
  if (Array.from(trimmed).length > CATALOG_LIMITS[field]) return { label, field, limit: CATALOG_LIMITS[field] };
  return null;
}

// The first field that keeps the selection out of the public catalog, in selection order.
export function catalogProblem(content: Selected): CatalogProblem | null {
  for (const set of content.sets) {
    const first = set.maps[0];
    const label = first.title?.trim() || set.key;
    for (const field of ['title', 'artist', 'creator'] as const) {
      const problem = fieldProblem(label, field, first[field]);
      if (problem) return problem;
    }
  }
  for (const skin of content.skins) {
    const label = skin.name?.trim() || skin.path;
    const problem = fieldProblem(label, 'title', skin.name) ?? fieldProblem(label, 'creator', skin.creator);
    if (problem) return problem;
  }
  return null;
}

export function catalogProblemText(p: CatalogProblem): string {
  return p.limit === null
    ? `${p.label}: ${p.field} is required / ${p.field} الزامی است`
    : `${p.label}: ${p.field} exceeds ${p.limit} characters / طول ${p.field} نباید از ${p.limit} نویسه بیشتر باشد`;
}
