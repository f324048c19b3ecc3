import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { NativeApi, convertFileSrc, isDesktopShell, listenToNativeEvent } from './native';
import type { Envelope } from './transport';

type Message = { cmd: string; args: Record<string, unknown> };

// A fake of the shell's bridge object: records each message and answers with an envelope.
function installBridge(
  answer: (m: Message) => Envelope | string | Promise<Envelope | string> = () => ({ ok: true, value: null }),
) {
  const sent: Message[] = [];
  const postMessage = vi.fn(async (m: Message) => {
    sent.push(structuredClone(m));
    return answer(m);
  });
  (window as unknown as { webkit: unknown }).webkit = { messageHandlers: { quarn: { postMessage } } };
  return sent;
}

function removeBridge() {
  delete (window as unknown as { webkit?: unknown }).webkit;
}

const meta = { title: 'Set' };
const query = { q: 'x' };
const collection = { id: 'c1' };
const items = [{ sha256: 'aa' }];
const diffs = { aa: ['a.osu'] };

// Every wrapper: how it is called, the command it must send and the exact argument object.
const WRAPPERS: [string, () => Promise<unknown>, string, Record<string, unknown>][] = [
  ['detectInstallations', () => NativeApi.detectInstallations(), 'detect_installations', {}],
  [
    'registerInstallation',
    () => NativeApi.registerInstallation('/p', 'stable', 'Main'),
    'register_installation',
    { path: '/p', kind: 'stable', name: 'Main' },
  ],
  [
    'unregisterInstallation',
    () => NativeApi.unregisterInstallation(7),
    'unregister_installation',
    { installationId: 7 },
  ],
  ['listInstallations', () => NativeApi.listInstallations(), 'list_installations', {}],
  [
    'setDefaultInstallation',
    () => NativeApi.setDefaultInstallation(3),
    'set_default_installation',
    { installationId: 3 },
  ],
  ['loadLibrary', () => NativeApi.loadLibrary(), 'load_library', {}],
  ['scanLibraryGeneration', () => NativeApi.scanLibraryGeneration(), 'scan_library_generation', {}],
  ['loadTransferLimits', () => NativeApi.loadTransferLimits(), 'load_transfer_limits', {}],
  [
    'saveTransferLimits',
    () => NativeApi.saveTransferLimits(1000, null),
    'save_transfer_limits',
    { uploadBytesPerSecond: 1000, downloadBytesPerSecond: null },
  ],
  [
    'exportSettingsBackup',
    () => NativeApi.exportSettingsBackup('/b.json', 'en', 'dark'),
    'export_settings_backup',
    { path: '/b.json', language: 'en', theme: 'dark' },
  ],
  [
    'previewSettingsBackup',
    () => NativeApi.previewSettingsBackup('/b.json'),
    'preview_settings_backup',
    { path: '/b.json' },
  ],
  [
    'applySettingsBackup',
    () => NativeApi.applySettingsBackup('/b.json', true),
    'apply_settings_backup',
    { path: '/b.json', confirmed: true },
  ],
  ['loadBackupPreferences', () => NativeApi.loadBackupPreferences(), 'load_backup_preferences', {}],
  [
    'saveBackupPreferences',
    () => NativeApi.saveBackupPreferences('fa', 'light'),
    'save_backup_preferences',
    { language: 'fa', theme: 'light' },
  ],
  ['queueTasks', () => NativeApi.queueTasks(), 'queue_tasks', {}],
  ['cancelDownloadTask', () => NativeApi.cancelDownloadTask(9), 'cancel_download_task', { taskId: 9 }],
  [
    'exportLocalContent',
    () => NativeApi.exportLocalContent('/s', '/d', 'osz'),
    'export_local_content',
    { sourcePath: '/s', destinationPath: '/d', kind: 'osz' },
  ],
  ['validateContent', () => NativeApi.validateContent('/a.osz'), 'validate_content', { path: '/a.osz' }],
  [
    'importArchive',
    () => NativeApi.importArchive('/a.osz', '/songs', 'a.osz'),
    'import_archive',
    { source: '/a.osz', destination: '/songs', filename: 'a.osz' },
  ],
  [
    'storeToken with defaults',
    () => NativeApi.storeToken('acc', 'tok'),
    'store_session_credentials',
    { account: 'acc', accessToken: 'tok', refreshToken: '', offlineGrant: null },
  ],
  [
    'storeToken with an undefined grant',
    () => NativeApi.storeToken('acc', 'tok', 'ref', undefined),
    'store_session_credentials',
    { account: 'acc', accessToken: 'tok', refreshToken: 'ref', offlineGrant: null },
  ],
  [
    'storeToken in full',
    () => NativeApi.storeToken('acc', 'tok', 'ref', 'grant'),
    'store_session_credentials',
    { account: 'acc', accessToken: 'tok', refreshToken: 'ref', offlineGrant: 'grant' },
  ],
  [
    'storeRefreshedSession',
    () => NativeApi.storeRefreshedSession('acc', 'tok', 'ref'),
    'store_refreshed_session_credentials',
    { account: 'acc', accessToken: 'tok', refreshToken: 'ref', offlineGrant: null },
  ],
  ['getOrCreateDeviceUuid', () => NativeApi.getOrCreateDeviceUuid(), 'get_or_create_device_uuid', {}],
  ['readToken', () => NativeApi.readToken('acc'), 'read_access_token', { account: 'acc' }],
  ['readRefreshToken', () => NativeApi.readRefreshToken('acc'), 'read_refresh_token', { account: 'acc' }],
  ['deleteToken', () => NativeApi.deleteToken('acc'), 'delete_access_token', { account: 'acc' }],
  [
    'uploadStableContent',
    () => NativeApi.uploadStableContent('acc', 'https://api', '/s', 'osz', ['a.osu'], meta),
    'upload_stable_content',
    {
      accountId: 'acc',
      apiBaseUrl: 'https://api',
      sourcePath: '/s',
      kind: 'osz',
      difficultyPaths: ['a.osu'],
      metadata: meta,
    },
  ],
  [
    'enqueueUploadJob',
    () => NativeApi.enqueueUploadJob('acc', 'https://api', '/s', 'osk', [], meta),
    'enqueue_upload_job',
    { accountId: 'acc', apiBaseUrl: 'https://api', sourcePath: '/s', kind: 'osk', difficultyPaths: [], metadata: meta },
  ],
  [
    'getUploadJob',
    () => NativeApi.getUploadJob('acc', 'u1'),
    'get_upload_job',
    { accountId: 'acc', sessionUuid: 'u1' },
  ],
  [
    'persistPausedUploadJob',
    () => NativeApi.persistPausedUploadJob('acc', 'ref', ['a.osu'], 'ff', 12),
    'persist_paused_upload_job',
    { accountId: 'acc', sourceRef: 'ref', selectedDifficulties: ['a.osu'], packageSha256: 'ff', packageSize: 12 },
  ],
  ['listUploadJobs', () => NativeApi.listUploadJobs('acc'), 'list_upload_jobs', { accountId: 'acc' }],
  [
    'cancelUploadJob',
    () => NativeApi.cancelUploadJob('acc', 'u1'),
    'cancel_upload_job',
    { accountId: 'acc', sessionUuid: 'u1' },
  ],
  [
    'resumeUploadJob without a base address',
    () => NativeApi.resumeUploadJob('acc', 'u1'),
    'resume_upload_job',
    { accountId: 'acc', sessionUuid: 'u1' },
  ],
  [
    'resumeUploadJob with a base address',
    () => NativeApi.resumeUploadJob('acc', 'u1', 'https://api'),
    'resume_upload_job',
    { accountId: 'acc', sessionUuid: 'u1', apiBaseUrl: 'https://api' },
  ],
  [
    'createShareCollection',
    () => NativeApi.createShareCollection('acc', 'https://api', { items: [] }),
    'create_share_collection',
    { accountId: 'acc', apiBaseUrl: 'https://api', requestData: { items: [] } },
  ],
  [
    'publishCatalogItem',
    () => NativeApi.publishCatalogItem('acc', 'https://api', 'ff'),
    'publish_catalog_item',
    { accountId: 'acc', apiBaseUrl: 'https://api', sha256: 'ff' },
  ],
  [
    'listMyShares with defaults',
    () => NativeApi.listMyShares('acc', 'https://api'),
    'list_my_shares',
    { accountId: 'acc', apiBaseUrl: 'https://api', limit: 50, offset: 0 },
  ],
  [
    'listMyShares paged',
    () => NativeApi.listMyShares('acc', 'https://api', 10, 20),
    'list_my_shares',
    { accountId: 'acc', apiBaseUrl: 'https://api', limit: 10, offset: 20 },
  ],
  [
    'revokeMyShare',
    () => NativeApi.revokeMyShare('acc', 'https://api', 'CODE'),
    'revoke_my_share',
    { accountId: 'acc', apiBaseUrl: 'https://api', code: 'CODE' },
  ],
  [
    'toggleCatalogFavorite',
    () => NativeApi.toggleCatalogFavorite('acc', 'https://api', 'ff'),
    'toggle_catalog_favorite',
    { accountId: 'acc', apiBaseUrl: 'https://api', sha256: 'ff' },
  ],
  [
    'listCatalogComments',
    () => NativeApi.listCatalogComments('https://api', 'ff'),
    'list_catalog_comments',
    { apiBaseUrl: 'https://api', sha256: 'ff' },
  ],
  [
    'createCatalogComment',
    () => NativeApi.createCatalogComment('acc', 'https://api', 'ff', 'nice'),
    'create_catalog_comment',
    { accountId: 'acc', apiBaseUrl: 'https://api', sha256: 'ff', content: 'nice' },
  ],
  [
    'getCatalogCollection',
    () => NativeApi.getCatalogCollection('https://api', 'c1'),
    'get_catalog_collection',
    { apiBaseUrl: 'https://api', collectionId: 'c1' },
  ],
  [
    'listCatalogCollections signed out',
    () => NativeApi.listCatalogCollections('https://api', null, 2),
    'list_catalog_collections',
    { apiBaseUrl: 'https://api', accountId: null, page: 2 },
  ],
  [
    'createCatalogCollection',
    () => NativeApi.createCatalogCollection('acc', 'https://api', 'T', 'D', false),
    'create_catalog_collection',
    { accountId: 'acc', apiBaseUrl: 'https://api', title: 'T', description: 'D', isPublic: false },
  ],
  [
    'addCatalogCollectionItems',
    () => NativeApi.addCatalogCollectionItems('acc', 'https://api', 'c1', ['ff']),
    'add_catalog_collection_items',
    { accountId: 'acc', apiBaseUrl: 'https://api', collectionId: 'c1', hashes: ['ff'] },
  ],
  [
    'listCatalogItems',
    () => NativeApi.listCatalogItems('https://api', query),
    'list_catalog_items',
    { apiBaseUrl: 'https://api', request: query },
  ],
  [
    'getCatalogItem',
    () => NativeApi.getCatalogItem('https://api', 'ff'),
    'get_catalog_item',
    { apiBaseUrl: 'https://api', sha256: 'ff' },
  ],
  [
    'importCatalogCollectionToInstallation',
    () => NativeApi.importCatalogCollectionToInstallation('https://api', collection, 4),
    'import_catalog_collection_to_installation',
    { apiBaseUrl: 'https://api', collection, installationId: 4 },
  ],
  [
    'downloadCatalogCollection',
    () => NativeApi.downloadCatalogCollection('https://api', collection, '/d'),
    'download_catalog_collection',
    { apiBaseUrl: 'https://api', collection, directory: '/d' },
  ],
  [
    'downloadCatalogItems',
    () => NativeApi.downloadCatalogItems('https://api', items, '/d'),
    'download_catalog_items',
    { apiBaseUrl: 'https://api', items, directory: '/d' },
  ],
  [
    'importCatalogItemsToInstallation',
    () => NativeApi.importCatalogItemsToInstallation('https://api', items, 4),
    'import_catalog_items_to_installation',
    { apiBaseUrl: 'https://api', items, installationId: 4 },
  ],
  [
    'lookupShareCollection',
    () => NativeApi.lookupShareCollection('https://api', 'CODE', '1234'),
    'lookup_share_collection',
    { apiBaseUrl: 'https://api', code: 'CODE', pin: '1234' },
  ],
  [
    'downloadShareItems',
    () => NativeApi.downloadShareItems('https://api', 'CODE', '1234', ['aa'], '/d', diffs),
    'download_share_items',
    { apiBaseUrl: 'https://api', code: 'CODE', pin: '1234', items: ['aa'], directory: '/d', difficulties: diffs },
  ],
  [
    'importShareItemsToInstallation',
    () => NativeApi.importShareItemsToInstallation('https://api', 'CODE', '1234', ['aa'], 4, diffs),
    'import_share_items_to_installation',
    { apiBaseUrl: 'https://api', code: 'CODE', pin: '1234', items: ['aa'], installationId: 4, difficulties: diffs },
  ],
  ['lazerLibraryHealth', () => NativeApi.lazerLibraryHealth(5), 'lazer_library_health', { installationId: 5 }],
  ['scanLazerCollections', () => NativeApi.scanLazerCollections(5), 'scan_lazer_collections', { installationId: 5 }],
  ['readLazerAsset', () => NativeApi.readLazerAsset(5, 'ff'), 'read_lazer_asset', { installationId: 5, sha256: 'ff' }],
  [
    'resolveBeatmapAudio',
    () => NativeApi.resolveBeatmapAudio('stable', '/song'),
    'resolve_beatmap_audio',
    { source: 'stable', folderOrPath: '/song' },
  ],
  ['getLazerOptIn', () => NativeApi.getLazerOptIn(), 'get_lazer_opt_in', {}],
  ['setLazerOptIn', () => NativeApi.setLazerOptIn(true), 'set_lazer_opt_in', { enabled: true }],
  ['cancelScan', () => NativeApi.cancelScan(), 'cancel_scan', {}],
  [
    'chooseBackupExportPath',
    () => NativeApi.chooseBackupExportPath(),
    'plugin:dialog|save',
    {
      options: {
        acceptLabel: '_Save',
        cancelLabel: '_Cancel',
        defaultPath: 'quarn-settings.json',
        filters: [{ name: 'Settings backup', extensions: ['json'] }],
        title: 'Save the settings backup',
      },
    },
  ],
  [
    'chooseBackupImportPath',
    () => NativeApi.chooseBackupImportPath(),
    'plugin:dialog|open',
    {
      options: {
        acceptLabel: '_Open',
        cancelLabel: '_Cancel',
        multiple: false,
        directory: false,
        filters: [{ name: 'Settings backup', extensions: ['json'] }],
        title: 'Choose a settings backup to import',
      },
    },
  ],
  [
    'selectContentFiles',
    () => NativeApi.selectContentFiles(),
    'plugin:dialog|open',
    {
      options: {
        acceptLabel: '_Open',
        cancelLabel: '_Cancel',
        multiple: true,
        directory: false,
        filters: [{ name: 'osu! Content', extensions: ['osz', 'osk'] }],
        title: 'Choose beatmaps and skins to share',
      },
    },
  ],
  [
    'selectDirectory',
    () => NativeApi.selectDirectory(),
    'plugin:dialog|open',
    {
      options: {
        acceptLabel: '_Open',
        cancelLabel: '_Cancel',
        multiple: false,
        directory: true,
        title: 'Choose a folder for the downloads',
      },
    },
  ],
  [
    'selectDirectory for an installation',
    () => NativeApi.selectDirectory('installation'),
    'plugin:dialog|open',
    {
      options: {
        acceptLabel: '_Open',
        cancelLabel: '_Cancel',
        multiple: false,
        directory: true,
        title: 'Choose the osu! installation folder',
      },
    },
  ],
  [
    'saveExport',
    () => NativeApi.saveExport('/out/a.osk', 'osk'),
    'plugin:dialog|save',
    {
      options: {
        acceptLabel: '_Save',
        cancelLabel: '_Cancel',
        defaultPath: '/out/a.osk',
        filters: [{ name: 'osu! package', extensions: ['osk'] }],
        title: 'Save the exported package',
      },
    },
  ],
];

