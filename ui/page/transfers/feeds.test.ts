import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { createShellStore, initialState } from '../frame/state';
import { createTransferFeeds } from './feeds';
import type { DownloadTask, UploadJob } from '../bridge/records';

// A command whose answers the test gives one by one, in any order.
function scripted() {
  const calls: { args: unknown[]; resolve: (v: unknown) => void; reject: (e: unknown) => void }[] = [];
  const fn = vi.fn(
    (...args: unknown[]) =>
      new Promise((resolve, reject) => {
        calls.push({ args, resolve, reject });
      }),
  );
  return { fn, calls };
}

const task = (id: number, status: string, downloaded = 0, total = 11000, title = `Set ${id}`): DownloadTask => ({
  id,
  title,
  total_bytes: total,
  downloaded_bytes: downloaded,
  status,
  destination_path: '/dl',
});

const job = (sessionUuid: string, state: string): UploadJob => ({
  sessionUuid,
  sourceRef: `/songs/${sessionUuid}`,
  selectedDifficulties: [],
  packageSha256: '',
  packageSize: 10,
  state,
  updatedAt: 0,
});

let clock = 0;

function setup(options: { accountId?: string; desktop?: boolean } = {}) {
  localStorage.setItem('quarn-lang', 'en');
  if (options.accountId) localStorage.setItem('quarn-account-id', options.accountId);
  const store = createShellStore(initialState(options.desktop ?? true));
  const queue = scripted();
  const jobs = scripted();
  const cancelDownload = scripted();
  const cancelUpload = scripted();
  const resume = scripted();
  const notify = vi.fn();
  const feeds = createTransferFeeds({
    api: {
      queueTasks: queue.fn as never,
      listUploadJobs: jobs.fn as never,
      cancelDownloadTask: cancelDownload.fn as never,
      cancelUploadJob: cancelUpload.fn as never,
      resumeUploadJob: resume.fn as never,
    },
    store,
    apiBaseUrl: 'https://api.example',
    notify,
    now: () => clock,
  });
  const stop = feeds.start();
  return { store, feeds, stop, queue, jobs, cancelDownload, cancelUpload, resume, notify };
}

const flush = () => vi.advanceTimersByTimeAsync(0);

// Answers the open poll with the tasks, lets the 5 s to the next one pass, and gives the rates.
const polls =
  ({ getState }: ReturnType<typeof setup>['store'], queue: ReturnType<typeof scripted>) =>
  async (tasks: DownloadTask[]) => {
    queue.calls[queue.calls.length - 1].resolve(tasks);
    await flush();
    clock += 5_000;
    await vi.advanceTimersByTimeAsync(5_000);
    return getState().transfers.downloadRates;
  };

beforeEach(() => {
  localStorage.clear();
  clock = 0;
  vi.useFakeTimers();
});
afterEach(() => vi.useRealTimers());

