import { describe, expect, it } from 'vitest';

import {
  catalogProblem,
  catalogProblemText,
  cutUtf8,
  describe as describeUploads,
  selectedContent,
  utf8Length,
} from './descriptions';
import type { LibrarySnapshot, LocalBeatmapMeta, LocalSkinMeta } from '../bridge/records';
import { mapKey, skinKey } from '../frame/state';

const stable = (version: string, extra: Partial<LocalBeatmapMeta> = {}): LocalBeatmapMeta => ({
  title: 'Blue Zenith',
  artist: 'xi',
  creator: 'Asphyxia',
  version,
  tags: 'tech stream',
  folder_name: '1 xi - Blue Zenith',
  osu_file_path: `Songs\\1 xi - Blue Zenith\\xi - Blue Zenith (Asphyxia) [${version}].osu`,
  source: 'stable',
  ...extra,
});

const lazer = (id: string, version: string): LocalBeatmapMeta => ({
  title: 'Lazer Song',
  artist: 'Someone',
  creator: 'Mapper',
  version,
  folder_name: 'lazer:set-1',
  osu_file_path: id,
  source: 'lazer',
});

const skin: LocalSkinMeta = {
  name: 'Cool Skin',
  creator: 'Painter',
  path: '/osu/Skins/Cool Skin',
  file_count: 4,
  source: 'stable',
};

const build = (library: LibrarySnapshot, keys: string[]) => describeUploads(selectedContent(library, new Set(keys)));

describe('upload descriptions', () => {
  const maps = [stable('Easy'), stable('Hard'), stable('Insane'), stable('Extra')];
  const lazerSet = [lazer('d1', 'One'), lazer('d2', 'Two'), lazer('d3', 'Three')];
  const library: LibrarySnapshot = { beatmaps: [...maps, ...lazerSet], skins: [skin] };

  it.each([
    {
      name: 'three difficulties of a stable set and a skin',
      keys: [mapKey(maps[0]), mapKey(maps[1]), mapKey(maps[3]), skinKey(skin)],
      want: [
        {
          sourcePath: 'Songs/1 xi - Blue Zenith',
          kind: 'beatmap',
          difficultyPaths: [maps[0].osu_file_path, maps[1].osu_file_path, maps[3].osu_file_path],
          metadata: {
            title: 'Blue Zenith',
            artist: 'xi',
            creator: 'Asphyxia',
            version: 'Easy, Hard, Extra',
            tags: 'tech stream',
          },
          displayName: 'xi — Blue Zenith',
        },
        {
          sourcePath: '/osu/Skins/Cool Skin',
          kind: 'skin',
          difficultyPaths: [],
          metadata: { title: 'Cool Skin', artist: '', creator: 'Painter', version: '', tags: '' },
          displayName: 'Cool Skin',
        },
      ],
    },
    {
      name: 'a whole lazer set sends no difficulty list',
      keys: lazerSet.map(mapKey),
      want: [
        {
          sourcePath: 'lazer:set-1',
          kind: 'beatmap',
          difficultyPaths: [],
          metadata: { title: 'Lazer Song', artist: 'Someone', creator: 'Mapper', version: 'One, Two, Three', tags: '' },
          displayName: 'Someone — Lazer Song',
        },
      ],
    },
    {
      name: 'part of a lazer set names its difficulties',
      keys: [mapKey(lazerSet[2]), mapKey(lazerSet[0])],
      want: [
        {
          sourcePath: 'lazer:set-1',
          kind: 'beatmap',
          difficultyPaths: ['d1', 'd3'],
          metadata: { title: 'Lazer Song', artist: 'Someone', creator: 'Mapper', version: 'One, Three', tags: '' },
          displayName: 'Someone — Lazer Song',
        },
      ],
    },
  ])('$name', ({ keys, want }) => {
    expect(build(library, keys)).toEqual(want);
  });

  it('puts sets before skins whatever the order of selection, and a set file at the top uses its folder name', () => {
    const loose = stable('Only', { osu_file_path: 'loose.osu', folder_name: 'Loose Set' });
    const got = build({ beatmaps: [loose], skins: [skin] }, [skinKey(skin), mapKey(loose)]);
    expect(got.map((d) => [d.kind, d.sourcePath])).toEqual([
      ['beatmap', 'Loose Set'],
      ['skin', '/osu/Skins/Cool Skin'],
    ]);
  });
});