describe('native wrappers', () => {
  beforeEach(() => {
    removeBridge();
    localStorage.setItem('quarn-lang', 'en');
  });
  afterEach(() => {
    removeBridge();
    localStorage.clear();
  });

  it('titles each file dialog by what it asks, in the language of the page', async () => {
    localStorage.setItem('quarn-lang', 'fa');
    const sent = installBridge();
    await NativeApi.selectDirectory();
    await NativeApi.selectDirectory('installation');
    await NativeApi.saveExport('a.osz', 'osz');
    expect(sent.map((m) => (m.args.options as { title: string }).title)).toEqual([
      'پوشه‌ای برای دانلودها انتخاب کنید',
      'پوشهٔ نصب osu!\u200e را انتخاب کنید',
      'ذخیرهٔ بستهٔ خروجی',
    ]);
  });

  it("labels the chooser's buttons in the language of the page", async () => {
    const sent = installBridge();
    const labels = () => {
      const { acceptLabel, cancelLabel } = sent[sent.length - 1].args.options as Record<string, string>;
      return [acceptLabel, cancelLabel];
    };
    await NativeApi.selectDirectory();
    expect(labels()).toEqual(['_Open', '_Cancel']);
    localStorage.setItem('quarn-lang', 'fa');
    await NativeApi.selectContentFiles();
    expect(labels()).toEqual(['باز کردن', 'انصراف']);
    await NativeApi.chooseBackupExportPath();
    expect(labels()).toEqual(['ذخیره', 'انصراف']);
  });

  it.each(WRAPPERS)('%s sends its command with exactly its keys', async (_name, call, cmd, args) => {
    const sent = installBridge();
    await call();
    expect(sent).toEqual([{ cmd, args }]);
    // Key order follows the parameters, as the table lists them.
    expect(Object.keys(sent[0].args)).toEqual(Object.keys(args));
  });

  it('covers every wrapper of the table', () => {
    const names = new Set(WRAPPERS.map(([name]) => name.split(' ')[0]));
    const wrappers = Object.keys(NativeApi).filter(
      (k) => !['sendDesktopNotification', 'requestNotificationPermission', 'isDesktopShell'].includes(k),
    );
    expect(wrappers.filter((k) => !names.has(k))).toEqual([]);
    expect(wrappers).toHaveLength(59 + 5);
  });

  it('resolves with the value and rejects with the bare message text', async () => {
    installBridge((m) =>
      m.cmd === 'validate_content'
        ? { ok: false, error: 'Choose an .osz or .osk archive' }
        : { ok: true, value: { sha256: 'ff', size: 3 } },
    );
    await expect(NativeApi.loadLibrary()).resolves.toEqual({ sha256: 'ff', size: 3 });
    const failure = await NativeApi.validateContent('/a.zip').catch((e: unknown) => e);
    expect(failure).toBe('Choose an .osz or .osk archive');
    expect(failure instanceof Error).toBe(false);
  });

  it('reads the envelope the shell sends as JSON text, members in their written order', async () => {
    installBridge((m) =>
      m.cmd === 'list_installations'
        ? '{"ok":true,"value":[{"id":1,"name":"Main","kind":"stable","path":"/p","is_default":true,"available":false}]}'
        : '{"ok":false,"error":"Choose an .osz or .osk archive"}',
    );
    const listed = await NativeApi.listInstallations();
    expect(Object.keys(listed[0])).toEqual(['id', 'name', 'kind', 'path', 'is_default', 'available']);
    await expect(NativeApi.validateContent('/a.zip')).rejects.toBe('Choose an .osz or .osk archive');
  });

  // A shell that hands a long reply over in parts of `size` characters, the empty text after them.
  function installPartsBridge(text: string, size: number, lost: number[] = []) {
    return installBridge((m) => {
      if (m.cmd !== 'reply:part') return '{"ok":true,"parts":{"id":"7"}}';
      const index = m.args.index as number;
      if (m.args.id !== '7' || lost.includes(index)) throw new Error('The reply is no longer available');
      return text.slice(index * size, (index + 1) * size);
    });
  }

  it('takes a long reply in its parts, in order, for any command', async () => {
    const beatmaps = Array.from({ length: 30 }, (_, i) => ({ title: `T${i} },{"`, artist: 'A', installation_id: i }));
    const library = { beatmaps, skins: [{ name: 'S', path: '/s' }] };
    const text = JSON.stringify({ ok: true, value: library });
    for (const size of [1, 13, 100, text.length]) {
      const sent = installPartsBridge(text, size);
      expect(await NativeApi.loadLibrary(), `parts of ${size}`).toEqual(library);
      const parts = sent.filter((m) => m.cmd === 'reply:part').map((m) => m.args);
      // Every part, then the one that says there are no more; past it, only the few asked ahead.
      const count = Math.ceil(text.length / size) + 1;
      expect(parts.slice(0, count)).toEqual(Array.from({ length: count }, (_, index) => ({ id: '7', index })));
      expect(parts.length).toBeLessThanOrEqual(count + 2);
      installPartsBridge(text, size);
      expect(await NativeApi.scanLibraryGeneration(), `parts of ${size}`).toEqual(library);
    }
  });

  it("fails a long reply whose part is lost with the shell's text", async () => {
    const text = JSON.stringify({ ok: true, value: { beatmaps: [{ title: 'x'.repeat(50) }], skins: [] } });
    for (const lost of [0, 2]) {
      installPartsBridge(text, 10, [lost]);
      await expect(NativeApi.loadLibrary()).rejects.toBe('The reply is no longer available');
      installPartsBridge(text, 10, [lost]);
      await expect(NativeApi.listInstallations()).rejects.toBe('The reply is no longer available');
    }
    // A failure written in parts is still the command's failure.
    installPartsBridge('{"ok":false,"error":"database is locked"}', 6);
    await expect(NativeApi.loadLibrary()).rejects.toBe('database is locked');
  });

  it('passes a refusal of the bridge itself on as text', async () => {
    (window as unknown as { webkit: unknown }).webkit = {
      messageHandlers: {
        quarn: { postMessage: () => Promise.reject(new Error('Command plugin:dialog|message not allowed by ACL')) },
      },
    };
    await expect(NativeApi.selectDirectory()).rejects.toBe('Command plugin:dialog|message not allowed by ACL');
  });

  it('a cancelled dialog resolves null', async () => {
    installBridge(() => ({ ok: true, value: null }));
    await expect(NativeApi.selectDirectory()).resolves.toBeNull();
  });

  it('outside the shell wrappers reject with an error object', async () => {
    expect(isDesktopShell()).toBe(false);
    await expect(NativeApi.listInstallations()).rejects.toBeInstanceOf(Error);
    await expect(NativeApi.selectDirectory()).rejects.toBeInstanceOf(Error);
    installBridge();
    expect(isDesktopShell()).toBe(true);
  });
});

