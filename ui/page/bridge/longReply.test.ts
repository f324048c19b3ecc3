import { describe, expect, it } from 'vitest';

import { parseSnapshotEnvelope } from './longReply';

const map = (title: string, extra: Record<string, unknown> = {}) => ({
  title,
  artist: 'A',
  creator: 'C',
  version: 'V',
  tags: '',
  folder_name: 'F',
  osu_file_path: `/S/F/${title}.osu`,
  source: 'stable',
  ...extra,
});
const skin = (name: string) => ({ name, creator: '', path: `/Skins/${name}`, file_count: 2, source: 'stable' });
const envelope = (beatmaps: unknown[], skins: unknown[]) => JSON.stringify({ ok: true, value: { beatmaps, skins } });

describe('the library reply parsed in slices', () => {
  it('gives what a parse of the whole text gives', async () => {
    const many = Array.from({ length: 40 }, (_, i) =>
      map(`Song ${i}`, i % 3 === 0 ? { installation_id: i, md5: 'ab' } : {}),
    );
    const cases: [string, string][] = [
      ['many records and skins', envelope(many, [skin('one'), skin('two'), skin('three')])],
      // texts that look like record boundaries, and a backslash just before a real one
      ['boundary look-alikes', envelope([map('x},{"y'), map('a\\'), map('}],"skins":[{"'), ...many], [skin('s},{"')])],
      ['no beatmaps', envelope([], [skin('only'), skin('two')])],
      ['no skins', envelope(many, [])],
      ['an empty library', envelope([], [])],
      ['a failure', JSON.stringify({ ok: false, error: 'database is locked' })],
      ['another reply', JSON.stringify({ ok: true, value: [1, 2, 3] })],
    ];
    for (const [what, text] of cases) {
      for (const slice of [1, 7, 200, 1 << 20]) {
        expect(await parseSnapshotEnvelope(text, slice), `${what}, slices of ${slice}`).toEqual(JSON.parse(text));
      }
    }
  });

  it('keeps the member order of each record', async () => {
    const text = envelope([map('b', { installation_id: 3, md5: 'ff' }), map('a')], [skin('s')]);
    const parsed = (await parseSnapshotEnvelope(text, 10)) as { value: { beatmaps: object[] } };
    expect(Object.keys(parsed.value.beatmaps[0])).toEqual(Object.keys(JSON.parse(text).value.beatmaps[0]));
  });

  it('refuses a broken text as a whole parse would', async () => {
    const text = envelope([map('a'), map('b')], []).replace('"title":"b"', '"title":b');
    await expect(parseSnapshotEnvelope(text, 10)).rejects.toThrow(SyntaxError);
  });

  it('reads the reply as its parts arrive, wherever they are cut', async () => {
    const many = Array.from({ length: 12 }, (_, i) => map(`Song ${i} },{"`, i % 2 ? { installation_id: i } : {}));
    const texts = [
      envelope(many, [skin('one'), skin('s],"skins":[')]),
      envelope([map('}],"skins":[{"')], []),
      envelope([], []),
      JSON.stringify({ ok: false, error: 'database is locked' }),
    ];
    async function* parts(text: string, size: number) {
      for (let at = 0; at < text.length; at += size) yield text.slice(at, at + size);
    }
    for (const text of texts) {
      for (const size of [1, 2, 3, 5, 31, 100, text.length]) {
        expect(
          await parseSnapshotEnvelope(parts(text, size), 1 << 20),
          `${text.slice(0, 40)}, parts of ${size}`,
        ).toEqual(JSON.parse(text));
      }
    }
    const broken = envelope([map('a'), map('b')], []).replace('"title":"b"', '"title":b');
    await expect(parseSnapshotEnvelope(parts(broken, 9), 1 << 20)).rejects.toThrow(SyntaxError);
  });

  it('hands over the first records of a reply in parts once, as a prefix of the whole', async () => {
    const many = Array.from({ length: 30 }, (_, i) => map(`Song ${i}`));
    const text = envelope(many, [skin('one')]);
    async function* partsOf(whole: string, size: number) {
      for (let at = 0; at < whole.length; at += size) yield whole.slice(at, at + size);
    }
    for (const size of [7, 400, 2000, text.length]) {
      const early: unknown[][] = [];
      const whole = await parseSnapshotEnvelope(partsOf(text, size), 1 << 20, 30, (beatmaps) => early.push(beatmaps));
      expect(whole, `parts of ${size}`).toEqual(JSON.parse(text));
      expect(early, `parts of ${size}`).toHaveLength(1);
      expect(early[0].length).toBeGreaterThan(0);
      expect(early[0]).toEqual(many.slice(0, early[0].length));
    }
    // A whole text, a library without beatmaps and a broken first part give nothing early.
    const none: unknown[][] = [];
    const keep = (beatmaps: unknown[]) => none.push(beatmaps);
    await parseSnapshotEnvelope(text, 10, 30, keep);
    await parseSnapshotEnvelope(partsOf(envelope([], [skin('s')]), 5), 10, 30, keep);
    async function* broken() {
      yield '{"ok":true,"value":{"beatmaps":[{"title":x},{"title":"y"},{"';
      yield 'title":"z"}],"skins":[]}}';
    }
    await expect(parseSnapshotEnvelope(broken(), 1 << 20, 30, keep)).rejects.toThrow(SyntaxError);
    expect(none).toEqual([]);
  });

  it('lets the page run between slices once its reading time is used up', async () => {
    const text = envelope(
      Array.from({ length: 50 }, (_, i) => map(`S${i}`)),
      [],
    );
    let turns = 0;
    const ticking = setInterval(() => (turns += 1), 0);
    await parseSnapshotEnvelope(text, 100, 0);
    clearInterval(ticking);
    expect(turns).toBeGreaterThan(0);
  });
});
