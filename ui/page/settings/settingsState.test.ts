import { afterEach, describe, expect, it, vi } from 'vitest';

import { NativeApi } from '../bridge/native';
import { dictionary } from '../i18n/locale';
import { type FakeBridge, type Script, installFakeBridge } from '../testing/fakeBridge';
import { failureCases } from '../testing/failures';
import { type SettingsContext, createSettings, exportNotice } from './settingsState';

const EN = dictionary('en');
const PATH = '/home/u/quarn-settings.json';
const PREVIEW = {
  schema_version: 1,
  installation_count: 0,
  beatmap_count: 0,
  skin_count: 0,
  language: 'fa',
  theme: 'light',
  transfer_limits: { upload_bytes_per_second: null, download_bytes_per_second: null },
  paths: [],
  checksum_valid: true,
};
const LIMITS = { upload_bytes_per_second: null, download_bytes_per_second: 100000 };

let bridge: FakeBridge | null = null;
afterEach(() => {
  bridge?.remove();
  bridge = null;
});

function setup(script: Script, over: Partial<SettingsContext> = {}) {
  bridge = installFakeBridge({
    'plugin:dialog|open': { value: PATH },
    'plugin:dialog|save': { value: PATH },
    preview_settings_backup: { value: PREVIEW },
    apply_settings_backup: { value: { language: 'fa', theme: 'light' } },
    load_transfer_limits: { value: LIMITS },
    ...script,
  });
  const context: SettingsContext = {
    api: NativeApi,
    language: 'en',
    t: EN,
    theme: 'dark',
    confirm: vi.fn(() => true),
    onRestored: vi.fn(),
    onNotify: vi.fn(),
    ...over,
  };
  return { settings: createSettings(() => context), context };
}
const commands = () => bridge!.commands().filter((c) => !c.startsWith('plugin:dialog'));

describe('the settings backup', () => {
  it('exports with the language and theme of the moment and says where it went', async () => {
    const { settings } = setup(
      { export_settings_backup: { value: { left_out: 0, reason: null } } },
      { theme: 'light' },
    );
    await settings.exportBackup();
    expect(bridge!.sent.at(-1)).toEqual({
      cmd: 'export_settings_backup',
      args: { path: PATH, language: 'en', theme: 'light' },
    });
    expect(settings.state()).toEqual({ preview: null, backupError: '', backupNotice: exportNotice(EN, PATH, null) });
  });

  it.each([
    { what: 'a cancelled dialog', chosen: null },
    { what: 'a list of paths', chosen: [PATH] },
  ])('previews nothing for $what and keeps the preview that is held', async ({ chosen }) => {
    let answer: unknown = PATH;
    const { settings } = setup({ 'plugin:dialog|open': () => ({ value: answer }) });
    await settings.previewBackup();
    answer = chosen;
    await settings.previewBackup();
    expect(commands()).toEqual(['preview_settings_backup']);
    expect(settings.state().preview).toEqual({ preview: PREVIEW, path: PATH });
  });

  it('restores the previewed file only after a yes, and passes the restored choices on', async () => {
    const { settings, context } = setup({});
    await settings.restoreBackup();
    expect(context.confirm).not.toHaveBeenCalled();
    await settings.previewBackup();
    vi.mocked(context.confirm).mockReturnValueOnce(false);
    await settings.restoreBackup();
    expect(commands()).toEqual(['preview_settings_backup']);
    await settings.restoreBackup();
    expect(context.confirm).toHaveBeenCalledWith(EN.backupConfirm);
    expect(bridge!.sent.find((m) => m.cmd === 'apply_settings_backup')!.args).toEqual({ path: PATH, confirmed: true });
    expect(context.onRestored).toHaveBeenCalledWith({ language: 'fa', theme: 'light' }, LIMITS);
    expect(settings.state()).toEqual({ preview: null, backupError: '', backupNotice: EN.backupDone });
  });

  it.each([
    { what: 'an unknown language', restored: { language: 'de', theme: 'light' }, limits: LIMITS },
    { what: 'an unknown theme', restored: { language: 'en', theme: 'neon' }, limits: LIMITS },
    { what: 'unreadable limits', restored: { language: 'en', theme: 'dark' }, limits: 'fast' },
  ])('keeps the preview and gives the fixed text for a reply with $what', async ({ restored, limits }) => {
    const { settings, context } = setup({
      apply_settings_backup: { value: restored },
      load_transfer_limits: { value: limits },
    });
    await settings.previewBackup();
    await settings.restoreBackup();
    expect(context.onRestored).not.toHaveBeenCalled();
    expect(settings.state()).toMatchObject({ backupError: EN.backupError, backupNotice: '' });
    expect(settings.state().preview).not.toBeNull();
  });

  it.each(failureCases(EN.backupError, 'Settings backup checksum does not match'))(
    'a failed preview drops the held one and shows $form',
    async ({ failure, shown }) => {
      const { settings } = setup({});
      await settings.previewBackup();
      vi.spyOn(NativeApi, 'previewSettingsBackup').mockRejectedValueOnce(failure);
      await settings.previewBackup();
      expect(settings.state()).toEqual({ preview: null, backupError: shown, backupNotice: '' });
    },
  );

  it('writes nothing once the page is closed', async () => {
    const { settings } = setup({ preview_settings_backup: 'pending' });
    const previewing = settings.previewBackup();
    await vi.waitFor(() => expect(bridge!.pending('preview_settings_backup')).toHaveLength(1));
    settings.close();
    bridge!.pending('preview_settings_backup')[0].resolve(PREVIEW);
    await previewing;
    expect(settings.state().preview).toBeNull();
  });
});

describe('the notification checks', () => {
  it.each([
    { what: 'allowed', allowed: async () => true, said: [EN.notificationsEnabled, 'success', EN.desktopNotifications] },
    { what: 'refused', allowed: async () => false, said: [EN.notificationsDenied, 'info', EN.desktopNotifications] },
    {
      what: 'failing',
      allowed: async () => Promise.reject(new Error('no portal')),
      said: [EN.notificationsDenied, 'info', EN.desktopNotifications],
    },
  ])('asking for the permission when it is $what', async ({ allowed, said }) => {
    const { settings, context } = setup({}, { api: { ...NativeApi, requestNotificationPermission: vi.fn(allowed) } });
    await settings.enableNotifications();
    expect(context.onNotify).toHaveBeenCalledWith(...said);
  });
});