// The build writes the native table to the file that the test run names (tests/app).
const nativeCommandsFile: string | undefined = import.meta.env.QUARN_NATIVE_COMMANDS;

describe.skipIf(!nativeCommandsFile)('the native command table', () => {
  // Every key any call of a wrapper sends, by command.
  async function pageCommands() {
    const keys = new Map<string, Set<string>>();
    for (const [, call, cmd] of WRAPPERS) {
      if (cmd.startsWith('plugin:')) continue;
      const sent = installBridge();
      await call();
      const seen = keys.get(cmd) ?? new Set<string>();
      for (const key of Object.keys(sent[0].args)) seen.add(key);
      keys.set(cmd, seen);
    }
    removeBridge();
    return keys;
  }

  it('has every command the page calls, with the same argument keys', async () => {
    const { readFileSync } = await import('node:fs');
    const native: Record<string, string[]> = JSON.parse(readFileSync(nativeCommandsFile!, 'utf8'));
    const page = await pageCommands();
    const missing = [...page.keys()].filter((cmd) => !(cmd in native)).sort();
    expect(missing).toEqual([]);
    const differing = [...page.entries()]
      .filter(([cmd]) => cmd in native)
      .filter(([cmd, keys]) => [...keys].sort().join() !== [...native[cmd]].sort().join())
      .map(
        ([cmd, keys]) =>
          `${cmd}: page sends ${[...keys].sort().join(', ')}; native reads ${[...native[cmd]].sort().join(', ')}`,
      );
    expect(differing).toEqual([]);
  });
});

