import { act, cleanup, fireEvent, render, screen } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { App } from '../app/App';
import { NativeApi } from '../bridge/native';
import { createShell } from '../app/controller';
import { createShellStore, initialState } from '../frame/state';
import { type FakeBridge, installFakeBridge, settle } from '../testing/fakeBridge';

let bridge: FakeBridge | null = null;

beforeEach(() => {
  localStorage.clear();
  localStorage.setItem('quarn-lang', 'en');
});
afterEach(() => {
  // The unmounted frame stops its shell in an effect cleanup, which runs after the next paint
  // unless flushed here: a poll of that shell could otherwise reach the next test's bridge.
  act(() => cleanup());
  bridge?.remove();
  bridge = null;
});

const TASKS = [
  { id: 3, title: 'Running', total_bytes: 10, downloaded_bytes: 5, status: 'Downloading', destination_path: '/d' },
  { id: 2, title: 'Broken', total_bytes: 10, downloaded_bytes: 0, status: 'Failed', destination_path: '/d' },
  { id: 1, title: 'Done', total_bytes: 10, downloaded_bytes: 10, status: 'Completed', destination_path: '/d' },
];
const JOBS = ['paused', 'paused', 'uploading', 'completed'].map((state, i) => ({
  sessionUuid: `job-${i}`,
  sourceRef: '/s',
  selectedDifficulties: [],
  packageSha256: '',
  packageSize: 1,
  state,
  updatedAt: 0,
}));

describe('transfers in the frame', () => {
  it('counts transfers in the rail and badges the trigger, which leads to the Transfers page', async () => {
    localStorage.setItem('quarn-account-id', 'alice');
    bridge = installFakeBridge({
      list_installations: { value: [] },
      load_library: { value: { beatmaps: [], skins: [] } },
      queue_tasks: { value: TASKS },
      list_upload_jobs: { value: JOBS },
    });
    const { container } = render(<App />);
    await act(settle);
    const count = (name: string) =>
      screen.getByRole('button', { name: new RegExp(`^${name}`) }).querySelector('.rail-count')?.textContent;
    expect([count('Transfer Center'), count('Downloads'), count('Uploads')]).toEqual(['3', '1', '2']);
    expect(container.querySelector('.transfer-trigger-badge')?.textContent).toBe('2');
    expect(screen.getByText('1 active downloads · 1 active uploads')).toBeTruthy();
    expect(bridge.sent.find((m) => m.cmd === 'list_upload_jobs')?.args).toEqual({ accountId: 'alice' });

    await act(() => {
      fireEvent.click(screen.getByLabelText('Transfer activity, 1 unfinished'));
    });
    expect(container.querySelector('.breadcrumb strong')?.textContent).toBe('Transfer Center');
    expect(container.querySelector('#transfer-center')).toBeNull();
    // The first render loads the shell's lazy modules, which is slow on a busy machine.
  }, 20_000);
});

describe('the panel cancel', () => {
  // The queue poll's timer stays still, so that only the cancel's own reload asks for the rows
  // however slowly the test runs.
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
  });
  afterEach(() => {
    vi.useRealTimers();
  });
  const settleHeld = () => vi.advanceTimersByTimeAsync(0);

  it('reloads the rows after a cancel answering true and raises a failed cancel as an error notice', async () => {
    const answers = [{ value: true }, { error: 'database is locked' }];
    bridge = installFakeBridge({
      list_installations: { value: [] },
      load_library: { value: { beatmaps: [], skins: [] } },
      queue_tasks: { value: [] },
      cancel_download_task: () => answers.shift()!,
    });
    const store = createShellStore(initialState(true));
    const shell = createShell({ api: NativeApi, store, documentHidden: () => false });
    const stop = shell.start();
    await settleHeld();
    shell.cancelPanelDownload(7);
    await settleHeld();
    expect(bridge.commands().filter((c) => c === 'queue_tasks' || c === 'cancel_download_task')).toEqual([
      'queue_tasks',
      'cancel_download_task',
      'queue_tasks',
    ]);
    shell.cancelPanelDownload(7);
    await settleHeld();
    expect(store.getState().notices.toasts.notices.map((n) => [n.type, n.message])).toEqual([
      ['error', 'database is locked'],
    ]);
    stop();
  });
});
