import { act, cleanup, fireEvent, render, screen } from '@testing-library/preact';
import { afterEach, describe, expect, it, vi } from 'vitest';

import { NativeApi } from '../bridge/native';
import { dictionary } from '../i18n/locale';
import type { Language } from '../storage';
import { type FakeBridge, type Script, installFakeBridge, settle } from '../testing/fakeBridge';
import { failureCases } from '../testing/failures';
import { SettingsPage, type SettingsPageProps } from './SettingsPage';
import type { InstallationRecord } from '../bridge/records';

let bridge: FakeBridge | null = null;

afterEach(() => {
  cleanup();
  bridge?.remove();
  bridge = null;
});

const EN = dictionary('en');
const FA = dictionary('fa');

const install = (id: number, kind: string, flags: Partial<InstallationRecord> = {}): InstallationRecord => ({
  id,
  name: `${kind} ${id}`,
  kind,
  path: `/games/${kind}-${id}`,
  is_default: false,
  available: true,
  ...flags,
});

const PREVIEW = {
  schema_version: 1,
  installation_count: 2,
  beatmap_count: 40,
  skin_count: 3,
  language: 'fa',
  theme: 'light',
  transfer_limits: { upload_bytes_per_second: null, download_bytes_per_second: 100000 },
  paths: ['/games/osu!', '/data/osu'],
  checksum_valid: true,
};

function page(script: Script, props: Partial<SettingsPageProps> = {}) {
  bridge = installFakeBridge(script);
  const language: Language = props.language ?? 'en';
  const handlers = {
    onThemeChange: vi.fn(),
    onTransferLimitChange: vi.fn(),
    onRestored: vi.fn(),
    onAdd: vi.fn(),
    onDetect: vi.fn(),
    onSetDefault: vi.fn(),
    onUnregister: vi.fn(),
    onNotify: vi.fn(),
  };
  const confirm = vi.fn(() => true);
  const all: SettingsPageProps = {
    api: NativeApi,
    language,
    t: dictionary(language),
    theme: 'dark',
    transferLimits: { upload_bytes_per_second: null, download_bytes_per_second: 1048576 },
    transferLimitsReady: true,
    installations: [],
    error: '',
    notice: '',
    confirm,
    ...handlers,
    ...props,
  };
  const view = render(<SettingsPage {...all} />);
  return {
    ...view,
    handlers,
    confirm,
    rerender: (next: Partial<SettingsPageProps>) => view.rerender(<SettingsPage {...all} {...next} />),
  };
}

const click = (text: string) => act(() => void fireEvent.click(screen.getByText(text)));
const alerts = (container: Element) =>
  [...container.querySelectorAll('.backup-card [role="alert"]')].map((e) => e.textContent);
const backupCommands = () => bridge!.commands().filter((c) => c !== 'plugin:dialog|open' && c !== 'plugin:dialog|save');