describe('asset addresses', () => {
  it('encode the whole path into the asset scheme', () => {
    expect(convertFileSrc('/home/u/a b/#1?.mp3')).toBe('asset://localhost/%2Fhome%2Fu%2Fa%20b%2F%231%3F.mp3');
  });
});

describe('native events', () => {
  afterEach(() => removeBridge());

  it('delivers payloads to the subscriber until it unsubscribes', async () => {
    let nextId = 41;
    const sent = installBridge((m) => ({ ok: true, value: m.cmd === 'plugin:event|listen' ? nextId++ : null }));
    const seen: unknown[] = [];
    const unsubscribe = await listenToNativeEvent<{ pct: number }>('upload-progress', (e) => seen.push(e.payload));
    const dispatch = (window as unknown as { __quarnDispatchEvent: (e: string, p: unknown) => void })
      .__quarnDispatchEvent;
    dispatch('upload-progress', { pct: 10 });
    dispatch('other-event', { pct: 99 });
    await unsubscribe();
    dispatch('upload-progress', { pct: 20 });
    expect(seen).toEqual([{ pct: 10 }]);
    expect(sent).toEqual([
      { cmd: 'plugin:event|listen', args: { event: 'upload-progress', target: { kind: 'Any' } } },
      { cmd: 'plugin:event|unlisten', args: { event: 'upload-progress', eventId: 41 } },
    ]);
  });
});

