import { act, cleanup, fireEvent, render, screen } from '@testing-library/preact';
import { afterEach, describe, expect, it, vi } from 'vitest';

import { NativeApi } from '../bridge/native';
import { type FakeBridge, installFakeBridge, settle } from '../testing/fakeBridge';
import { initialState } from '../frame/state';
import { DownloadsPage } from './DownloadsPage';
import { TransferPanel } from './Panel';
import { TransferCenterPage } from './TransferCenterPage';
import { UploadsPage } from './UploadsPage';
import type { DownloadTask, UploadJob } from '../bridge/records';
import { withFields } from '../testing/shellState';
import type { Language } from '../storage';

let bridge: FakeBridge | null = null;
afterEach(() => {
  cleanup();
  bridge?.remove();
  bridge = null;
});

const task = (id: number, status: string, downloaded = 0, total = 0, title = `Set ${id}`): DownloadTask => ({
  id,
  title,
  total_bytes: total,
  downloaded_bytes: downloaded,
  status,
  destination_path: `/dl/${id}`,
});
const job = (sessionUuid: string, state: string, over: Partial<UploadJob> = {}): UploadJob => ({
  sessionUuid,
  sourceRef: `C:\\osu!\\Songs\\${sessionUuid} Song\\`,
  selectedDifficulties: [],
  packageSha256: '0123456789abcdef'.repeat(4),
  packageSize: 1_048_576,
  state,
  updatedAt: 1_700_000_000,
  ...over,
});
const rowText = (container: Element, selector: string) =>
  Array.from(container.querySelectorAll(selector)).map((e) => (e as HTMLElement).textContent);
const NO_RATES = new Map();

