import { cleanup, fireEvent, render, screen } from '@testing-library/preact';
import { afterEach, describe, expect, it, vi } from 'vitest';

import { type ShellState, initialState } from '../frame/state';
import { ActivityStrip, TransfersTrigger } from './Activity';
import { TransferPanel, uploadDetail } from './Panel';
import { stripText } from './activity';
import type { DownloadTask, UploadJob } from '../bridge/records';
import { type ShellFields, withFields } from '../testing/shellState';

const task = (id: number, status: string, downloaded = 0, total = 0, title = `Set ${id}`): DownloadTask => ({
  id,
  title,
  total_bytes: total,
  downloaded_bytes: downloaded,
  status,
  destination_path: id === 9 ? '' : `/dl/${id}`,
});
const job = (state: string): UploadJob => ({
  sessionUuid: state,
  sourceRef: '/x',
  selectedDifficulties: [],
  packageSha256: '',
  packageSize: 1,
  state,
  updatedAt: 0,
});

function shell(over: ShellFields = {}): ShellState {
  return withFields(initialState(true), { language: 'en', libraryLoad: 'ready', ...over });
}

afterEach(cleanup);

describe('transfers trigger', () => {
  it('counts unfinished downloads, running uploads and a running share, but not paused jobs', () => {
    const state = shell({
      downloadTasks: [task(1, 'Downloading'), task(2, 'Queued'), task(3, 'Completed'), task(4, 'Failed')],
      uploadJobs: [job('uploading'), job('paused'), job('completed'), job('cancelled')],
      shareCreating: true,
      downloadRates: new Map([
        [1, { bytesPerSecond: 1024, etaSeconds: 1 }],
        [2, { bytesPerSecond: 2048, etaSeconds: 1 }],
      ]),
    });
    const { container } = render(<TransfersTrigger state={state} onOpenPanel={() => {}} onNavigate={() => {}} />);
    const button = screen.getByRole('button');
    expect(button.getAttribute('aria-label')).toBe('Transfer activity, 2 unfinished');
    expect(container.querySelector('.transfer-trigger-badge')?.textContent).toBe('4');
    expect(container.querySelector('.transfer-trigger-rate')?.textContent).toBe('↓ 3.0 KB/s');
  });

  it('shows no badge for paused or finished work alone, and opens the panel only while a share runs', () => {
    const idle = shell({ uploadJobs: [job('paused')], downloadTasks: [task(3, 'Completed')], language: 'fa' });
    const open = vi.fn();
    const go = vi.fn();
    const { container, rerender } = render(<TransfersTrigger state={idle} onOpenPanel={open} onNavigate={go} />);
    expect(container.querySelector('.transfer-trigger-live')).toBeNull();
    expect(screen.getByRole('button').getAttribute('aria-label')).toBe('وضعیت انتقال‌ها');
    fireEvent.click(screen.getByRole('button'));
    expect([open.mock.calls.length, go.mock.calls]).toEqual([0, [['transfers']]]);
    rerender(
      <TransfersTrigger state={withFields(idle, { shareReceiving: true })} onOpenPanel={open} onNavigate={go} />,
    );
    expect(container.querySelector('.transfer-trigger-badge')?.textContent).toBe('1');
    fireEvent.click(screen.getByRole('button'));
    expect([open.mock.calls.length, go.mock.calls.length]).toEqual([1, 1]);
    // a resume from the Uploads page is followed in the panel too
    rerender(
      <TransfersTrigger
        state={withFields(idle, { resumingUploads: new Set(['a']) })}
        onOpenPanel={open}
        onNavigate={go}
      />,
    );
    fireEvent.click(screen.getByRole('button'));
    expect([open.mock.calls.length, go.mock.calls.length]).toEqual([2, 1]);
  });
});