describe('desktop notifications', () => {
  const OriginalNotification = globalThis.Notification;
  afterEach(() => {
    removeBridge();
    (globalThis as { Notification?: unknown }).Notification = OriginalNotification;
  });

  function fakeNotification(permission: NotificationPermission, answer: NotificationPermission = permission) {
    const created: [string, NotificationOptions | undefined][] = [];
    const requestPermission = vi.fn(async () => answer);
    class FakeNotification {
      static permission = permission;
      static requestPermission = requestPermission;
      constructor(title: string, options?: NotificationOptions) {
        created.push([title, options]);
      }
    }
    (globalThis as { Notification?: unknown }).Notification = FakeNotification;
    return { created, requestPermission };
  }

  it('in a browser only shows a notice when permission was already granted', async () => {
    const denied = fakeNotification('default');
    await expect(NativeApi.sendDesktopNotification('T', 'B')).resolves.toBe(false);
    expect(denied.requestPermission).not.toHaveBeenCalled();
    const granted = fakeNotification('granted');
    await expect(NativeApi.sendDesktopNotification('T', 'B')).resolves.toBe(true);
    expect(granted.created).toEqual([['T', { body: 'B' }]]);
  });

  it('in the shell asks the shell when the page object has not decided', async () => {
    const page = fakeNotification('default');
    const sent = installBridge(() => ({ ok: true, value: true }));
    await expect(NativeApi.sendDesktopNotification('Done', 'All uploaded')).resolves.toBe(true);
    expect(sent.map((m) => m.cmd)).toEqual(['plugin:notification|is_permission_granted']);
    expect(page.created).toEqual([['Done', { body: 'All uploaded' }]]);
  });

  it('requesting permission counts only "granted" and never fails', async () => {
    fakeNotification('default', 'granted');
    installBridge(() => ({ ok: true, value: false }));
    await expect(NativeApi.requestNotificationPermission()).resolves.toBe(true);

    fakeNotification('default', 'denied');
    await expect(NativeApi.requestNotificationPermission()).resolves.toBe(false);

    installBridge(() => ({ ok: false, error: 'boom' }));
    (globalThis as { Notification?: unknown }).Notification = undefined;
    await expect(NativeApi.requestNotificationPermission()).resolves.toBe(false);
    await expect(NativeApi.sendDesktopNotification('T', 'B')).resolves.toBe(false);
  });
});