describe('settings backup', () => {
  it('exports to the chosen path with the current language and theme, and a cancelled dialog sends nothing', async () => {
    let chosen: string | null = null;
    const { container } = page({ 'plugin:dialog|save': () => ({ value: chosen }) }, { language: 'fa', theme: 'light' });
    await click(FA.backupExport);
    await act(settle);
    expect(backupCommands()).toEqual([]);
    chosen = '/home/u/quarn-settings.json';
    await click(FA.backupExport);
    await act(settle);
    expect(bridge!.sent.at(-1)).toEqual({
      cmd: 'export_settings_backup',
      args: { path: '/home/u/quarn-settings.json', language: 'fa', theme: 'light' },
    });
    expect(alerts(container)).toEqual([]);
  });

  it.each([
    { report: { left_out: 0, reason: null }, shown: 'Backup saved to /home/u/b.json.' },
    { report: null, shown: 'Backup saved to /home/u/b.json.' },
    {
      report: { left_out: 1, reason: "Library entries with a text or count over the backup's limits were left out" },
      shown:
        "Backup saved to /home/u/b.json. 1 library entry was left out: Library entries with a text or count over the backup's limits were left out",
    },
    {
      report: { left_out: 12000, reason: 'The library would make the backup larger than 8 MiB, so it was left out' },
      shown: `Backup saved to /home/u/b.json. ${(12000).toLocaleString()} library entries were left out: The library would make the backup larger than 8 MiB, so it was left out`,
    },
  ])('confirms a finished export and says what it left out ($report)', async ({ report, shown }) => {
    const { container } = page({
      'plugin:dialog|save': { value: '/home/u/b.json' },
      export_settings_backup: { value: report },
    });
    await click(EN.backupExport);
    await act(settle);
    expect(container.querySelector('.backup-card [role="status"]')?.textContent).toBe(shown);
    expect(alerts(container)).toEqual([]);
  });

  it('shows the native reason of a failed export or preview', async () => {
    const { container } = page({
      'plugin:dialog|save': { value: '/taken.json' },
      'plugin:dialog|open': { value: '/bad.json' },
      export_settings_backup: { error: 'Could not create settings backup: File exists' },
      preview_settings_backup: { error: 'Settings backup checksum does not match' },
    });
    await click(EN.backupExport);
    await act(settle);
    expect(alerts(container)).toEqual(['Could not create settings backup: File exists']);
    await click(EN.backupPreview);
    await act(settle);
    expect(alerts(container)).toEqual(['Settings backup checksum does not match']);
    expect(container.querySelector('.backup-preview')).toBeNull();
  });

  describe.each([
    ['export', EN.backupExport, 'exportSettingsBackup'],
    ['preview', EN.backupPreview, 'previewSettingsBackup'],
  ] as const)('a failed %s', (_name, button, command) => {
    it.each(failureCases(EN.backupError, 'Settings backup exceeds the 8 MiB limit'))(
      'shows $form',
      async ({ failure, shown }) => {
        const api = {
          ...NativeApi,
          chooseBackupExportPath: async () => '/home/u/b.json',
          chooseBackupImportPath: async () => '/home/u/b.json',
          [command]: () => Promise.reject(failure),
        };
        const { container } = page({}, { api });
        await click(button);
        await act(settle);
        expect(alerts(container)).toEqual([shown]);
      },
    );
  });

  it('previews a verified file and restores it after confirmation, even when it carries installations and library items', async () => {
    const stored = { upload_bytes_per_second: null, download_bytes_per_second: 100000 };
    const { container, handlers, confirm } = page({
      'plugin:dialog|open': { value: '/home/u/quarn-settings.json' },
      preview_settings_backup: { value: PREVIEW },
      apply_settings_backup: { value: { language: 'fa', theme: 'light' } },
      load_transfer_limits: { value: stored },
    });
    await click(EN.backupPreview);
    await act(settle);
    const block = container.querySelector('.backup-preview')!;
    expect(block.getAttribute('role')).toBe('status');
    expect(block.querySelector('p')!.textContent).toBe('fa · light');
    // The page says what a restore leaves alone instead of promising a refusal.
    expect(block.textContent).toContain(EN.backupIntegrity);
    expect(EN.backupIntegrity).toContain('not applied');
    expect(EN.backupIntegrity).not.toMatch(/rejected/);

    await click(EN.backupRestore);
    await act(settle);
    expect(confirm).toHaveBeenCalledWith(EN.backupConfirm);
    expect(backupCommands()).toEqual(['preview_settings_backup', 'apply_settings_backup', 'load_transfer_limits']);
    expect(bridge!.sent.find((m) => m.cmd === 'apply_settings_backup')!.args).toEqual({
      path: '/home/u/quarn-settings.json',
      confirmed: true,
    });
    expect(handlers.onRestored).toHaveBeenCalledWith({ language: 'fa', theme: 'light' }, stored);
    expect(container.querySelector('.backup-preview')).toBeNull();
    expect(container.querySelector('.backup-card [role="status"]')!.textContent).toBe(EN.backupDone);
    expect(alerts(container)).toEqual([]);
  });

  it('a declined confirmation sends nothing; a failed restore keeps the preview for another try', async () => {
    let restore: { error: string } | { value: unknown } = {
      error: 'Explicit confirmation is required to restore settings',
    };
    const { container, handlers, confirm } = page({
      'plugin:dialog|open': { value: '/b.json' },
      preview_settings_backup: { value: PREVIEW },
      apply_settings_backup: () => restore,
      load_transfer_limits: { value: { upload_bytes_per_second: null, download_bytes_per_second: null } },
    });
    await click(EN.backupPreview);
    await act(settle);
    confirm.mockReturnValueOnce(false);
    await click(EN.backupRestore);
    await act(settle);
    expect(backupCommands()).toEqual(['preview_settings_backup']);

    await click(EN.backupRestore);
    await act(settle);
    expect(alerts(container)).toEqual(['Explicit confirmation is required to restore settings']);
    expect(container.querySelector('.backup-preview')).not.toBeNull();
    expect(handlers.onRestored).not.toHaveBeenCalled();

    restore = { value: { language: 'en', theme: 'dark' } };
    await click(EN.backupRestore);
    await act(settle);
    expect(handlers.onRestored).toHaveBeenCalledTimes(1);
    expect(alerts(container)).toEqual([]);
  });

  it('a cancelled open dialog keeps the preview that is held', async () => {
    let chosen: string | null = '/b.json';
    const { container } = page({
      'plugin:dialog|open': () => ({ value: chosen }),
      preview_settings_backup: { value: PREVIEW },
    });
    await click(EN.backupPreview);
    await act(settle);
    chosen = null;
    await click(EN.backupPreview);
    await act(settle);
    expect(backupCommands()).toEqual(['preview_settings_backup']);
    expect(container.querySelector('.backup-preview')).not.toBeNull();
  });
});

