import { act, cleanup, fireEvent, render } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';

import { App } from '../app/App';
import { dictionary } from '../i18n/locale';
import { installFakeBridge, type FakeBridge, settle } from '../testing/fakeBridge';
import { ClientPicker } from './ClientPicker';

let bridge: FakeBridge | null = null;
const STABLE = { id: 1, name: 'Stable · Main', kind: 'stable', path: '/home/u/osu', is_default: true, available: true };

beforeEach(() => localStorage.clear());
afterEach(() => {
  cleanup();
  bridge?.remove();
  bridge = null;
});

async function open(language: 'en' | 'fa', installations: unknown[]) {
  localStorage.setItem('quarn-lang', language);
  bridge = installFakeBridge({
    list_installations: { value: installations },
    load_library: { value: { beatmaps: [], skins: [] } },
  });
  const view = render(<App />);
  await act(settle);
  return view;
}

const texts = (root: Element, selector: string) =>
  Array.from(root.querySelectorAll(selector)).map((e) => e.textContent?.trim());

describe('a found installation with nothing scanned yet', () => {
  it.each(['en', 'fa'] as const)('offers one scan button on the maps page (%s)', async (language) => {
    const { container } = await open(language, [STABLE]);
    const scan = dictionary(language).scan;
    expect(texts(container, '.main-area button').filter((t) => t === scan)).toHaveLength(1);
  });

  it.each([
    { language: 'fa' as const, installs: [STABLE], number: '۱', word: 'نصب' },
    {
      language: 'fa' as const,
      installs: [STABLE, { ...STABLE, id: 2, is_default: false }],
      number: '۲',
      word: 'نصب‌ها',
    },
    { language: 'en' as const, installs: [STABLE], number: '1', word: 'Installation' },
  ])('counts $number $word', async ({ language, installs, number, word }) => {
    const { container } = await open(language, installs);
    const cell = container.querySelector('.install-stat')!;
    expect([
      cell.querySelector('.stat-cell-number')?.textContent,
      cell.querySelector('span:not([class])')?.textContent,
    ]).toEqual([number, word]);
  });
});

describe('the client picker', () => {
  it.each(['en', 'fa'] as const)('keeps each name apart from its hint and left to right (%s)', (language) => {
    const t = dictionary(language);
    const { container } = render(
      <ClientPicker language={language} t={t} onChoose={() => undefined} onClose={() => undefined} />,
    );
    const choices = Array.from(container.querySelectorAll('.install-choice-text'));
    expect(
      choices.map((c) => [
        c.children[0].tagName,
        c.children[0].getAttribute('dir'),
        c.children[0].textContent,
        c.children[1].textContent,
      ]),
    ).toEqual([
      ['STRONG', 'ltr', 'osu!stable', t.stablePickHint],
      ['STRONG', 'ltr', 'osu!lazer', t.lazerPickHint],
    ]);
  });

  it('keeps Shift+Tab and Tab inside, from the first choice to Cancel and back', async () => {
    const t = dictionary('en');
    render(
      <>
        <button type="button">rail</button>
        <ClientPicker language="en" t={t} onChoose={() => undefined} onClose={() => undefined} />
      </>,
    );
    await act(settle);
    const order: string[] = [];
    const name = () => (document.activeElement?.textContent ?? '').trim();
    order.push(name());
    for (const shiftKey of [true, false, true]) {
      await act(() => {
        fireEvent.keyDown(document.activeElement!, { key: 'Tab', shiftKey, bubbles: true });
      });
      order.push(name());
    }
    expect(order).toEqual([
      `S${t.stableKind}${t.stablePickHint}`,
      t.cancel,
      `S${t.stableKind}${t.stablePickHint}`,
      t.cancel,
    ]);
  });
});
