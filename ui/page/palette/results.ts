// What the command palette lists for a query.

import { mapPieces, type LocalBeatmapMeta, type LocalSkinMeta } from '../bridge/records';

export interface CatalogResult {
  sha256?: string;
  title?: string;
  artist?: string;
  creator?: string;
  item_type?: string;
}

export interface PaletteRow {
  group: 'maps' | 'skins' | 'catalog';
  title: string;
  line: string;
  hint: string;
  route: 'library' | 'skins' | 'catalog';
}

export const MAX_MAPS = 6;
export const MAX_SKINS = 4;
export const MAX_CATALOG = 5;
export const CATALOG_DELAY_MS = 220;
export const CATALOG_MIN_QUERY = 2;
export const CATALOG_QUERY_LIMIT = 128;

export const effectiveQuery = (search: string): string => search.trim().toLocaleLowerCase();

const matches = (parts: (string | number | undefined)[], q: string): boolean =>
  parts
    .map((p) => (p === undefined ? '' : String(p)))
    .join(' ')
    .toLocaleLowerCase()
    .includes(q);

export function localRows(
  q: string,
  beatmaps: readonly LocalBeatmapMeta[],
  skins: readonly LocalSkinMeta[],
): PaletteRow[] {
  if (q === '') return [];
  const rows: PaletteRow[] = [];
  for (const b of beatmaps) {
    if (rows.length === MAX_MAPS) break;
    if (matches(mapPieces(b), q)) {
      rows.push({
        group: 'maps',
        title: b.title,
        line: `${b.artist} · ${b.creator} · ${b.version}`,
        hint: 'MAP',
        route: 'library',
      });
    }
  }
  let skinCount = 0;
  for (const s of skins) {
    if (skinCount === MAX_SKINS) break;
    if (matches([s.name, s.creator], q)) {
      skinCount += 1;
      rows.push({
        group: 'skins',
        title: s.name,
        line: `${s.creator} · ${s.file_count} files`,
        hint: 'SKIN',
        route: 'skins',
      });
    }
  }
  return rows;
}

export const catalogRow = (item: CatalogResult): PaletteRow => ({
  group: 'catalog',
  title: item.title ?? '',
  line: `${item.artist ?? ''} · ${item.creator ?? ''} · ${item.item_type === 'beatmap' ? 'Beatmap' : 'Skin'}`,
  hint: 'CATALOG',
  route: 'catalog',
});

// The catalog request for a search text; the text keeps its case.
export const catalogRequest = (search: string) => ({
  query: search.trim().slice(0, CATALOG_QUERY_LIMIT),
  tags: '',
  itemType: '',
  mode: '',
  sort: 'downloads',
  page: 1,
  pageSize: MAX_CATALOG,
  minStars: null,
  maxStars: null,
});
