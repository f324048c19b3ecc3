import { act, cleanup, fireEvent, render } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';

import { App } from '../app/App';
import { type FakeBridge, installFakeBridge, settle } from '../testing/fakeBridge';
import { counted } from './locale';

let bridge: FakeBridge | null = null;

const map = (title: string, version: string) => ({
  title,
  artist: 'Artist',
  creator: 'Mapper',
  version,
  folder_name: title,
  osu_file_path: `/osu/Songs/${title}/${version}.osu`,
  source: 'stable',
});
// One set of a single difficulty and one of eleven: a singular, and a count of two digits.
const LIBRARY = {
  beatmaps: [map('Alone', 'Only'), ...Array.from({ length: 11 }, (_, i) => map('Many', `D${i + 1}`))],
  skins: [],
};

beforeEach(() => localStorage.clear());
afterEach(() => {
  cleanup();
  bridge?.remove();
  bridge = null;
});

describe('counts follow the page language', () => {
  it.each([
    ['en', 1, '1 difficulty'],
    ['en', 4, '4 difficulties'],
    ['en', 1234, '1,234 difficulties'],
    ['fa', 1, '۱ درجه سختی'],
    ['fa', 4, '۴ درجه سختی'],
    ['fa', 1234, '۱٬۲۳۴ درجه سختی'],
  ] as const)('%s: %d reads %s', (language, n, want) => {
    const words = { en: ['difficulty', 'difficulties'], fa: ['درجه سختی', 'درجه سختی'] }[language];
    expect(counted(language, n, words[0], words[1])).toBe(want);
  });

  it.each([
    ['en', ['12', '0'], ['1 difficulty', '11 difficulties'], '11 selected for sharing'],
    ['fa', ['۱۲', '۰'], ['۱ درجه سختی', '۱۱ درجه سختی'], '۱۱ مورد برای اشتراک انتخاب شده'],
  ])('%s: the rail badges, the map cards and the selection bar', async (language, rail, cards, bar) => {
    localStorage.setItem('quarn-lang', language);
    bridge = installFakeBridge({
      list_installations: {
        value: [{ id: 1, name: 'Main', kind: 'stable', path: '/osu', is_default: true, available: true }],
      },
      load_library: { value: LIBRARY },
      list_upload_jobs: { value: [] },
    });
    const { container } = render(<App />);
    await act(settle);
    const badges = Array.from(container.querySelectorAll('.rail-link')).map(
      (l) => l.querySelector('.rail-count')?.textContent,
    );
    expect(badges.slice(3, 5)).toEqual(rail);
    const sets = Array.from(container.querySelectorAll('.map-set'));
    const meta = sets.map((s) => s.querySelector('.map-set-meta')?.firstChild?.textContent?.trim());
    expect(meta.sort()).toEqual([...cards].sort());
    const many = sets.find((s) => s.textContent?.includes('Many'))!;
    await act(() => {
      fireEvent.click(many.querySelector('input[type=checkbox]')!);
    });
    expect(container.querySelector('.share-selection-bar strong')?.textContent).toBe(bar);
  });
});
