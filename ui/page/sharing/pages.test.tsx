import { act, cleanup, fireEvent, render } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';

import { App } from '../app/App';
import { type FakeBridge, type Script, installFakeBridge, settle } from '../testing/fakeBridge';

let bridge: FakeBridge | null = null;

const STABLE = { id: 1, name: 'Main', kind: 'stable', path: '/osu', is_default: true, available: true };
const LIBRARY = {
  beatmaps: [
    {
      title: 'Song',
      artist: 'Artist',
      creator: 'Mapper',
      version: 'Easy',
      folder_name: 'Set',
      osu_file_path: '/osu/Songs/Set/e.osu',
      source: 'stable',
    },
  ],
  skins: [],
};
const CODE = 'ab'.repeat(16);
const LOOKUP = {
  share_code: CODE,
  title: 'Pack',
  expires_at: '2027-01-01',
  items: [
    {
      sha256: 'a'.repeat(64),
      content_type: 'beatmap',
      file_size: 123456,
      title: 'Set',
      difficulties: [
        { path: 'e.osu', version: 'Easy' },
        { path: 'h.osu', version: 'Hard' },
      ],
    },
  ],
};

async function open(script: Script = {}, language = 'en') {
  localStorage.setItem('quarn-lang', language);
  localStorage.setItem('quarn-account-id', 'acc-1');
  bridge = installFakeBridge({
    list_installations: { value: [STABLE] },
    load_library: { value: LIBRARY },
    list_upload_jobs: { value: [] },
    ...script,
  });
  const view = render(<App />);
  await act(settle);
  return view;
}

const click = async (element: Element) => {
  await act(() => {
    fireEvent.click(element);
  });
  await act(settle);
};
const button = (text: string) =>
  [...document.querySelectorAll('button')].find((b) => b.textContent?.trim() === text) as HTMLButtonElement;
const type = async (element: Element, value: string) => {
  await act(() => {
    fireEvent.input(element, { target: { value } });
  });
  await act(settle);
};

beforeEach(() => localStorage.clear());
afterEach(() => {
  cleanup();
  bridge?.remove();
  bridge = null;
});

describe('share dialog', () => {
  it('opens from the selection bar, needs the consent, and closes on Escape', async () => {
    const { container } = await open();
    expect(container.querySelector('.share-selection-bar')).toBeNull();
    await click(container.querySelector('.map-set input[type=checkbox]')!);
    expect(container.querySelector('.share-selection-bar')?.textContent).toContain('1 selected for sharing');
    await click(button('Prepare share'));
    const dialog = document.querySelector('[role=dialog]')!;
    expect(dialog.textContent).toContain('Create a share link?');
    expect(button('Upload and create share').disabled).toBe(true);
    const boxes = dialog.querySelectorAll<HTMLInputElement>('input[type=checkbox]');
    await click(boxes[0]);
    // publishing asks for its own consent first
    expect(dialog.textContent).toContain('I explicitly consent to public publication.');
    await click(boxes[boxes.length - 1]);
    expect(button('Upload and create share').disabled).toBe(true);
    await click(dialog.querySelectorAll<HTMLInputElement>('input[type=checkbox]')[1]);
    expect(button('Upload and create share').disabled).toBe(false);
    await act(() => {
      fireEvent.keyDown(document, { key: 'Escape' });
    });
    await act(settle);
    expect(document.querySelector('[role=dialog]')).toBeNull();
  });

  it('queues the upload for the signed-in account from the store the app builds, after a language switch', async () => {
    const { container } = await open({ enqueue_upload_job: 'pending' });
    await click(container.querySelector('.map-set input[type=checkbox]')!);
    await click(button('Prepare share'));
    const boxes = document.querySelectorAll<HTMLInputElement>('[role=dialog] input[type=checkbox]');
    await click(boxes[boxes.length - 1]);
    for (let i = 0; i < 2; i += 1) await click(container.querySelector('.language-button')!);
    await click(button('Upload and create share'));
    expect(container.querySelector('.status-line')?.textContent).not.toBe(
      'Sign in to a configured staging account before sharing.',
    );
    expect(bridge!.sent.find((m) => m.cmd === 'enqueue_upload_job')?.args).toMatchObject({ accountId: 'acc-1' });
  });
});

