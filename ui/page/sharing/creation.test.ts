import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { MAIN } from '../i18n/main';
import { createShellStore, initialState, mapKey, skinKey } from '../frame/state';
import { createShareCreation } from './creation';
import { FOLLOW_POLL_MS, FOLLOW_STALL_MS, followJob } from './follow';
import type { LocalBeatmapMeta, LocalSkinMeta } from '../bridge/records';
import { withFields } from '../testing/shellState';

const SHA_A = 'A'.repeat(64);
const SHA_B = 'b'.repeat(64);
const BASE = 'http://127.0.0.1:9';

const map = (version: string): LocalBeatmapMeta => ({
  title: 'Song',
  artist: 'Artist',
  creator: 'Mapper',
  version,
  folder_name: 'Set',
  osu_file_path: `Songs/Set/${version}.osu`,
  source: 'stable',
});
const skin: LocalSkinMeta = { name: 'Skin', creator: 'Painter', path: '/Skins/Skin', file_count: 1, source: 'stable' };
const MAPS = [map('Easy'), map('Hard'), map('Insane')];

type Job = { sessionUuid: string; state: string; packageSha256?: string; error?: string; updatedAt?: number };

function setup(options: { accountId?: string; jobs?: Record<string, Job[]>; enqueue?: (n: number) => unknown } = {}) {
  const store = createShellStore(
    withFields(initialState(true), {
      language: 'en',
      accountId: options.accountId ?? 'acc-1',
      library: { beatmaps: MAPS, skins: [skin] },
      selection: new Set([...MAPS.map(mapKey), skinKey(skin)]),
    }),
  );
  let enqueued = 0;
  // Each job answers its list of states in turn and then keeps its last one.
  const timelines = options.jobs ?? {
    'job-1': [
      { sessionUuid: 'job-1', state: 'uploading' },
      { sessionUuid: 'job-1', state: 'completed', packageSha256: SHA_A },
    ],
    'job-2': [{ sessionUuid: 'job-2', state: 'completed', packageSha256: SHA_B }],
  };
  const asked: Record<string, number> = {};
  const api = {
    enqueueUploadJob: vi.fn(async (..._args: unknown[]) => {
      enqueued += 1;
      const custom = options.enqueue?.(enqueued);
      if (custom instanceof Error) throw custom.message;
      return { sessionUuid: `job-${enqueued}`, state: 'queued' };
    }),
    getUploadJob: vi.fn(async (_account: string, id: string) => {
      const list = timelines[id];
      if (!list) return null;
      const at = Math.min(asked[id] ?? 0, list.length - 1);
      asked[id] = (asked[id] ?? 0) + 1;
      return list[at];
    }),
    createShareCollection: vi.fn(async (..._args: unknown[]) => ({ share_code: 'c0de'.repeat(8) })),
    publishCatalogItem: vi.fn(async (..._args: unknown[]) => ({ state: 'published', error: null })),
  };
  const notices: { message: string; type: string; title?: string }[] = [];
  const statuses: string[] = [];
  const kinds: (string | undefined)[] = [];
  let live = true;
  const refreshJobs = vi.fn(async (_accountId: string) => undefined);
  const creation = createShareCreation({
    api: api as never,
    store,
    apiBaseUrl: BASE,
    live: () => live,
    setStatus: (said, kind) => {
      const text = typeof said === 'string' ? said : said[store.getState().preferences.language];
      statuses.push(text);
      kinds.push(kind);
      store.dispatch({ type: 'status', text, words: typeof said === 'string' ? undefined : said });
    },
    notify: (message, type, title) => notices.push({ message, type, title }),
    refreshJobs,
    wait: () => new Promise((resolve) => setTimeout(resolve, FOLLOW_POLL_MS)),
  });
  const open = (pin = '') => {
    creation.prepare();
    creation.setPin(pin);
    creation.setAccessConsent(true);
  };
  return { store, api, creation, notices, statuses, kinds, refreshJobs, open, kill: () => (live = false) };
}

const settleAll = async () => {
  await vi.runAllTimersAsync();
};

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.clear();
});
afterEach(() => vi.useRealTimers());