describe('transfer center page', () => {
  function page(over: Partial<Parameters<typeof TransferCenterPage>[0]> = {}) {
    const props = {
      language: 'en' as const,
      tasks: [] as DownloadTask[],
      rates: NO_RATES,
      uploads: [] as UploadJob[],
      onNavigate: vi.fn(),
      onRefreshDownloads: vi.fn(async () => undefined),
      onRefreshUploads: vi.fn(async () => undefined),
      ...over,
    };
    return { props, ...render(<TransferCenterPage {...props} />) };
  }

  it('isolates each upload name of the history in its own direction on the Persian page', () => {
    const names = ['1001 Lumen Arcade - Neon Tide', '3003 Goruh Aseman - Shab-haye Tehran'];
    const { container } = page({
      language: 'fa',
      uploads: names.map((name, i) => job(`u${i}`, 'completed', { sourceRef: `/songs/${name}` })),
    });
    const shown = Array.from(container.querySelectorAll('[data-job] .one-line')).map((e) => [
      e.getAttribute('title'),
      e.querySelector('bdi[dir="auto"]')?.textContent,
    ]);
    expect(shown).toEqual(names.map((name) => [name, name]));
  });

  it('lists unfinished rows with only what was reported, and counts the cards', () => {
    const tasks = [
      task(5, 'Downloading', 10, 0),
      task(4, 'Queued', 0, 2048),
      task(3, 'Downloading', 512, 1024),
      task(2, 'Failed'),
      task(1, 'Completed', 10, 10),
      task(0, 'Canceled', 0, 0, ''),
    ];
    const uploads = [
      job('p1', 'paused'),
      ...['completed', 'completed', 'failed', 'cancelled', 'uploading', 'queued', 'completed'].map((s, i) =>
        job(`h${i}`, s),
      ),
    ];
    const { container } = page({ tasks, uploads, rates: new Map([[3, { bytesPerSecond: 256, etaSeconds: 2 }]]) });
    expect(rowText(container, '.stat-cell-number')).toEqual(['3', '8', '4']);
    const rows = Array.from(container.querySelectorAll('article[data-task-id]'));
    expect(rows.map((r) => r.textContent)).toEqual([
      '↓Set 5/dl/5Downloading—Total size unavailable',
      '↓Set 4/dl/4Queued0%Queued · byte transfer has not started yet.0 B / 2.0 KB',
      '↓Set 3/dl/3Downloading50%512 B / 1.0 KB256 B/s · ETA 2s',
    ]);
    expect(rows.map((r) => r.querySelector('[role="progressbar"]')?.getAttribute('aria-label') ?? null)).toEqual([
      'Progress unavailable',
      null,
      'Set 3 progress',
    ]);
    // States are told in the page's words, not as the native side spells them.
    expect(rowText(container, '.transfer-subsection div[data-task-id]')).toEqual([
      '!Set 2Download failedFailed',
      '✓Set 1Complete',
      '×DownloadCanceled',
    ]);
    expect(rowText(container, '[data-job]')).toEqual([
      '↑p1 SongSaved package · server resume flow unavailablePaused1.0 MB · 0 selected difficulties',
      '✓h0 SongComplete',
      '✓h1 SongComplete',
      '×h2 SongFailed',
      '×h3 SongCanceled',
      '×h4 SongUploading',
    ]);
  });

  it('speaks Persian for states and counts one difficulty in the singular', () => {
    const { container } = page({
      language: 'fa',
      tasks: [task(1, 'Completed', 10, 10)],
      uploads: [job('p1', 'paused', { selectedDifficulties: ['a.osu'] }), job('h0', 'completed')],
    });
    expect(rowText(container, '.transfer-subsection [data-task-id] .transfer-state')).toEqual(['کامل‌شده']);
    expect(rowText(container, '.transfer-subsection [data-job] .transfer-state')).toEqual(['کامل']);
    cleanup();
    const english = page({ uploads: [job('p1', 'paused', { selectedDifficulties: ['a.osu'] })] });
    expect(english.container.querySelector('[data-job] .tabular')?.textContent).toBe('1.0 MB · 1 selected difficulty');
  });

  it('draws only the newest 200 finished rows, failed or not, and counts the rest', () => {
    const tasks = [
      task(9000, 'Downloading', 1, 2),
      ...Array.from({ length: 5000 }, (_, i) =>
        task(8000 - i, i % 3 === 0 ? 'Failed' : i % 3 === 1 ? 'Completed' : 'Canceled'),
      ),
    ];
    const { container } = page({ tasks });
    const ids = Array.from(container.querySelectorAll('.transfer-subsection [data-task-id]')).map((r) =>
      Number(r.getAttribute('data-task-id')),
    );
    expect(ids).toHaveLength(200);
    expect(new Set(ids)).toEqual(new Set(Array.from({ length: 200 }, (_, i) => 8000 - i)));
    expect(container.querySelectorAll('article[data-task-id]')).toHaveLength(1);
    expect(screen.getByText('4800 older downloads are not shown')).toBeTruthy();
    // The counts still count every row.
    expect(rowText(container, '.stat-cell-number')[2]).toBe(String(1667));
    cleanup();
    const persian = page({ tasks, language: 'fa' });
    expect(rowText(persian.container, '.stat-cell-number')).toEqual(['۱', '۰', '۱۶۶۷']);
    expect(persian.container.querySelector('.page-footnote')?.textContent).toBe(
      '۴۸۰۰ دریافت قدیمی‌تر نمایش داده نمی‌شود',
    );
  });

  it('does not call the uploads column empty while the card counts saved uploads', () => {
    const { container } = page({ uploads: [job('h1', 'completed'), job('h2', 'failed')] });
    expect(rowText(container, '.stat-cell-number')[1]).toBe('2');
    expect(container.textContent).not.toContain('No saved upload packages');
    expect(rowText(container, '[data-job]')).toHaveLength(2);
  });

  it('shows the empty columns with their links', () => {
    const { props } = page({ language: 'fa' });
    expect(screen.getByText('دریافت فعالی نیست')).toBeTruthy();
    expect(screen.getByText('بستهٔ بارگذاری ذخیره‌شده‌ای نیست')).toBeTruthy();
    fireEvent.click(screen.getByText('رفتن به کاتالوگ ↗'));
    fireEvent.click(screen.getByText('نمایش بارگذاری‌ها ↗'));
    fireEvent.click(screen.getAllByText('همه ↗')[0]);
    fireEvent.click(screen.getByText('مرور نقشه‌ها'));
    expect(vi.mocked(props.onNavigate).mock.calls.map((c) => c[0])).toEqual([
      'catalog',
      'uploads',
      'downloads',
      'catalog',
    ]);
  });

  it('refreshes both lists together and says so when either fails, until the next refresh', async () => {
    const onRefreshUploads = vi.fn().mockRejectedValueOnce('database is locked').mockResolvedValue(undefined);
    const { props } = page({ onRefreshUploads });
    await act(async () => {
      fireEvent.click(screen.getByText('Refresh status'));
      await settle();
    });
    expect([vi.mocked(props.onRefreshDownloads).mock.calls.length, onRefreshUploads.mock.calls.length]).toEqual([1, 1]);
    expect(screen.getByRole('alert').textContent).toBe('Could not refresh transfer status.');
    await act(async () => {
      fireEvent.click(screen.getByText('Refresh status'));
      await settle();
    });
    expect(screen.queryByRole('alert')).toBeNull();
  });
});