describe('activity strip', () => {
  const cases: [string, ShellFields, string][] = [
    [
      'running work first',
      { downloadTasks: [task(1, 'Queued'), task(2, 'Failed')], uploadJobs: [job('queued'), job('paused')] },
      '1 active downloads · 1 active uploads',
    ],
    ['paused jobs are not running', { uploadJobs: [job('paused')] }, 'Ready'],
    ['one failure', { downloadTasks: [task(2, 'Failed')] }, '1 failed transfer · Open Transfers for details'],
    [
      'two failures',
      { downloadTasks: [task(2, 'Failed'), task(3, 'Failed')] },
      '2 failed transfers · Open Transfers for details',
    ],
    [
      'share with an item',
      { shareCreating: true, shareProgress: { current: 'Song A', completed: 1, total: 3 } },
      'Uploading Song A · 1/3 items complete',
    ],
    [
      'share before its first item',
      { shareCreating: true, shareProgress: { current: '', completed: 0, total: 3 } },
      'Preparing share',
    ],
    ['receiving', { shareReceiving: true }, 'Downloading or importing content'],
    ['scan', { localOperation: 'scan' }, 'Scanning local library'],
    ['detect', { localOperation: 'detect' }, 'Finding osu! installations'],
    ['library loading', { libraryLoad: 'loading' }, 'Loading local library'],
    ['library failed', { libraryLoad: 'failed' }, 'Library load failed'],
    ['preview', { desktop: false }, 'Preview mode · desktop operations unavailable'],
    ['Persian, running', { language: 'fa', downloadTasks: [task(1, 'Queued')] }, 'انتقال‌های فعال'],
    [
      'Persian, failed',
      { language: 'fa', downloadTasks: [task(1, 'Failed')] },
      '۱ انتقال ناموفق · برای جزئیات باز کنید',
    ],
  ];
  it.each(cases)('%s', (_, over, text) => {
    expect(stripText(shell(over))).toBe(text);
  });

  it('announces failures, marks work, and offers the stable destinations outside the excluded pages', () => {
    const installations = [
      { id: 1, name: 'Main', kind: 'stable', path: '/a', is_default: false, available: true },
      { id: 2, name: 'Second', kind: 'stable', path: '/b', is_default: true, available: true },
      { id: 3, name: 'Gone', kind: 'stable', path: '/c', is_default: false, available: false },
      { id: 4, name: 'Lazer', kind: 'lazer', path: '/d', is_default: false, available: true },
    ];
    const setDefault = vi.fn();
    const state = shell({
      downloadTasks: [task(1, 'Failed')],
      shareReceiving: true,
      installations,
      route: 'downloads',
    });
    const { container, rerender } = render(<ActivityStrip state={state} onSetDefault={setDefault} />);
    expect(screen.getByRole('status').textContent).toBe('1 failed transfer · Open Transfers for details');
    expect(container.querySelector('.activity-indicator')?.className).toBe('activity-indicator has-failure is-working');
    const select = screen.getByLabelText('Default osu! destination') as HTMLSelectElement;
    expect([select.value, Array.from(select.options).map((o) => o.textContent)]).toEqual(['2', ['Main', 'Second']]);
    fireEvent.change(select, { target: { value: '1' } });
    expect(setDefault).toHaveBeenCalledWith(1);
    for (const route of ['lazer', 'account', 'my-shares', 'shares', 'settings', 'catalog']) {
      rerender(<ActivityStrip state={withFields(state, { route })} onSetDefault={setDefault} />);
      expect(screen.queryByLabelText('Default osu! destination'), route).toBeNull();
    }
  });
});

describe('upload detail', () => {
  const rate = { bytesPerSecond: 2_097_152, etaSeconds: 75 };
  const cases: [string, unknown, typeof rate | null, string][] = [
    [
      'uploading with a rate',
      { stage: 'Uploading', bytesTransferred: 1_048_576, totalBytes: 4_194_304 },
      rate,
      '1.0 MB / 4.0 MB (25%) · 2.0 MB/s · ETA 1:15',
    ],
    [
      'uploading before a rate',
      { stage: 'Uploading', bytesTransferred: 1_048_576, totalBytes: 4_194_304 },
      null,
      '1.0 MB / 4.0 MB (25%)',
    ],
    [
      'uploading without a total',
      { stage: 'Uploading', bytesTransferred: 10, totalBytes: 0 },
      null,
      'Preparing package',
    ],
    ['processing', { stage: 'Processing', bytesTransferred: 0, totalBytes: 0 }, null, 'Server finalizing upload'],
    [
      'hashing',
      { stage: 'Hashing', bytesTransferred: 3_145_728, totalBytes: 0 },
      null,
      'Building and hashing package · 3.0 MB processed; total not known yet',
    ],
    ['no payload', null, null, 'Preparing package'],
    // Once the bytes are up the detail never falls back to the start.
    ['completed', { stage: 'Completed', bytesTransferred: 5, totalBytes: 5 }, null, 'Upload complete · 5 B'],
    ['failed', { stage: 'Failed', bytesTransferred: 0, totalBytes: 1 }, null, 'Upload failed'],
  ];
  it.each(cases)('%s', (_, payload, r, text) => {
    expect(uploadDetail('en', payload, r)).toBe(text);
  });
});