describe('download queue poll', () => {
  it('calls at once and schedules the next call 5 s after each answer, never while one is out', async () => {
    const { queue, stop } = setup();
    expect(queue.fn).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(queue.fn).toHaveBeenCalledTimes(1);
    queue.calls[0].resolve([]);
    await vi.advanceTimersByTimeAsync(4_999);
    expect(queue.fn).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(queue.fn).toHaveBeenCalledTimes(2);
    // a failure is ignored and the poll goes on
    queue.calls[1].reject('database is locked');
    await vi.advanceTimersByTimeAsync(5_000);
    expect(queue.fn).toHaveBeenCalledTimes(3);
    stop();
    queue.calls[2].resolve([]);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(queue.fn).toHaveBeenCalledTimes(3);
  });

  it('restarts with a call at once when the language changes, and a slow older answer never replaces a newer one', async () => {
    const { store, queue, stop } = setup();
    store.dispatch({ type: 'userLanguage', language: 'fa' });
    expect(queue.fn).toHaveBeenCalledTimes(2);
    queue.calls[1].resolve([task(2, 'Queued')]);
    await flush();
    queue.calls[0].resolve([task(1, 'Queued')]);
    await flush();
    expect(store.getState().transfers.downloadTasks.map((t) => t.id)).toEqual([2]);
    // only the restarted poll goes on: one call 5 s after its answer
    await vi.advanceTimersByTimeAsync(5_000);
    expect(queue.fn).toHaveBeenCalledTimes(3);
    stop();
  });

  it('keeps the previous list when a call fails, and drops answers after the feeds stopped', async () => {
    const { store, queue, stop } = setup();
    queue.calls[0].resolve([task(1, 'Queued')]);
    await vi.advanceTimersByTimeAsync(5_000);
    queue.calls[1].reject('database is locked');
    await vi.advanceTimersByTimeAsync(5_000);
    expect(store.getState().transfers.downloadTasks.map((t) => t.id)).toEqual([1]);
    stop();
    queue.calls[2].resolve([]);
    await flush();
    expect(store.getState().transfers.downloadTasks.map((t) => t.id)).toEqual([1]);
  });

  it('measures a rate from the last two polls of a downloading task only', async () => {
    const { store, queue, stop } = setup();
    const poll = polls(store, queue);
    expect((await poll([task(1, 'Downloading', 1000), task(2, 'Downloading', 0, 0)])).size).toBe(0);
    const rates = await poll([task(1, 'Downloading', 6000), task(2, 'Downloading', 500, 0)]);
    expect([...rates]).toEqual([[1, { bytesPerSecond: 1000, etaSeconds: 5 }]]);
    expect((await poll([task(1, 'Downloading', 6000)])).size).toBe(0);
    // a pause in between forgets the sample: the next downloading poll has nothing to compare
    expect((await poll([task(1, 'Verifying', 8000)])).size).toBe(0);
    expect((await poll([task(1, 'Downloading', 9000)])).size).toBe(0);
    expect([...(await poll([task(1, 'Downloading', 10000)]))]).toEqual([[1, { bytesPerSecond: 200, etaSeconds: 5 }]]);
    stop();
  });

  it('gives a slow download that lasts three polls its speed and time left at the third', async () => {
    const { store, queue, stop } = setup();
    const poll = async (tasks: DownloadTask[]) => [...(await polls(store, queue)(tasks))];
    const total = 1_048_576;
    expect(await poll([task(1, 'Queued', 0, total)])).toEqual([]);
    expect(await poll([task(1, 'Downloading', 65_536, total)])).toEqual([]);
    // 64 KiB a second over the five seconds between the two downloading polls
    expect(await poll([task(1, 'Downloading', 393_216, total)])).toEqual([
      [1, { bytesPerSecond: 65_536, etaSeconds: 10 }],
    ]);
    expect(await poll([task(1, 'Downloading', 720_896, total)])).toEqual([
      [1, { bytesPerSecond: 65_536, etaSeconds: 5 }],
    ]);
    stop();
  });

  it('raises one notice per change to completed or failed, none for rows first seen finished', async () => {
    const { queue, notify, stop } = setup();
    const answers = [
      [task(1, 'Downloading', 10), task(2, 'Completed'), task(3, 'Failed'), task(4, 'Queued', 0, 0, '')],
      [task(1, 'Completed'), task(2, 'Completed'), task(3, 'Failed'), task(4, 'Failed', 0, 0, '')],
      [task(1, 'Completed'), task(2, 'Completed'), task(3, 'Failed'), task(4, 'Failed', 0, 0, '')],
    ];
    for (const answer of answers) {
      queue.calls[queue.calls.length - 1].resolve(answer);
      await vi.advanceTimersByTimeAsync(5_000);
    }
    expect(notify.mock.calls).toEqual([
      ['Download completed: Set 1', 'success', 'Download Complete'],
      ['Download failed: Download', 'error', 'Download Failed'],
    ]);
    stop();
  });

  it('writes the notices in Persian while the page is Persian', async () => {
    const { store, queue, notify, stop } = setup();
    store.dispatch({ type: 'userLanguage', language: 'fa' });
    queue.calls[1].resolve([task(1, 'Downloading', 10)]);
    await vi.advanceTimersByTimeAsync(5_000);
    queue.calls[2].resolve([task(1, 'Completed')]);
    await flush();
    expect(notify).toHaveBeenCalledWith('دریافت پایان یافت: Set 1', 'success', 'دریافت موفق');
    stop();
  });
});