describe('creating a share', () => {
  it('queues one upload per set and skin, follows both and shows the code once', async () => {
    const s = setup();
    s.open('  secret-pin  ');
    await s.creation.create();
    expect(s.api.enqueueUploadJob.mock.calls).toEqual([
      [
        'acc-1',
        BASE,
        'Songs/Set',
        'beatmap',
        MAPS.map((m) => m.osu_file_path),
        { title: 'Song', artist: 'Artist', creator: 'Mapper', version: 'Easy, Hard, Insane', tags: '' },
      ],
      [
        'acc-1',
        BASE,
        '/Skins/Skin',
        'skin',
        [],
        { title: 'Skin', artist: '', creator: 'Painter', version: '', tags: '' },
      ],
    ]);
    expect(s.creation.state().open).toBe(false);
    expect(s.store.getState().navigation.transferPanelOpen).toBe(true);
    expect(s.store.getState().sharing.shareProgress).toEqual({ current: 'Artist — Song', completed: 0, total: 2 });
    const seen: unknown[] = [];
    s.store.subscribe((state) => seen.push(state.sharing.shareProgress));
    await settleAll();
    // each item is named while it is followed, and none once it is done
    expect(seen.filter(Boolean)).toContainEqual({ current: 'Skin', completed: 1, total: 2 });
    expect(seen).toContainEqual({ current: '', completed: 2, total: 2 });
    expect(seen).not.toContainEqual({ current: 'Skin', completed: 2, total: 2 });
    expect(s.api.createShareCollection).toHaveBeenCalledWith('acc-1', BASE, {
      title: 'osu! shared library',
      items: [SHA_A.toLowerCase(), SHA_B],
      isPublic: false,
      pin: 'secret-pin',
      expiresInDays: 30,
    });
    expect(s.creation.state().shareCode).toBe('c0de'.repeat(8));
    expect(s.statuses.at(-1)).toBe(`Share created: ${'c0de'.repeat(8)}`);
    // The status is said again in the language switched to.
    s.store.dispatch({ type: 'userLanguage', language: 'fa' });
    expect(s.store.getState().notices.status).toBe(`${MAIN.fa.shareSuccess} ${'c0de'.repeat(8)}`);
    s.store.dispatch({ type: 'userLanguage', language: 'en' });
    expect(s.store.getState().sharing.shareCreating).toBe(false);
    expect(s.store.getState().sharing.shareProgress).toBeNull();
    expect(s.refreshJobs).toHaveBeenCalledTimes(2);
  });

  it('sends a null PIN when it is blank and one digest for identical packages', async () => {
    const s = setup({
      jobs: {
        'job-1': [{ sessionUuid: 'job-1', state: 'completed', packageSha256: SHA_B }],
        'job-2': [{ sessionUuid: 'job-2', state: 'completed', packageSha256: SHA_B.toUpperCase() }],
      },
    });
    s.open('   ');
    await s.creation.create();
    await settleAll();
    expect(s.api.createShareCollection.mock.calls[0][2]).toMatchObject({ items: [SHA_B], pin: null });
  });

  it.each([
    { name: 'a PIN of 7 characters', pin: '  1234567  ', want: 'Use at least 8 characters, or leave the PIN blank.' },
    {
      name: 'nobody signed in',
      pin: '',
      accountId: '',
      want: 'Sign in to a configured staging account before sharing.',
    },
  ])('refuses $name before anything is queued, as an error', async ({ pin, accountId, want }) => {
    const s = setup({ accountId: 'acc-1' });
    s.open(pin);
    if (accountId !== undefined) s.store.dispatch({ type: 'account', accountId });
    await s.creation.create();
    expect(s.statuses.at(-1)).toBe(want);
    // A refusal of what the user typed is red, whatever its words would suggest.
    expect(s.kinds.at(-1)).toBe('error');
    expect(s.api.enqueueUploadJob).not.toHaveBeenCalled();
    expect(s.creation.state().open).toBe(true);
  });

  it('drops its result once that share is revoked, and only for its code', async () => {
    const s = setup({
      jobs: { 'job-1': [{ sessionUuid: 'job-1', state: 'completed', packageSha256: SHA_B }] },
    });
    s.open();
    await s.creation.create();
    await settleAll();
    const code = s.creation.state().shareCode!;
    s.creation.forgetShare('f'.repeat(32));
    expect(s.creation.state().shareCode).toBe(code);
    s.creation.forgetShare(code);
    expect(s.creation.state().shareCode).toBeNull();
  });

  it('allows 500 items and refuses 501', async () => {
    for (const [n, refused] of [
      [500, false],
      [501, true],
    ] as const) {
      const s = setup();
      const beatmaps = Array.from({ length: n }, (_, i) => ({
        ...map('X'),
        folder_name: `S${i}`,
        osu_file_path: `Songs/S${i}/x.osu`,
      }));
      s.store.dispatch({ type: 'library', library: { beatmaps, skins: [] } });
      s.store.dispatch({ type: 'selection', keys: new Set(beatmaps.map(mapKey)) });
      s.open();
      await s.creation.create();
      const limit = 'A share can contain at most 500 selected sets/skins. Reduce the selection before uploading.';
      expect(s.statuses.includes(limit)).toBe(refused);
      expect(s.api.enqueueUploadJob).toHaveBeenCalledTimes(refused ? 0 : 500);
      s.kill();
    }
  });

  it('after a failed enqueue, pressing create again queues only the rest', async () => {
    const s = setup({ enqueue: (n) => (n === 2 ? new Error('Upload queue is full') : null) });
    s.open();
    await s.creation.create();
    expect(s.statuses.at(-1)).toBe('Upload queue is full');
    expect(s.creation.state().open).toBe(true);
    expect(s.store.getState().sharing.shareCreating).toBe(false);
    await s.creation.create();
    const sources = s.api.enqueueUploadJob.mock.calls.map((c) => c[2]);
    expect(sources).toEqual(['Songs/Set', '/Skins/Skin', '/Skins/Skin']);
    expect(s.creation.state().open).toBe(false);
  });

  it('forgets the queued jobs when the dialog is cancelled', async () => {
    const s = setup({ enqueue: (n) => (n === 2 ? new Error('full') : null) });
    s.open();
    await s.creation.create();
    s.creation.cancel();
    s.open();
    await s.creation.create();
    expect(s.api.enqueueUploadJob.mock.calls.map((c) => c[2])).toEqual([
      'Songs/Set',
      '/Skins/Skin',
      'Songs/Set',
      '/Skins/Skin',
    ]);
  });

  it('with the catalog option, stops on missing metadata; without it the same set uploads', async () => {
    const s = setup();
    s.store.dispatch({ type: 'library', library: { beatmaps: [{ ...map('Easy'), creator: '' }], skins: [] } });
    s.store.dispatch({ type: 'selection', keys: new Set([mapKey(map('Easy'))]) });
    s.open();
    s.creation.setPublish(true);
    await s.creation.create();
    expect(s.api.enqueueUploadJob).not.toHaveBeenCalled();
    s.creation.setPublishConsent(true);
    await s.creation.create();
    expect(s.statuses.at(-1)).toBe(
      'Song: creator is required / creator الزامی است. Public catalog metadata is invalid. Uncheck the public-catalog option to share privately.',
    );
    s.creation.setPublish(false);
    await s.creation.create();
    expect(s.api.enqueueUploadJob).toHaveBeenCalledTimes(1);
  });

  it('publishes every digest and retries only the failed ones', async () => {
    const s = setup();
    let calls = 0;
    s.api.publishCatalogItem.mockImplementation(async (..._args: unknown[]) => {
      calls += 1;
      if (calls === 1) throw 'Catalog is closed';
      return { state: 'published', error: null };
    });
    s.open();
    s.creation.setPublish(true);
    s.creation.setPublishConsent(true);
    await s.creation.create();
    await settleAll();
    const code = 'c0de'.repeat(8);
    expect(s.creation.state().publications).toEqual([
      { sha256: SHA_A.toLowerCase(), state: 'failed', error: 'Catalog is closed' },
      { sha256: SHA_B, state: 'published', error: null },
    ]);
    expect(s.statuses.at(-1)).toBe(`Share created (${code}); catalog publication results:`);
    await s.creation.retryPublications();
    expect(s.api.publishCatalogItem.mock.calls.map((c) => c[2])).toEqual([
      SHA_A.toLowerCase(),
      SHA_B,
      SHA_A.toLowerCase(),
    ]);
    expect(s.creation.state().publications.every((p) => p.state === 'published')).toBe(true);
    expect(s.statuses.at(-1)).toBe(`Share created and selected items published to catalog: ${code}`);
  });
});

