import { describe, expect, it, vi } from 'vitest';

import {
  buildSets,
  filterBeatmaps,
  filterSkins,
  mapIdentity,
  position,
  prepareSearch,
  sameItems,
  searchBeatmaps,
  setFolder,
} from './filters';
import type { LocalBeatmapMeta } from '../bridge/records';

const map = (over: Partial<LocalBeatmapMeta>): LocalBeatmapMeta => ({
  title: 'abc',
  artist: 'Artist',
  creator: 'Mapper',
  version: 'Hard',
  folder_name: 'f',
  osu_file_path: '/Songs/f/a.osu',
  source: 'stable',
  ...over,
});

describe('search and source', () => {
  it('matches the untrimmed search text against title, artist, creator and version', () => {
    const maps = [
      map({}),
      map({ title: 'xyzabc', artist: '', creator: '', version: '' }),
      map({ title: 'ÇAY', source: 'lazer' }),
    ];
    const cases: [string, 'all' | 'stable' | 'lazer', number[]][] = [
      ['', 'all', [0, 1, 2]],
      [' ', 'all', [0, 1, 2]],
      // the blank after "abc" is the one that joins title and artist
      ['abc ', 'all', [0, 1]],
      ['abc a', 'all', [0]],
      ['MAPPER hard', 'all', [0, 2]],
      ['çay', 'all', [2]],
      ['', 'stable', [0, 1]],
      ['', 'lazer', [2]],
      ['abc', 'lazer', []],
    ];
    for (const [search, source, expected] of cases) {
      expect(
        filterBeatmaps(maps, source, search).map((m) => maps.indexOf(m)),
        `${source} "${search}"`,
      ).toEqual(expected);
    }
    // lower-cased piece by piece, as the whole text would be: the final sigma stays final
    const greek = map({ title: 'ΟΔΟΣ', artist: 'ΣΟΦΙΑ' });
    expect(filterBeatmaps([greek], 'all', 'ΟΔΟΣ ΣΟΦΙΑ'.toLocaleLowerCase())).toEqual([greek]);
  });

  it('finds a difficulty by its romanised title and artist and by its tags, the Unicode ones kept', () => {
    const maps = [
      map({
        title: '夜明け',
        artist: '星野',
        title_romanised: 'Yoake',
        artist_romanised: 'Hoshino',
        creator: 'Kite',
        tags: 'jpop tehran',
      }),
      map({ title: 'Plain', artist: 'Band', creator: 'Kite', version: 'Easy' }),
    ];
    const cases: [string, number[]][] = [
      ['yoake', [0]],
      ['hoshino', [0]],
      ['夜明け 星野 yoake hoshino kite', [0]],
      ['jpop', [0]],
      ['tehran', [0]],
      // with no romanised pieces the artist still meets the creator
      ['band kite easy', [1]],
      ['kite', [0, 1]],
    ];
    for (const [search, expected] of cases) {
      expect(
        filterBeatmaps(maps, 'all', search).map((m) => maps.indexOf(m)),
        search,
      ).toEqual(expected);
    }
  });

  it('finds the same matches with texts worked out ahead, for the library they were made for', () => {
    vi.useFakeTimers();
    try {
      const first = Array.from({ length: 5000 }, (_, i) =>
        map({ title: `Song ${i}`, creator: i % 2 ? 'Odd' : 'Even' }),
      );
      const second = first.map((m) => ({ ...m, creator: m.creator === 'Odd' ? 'Even' : 'Odd' }));
      const stop = prepareSearch({ beatmaps: first, skins: [] });
      vi.advanceTimersByTime(0);
      // halfway through, the library is replaced: the old preparation stops, the new one runs
      stop();
      prepareSearch({ beatmaps: second, skins: [] });
      vi.runAllTimers();
      expect(filterBeatmaps(first, 'all', 'song 1 artist odd')).toEqual([first[1]]);
      expect(filterBeatmaps(second, 'all', 'song 1 artist odd')).toEqual([]);
      expect(filterBeatmaps(second, 'all', 'song 4998 artist odd')).toEqual([second[4998]]);
    } finally {
      vi.useRealTimers();
    }
  });

  it('matches skins by name and creator', () => {
    const skins = [
      { name: 'Rafis', creator: 'Someone', path: '/S/Rafis', file_count: 3, source: 'stable' },
      { name: 'Whitecat', creator: '', path: 'lazer:install:2:skin:1', file_count: 9, source: 'lazer' },
    ];
    expect(filterSkins(skins, 'all', 'some').map((s) => s.name)).toEqual(['Rafis']);
    expect(filterSkins(skins, 'lazer', '').map((s) => s.name)).toEqual(['Whitecat']);
    expect(filterSkins(skins, 'all', 'cat ').map((s) => s.name)).toEqual(['Whitecat']);
  });
});

