import { cleanup, render } from '@testing-library/preact';
import { afterEach, describe, expect, it, vi } from 'vitest';

import { NativeApi } from '../bridge/native';

import { SettingsPage } from '../settings/SettingsPage';
import { installFakeBridge } from '../testing/fakeBridge';
import { DownloadsPage } from '../transfers/DownloadsPage';
import { TransferCenterPage } from '../transfers/TransferCenterPage';
import { UploadsPage } from '../transfers/UploadsPage';
import { dictionary } from './locale';
import { Mixed } from './Ltr';
import type { InstallationRecord } from '../bridge/records';

afterEach(cleanup);

// The runs that read left to right on their own, in document order.
const ltrRuns = (root: Element) => Array.from(root.querySelectorAll('bdi[dir="ltr"]')).map((e) => e.textContent);
const autoRuns = (root: Element) => Array.from(root.querySelectorAll('bdi[dir="auto"]')).map((e) => e.textContent);

describe('mixed lines', () => {
  it.each([
    [
      'a Persian line isolates each Latin and number run',
      'مورد 1 از 3: Song · 512 KB / 1.0 MB (50%) · زمان تقریبی 0:05',
      ['1', '3: Song · 512 KB / 1.0 MB (50%)', '0:05'],
    ],
    ['a path and a brand keep their ends', 'ذخیره در /home/u/Songs و osu! شما', ['/home/u/Songs', 'osu!']],
    [
      'a folder name with its slash at the end',
      'اسکن مستقیم و فقط‌خواندنی client.realm و مخزن files/ بدون نیاز به خروجی دستی.',
      ['client.realm', 'files/'],
    ],
    ['an English line is left whole', 'Item 1 of 3: Song · 512 KB / 1.0 MB (50%)', []],
    ['a line of Persian only has nothing to isolate', 'در حال آماده‌سازی بسته', []],
  ])('%s', (_, text, runs) => {
    const { container } = render(<Mixed text={text} />);
    expect(container.textContent).toBe(text);
    expect(ltrRuns(container)).toEqual(runs);
  });
});

describe('figures inside Persian pages', () => {
  const task = {
    id: 7,
    title: '1875 Artist - Song',
    total_bytes: 1_048_576,
    downloaded_bytes: 524_288,
    status: 'Downloading',
    destination_path: '/home/u/Songs/1875.osz',
  };
  const rates = new Map([[7, { bytesPerSecond: 65_536, etaSeconds: 8 }]]);

  it('isolates sizes, percentages, rates, times, paths and titles on the transfer pages', () => {
    const downloads = render(
      <DownloadsPage
        api={NativeApi}
        language="fa"
        tasks={[task]}
        rates={rates}
        onNavigate={vi.fn()}
        onRefresh={vi.fn()}
      />,
    );
    expect(ltrRuns(downloads.container)).toEqual(['/home/u/Songs/1875.osz', '512 KB / 1.0 MB · 50%', '64.0 KB/s · 8s']);
    expect(autoRuns(downloads.container)).toEqual(['1875 Artist - Song']);
    downloads.unmount();

    const center = render(
      <TransferCenterPage
        language="fa"
        tasks={[task]}
        rates={rates}
        uploads={[]}
        onNavigate={vi.fn()}
        onRefreshDownloads={vi.fn()}
        onRefreshUploads={vi.fn()}
      />,
    );
    // The numbered eyebrows read in Persian words on the Persian page, so they need no isolation.
    expect(ltrRuns(center.container)).toEqual([
      '/home/u/Songs/1875.osz',
      '50%',
      '512 KB / 1.0 MB',
      '64.0 KB/s · ETA 8s',
    ]);
    center.unmount();

    const job = {
      sessionUuid: 'u1',
      sourceRef: '/songs/1875 Artist - Song',
      selectedDifficulties: ['a.osu'],
      packageSha256: 'ab'.repeat(32),
      packageSize: 2048,
      state: 'paused',
      updatedAt: 1_700_000_000,
    };
    const uploads = render(
      <UploadsPage
        language="fa"
        accountId="acc"
        apiBaseUrl=""
        jobs={[job]}
        error=""
        onRefresh={vi.fn()}
        onCancel={vi.fn()}
        onResume={vi.fn()}
        onSignIn={vi.fn()}
        resuming={new Set()}
      />,
    );
    expect(ltrRuns(uploads.container)).toEqual(['2.0 KB', 'SHA-256 abababababab…']);
    expect(autoRuns(uploads.container)).toEqual(['1875 Artist - Song']);
  });

  it('isolates an installation path, and gives the byte-rate choices a left-to-right order', () => {
    const bridge = installFakeBridge({});
    const { container } = render(
      <SettingsPage
        api={NativeApi}
        language="fa"
        t={dictionary('fa')}
        theme="dark"
        onThemeChange={vi.fn()}
        transferLimits={{ upload_bytes_per_second: 65536, download_bytes_per_second: null }}
        transferLimitsReady
        onTransferLimitChange={vi.fn()}
        onRestored={vi.fn()}
        installations={[
          {
            id: 1,
            name: '2024 Stable',
            path: '/home/u/.wine/osu!',
            kind: 'stable',
            is_default: true,
            available: true,
          } as InstallationRecord,
        ]}
        onAdd={vi.fn()}
        onDetect={vi.fn()}
        onSetDefault={vi.fn()}
        onUnregister={vi.fn()}
        error=""
        notice=""
        onNotify={vi.fn()}
      />,
    );
    bridge.remove();
    expect(ltrRuns(container)).toEqual(['/home/u/.wine/osu!']);
    expect(container.querySelector('.install-copy strong')?.getAttribute('dir')).toBe('auto');
    const options = Array.from(container.querySelectorAll('select.settings-select option')).filter((o) =>
      o.textContent?.includes('/s'),
    );
    expect(options.length).toBeGreaterThan(0);
    expect(options.every((o) => o.getAttribute('dir') === 'ltr')).toBe(true);
  });
});