describe('uploads page', () => {
  function page(over: Partial<Parameters<typeof UploadsPage>[0]> = {}) {
    const props = {
      language: 'en' as const,
      accountId: 'alice',
      apiBaseUrl: 'https://api.example',
      jobs: [] as UploadJob[],
      error: '',
      resuming: new Set<string>(),
      onRefresh: vi.fn(async () => undefined),
      onCancel: vi.fn(async () => true),
      onResume: vi.fn(async () => undefined),
      onSignIn: vi.fn(),
      ...over,
    };
    return { props, ...render(<UploadsPage {...props} />) };
  }

  it('labels the page by its heading and draws its rows as queue cards, the history apart', () => {
    const { container } = page({ jobs: [job('p1', 'paused'), job('c1', 'completed')] });
    const labelled = container.querySelector('[aria-labelledby="uploads-title"]');
    expect(labelled?.querySelector('#uploads-title')?.textContent).toBe('Uploads');
    expect(
      [...container.querySelectorAll('.activity-card.queue-card')].map((r) => !!r.closest('.transfer-history')),
    ).toEqual([false, true]);
  });

  it.each([
    ['completed', {}, 'Package uploaded'],
    [
      'failed',
      { error: 'Multipart completion response was interrupted' },
      'Multipart completion response was interrupted',
    ],
    ['failed', {}, 'Upload failed'],
    ['uploading', {}, 'Upload in progress'],
    ['cancelled', {}, 'Upload canceled'],
  ])('a %s job says what became of it, never that it awaits a resume', (state, over, line) => {
    const { container } = page({ jobs: [job('a', state, over)] });
    const card = container.querySelector('[data-job]')!;
    expect(card.querySelector('div > p')?.textContent).toBe(line);
    expect(card.textContent).not.toContain('awaiting multipart resume');
  });

  it('shows only the sign-in state while signed out', () => {
    const { props, container } = page({ accountId: '' });
    expect(screen.getByRole('status').textContent).toContain('Sign in to view account upload jobs');
    expect(container.querySelector('.transfer-summary')).toBeNull();
    fireEvent.click(screen.getByText('Sign in to quarn'));
    expect(props.onSignIn).toHaveBeenCalled();
  });

  it('names, sizes and labels each job and offers actions on paused jobs only', () => {
    const jobs = [
      job('a', 'paused', { selectedDifficulties: ['x.osu', 'y.osu', 'z.osu'] }),
      job('b', 'canceled', { sourceRef: 'lazer:1:set:42', packageSha256: '' }),
      job('c', 'cancelled', { sourceRef: '' }),
      job('d', 'uploading'),
    ];
    const { container } = page({ jobs });
    expect(container.querySelector('.transfer-summary')?.textContent).toBe('1 paused · 3 in historyRefresh');
    const cards = Array.from(container.querySelectorAll('[data-job]'));
    const date = new Date(1_700_000_000_000).toLocaleString('en-US');
    expect(cards[0].textContent).toBe(
      `Ⅱa SongPackaged upload awaiting multipart resume1.0 MB · 3 selected difficulties · SHA-256 0123456789ab…Updated: ${date}PausedResumeDiscard`,
    );
    expect(
      cards.map((c) => [
        c.querySelector('strong')?.textContent,
        c.querySelector('.transfer-state')?.textContent,
        c.querySelectorAll('button').length,
      ]),
    ).toEqual([
      ['a Song', 'Paused', 2],
      ['lazer:1:set:42', 'Canceled', 0],
      ['Upload package', 'Canceled', 0],
      ['d Song', 'Uploading', 0],
    ]);
    expect(screen.getByLabelText('Paused uploads').querySelectorAll('[data-job]').length).toBe(1);
    expect(
      screen.getByText('Paused upload packages can be resumed when server connection is available, or discarded.'),
    ).toBeTruthy();
  });

  it('resumes, then reloads, and shows a failed resume with its text', async () => {
    const onResume = vi.fn().mockResolvedValueOnce(undefined).mockRejectedValueOnce('Upload job was cancelled');
    const { props } = page({ jobs: [job('a', 'paused')], onResume });
    await act(async () => {
      fireEvent.click(screen.getByText('Resume'));
      await settle();
    });
    expect([onResume.mock.calls, vi.mocked(props.onRefresh).mock.calls.length]).toEqual([[['a']], 1]);
    await act(async () => {
      fireEvent.click(screen.getByText('Resume'));
      await settle();
    });
    expect(screen.getByRole('alert').textContent).toBe('Could not resume upload: Upload job was cancelled');
    // a refresh, even a successful one, leaves the action's text
    await act(async () => {
      fireEvent.click(screen.getByText('Refresh'));
      await settle();
    });
    expect(screen.getByRole('alert').textContent).toBe('Could not resume upload: Upload job was cancelled');
  });

  it('disables Resume while that job is being resumed', () => {
    page({ jobs: [job('a', 'paused'), job('b', 'paused')], resuming: new Set(['a']) });
    const buttons = screen.getAllByText('Resume') as HTMLButtonElement[];
    expect(buttons.map((b) => b.disabled)).toEqual([true, false]);
    expect((screen.getAllByText('Discard') as HTMLButtonElement[]).every((b) => !b.disabled)).toBe(true);
  });

  it('discards quietly when refused and with a fixed text when it fails', async () => {
    const onCancel = vi.fn().mockResolvedValueOnce(false).mockRejectedValueOnce('database is locked');
    page({ jobs: [job('a', 'paused')], onCancel });
    await act(async () => {
      fireEvent.click(screen.getByText('Discard'));
      await settle();
    });
    expect(screen.queryByRole('alert')).toBeNull();
    expect(screen.getByText('a Song')).toBeTruthy();
    await act(async () => {
      fireEvent.click(screen.getByText('Discard'));
      await settle();
    });
    expect(screen.getByRole('alert').textContent).toBe('Could not cancel this upload job. Refresh and try again.');
  });

  it('shows the poll failure as received instead of the empty state, and a failed refresh as its fixed text', async () => {
    const onRefresh = vi.fn(async () => Promise.reject('database is locked'));
    page({ error: 'A saved account session is required', onRefresh, language: 'fa' });
    expect(screen.getByRole('alert').textContent).toBe('A saved account session is required');
    expect(screen.queryByText('بارگذاری ذخیره‌شده‌ای نیست')).toBeNull();
    await act(async () => {
      fireEvent.click(screen.getByText('تازه‌سازی'));
      await settle();
    });
    expect(screen.getAllByRole('alert').map((a) => a.textContent)).toEqual([
      'A saved account session is required',
      'تازه‌سازی ناموفق بود.',
    ]);
  });
});