describe('beatmap sets', () => {
  it('groups by source and folder in order of first appearance', () => {
    const lazerSet = 'lazer:install:2:set:7';
    const maps = [
      map({ osu_file_path: '/Songs/A/1.osu', version: 'Easy' }),
      map({ osu_file_path: `${lazerSet}:diff:1:h1`, folder_name: lazerSet, source: 'lazer' }),
      map({ osu_file_path: 'C:\\Songs\\B\\x.osu' }),
      map({ osu_file_path: '/Songs/A/2.osu', version: 'Hard' }),
      map({ osu_file_path: `${lazerSet}:diff:2:h2`, folder_name: lazerSet, source: 'lazer' }),
      // same folder text, other source: never one set
      map({ osu_file_path: '/Songs/A/3.osu', source: 'lazer' }),
    ];
    const sets = buildSets(maps);
    expect(sets.map((s) => s.key)).toEqual([
      'stable:/Songs/A',
      `lazer:${lazerSet}`,
      'stable:C:/Songs/B',
      'lazer:/Songs/A',
    ]);
    expect(sets[0].maps.map((m) => m.version)).toEqual(['Easy', 'Hard']);
    expect(sets[1].maps).toHaveLength(2);
    expect(setFolder(map({ osu_file_path: 'a.osu', folder_name: 'Loose' }))).toBe('Loose');
  });

  it('places neighbouring difficulties by their folder, not by being neighbours', () => {
    const maps = [
      map({ osu_file_path: '/Songs/A/1.osu' }),
      map({ osu_file_path: '/Songs/A/2.osu' }),
      map({ osu_file_path: '/Songs/B/4.osu' }),
      map({ osu_file_path: '/Songs/B/5.osu', source: 'lazer' }),
      map({ osu_file_path: '/Songs/A/sub/3.osu' }),
      map({ osu_file_path: 'C:\\Songs\\C\\6.osu' }),
      map({ osu_file_path: 'C:/Songs/C/7.osu' }),
      map({ osu_file_path: '/8.osu', folder_name: 'Root' }),
      map({ osu_file_path: '/9.osu', folder_name: 'Other' }),
      map({ osu_file_path: '/Songs/A/10.osu' }),
    ];
    expect(buildSets(maps).map((s) => [s.key, s.maps.map((m) => maps.indexOf(m))])).toEqual([
      ['stable:/Songs/A', [0, 1, 9]],
      ['stable:/Songs/B', [2]],
      ['lazer:/Songs/B', [3]],
      ['stable:/Songs/A/sub', [4]],
      ['stable:C:/Songs/C', [5, 6]],
      ['stable:Root', [7]],
      ['stable:Other', [8]],
    ]);
  });

  it('numbers positions with at least two digits', () => {
    expect([0, 8, 98, 99, 100].map(position)).toEqual(['01', '09', '99', '100', '101']);
  });

  it('tells a list by its texts, whether its records are the same objects or new ones', () => {
    const a = map({ version: 'Easy' });
    const b = map({ version: 'Hard' });
    const cases: [LocalBeatmapMeta[], boolean][] = [
      [[a, b], true],
      // a reload hands over new records with the same texts
      [[map({ version: 'Easy' }), map({ version: 'Hard' })], true],
      [[a, map({ version: 'Insane' })], false],
      [[b, a], false],
      [[a], false],
    ];
    for (const [other, same] of cases) expect(sameItems([a, b], other, mapIdentity), JSON.stringify(other)).toBe(same);
  });
});