describe('transfer panel', () => {
  const tasks = [
    task(1, 'Completed', 100, 100),
    task(2, 'Downloading', 512, 1024),
    task(3, 'Downloading', 10, 0),
    task(4, 'Queued', 0, 1024),
    task(5, 'Failed', 0, 0),
    task(6, 'Canceled', 300, 1000),
    task(9, 'Verifying', 2000, 1000, ''),
  ];
  const rates = new Map([
    [2, { bytesPerSecond: 256, etaSeconds: 2 }],
    [3, { bytesPerSecond: 256, etaSeconds: 2 }],
  ]);

  function cards(container: Element) {
    return Array.from(container.querySelectorAll('[data-task-id]')).map((card) => ({
      id: card.getAttribute('data-task-id'),
      text: (card as HTMLElement).textContent,
      bar: card.querySelector('[role="progressbar"]')?.getAttribute('aria-valuenow') ?? null,
      cancel: card.querySelector('button')?.getAttribute('aria-label') ?? null,
    }));
  }

  it('shows each row by its status, completed rows last, and cancels from the row', () => {
    const onCancel = vi.fn();
    const { container } = render(
      <TransferPanel
        state={shell({ downloadTasks: tasks, downloadRates: rates })}
        onClose={() => {}}
        onCancel={onCancel}
        onRetryLibrary={() => {}}
      />,
    );
    expect(container.querySelector('header .tabular')?.textContent).toBe('4 unfinished · 1 failed · 1 completed');
    expect(cards(container)).toEqual([
      {
        id: '2',
        text: '↓Set 2/dl/2512 B / 1.0 KB 50%Measured: 256 B/s · ETA: 2sDownloadingCancel',
        bar: '50',
        cancel: 'Cancel download: Set 2',
      },
      {
        id: '3',
        text: '↓Set 3/dl/3Total size unavailable; exact progress cannot be shown.DownloadingCancel',
        bar: null,
        cancel: 'Cancel download: Set 3',
      },
      {
        id: '4',
        text: '↓Set 4/dl/4Waiting for an active download to finish.QueuedCancel',
        bar: null,
        cancel: 'Cancel download: Set 4',
      },
      {
        id: '5',
        text: '!Set 5/dl/5Total size unavailable; exact progress cannot be shown.Failed',
        bar: null,
        cancel: null,
      },
      { id: '6', text: '↓Set 6/dl/6300 B / 1000 BCanceled', bar: null, cancel: null },
      {
        id: '9',
        text: '↓DownloadDestination unavailable1000 B / 1000 B 100%VerifyingCancel',
        bar: '100',
        cancel: 'Cancel download: Download',
      },
      { id: '1', text: '✓Set 1/dl/1100 B / 100 B 100%Complete', bar: '100', cancel: null },
    ]);
    fireEvent.click(screen.getByLabelText('Cancel download: Set 4'));
    expect(onCancel).toHaveBeenCalledWith(4);
  });

  it('shows the running upload with its bar, and the empty state only when nothing runs', () => {
    const progress = { stage: 'Uploading', bytesTransferred: 1_048_576, totalBytes: 2_097_152 };
    const onClose = vi.fn();
    const { container, rerender } = render(
      <TransferPanel
        state={shell({
          shareCreating: true,
          shareProgress: { current: 'Song A', completed: 1, total: 3 },
          uploadProgress: progress,
        })}
        onClose={onClose}
        onCancel={() => {}}
        onRetryLibrary={() => {}}
      />,
    );
    expect(screen.getByText('Share upload')).toBeTruthy();
    // The header counts the running share, not only downloads.
    expect(container.querySelector('header .tabular')?.textContent).toBe('1 unfinished · 0 failed · 0 completed');
    expect(screen.getByText('Item 2 of 3: Song A · 1.0 MB / 2.0 MB (50%)')).toBeTruthy();
    expect(screen.getByLabelText('Upload progress').getAttribute('aria-valuenow')).toBe('50');
    expect(screen.queryByText('No active transfers')).toBeNull();
    fireEvent.click(screen.getByLabelText('Close'));
    expect(onClose).toHaveBeenCalled();

    // a resume from the Uploads page is followed by its bytes alone
    rerender(
      <TransferPanel
        state={shell({ resumingUploads: new Set(['a']), uploadProgress: progress })}
        onClose={onClose}
        onCancel={() => {}}
        onRetryLibrary={() => {}}
      />,
    );
    expect(screen.getByText('1.0 MB / 2.0 MB (50%)')).toBeTruthy();
    expect(container.querySelector('header .tabular')?.textContent).toBe('1 unfinished · 0 failed · 0 completed');
    const running = [job('uploading'), { ...job('paused'), sessionUuid: 'a' }];
    rerender(
      <TransferPanel
        state={shell({ uploadJobs: running, resumingUploads: new Set(['a']) })}
        onClose={onClose}
        onCancel={() => {}}
        onRetryLibrary={() => {}}
      />,
    );
    expect(container.querySelector('header .tabular')?.textContent).toBe('1 unfinished · 0 failed · 0 completed');

    rerender(
      <TransferPanel
        state={shell({ localOperation: 'scan', uploadProgress: progress })}
        onClose={onClose}
        onCancel={() => {}}
        onRetryLibrary={() => {}}
      />,
    );
    expect(screen.getByText('Library scan')).toBeTruthy();
    expect(screen.getByText('Byte-level progress is unavailable')).toBeTruthy();
    expect(screen.queryByLabelText('Upload progress')).toBeNull();

    rerender(<TransferPanel state={shell()} onClose={onClose} onCancel={() => {}} onRetryLibrary={() => {}} />);
    expect(screen.getByText('No active transfers')).toBeTruthy();
    expect(container.querySelector('.activity-spinner')).toBeNull();
  });

  it('offers a reload when the library failed to load', () => {
    const retry = vi.fn();
    render(
      <TransferPanel
        state={shell({ libraryLoad: 'failed', language: 'fa' })}
        onClose={() => {}}
        onCancel={() => {}}
        onRetryLibrary={retry}
      />,
    );
    expect(screen.queryByText('انتقال فعالی وجود ندارد')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'تلاش دوباره' }));
    expect(retry).toHaveBeenCalled();
  });
});