describe('metadata cuts', () => {
  it.each([
    { text: 'abc', max: 2, want: 'ab' },
    // "é" is two bytes: it never splits.
    { text: 'aé', max: 2, want: 'a' },
    // A Persian letter is two bytes, an emoji four (and two UTF-16 units).
    { text: 'سلام', max: 5, want: 'سل' },
    { text: 'a😀b', max: 4, want: 'a' },
    { text: 'a😀b', max: 5, want: 'a😀' },
    { text: 'short', max: 64, want: 'short' },
  ])('cuts "$text" to $max bytes as "$want"', ({ text, max, want }) => {
    expect(cutUtf8(text, max)).toBe(want);
  });

  it('keeps every field within the byte limits the native side enforces', () => {
    const persian = 'آهنگ'.repeat(100); // 400 characters, 800 bytes
    const versions = Array.from({ length: 30 }, (_, i) =>
      stable(`سخت ${i}`, { title: persian, artist: persian, creator: persian }),
    );
    const [set] = build({ beatmaps: versions, skins: [] }, versions.map(mapKey));
    expect(utf8Length(set.metadata.title)).toBeLessThanOrEqual(256);
    expect(utf8Length(set.metadata.artist)).toBeLessThanOrEqual(256);
    expect(utf8Length(set.metadata.creator)).toBeLessThanOrEqual(64);
    expect(utf8Length(set.metadata.version)).toBeLessThanOrEqual(128);
    // as much as fits is kept, on a character boundary
    expect(set.metadata.title).toBe('آهنگ'.repeat(32));
    expect(set.metadata.creator).toBe('آهنگ'.repeat(8));
    expect(set.metadata.version.startsWith('سخت 0, سخت 1')).toBe(true);
    expect(persian.startsWith(set.metadata.artist)).toBe(true);

    const longSkin = { ...skin, name: 'ß'.repeat(200), creator: 'ß'.repeat(40) };
    const [s] = build({ beatmaps: [], skins: [longSkin] }, [skinKey(longSkin)]);
    expect([utf8Length(s.metadata.title), utf8Length(s.metadata.creator)]).toEqual([256, 64]);
  });

  it('cuts tags to 512 characters and the joined versions to 128 characters', () => {
    const many = Array.from({ length: 40 }, (_, i) =>
      stable(`V${String(i).padStart(2, '0')}`, { tags: 'x'.repeat(600) }),
    );
    const [set] = build({ beatmaps: many, skins: [] }, many.map(mapKey));
    expect(set.metadata.tags).toHaveLength(512);
    expect(set.metadata.version).toHaveLength(128);
  });
});

describe('catalog metadata', () => {
  it.each([
    { name: 'missing creator', map: { creator: ' ' }, want: 'Blue Zenith: creator is required / creator الزامی است' },
    {
      name: 'long artist',
      map: { artist: 'a'.repeat(257) },
      want: 'Blue Zenith: artist exceeds 256 characters / طول artist نباید از 256 نویسه بیشتر باشد',
    },
    {
      name: 'no title: labelled by its set',
      map: { title: '' },
      want: 'Songs/1 xi - Blue Zenith: title is required / title الزامی است',
    },
  ])('$name', ({ map, want }) => {
    const m = stable('Easy', map);
    const problem = catalogProblem(selectedContent({ beatmaps: [m], skins: [] }, new Set([mapKey(m)])));
    expect(problem && catalogProblemText(problem)).toBe(want);
  });

  it('checks skins too and passes complete metadata', () => {
    const m = stable('Easy');
    const bare = { ...skin, creator: '' };
    expect(
      catalogProblem(selectedContent({ beatmaps: [m], skins: [skin] }, new Set([mapKey(m), skinKey(skin)]))),
    ).toBeNull();
    const problem = catalogProblem(selectedContent({ beatmaps: [], skins: [bare] }, new Set([skinKey(bare)])));
    expect(problem && catalogProblemText(problem)).toBe('Cool Skin: creator is required / creator الزامی است');
  });
});