describe('upload-job poll', () => {
  it('runs only while signed in, every 10 s after each answer, and restarts on an account change', async () => {
    const { store, jobs, stop } = setup();
    expect(jobs.fn).not.toHaveBeenCalled();
    store.dispatch({ type: 'account', accountId: 'alice' });
    expect(jobs.fn).toHaveBeenCalledTimes(1);
    expect(jobs.calls[0].args).toEqual(['alice']);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(jobs.fn).toHaveBeenCalledTimes(1);
    jobs.calls[0].resolve([job('a1', 'paused')]);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(jobs.fn).toHaveBeenCalledTimes(2);
    expect(store.getState().transfers.uploadJobs.map((j) => j.sessionUuid)).toEqual(['a1']);

    store.dispatch({ type: 'account', accountId: 'bob' });
    expect(jobs.calls.map((c) => c.args[0])).toEqual(['alice', 'alice', 'bob']);
    jobs.calls[2].resolve([job('b1', 'completed')]);
    await flush();
    // alice's late answer belongs to an account no longer shown
    jobs.calls[1].resolve([job('a2', 'paused')]);
    await flush();
    expect(store.getState().transfers.uploadJobs.map((j) => j.sessionUuid)).toEqual(['b1']);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(jobs.calls.map((c) => c.args[0])).toEqual(['alice', 'alice', 'bob', 'bob']);

    store.dispatch({ type: 'account', accountId: '' });
    expect(store.getState().transfers.uploadJobs).toEqual([]);
    jobs.calls[3].resolve([job('b2', 'paused')]);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(store.getState().transfers.uploadJobs).toEqual([]);
    expect(jobs.fn).toHaveBeenCalledTimes(4);
    stop();
  });

  it('shows a failed poll as its text, keeps the list, and clears the text with the next answer', async () => {
    const { store, jobs, stop } = setup({ accountId: 'alice' });
    jobs.calls[0].resolve([job('a1', 'paused')]);
    await vi.advanceTimersByTimeAsync(10_000);
    jobs.calls[1].reject('A saved account session is required');
    await flush();
    expect(store.getState().transfers.uploadJobsError).toBe('A saved account session is required');
    expect(store.getState().transfers.uploadJobs.map((j) => j.sessionUuid)).toEqual(['a1']);
    await vi.advanceTimersByTimeAsync(10_000);
    jobs.calls[2].reject(new Error(''));
    await flush();
    expect(store.getState().transfers.uploadJobsError).toBe('Could not load upload jobs.');
    await vi.advanceTimersByTimeAsync(10_000);
    jobs.calls[3].resolve([]);
    await flush();
    expect([store.getState().transfers.uploadJobsError, store.getState().transfers.uploadJobs]).toEqual(['', []]);
    stop();
  });

  it('reloads for the account it is given, and drops the answer once another account is active', async () => {
    const { store, feeds, jobs, stop } = setup({ accountId: 'alice' });
    jobs.calls[0].resolve([job('a1', 'paused')]);
    await flush();
    store.dispatch({ type: 'account', accountId: 'bob' });
    jobs.calls[1].resolve([job('b1', 'paused')]);
    await flush();
    const refresh = feeds.refreshUploads('alice');
    expect(jobs.calls.map((c) => c.args[0])).toEqual(['alice', 'bob', 'alice']);
    jobs.calls[2].resolve([job('a2', 'completed')]);
    await refresh;
    expect(store.getState().transfers.uploadJobs.map((j) => j.sessionUuid)).toEqual(['b1']);
    stop();
  });

  it('issues nothing in preview mode', async () => {
    const { queue, jobs, feeds, store, stop } = setup({ accountId: 'alice', desktop: false });
    await feeds.refreshDownloads();
    await feeds.refreshUploads();
    expect(await feeds.cancelUpload('a1')).toBe(false);
    await feeds.resumeUpload('a1');
    feeds.uploadProgress({ stage: 'Uploading', bytesTransferred: 1, totalBytes: 2 });
    await vi.advanceTimersByTimeAsync(60_000);
    expect([queue.fn.mock.calls.length, jobs.fn.mock.calls.length]).toEqual([0, 0]);
    expect(store.getState().transfers.uploadProgress).toBe(null);
    stop();
  });
});

