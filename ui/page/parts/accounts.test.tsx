import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { render } from '@testing-library/preact';

import {
  ACCOUNT_CHANGE_EVENTS,
  type AccountEntry,
  activateAccount,
  activeAccountId,
  forgetAccount,
  readAccounts,
  rememberAccount,
  useActiveAccountId,
} from './accounts';

const entry = (n: number, username = `player${n}`): AccountEntry => ({ id: String(n), username });
const many = (count: number) => Array.from({ length: count }, (_, i) => entry(i + 1));
const stored = (key: string) => JSON.parse(localStorage.getItem(key) ?? 'null');

function countEvents() {
  const seen: string[] = [];
  const listeners = ACCOUNT_CHANGE_EVENTS.map((name) => {
    const l = () => seen.push(name);
    window.addEventListener(name, l);
    return [name, l] as const;
  });
  return { seen, stop: () => listeners.forEach(([name, l]) => window.removeEventListener(name, l)) };
}

beforeEach(() => localStorage.clear());
afterEach(() => localStorage.clear());

describe('reading the account list', () => {
  const longId = 'x'.repeat(129);
  it.each<[string, Record<string, string>, AccountEntry[]]>([
    ['nothing stored', {}, []],
    ['not an array', { 'quarn-accounts-v1': '{"id":"1","username":"a"}' }, []],
    ['broken JSON', { 'quarn-accounts-v1': '[{"id":' }, []],
    [
      'invalid elements skipped',
      {
        'quarn-accounts-v1': JSON.stringify([
          { id: longId, username: 'a' },
          { id: '2', username: 'u'.repeat(65) },
          { id: '', username: 'a' },
          { id: 3, username: 'a' },
          { id: '4', username: null },
          'text',
          { id: '5', username: 'five', extra: 'dropped' },
          { id: 'x'.repeat(128), username: 'u'.repeat(64) },
        ]),
      },
      [
        { id: '5', username: 'five' },
        { id: 'x'.repeat(128), username: 'u'.repeat(64) },
      ],
    ],
    [
      'a repeated id keeps its first place and takes the later name',
      { 'quarn-accounts-v1': JSON.stringify([entry(1), entry(2), entry(1, 'renamed')]) },
      [entry(1, 'renamed'), entry(2)],
    ],
    [
      'the current key wins over the legacy one',
      { 'quarn-accounts-v1': JSON.stringify([entry(1)]), 'tolvek-accounts-v1': JSON.stringify([entry(2)]) },
      [entry(1)],
    ],
  ])('%s', (_name, storage, expected) => {
    for (const [k, v] of Object.entries(storage)) localStorage.setItem(k, v);
    expect(readAccounts()).toEqual(expected);
  });

  it('looks at the first 40 elements only and keeps at most 20 entries', () => {
    // Elements 21..40 invalid, 41..45 valid: none of the last five may appear.
    const list: unknown[] = [...many(10), ...Array.from({ length: 30 }, () => ({ id: '' })), ...many(45).slice(40)];
    localStorage.setItem('quarn-accounts-v1', JSON.stringify(list));
    expect(readAccounts()).toEqual(many(10));
    localStorage.setItem('quarn-accounts-v1', JSON.stringify(many(45)));
    expect(readAccounts()).toEqual(many(20));
  });

  it('copies a list found only under the legacy key forward, without an event', () => {
    const events = countEvents();
    localStorage.setItem('tolvek-accounts-v1', JSON.stringify([entry(7)]));
    expect(readAccounts()).toEqual([entry(7)]);
    expect(stored('quarn-accounts-v1')).toEqual([entry(7)]);
    expect(events.seen).toEqual([]);
    events.stop();
  });

  it.each([
    ['quarn-account-id', '42', [{ id: '42', username: '42' }]],
    ['tolvek-account-id', '42', [{ id: '42', username: '42' }]],
    ['quarn-account-id', 'x'.repeat(129), []],
    ['quarn-account-id', '', []],
  ])('with no list, a lone active id under %s (%s) becomes the list', (key, id, expected) => {
    localStorage.setItem(key, id);
    expect(readAccounts()).toEqual(expected);
    expect(localStorage.getItem('tolvek-accounts-v1')).toBeNull();
    if (expected.length) expect(stored('quarn-accounts-v1')).toEqual(expected);
  });
});