describe('downloads page', () => {
  function page(over: Partial<Parameters<typeof DownloadsPage>[0]> = {}) {
    const props = {
      api: NativeApi,
      language: 'en' as const,
      tasks: [] as DownloadTask[],
      rates: NO_RATES,
      onNavigate: vi.fn(),
      onRefresh: vi.fn(async () => undefined),
      ...over,
    };
    return { props, ...render(<DownloadsPage {...props} />) };
  }

  it('labels the page by its heading and draws its rows as queue cards, the history apart', () => {
    const { container } = page({ tasks: [task(2, 'Downloading', 5, 10), task(1, 'Completed', 10, 10)] });
    const labelled = container.querySelector('[aria-labelledby="downloads-title"]');
    expect(labelled?.querySelector('#downloads-title')?.textContent).toBe('Downloads');
    expect(
      [...container.querySelectorAll('.activity-card.queue-card')].map((r) => !!r.closest('.transfer-history')),
    ).toEqual([false, true]);
    expect(container.querySelector('.transfer-work-item')).toBeNull();
  });

  it('draws each row from its status, bytes and measured rate', () => {
    const tasks = [
      task(6, 'Paused', 5, 10),
      task(5, 'Downloading', 10, 0),
      task(4, 'Downloading', 2048, 1024),
      task(3, 'Queued', 0, 1024),
      task(2, 'Failed'),
      task(1, 'Completed', 10, 10),
    ];
    const { container } = page({ tasks, rates: new Map([[4, { bytesPerSecond: 1536, etaSeconds: 75 }]]) });
    const rows = Array.from(container.querySelectorAll('[data-task-id]'));
    expect(rows.map((r) => r.textContent)).toEqual([
      '↓Set 6/dl/65 B / 10 B · 50%Paused',
      '↓Set 5/dl/5DownloadingCancel',
      '↓Set 4/dl/41.0 KB / 1.0 KB · 100%1.5 KB/s · 1:15DownloadingCancel',
      '↓Set 3/dl/30 B / 1.0 KB · 0%QueuedCancel',
      '!Set 2/dl/2Failed',
      '✓Set 1/dl/110 B / 10 B · 100%Complete',
    ]);
    expect(screen.getByLabelText('Active downloads').querySelectorAll('[data-task-id]').length).toBe(4);
    expect(screen.getByLabelText('Download history').querySelectorAll('[data-task-id]').length).toBe(2);
    expect(container.querySelector('.transfer-summary')?.textContent).toBe('4 active · 2 in historyRefresh');
  });

  it('keeps an unknown status as received in Persian, and shows the empty state with its link', () => {
    const { container, props, rerender } = page({ tasks: [task(1, 'Paused')], language: 'fa' });
    expect(container.querySelector('[data-task-id] .transfer-state')?.textContent).toBe('Paused');
    rerender(<DownloadsPage {...props} tasks={[]} language="en" />);
    expect(screen.getByRole('status').textContent).toContain('No active downloads');
    fireEvent.click(screen.getByText('Browse beatmaps ↗'));
    expect(props.onNavigate).toHaveBeenCalledWith('catalog');
  });

  it('cancels through the native command and refreshes, or says why it did not', async () => {
    const answers = [{ value: true }, { value: false }, { error: 'database is locked' }];
    bridge = installFakeBridge({ cancel_download_task: () => answers.shift()! });
    const onRefresh = vi.fn().mockResolvedValueOnce(undefined).mockRejectedValueOnce('database is locked');
    page({ tasks: [task(7, 'Downloading', 1, 10)], onRefresh });
    const press = async () => {
      await act(async () => {
        fireEvent.click(screen.getByText('Cancel'));
        await settle();
      });
      return screen.queryByRole('alert')?.textContent ?? '';
    };
    expect(await press()).toBe('');
    expect(bridge.sent.map((m) => m.args)).toEqual([{ taskId: 7 }]);
    expect(onRefresh).toHaveBeenCalledTimes(1);
    expect(await press()).toBe('This transfer can no longer be canceled.');
    expect(await press()).toBe('Could not cancel this download. Refresh the transfer state and try again.');
    expect(onRefresh).toHaveBeenCalledTimes(1);
    await act(async () => {
      fireEvent.click(screen.getByText('Refresh'));
      await settle();
    });
    expect(screen.getByRole('alert').textContent).toBe('Could not refresh downloads.');
  });

  it('draws only the newest 200 history rows, keyed, and counts the rest', () => {
    const history = Array.from({ length: 205 }, (_, i) => task(1000 - i, 'Completed', 1, 1));
    const { container, props, rerender } = page({ tasks: history });
    const ids = () =>
      Array.from(container.querySelectorAll('[data-task-id]')).map((r) => Number(r.getAttribute('data-task-id')));
    expect(ids().length).toBe(200);
    expect([ids()[0], ids()[199]]).toEqual([1000, 801]);
    expect(screen.getByText('5 older downloads are not shown')).toBeTruthy();
    const kept = container.querySelector('[data-task-id="900"]');
    rerender(<DownloadsPage {...props} tasks={[task(1001, 'Canceled'), ...history]} />);
    expect(ids()[0]).toBe(1001);
    expect(container.querySelector('[data-task-id="900"]')).toBe(kept);
    expect(screen.getByText('6 older downloads are not shown')).toBeTruthy();
  });
});