describe('upload progress', () => {
  it('rates consecutive uploading payloads and forgets the sample on any other payload', () => {
    const { store, feeds, stop } = setup();
    const send = (at: number, payload: unknown) => {
      clock = at;
      feeds.uploadProgress(payload);
      return store.getState().transfers.uploadRate;
    };
    const uploading = (bytes: number) => ({ stage: 'Uploading', bytesTransferred: bytes, totalBytes: 4_194_304 });
    expect(send(0, uploading(1_048_576))).toBe(null);
    expect(send(500, uploading(2_097_152))).toEqual({ bytesPerSecond: 2_097_152, etaSeconds: 1 });
    expect(store.getState().transfers.uploadProgress).toEqual(uploading(2_097_152));
    expect(send(600, { stage: 'Processing', bytesTransferred: 0, totalBytes: 0 })).toBe(null);
    expect(send(1100, uploading(3_145_728))).toBe(null);
    expect(send(1600, uploading(4_194_304))).toEqual({ bytesPerSecond: 2_097_152, etaSeconds: 0 });
    expect(send(1700, { stage: 'Uploading', bytesTransferred: 5, totalBytes: 0 })).toBe(null);
    expect(send(1800, 'not a payload')).toBe(null);
    expect(store.getState().transfers.uploadProgress).toBe('not a payload');
    stop();
  });
});

describe('transfer handlers', () => {
  it('reloads the download list only after a cancel that answers true', async () => {
    const { store, feeds, queue, cancelDownload, stop } = setup();
    queue.calls[0].resolve([task(7, 'Downloading')]);
    await flush();
    const first = feeds.cancelDownload(7);
    cancelDownload.calls[0].resolve(true);
    await flush();
    expect(queue.fn).toHaveBeenCalledTimes(2);
    queue.calls[1].resolve([task(7, 'Canceled')]);
    expect(await first).toBe(true);
    expect(store.getState().transfers.downloadTasks[0].status).toBe('Canceled');

    const second = feeds.cancelDownload(7);
    cancelDownload.calls[1].resolve(false);
    expect(await second).toBe(false);
    expect(queue.fn).toHaveBeenCalledTimes(2);

    const third = feeds.cancelDownload(7);
    cancelDownload.calls[2].reject('database is locked');
    await expect(third).rejects.toBe('database is locked');
    stop();
  });

  it('cancels and resumes upload jobs for the signed-in account and reloads the list after them', async () => {
    const { store, feeds, jobs, cancelUpload, resume, stop } = setup({ accountId: 'alice' });
    jobs.calls[0].resolve([job('a1', 'paused')]);
    await flush();

    const refused = feeds.cancelUpload('a1');
    cancelUpload.calls[0].resolve(false);
    expect(await refused).toBe(false);
    expect(jobs.fn).toHaveBeenCalledTimes(1);

    const cancelled = feeds.cancelUpload('a1');
    expect(cancelUpload.calls[1].args).toEqual(['alice', 'a1']);
    cancelUpload.calls[1].resolve(true);
    await flush();
    jobs.calls[1].resolve([job('a1', 'cancelled')]);
    expect(await cancelled).toBe(true);
    expect(store.getState().transfers.uploadJobs[0].state).toBe('cancelled');

    const resumed = feeds.resumeUpload('a1');
    expect(resume.calls[0].args).toEqual(['alice', 'a1', 'https://api.example']);
    await flush();
    expect(jobs.fn).toHaveBeenCalledTimes(2);
    resume.calls[0].resolve({ sha256: 'x', session_status: 'completed' });
    await flush();
    jobs.calls[2].resolve([job('a1', 'completed')]);
    await resumed;
    expect(store.getState().transfers.uploadJobs[0].state).toBe('completed');

    const failed = feeds.resumeUpload('a1');
    resume.calls[1].reject('Upload job was cancelled');
    await expect(failed).rejects.toBe('Upload job was cancelled');
    // a refresh failure is the page's to show, not the poll's
    const refresh = feeds.refreshUploads();
    jobs.calls[3].reject('database is locked');
    await expect(refresh).rejects.toBe('database is locked');
    expect(store.getState().transfers.uploadJobsError).toBe('');
    stop();
  });
});