describe('changing the account list', () => {
  it('remembers an entry last, active, under both keys, and announces it', () => {
    const events = countEvents();
    rememberAccount(entry(1));
    const list = rememberAccount(entry(2));
    expect(list).toEqual([entry(1), entry(2)]);
    for (const key of ['quarn-accounts-v1', 'tolvek-accounts-v1']) expect(stored(key)).toEqual(list);
    expect([localStorage.getItem('quarn-account-id'), localStorage.getItem('tolvek-account-id')]).toEqual(['2', '2']);
    expect(events.seen).toEqual([...ACCOUNT_CHANGE_EVENTS, ...ACCOUNT_CHANGE_EVENTS]);
    events.stop();
  });

  it('drops the oldest of 20 for a new id and moves a known id to the end', () => {
    localStorage.setItem('quarn-accounts-v1', JSON.stringify(many(20)));
    expect(rememberAccount(entry(99)).map((a) => a.id)).toEqual([
      ...many(20)
        .slice(1)
        .map((a) => a.id),
      '99',
    ]);
    expect(rememberAccount(entry(5, 'new name')).slice(-2)).toEqual([entry(99), entry(5, 'new name')]);
    expect(readAccounts()).toHaveLength(20);
  });

  it.each([
    [{ id: '', username: 'a' }],
    [{ id: 'x'.repeat(129), username: 'a' }],
    [{ id: '1', username: 'u'.repeat(65) }],
  ])('refuses an entry out of bounds and changes nothing (%j)', (bad) => {
    const events = countEvents();
    expect(() => rememberAccount(bad)).toThrow('Invalid account metadata');
    expect(localStorage.length).toBe(0);
    expect(events.seen).toEqual([]);
    events.stop();
  });

  it('activates only a stored id', () => {
    rememberAccount(entry(1));
    rememberAccount(entry(2));
    const events = countEvents();
    expect(activateAccount('9')).toBe(false);
    expect(events.seen).toEqual([]);
    expect(activateAccount('1')).toBe(true);
    expect(activeAccountId()).toBe('1');
    expect(localStorage.getItem('tolvek-account-id')).toBe('1');
    expect(events.seen).toEqual([...ACCOUNT_CHANGE_EVENTS]);
    events.stop();
  });

  it('forgetting the active account removes both active keys; another leaves them', () => {
    rememberAccount(entry(1));
    rememberAccount(entry(2));
    expect(forgetAccount('1')).toEqual({ accounts: [entry(2)], activeId: '2' });
    expect(forgetAccount('2')).toEqual({ accounts: [], activeId: null });
    expect([localStorage.getItem('quarn-account-id'), localStorage.getItem('tolvek-account-id')]).toEqual([null, null]);
    expect(stored('tolvek-accounts-v1')).toEqual([]);
  });

  it('the active id falls back to the legacy key', () => {
    localStorage.setItem('tolvek-account-id', 'old');
    expect(activeAccountId()).toBe('old');
    localStorage.setItem('quarn-account-id', 'new');
    expect(activeAccountId()).toBe('new');
  });
});

describe('the active-account subscription', () => {
  function Probe() {
    return <span data-testid="id">{useActiveAccountId()}</span>;
  }

  it('follows changes of this document and of others, from the first render on', async () => {
    const view = render(<Probe />);
    const shown = () => view.getByTestId('id').textContent;
    expect(shown()).toBe('');
    rememberAccount(entry(3));
    await Promise.resolve();
    expect(shown()).toBe('3');
    // Another document of the profile writes the key; this one only gets the storage event.
    localStorage.setItem('quarn-account-id', '8');
    window.dispatchEvent(new Event('storage'));
    await new Promise((r) => setTimeout(r, 0));
    expect(shown()).toBe('8');
    view.unmount();
  });
});