describe('theme and transfer limits', () => {
  it('shows the limits as choices, selects none for a limit off the list and passes choices on', async () => {
    const { handlers, rerender } = page(
      {},
      { transferLimits: { upload_bytes_per_second: 100000, download_bytes_per_second: 1048576 } },
    );
    const upload = screen.getByLabelText(EN.uploadRate) as HTMLSelectElement;
    const download = screen.getByLabelText(EN.downloadRate) as HTMLSelectElement;
    expect([...upload.options].map((o) => o.textContent)).toEqual([
      EN.unlimited,
      '64 KB/s',
      '256 KB/s',
      '1 MB/s',
      '5 MB/s',
      '20 MB/s',
    ]);
    expect(upload.selectedIndex).toBe(-1);
    expect(download.value).toBe('1048576');
    await act(() => void fireEvent.change(upload, { target: { value: '262144' } }));
    await act(() => void fireEvent.change(download, { target: { value: '' } }));
    expect(handlers.onTransferLimitChange.mock.calls).toEqual([
      ['upload', 262144],
      ['download', null],
    ]);
    rerender({ transferLimitsReady: false });
    expect((screen.getByLabelText(EN.uploadRate) as HTMLSelectElement).disabled).toBe(true);
    expect((screen.getByLabelText(EN.downloadRate) as HTMLSelectElement).disabled).toBe(true);
  });

  it('shows the theme and passes a new one on; the shell error is an alert', async () => {
    const { handlers, container } = page({}, { theme: 'system', error: 'Could not save transfer settings.' });
    const theme = screen.getByLabelText(EN.theme) as HTMLSelectElement;
    expect(theme.value).toBe('system');
    await act(() => void fireEvent.change(theme, { target: { value: 'light' } }));
    expect(handlers.onThemeChange).toHaveBeenCalledWith('light');
    expect(container.querySelector('.settings-content > [role="alert"]')!.textContent).toBe(
      'Could not save transfer settings.',
    );
  });
});