describe('following the jobs', () => {
  const failedWith = (state: Job) => ({ 'job-1': [{ sessionUuid: 'job-1', state: 'uploading' }, state] });

  it.each([
    {
      name: 'failed with its error',
      job: { sessionUuid: 'job-1', state: 'failed', error: 'Storage refused the part' },
      want: 'Storage refused the part',
    },
    { name: 'failed without an error', job: { sessionUuid: 'job-1', state: 'failed' }, want: 'Upload failed' },
    { name: 'cancelled', job: { sessionUuid: 'job-1', state: 'cancelled' }, want: 'Upload was cancelled' },
    { name: 'canceled', job: { sessionUuid: 'job-1', state: 'canceled' }, want: 'Upload was cancelled' },
    {
      name: 'paused',
      job: { sessionUuid: 'job-1', state: 'paused' },
      want: 'Upload was paused. Resume it on the Uploads page, then create the share again.',
    },
    {
      name: 'completed without a digest',
      job: { sessionUuid: 'job-1', state: 'completed', packageSha256: 'abc' },
      want: 'Upload completed without a verified content identifier',
    },
  ])('ends with one error notice when the job is $name', async ({ job, want }) => {
    const s = setup({ jobs: failedWith(job) });
    s.store.dispatch({ type: 'selection', keys: new Set([skinKey(skin)]) });
    s.open();
    await s.creation.create();
    await settleAll();
    expect(s.notices.filter((n) => n.type === 'error')).toEqual([
      { message: want, type: 'error', title: 'Share Upload Failed' },
    ]);
    expect(s.api.createShareCollection).not.toHaveBeenCalled();
    expect(s.store.getState().sharing.shareCreating).toBe(false);
  });

  it('reports a job that is gone', async () => {
    const s = setup({ jobs: {} });
    s.open();
    await s.creation.create();
    await settleAll();
    expect(s.notices.at(-1)).toMatchObject({ message: 'Upload job was not found', type: 'error' });
  });

  it('gives up on a job that makes no progress for ten minutes, not on one that moves', async () => {
    const answers: Job[] = [];
    const getJob = vi.fn(async () => answers.shift() ?? { sessionUuid: 'j', state: 'uploading', updatedAt: 1 });
    let clock = 0;
    let mark = 0;
    const deps = {
      getJob,
      state: () => 'go' as const,
      wait: async (ms: number) => {
        clock += ms;
      },
      now: () => clock,
      language: () => 'en' as const,
    };
    const stalled = await followJob({ ...deps, progressMark: () => 0 });
    expect(stalled).toEqual({
      kind: 'failed',
      message: 'Upload made no progress for 10 minutes. It stays on the Uploads page.',
    });
    expect(clock).toBe(FOLLOW_STALL_MS);

    // progress events keep a long upload alive until it completes
    clock = 0;
    let polls = 0;
    const moving = await followJob({
      ...deps,
      getJob: async () =>
        ++polls > 3000
          ? { sessionUuid: 'j', state: 'completed', packageSha256: SHA_B }
          : { sessionUuid: 'j', state: 'uploading' },
      progressMark: () => ++mark,
    });
    expect(moving).toEqual({ kind: 'completed', sha256: SHA_B });
    expect(clock).toBeGreaterThan(FOLLOW_STALL_MS);
  });

  it('stops waiting on request with a notice, and the jobs are left alone', async () => {
    const s = setup({ jobs: { 'job-1': [{ sessionUuid: 'job-1', state: 'uploading' }] } });
    s.open();
    await s.creation.create();
    await vi.advanceTimersByTimeAsync(FOLLOW_POLL_MS * 3);
    expect(s.store.getState().sharing.shareCreating).toBe(true);
    s.creation.stopWaiting();
    await vi.advanceTimersByTimeAsync(FOLLOW_POLL_MS * 2);
    expect(s.store.getState().sharing.shareCreating).toBe(false);
    expect(s.notices.at(-1)).toMatchObject({
      message: 'Stopped waiting for the uploads. They keep running on the Uploads page.',
      type: 'info',
    });
    expect(s.api.createShareCollection).not.toHaveBeenCalled();
  });

  it('ends silently when another account becomes active', async () => {
    const s = setup({ jobs: { 'job-1': [{ sessionUuid: 'job-1', state: 'uploading' }] } });
    s.open();
    await s.creation.create();
    const before = s.notices.length;
    s.store.dispatch({ type: 'account', accountId: 'acc-2' });
    await vi.advanceTimersByTimeAsync(FOLLOW_POLL_MS * 2);
    expect(s.notices.length).toBe(before);
    expect(s.api.createShareCollection).not.toHaveBeenCalled();
    const polls = s.api.getUploadJob.mock.calls.length;
    await vi.advanceTimersByTimeAsync(FOLLOW_POLL_MS * 4);
    expect(s.api.getUploadJob.mock.calls.length).toBe(polls);
    // The closing reload of the job list is for the account that started the share.
    expect(s.refreshJobs.mock.calls).toEqual([['acc-1'], ['acc-1']]);
  });

  it('speaks Persian when the page does', async () => {
    const s = setup({ jobs: failedWith({ sessionUuid: 'job-1', state: 'cancelled' }) });
    s.store.dispatch({ type: 'userLanguage', language: 'fa' });
    s.open();
    await s.creation.create();
    await settleAll();
    expect(s.notices.at(-1)).toEqual({ message: 'بارگذاری لغو شد', type: 'error', title: 'خطای بارگذاری اشتراک' });
  });
});
