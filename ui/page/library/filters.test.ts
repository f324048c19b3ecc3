import { describe, expect, it, vi } from 'vitest';

import type { LocalBeatmapMeta } from '../shell/state';
import { buildSets, filterBeatmaps, filterSkins, mapIdentity, position, prepareSearch, sameItems, setFolder } from './filters';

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
    const maps = [map({}), map({ title: 'xyzabc', artist: '', creator: '', version: '' }), map({ title: 'ÇAY', source: 'lazer' })];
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
      expect(filterBeatmaps(maps, source, search).map((m) => maps.indexOf(m)), `${source} "${search}"`).toEqual(expected);
    }
    // lower-cased piece by piece, as the whole text would be: the final sigma stays final
    const greek = map({ title: 'ΟΔΟΣ', artist: 'ΣΟΦΙΑ' });
    expect(filterBeatmaps([greek], 'all', 'ΟΔΟΣ ΣΟΦΙΑ'.toLocaleLowerCase())).toEqual([greek]);
  });

  it('finds the same matches with texts worked out ahead, for the library they were made for', () => {
    vi.useFakeTimers();
    try {
      const first = Array.from({ length: 5000 }, (_, i) => map({ title: `Song ${i}`, creator: i % 2 ? 'Odd' : 'Even' }));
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