describe('the reason of a failed download', () => {
  const interrupted = { ...task(2, 'Failed', 300, 1000), error: 'Download was interrupted' };
  const silent = { ...task(1, 'Failed'), error: null };
  // A reason on a row that did not fail is not a failure to report.
  const canceled = { ...task(3, 'Canceled'), error: 'Download canceled' };
  const tasks = [canceled, interrupted, silent];
  const displays: [string, (language?: Language) => Element, string][] = [
    [
      'the Downloads page',
      (language = 'en') =>
        render(
          <DownloadsPage
            api={NativeApi}
            language={language}
            tasks={tasks}
            rates={NO_RATES}
            onNavigate={vi.fn()}
            onRefresh={vi.fn()}
          />,
        ).container,
      '[data-task-id]',
    ],
    [
      'the transfer centre',
      (language = 'en') =>
        render(
          <TransferCenterPage
            language={language}
            tasks={tasks}
            rates={NO_RATES}
            uploads={[]}
            onNavigate={vi.fn()}
            onRefreshDownloads={vi.fn()}
            onRefreshUploads={vi.fn()}
          />,
        ).container,
      '.transfer-subsection [data-task-id]',
    ],
    [
      'the panel',
      (language = 'en') =>
        render(
          <TransferPanel
            state={withFields(initialState(true), { language, libraryLoad: 'ready', downloadTasks: tasks })}
            onClose={vi.fn()}
            onCancel={vi.fn()}
            onRetryLibrary={vi.fn()}
          />,
        ).container,
      '[data-task-id]',
    ],
  ];

  it.each(displays)('%s shows the native reason beside "Failed"', (_name, draw, selector) => {
    const rows = Array.from(draw().querySelectorAll(selector));
    const row = (id: number) => rows.find((r) => r.getAttribute('data-task-id') === String(id))!.textContent!;
    expect(row(2)).toContain('Download was interrupted');
    expect(row(2)).toContain('Failed');
    expect(row(1)).not.toContain('interrupted');
    expect(row(3)).not.toContain('Download canceled');
  });

  it.each(displays)(
    '%s cuts a long title to one line in its own direction, whole in its tooltip',
    (_n, draw, selector) => {
      const long = 'Seed - Long Mix (Extended Night Version) [Another Very Long Difficulty Name]';
      tasks[1] = { ...interrupted, title: long };
      try {
        for (const language of ['en', 'fa'] as const) {
          cleanup();
          const row = Array.from(draw(language).querySelectorAll(selector)).find(
            (r) => r.getAttribute('data-task-id') === '2',
          )!;
          const title = row.querySelector('.one-line')!;
          expect([title.getAttribute('title'), title.querySelector('bdi[dir="auto"]')?.textContent]).toEqual([
            long,
            long,
          ]);
          // the reason is a line of its own, never inside the title's box
          expect(row.querySelector('.queue-failure')?.textContent).toBe(
            language === 'en' ? 'Download was interrupted' : 'دریافت قطع شد',
          );
          expect(title.contains(row.querySelector('.queue-failure'))).toBe(false);
        }
      } finally {
        tasks[1] = interrupted;
      }
    },
  );

  it.each(displays)('%s gives a bare file-system reason a sentence in Persian', (_name, draw, selector) => {
    tasks[1] = { ...interrupted, error: 'No space left on device (os error 28)' };
    try {
      const rows = Array.from(draw('fa').querySelectorAll(selector));
      const row = rows.find((r) => r.getAttribute('data-task-id') === '2')!.textContent!;
      expect(row).toContain('فضای دیسک پر است: No space left on device (os error 28)');
    } finally {
      tasks[1] = interrupted;
    }
  });
});