describe('receive page', () => {
  it('keeps the code to hexadecimal digits and the look-up closed until it has 32', async () => {
    const { container } = await open({ lookup_share_collection: { value: LOOKUP } });
    await click(
      [...document.querySelectorAll('.rail-link')].find((b) => b.textContent?.includes('Get a shared collection'))!,
    );
    const field = container.querySelector<HTMLInputElement>('input[name=share-code]')!;
    await type(field, `${CODE.slice(0, 15)}-`);
    expect(field.value).toBe(CODE.slice(0, 15));
    expect(button('Look up code').disabled).toBe(true);
    await type(field, `${CODE.slice(0, 16)} - ${CODE.slice(16)}`);
    expect(field.value).toBe(CODE);
    await click(button('Look up code'));
    expect(bridge!.sent.find((m) => m.cmd === 'lookup_share_collection')?.args).toEqual({
      apiBaseUrl: expect.any(String),
      code: CODE,
      pin: '',
    });
    const item = container.querySelector('.receive-item')!;
    expect(item.textContent).toContain('Beatmap · 121 KB');
    expect(container.querySelector('.receive-result > p')?.textContent).toBe(
      `Expires: ${new Intl.DateTimeFormat('en', { dateStyle: 'medium', timeStyle: 'short' }).format(new Date('2027-01-01'))}`,
    );
    expect(item.querySelector('legend')?.textContent).toBe('Difficulties');
    // unticking both difficulties leaves nothing to send
    const diffs = item.querySelectorAll<HTMLInputElement>('fieldset input');
    await click(diffs[0]);
    await click(diffs[1]);
    expect(button('Download selected').disabled).toBe(true);
  });

  it('moves its step marker as the share is found and a destination chosen, and names the last step by the target', async () => {
    const { container } = await open({
      lookup_share_collection: { value: LOOKUP },
      'plugin:dialog|open': { value: '/tmp/out' },
    });
    await click(
      [...document.querySelectorAll('.rail-link')].find((b) => b.textContent?.includes('Get a shared collection'))!,
    );
    const steps = () =>
      [...container.querySelectorAll('.receive-steps li')].map((li) => [
        li.textContent,
        li.getAttribute('aria-current'),
      ]);
    const current = () => container.querySelector('.receive-steps [aria-current="step"]')?.textContent;
    expect(current()).toBe('01 Find collection');
    await type(container.querySelector('input[name=share-code]')!, CODE);
    await click(button('Look up code'));
    expect(current()).toBe('02 Choose items');
    await click(button('Choose destination folder'));
    expect(steps()).toEqual([
      ['01 Find collection', null],
      ['02 Choose items', null],
      ['03 Save to a folder', 'step'],
    ]);
    const target = container.querySelector<HTMLSelectElement>('.receive-actions select')!;
    await act(() => {
      fireEvent.change(target, { target: { value: 'stable' } });
    });
    expect(current()).toBe('03 Import into osu!stable');
    expect(target.closest('label')?.querySelector('span')?.textContent).toBe('Import into osu!stable');
    expect(container.textContent).not.toContain('Save to a folder');
  });

  it('says what it does while a download runs', async () => {
    const { container } = await open({
      lookup_share_collection: { value: LOOKUP },
      'plugin:dialog|open': { value: '/tmp/out' },
      download_share_items: 'pending',
    });
    await click(
      [...document.querySelectorAll('.rail-link')].find((b) => b.textContent?.includes('Get a shared collection'))!,
    );
    await type(container.querySelector('input[name=share-code]')!, CODE);
    await click(button('Look up code'));
    await click(button('Choose destination folder'));
    await click(button('Download selected'));
    expect(button('Downloading selected content…').disabled).toBe(true);
    expect(document.body.textContent).not.toContain('Packaging and uploading');
    await act(async () => {
      bridge!.pending('download_share_items')[0].resolve({ downloaded: ['x'], skipped: [] });
      await settle();
    });
    expect(container.querySelector('.receive-page .status-line')?.textContent).toBe('Downloaded (1)');
    // After a language switch the same status is said in the new language.
    await click(container.querySelector('.language-button')!);
    expect(container.querySelector('.receive-page .status-line')?.textContent).toBe('دانلود شد (۱)');
  });
});