describe('searching sets', () => {
  // Sets as the search shows them: each set's key and its difficulties by position in `maps`.
  const shape = (maps: LocalBeatmapMeta[], sets: { key: string; maps: LocalBeatmapMeta[] }[]) =>
    sets.map((s) => [s.key, s.maps.map((m) => maps.indexOf(m))]);

  // Sets whose difficulties lie apart (as a list ordered by title and artist puts two sets of the
  // same song), other sources, and texts that casing treats differently.
  const maps = [
    map({ title: 'Café Nuit', artist: 'Ÿann', osu_file_path: '/S/1 Cafe/a.osu', version: 'Easy' }),
    map({ title: 'Café Nuit', artist: 'Ÿann', osu_file_path: '/S/2 Cafe/a.osu', version: 'Insane', creator: 'Other' }),
    map({ title: 'Café Nuit', artist: 'Ÿann', osu_file_path: '/S/1 Cafe/b.osu', version: 'Hard' }),
    map({ title: 'شب بارانی', artist: 'هنرمند', osu_file_path: '/S/3 Shab/x.osu', version: 'سخت' }),
    map({ title: 'شب بارانی', artist: 'هنرمند', osu_file_path: '/S/3 Shab/y.osu', version: 'آسان' }),
    map({
      title: '夜に駆ける',
      artist: 'ヨアソビ',
      osu_file_path: 'lazer:install:2:set:9:diff:1',
      folder_name: 'lazer:install:2:set:9',
      source: 'lazer',
      version: 'Kantan',
    }),
    map({
      title: '夜に駆ける',
      artist: 'ヨアソビ',
      osu_file_path: 'lazer:install:2:set:9:diff:2',
      folder_name: 'lazer:install:2:set:9',
      source: 'lazer',
      version: 'Oni',
    }),
    map({ title: 'CAFÉ', artist: 'İstanbul', osu_file_path: 'C:\\S\\4 Cafe\\a.osu', version: 'Muzu' }),
    map({ title: 'Song', osu_file_path: '/S/2 Cafe/c.osu', version: 'Normal', creator: 'Other' }),
    map({ title: 'cafe', osu_file_path: 'C:/S/4 Cafe/b.osu', version: 'Light' }),
  ];

  it('shows the matches, their sets and their order as grouping the matches would', () => {
    const cases: [string, 'all' | 'stable' | 'lazer', [string, number[]][]][] = [
      [
        '',
        'all',
        [
          ['stable:/S/1 Cafe', [0, 2]],
          ['stable:/S/2 Cafe', [1, 8]],
          ['stable:/S/3 Shab', [3, 4]],
          ['lazer:lazer:install:2:set:9', [5, 6]],
          ['stable:C:/S/4 Cafe', [7, 9]],
        ],
      ],
      // the first set's first difficulty does not match: the second set, matched earlier, leads
      [
        'h',
        'all',
        [
          ['stable:/S/2 Cafe', [1, 8]],
          ['stable:/S/1 Cafe', [2]],
          ['stable:C:/S/4 Cafe', [9]],
        ],
      ],
      ['hard', 'all', [['stable:/S/1 Cafe', [2]]]],
      ['other', 'all', [['stable:/S/2 Cafe', [1, 8]]]],
      ['normal', 'all', [['stable:/S/2 Cafe', [8]]]],
      ['insane', 'all', [['stable:/S/2 Cafe', [1]]]],
      ['n|easy', 'all', []],
      [
        'café',
        'all',
        [
          ['stable:/S/1 Cafe', [0, 2]],
          ['stable:/S/2 Cafe', [1]],
          ['stable:C:/S/4 Cafe', [7]],
        ],
      ],
      [
        'CAFÉ NUIT ÿ',
        'all',
        [
          ['stable:/S/1 Cafe', [0, 2]],
          ['stable:/S/2 Cafe', [1]],
        ],
      ],
      ['cafe', 'all', [['stable:C:/S/4 Cafe', [9]]]],
      ['İSTANBUL', 'all', [['stable:C:/S/4 Cafe', [7]]]],
      ['بارانی هنرمند', 'all', [['stable:/S/3 Shab', [3, 4]]]],
      ['آسان', 'all', [['stable:/S/3 Shab', [4]]]],
      ['駆ける ヨ', 'all', [['lazer:lazer:install:2:set:9', [5, 6]]]],
      ['oni', 'lazer', [['lazer:lazer:install:2:set:9', [6]]]],
      ['oni', 'stable', []],
      ['', 'lazer', [['lazer:lazer:install:2:set:9', [5, 6]]]],
      [
        'mapper',
        'stable',
        [
          ['stable:/S/1 Cafe', [0, 2]],
          ['stable:/S/3 Shab', [3, 4]],
          ['stable:C:/S/4 Cafe', [7, 9]],
        ],
      ],
      [
        ' ',
        'all',
        [
          ['stable:/S/1 Cafe', [0, 2]],
          ['stable:/S/2 Cafe', [1, 8]],
          ['stable:/S/3 Shab', [3, 4]],
          ['lazer:lazer:install:2:set:9', [5, 6]],
          ['stable:C:/S/4 Cafe', [7, 9]],
        ],
      ],
    ];
    for (const [search, source, expected] of cases) {
      const found = searchBeatmaps(maps, source, search);
      const label = `${source} "${search}"`;
      expect(shape(maps, found.sets), label).toEqual(expected);
      // the same as filtering the difficulties and grouping what is left
      const filtered = filterBeatmaps(maps, source, search);
      expect(found.maps, label).toEqual(filtered);
      expect(shape(maps, found.sets), label).toEqual(shape(maps, buildSets(filtered)));
    }
  });

  it('agrees with grouping the matches over a shuffled library, as a search is typed on', () => {
    // A fixed sequence of numbers stands in for randomness, so that a failure repeats.
    let seed = 7;
    const next = (n: number) => {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      return seed % n;
    };
    const words = ['Blue', 'Night', 'ÉCHO', 'شب', '夜'];
    const library = Array.from({ length: 600 }, () => {
      const set = next(120);
      return map({
        title: `${words[set % 5]} ${set}`,
        creator: `m${set % 7}`,
        version: `Level ${next(4)}`,
        source: set % 9 === 0 ? 'lazer' : 'stable',
        osu_file_path: next(2) ? `/S/${set}/${next(9)}.osu` : `C:\\S\\${set}\\${next(9)}.osu`,
      });
    });
    // What a difficulty matches, written out plainly.
    const matches = (m: LocalBeatmapMeta, source: string, search: string) =>
      (source === 'all' || m.source === source) &&
      [m.title, m.artist, m.creator, m.version].join(' ').toLocaleLowerCase().includes(search.toLocaleLowerCase());
    // Typed in this order: texts that grow, texts that start again, and a source changed between
    // two texts of which the second contains the first.
    const typed: ['all' | 'stable' | 'lazer', string][] = [
      ['all', ''],
      ['all', 'b'],
      ['all', 'bl'],
      ['all', 'blue 1'],
      ['all', 'blue 1 '],
      ['all', 'e'],
      ['all', 'écho'],
      ['all', 'ÉCHO 4'],
      ['stable', 'ÉCHO 4'],
      ['stable', 'écho 4 m'],
      ['lazer', 'écho'],
      ['all', 'écho 4'],
      ['lazer', ''],
      ['lazer', 'l'],
      ['stable', 'le'],
      ['all', 'level 2'],
      ['all', 'شب'],
      ['all', '夜 1'],
      ['all', '1 m'],
      ['all', 'zzz'],
      ['all', 'zzz z'],
      ['all', 'z'],
      // letters that every "blue" holds, though not in this order
      ['all', 'eulb'],
      ['stable', 'n'],
      ['lazer', 'ln'],
    ];
    for (const [source, search] of typed) {
      const label = `${source} "${search}"`;
      const found = searchBeatmaps(library, source, search);
      const filtered = filterBeatmaps(library, source, search);
      expect(filtered, label).toEqual(library.filter((m) => matches(m, source, search)));
      expect(found.maps, label).toEqual(filtered);
      expect(shape(library, found.sets), label).toEqual(shape(library, buildSets(filtered)));
    }
  });
});