describe('desktop notifications', () => {
  it.each([
    ['allowed', true, EN.notificationsEnabled, 'success', EN.desktopNotifications],
    ['refused', false, EN.notificationsDenied, 'info', EN.desktopNotifications],
  ])('asking for the permission when it is %s', async (_name, allowed, message, kind, title) => {
    const api = { ...NativeApi, requestNotificationPermission: vi.fn(async () => allowed) };
    const { handlers } = page({}, { api });
    await click(EN.requestNotificationPermission);
    await act(settle);
    expect(handlers.onNotify).toHaveBeenCalledWith(message, kind, title);
  });

  it.each([
    ['shown', async () => true, EN.notificationsTestBody, 'success', EN.notificationsTestTitle],
    ['not shown', async () => false, EN.notificationsDenied, 'info', EN.desktopNotifications],
    [
      'failing',
      async () => Promise.reject(new Error('no service')),
      EN.notificationsDenied,
      'info',
      EN.desktopNotifications,
    ],
  ])('a test notification that is %s', async (_name, send, message, kind, title) => {
    const sendDesktopNotification = vi.fn(send);
    const { handlers } = page({}, { api: { ...NativeApi, sendDesktopNotification } });
    await click(EN.testDesktopNotification);
    await act(settle);
    expect(sendDesktopNotification).toHaveBeenCalledWith(EN.notificationsTestTitle, EN.notificationsTestBody);
    expect(handlers.onNotify).toHaveBeenCalledWith(message, kind, title);
  });
});

describe('installations', () => {
  it('marks each installation by kind and state, and offers make-default only where it fits', async () => {
    const installations = [
      install(1, 'stable', { is_default: true }),
      install(2, 'lazer'),
      install(3, 'stable', { available: false }),
    ];
    const { container, handlers } = page({}, { installations });
    const cards = [...container.querySelectorAll('.install-card')];
    const read = cards.map((card) => [
      card.querySelector('.client-mark')!.className,
      card.querySelector('.client-mark')!.textContent,
      card.querySelector('small')!.textContent,
      card.querySelector('.availability')!.textContent,
      card.querySelector('.availability')!.classList.contains('available'),
      [...card.querySelectorAll('button')].map((b) => b.textContent),
    ]);
    expect(read).toEqual([
      ['client-mark stable', 'S', 'osu!stable · /games/stable-1', EN.default, true, [EN.remove]],
      ['client-mark lazer', 'L', 'osu!lazer · /games/lazer-2', EN.ready, true, [EN.makeDefault, EN.remove]],
      ['client-mark stable', 'S', 'osu!stable · /games/stable-3', EN.unavailable, false, [EN.remove]],
    ]);
    await act(() => void fireEvent.click(cards[1].querySelector('button')!));
    await act(() => void fireEvent.click(cards[2].querySelector('.button-danger-quiet')!));
    await click(`＋ ${EN.add}`);
    expect(handlers.onSetDefault).toHaveBeenCalledWith(2);
    expect(handlers.onUnregister).toHaveBeenCalledWith(3);
    expect(handlers.onAdd).toHaveBeenCalledTimes(1);
    expect(container.querySelector('.empty-state')).toBeNull();
  });

  it('stops calling an installation ready to scan once the library holds its items', () => {
    const installations = [install(2, 'lazer'), install(4, 'stable')];
    const library = {
      beatmaps: [
        {
          title: 't',
          artist: 'a',
          creator: 'c',
          version: 'v',
          folder_name: 'f',
          osu_file_path: 'p',
          source: 'stable',
          installation_id: 4,
        },
      ],
      skins: [],
    };
    const { container } = page({}, { installations, library });
    const badges = [...container.querySelectorAll('.availability')].map((b) => b.textContent);
    expect(badges).toEqual([EN.ready, 'Indexed']);
  });

  it('without installations offers to find them, in Persian too', async () => {
    const { handlers, container } = page({}, { language: 'fa' });
    expect(container.querySelector('.empty-state.compact b')!.textContent).toBe(FA.noInstall);
    await click(FA.detect);
    expect(handlers.onDetect).toHaveBeenCalledTimes(1);
    expect(screen.getByRole('navigation').getAttribute('aria-label')).toBe('بخش‌های تنظیمات');
  });
});
