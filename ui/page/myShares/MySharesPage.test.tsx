import { cleanup, fireEvent, render, screen } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { rememberAccount } from '../parts/accounts';
import { NativeApi } from '../bridge/native';
import { type FakeBridge, installFakeBridge, settle } from '../testing/fakeBridge';
import { failureCases } from '../testing/failures';
import { serve, share } from '../testing/fakeShares';
import { LOAD_FAILED, MySharesList, MySharesPage } from './MySharesPage';
import type { MyShare } from '../bridge/records';

const NOW = Date.parse('2026-12-15T12:00:00Z');
const BASE = 'https://api.quarn.example';

let bridge: FakeBridge | null = null;
let confirm: ReturnType<typeof vi.fn<(text: string) => boolean>>;

function show(language: 'en' | 'fa' = 'en') {
  return render(
    <MySharesList api={NativeApi} language={language} apiBaseUrl={BASE} now={() => NOW} confirm={confirm} />,
  );
}

const cards = () => Array.from(document.querySelectorAll('.my-share-card'));
// Role queries are slow over a hundred cards; buttons are found by their text.
const buttonNamed = (name: string) =>
  Array.from(document.querySelectorAll('button')).find((b) => b.textContent === name) ?? null;
const loadMore = () => buttonNamed('Load more');
const listCalls = () => bridge!.sent.filter((m) => m.cmd === 'list_my_shares').map((m) => m.args);
const alert = () => screen.queryByRole('alert')?.textContent ?? '';

async function press(name: string) {
  fireEvent.click(buttonNamed(name)!);
  await settle();
}

beforeEach(() => {
  localStorage.clear();
  confirm = vi.fn((_text: string) => true);
  rememberAccount({ id: '7', username: 'peppy' });
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  bridge?.remove();
  bridge = null;
  localStorage.clear();
});

describe('pages of shares', () => {
  it('lists 50 + 50 + 20 and then offers no more', async () => {
    bridge = serve({ '7': Array.from({ length: 120 }, (_, i) => share(i + 1)) });
    show();
    await settle();
    expect(cards()).toHaveLength(50);
    await press('Load more');
    await press('Load more');
    expect(cards()).toHaveLength(120);
    expect(loadMore()).toBeNull();
    expect(listCalls()).toEqual(
      [50 * 0, 50, 100].map((offset) => ({ accountId: '7', apiBaseUrl: BASE, limit: 50, offset })),
    );
    expect(document.querySelector('.share-management-heading small')?.textContent).toBe('120');
  });

  it('advances by what arrived, and an empty page ends the list even when the count says more', async () => {
    let pages = [[share(1), share(2)], []];
    bridge = installFakeBridge({ list_my_shares: () => ({ value: { count: 80, results: pages.shift() ?? [] } }) });
    show();
    await settle();
    expect(loadMore()).not.toBeNull();
    await press('Load more');
    expect(listCalls().map((a) => a.offset)).toEqual([0, 2]);
    expect(cards()).toHaveLength(2);
    expect(loadMore()).toBeNull();
    pages = [[share(9)]];
    await press('Refresh');
    expect(cards()).toHaveLength(1);
    expect(loadMore()).not.toBeNull();
  });

  it('refresh after two pages starts again from the first', async () => {
    bridge = serve({ '7': Array.from({ length: 120 }, (_, i) => share(i + 1)) });
    show();
    await settle();
    await press('Load more');
    await press('Refresh');
    expect(cards()).toHaveLength(50);
    expect(listCalls().map((a) => a.offset)).toEqual([0, 50, 0]);
  });

  it('reloads for the account that becomes active, dropping the other one’s shares', async () => {
    bridge = serve({ '7': [share(1), share(2)], '8': [share(3)] });
    show();
    await settle();
    expect(cards()).toHaveLength(2);
    rememberAccount({ id: '8', username: 'other' });
    // The reload runs from an effect, which Preact runs after the next paint.
    await vi.waitFor(() => expect(cards().map((c) => c.querySelector('h3')?.textContent)).toEqual(['Share 3']));
    expect(listCalls().map((a) => a.accountId)).toEqual(['7', '8']);
  });

  it.each(failureCases(LOAD_FAILED))(
    'a failed load keeps what is shown and gives $form as the reason',
    async ({ failure, shown }) => {
      bridge = installFakeBridge({ list_my_shares: { value: { count: 60, results: [share(1)] } } });
      show();
      await settle();
      vi.spyOn(NativeApi, 'listMyShares').mockImplementation(() => Promise.reject(failure));
      await press('Load more');
      expect(alert()).toBe(shown);
      expect(cards()).toHaveLength(1);
    },
  );

  it('the Persian page gives its own fixed text for a failure without words', async () => {
    bridge = installFakeBridge({});
    vi.spyOn(NativeApi, 'listMyShares').mockImplementation(() => Promise.reject(null));
    show('fa');
    await settle();
    expect(alert()).toBe('دریافت اشتراک‌ها ممکن نشد.');
  });

  it('counts the shares and their items in the digits of the page', async () => {
    bridge = serve({ '7': Array.from({ length: 12 }, (_, i) => share(i + 1)) });
    show('fa');
    await settle();
    expect(document.querySelector('.share-management-heading h2')?.textContent).toBe('اشتراک‌های من ۱۲');
    expect(cards()[0].textContent).toContain('۲ مورد');
  });

  it.each([
    ['nobody is signed in', () => localStorage.clear(), 'Sign in to manage your shares.'],
    ['outside the desktop shell', () => bridge!.remove(), 'Share management is available in the desktop app.'],
  ])('%s: no command is sent', async (_n, arrange, text) => {
    bridge = serve({});
    arrange();
    show();
    await settle();
    expect(screen.getByText(text)).toBeTruthy();
    expect(bridge.sent).toEqual([]);
  });
});

describe('a share card', () => {
  const past = '2026-12-15T12:00:00Z';
  it.each<[string, Partial<MyShare>, { cls: string; pill: string; expiry: string; revocable: boolean }]>([
    ['a live share', {}, { cls: 'is-active', pill: 'Active', expiry: 'Jan 1, 2027', revocable: true }],
    [
      'one expiring exactly now',
      { expires_at: past },
      { cls: 'is-expired', pill: 'Expired', expiry: 'Dec 15, 2026', revocable: false },
    ],
    [
      'a revoked one',
      { revoked_at: past },
      { cls: 'is-revoked', pill: 'Revoked', expiry: 'Jan 1, 2027', revocable: false },
    ],
    // Its expiry cannot be read, but the link may still be live: it can still be revoked.
    [
      'one with an unreadable expiry',
      { expires_at: 'soon' },
      { cls: 'is-active', pill: 'Expiry unavailable', expiry: 'Unavailable', revocable: true },
    ],
  ])('%s', async (_n, extra, expected) => {
    bridge = serve({ '7': [share(1, extra)] });
    show();
    await settle();
    const [card] = cards();
    expect(card.className).toBe(`my-share-card ${expected.cls}`);
    expect(card.querySelector('.share-status-pill')?.textContent).toBe(expected.pill);
    expect(card.querySelector('.share-expiry-line time')?.textContent).toContain(expected.expiry);
    expect(card.querySelector('.share-card-actions button') !== null).toBe(expected.revocable);
  });

  it('shows its code left to right, its attributes, and a title for an untitled share', async () => {
    bridge = serve({ '7': [share(1, { title: '', is_public: true, pin_protected: true, items_count: 5 })] });
    render(<MySharesPage api={NativeApi} language="fa" />);
    await settle();
    const [card] = cards();
    expect(card.querySelector('h3')?.textContent).toBe('مجموعه اشتراکی');
    expect(card.querySelector('.share-code-feature')?.getAttribute('dir')).toBe('ltr');
    expect(Array.from(card.querySelectorAll('.share-attribute')).map((c) => [c.className, c.textContent])).toEqual([
      ['share-attribute is-public', 'نمایش در کاتالوگ'],
      ['share-attribute', 'محافظت‌شده با پین'],
      ['share-attribute', '۵ مورد'],
    ]);
  });
});

describe('revoking', () => {
  it('asks first; declining sends nothing, accepting marks the card without a reload', async () => {
    bridge = serve({ '7': [share(1), share(2)] });
    show();
    await settle();
    confirm.mockReturnValueOnce(false);
    fireEvent.click(cards()[0].querySelector('button')!);
    await settle();
    expect(confirm).toHaveBeenCalledWith('Revoke this share link? Anyone using it will lose access.');
    expect(bridge.commands()).toEqual(['list_my_shares']);
    fireEvent.click(cards()[0].querySelector('button')!);
    await settle();
    expect(bridge.sent.at(-1)).toEqual({
      cmd: 'revoke_my_share',
      args: { accountId: '7', apiBaseUrl: BASE, code: share(1).share_code },
    });
    expect(cards()[0].className).toBe('my-share-card is-revoked');
    expect(cards()[0].querySelector('button')).toBeNull();
    expect(cards()[1].className).toBe('my-share-card is-active');
    expect(bridge.commands().filter((c) => c === 'list_my_shares')).toHaveLength(1);
  });

  it('tells the shell which share was revoked, and only once it was', async () => {
    bridge = serve({ '7': [share(1)] }, { revoke_my_share: 'pending' });
    const onRevoked = vi.fn();
    render(
      <MySharesList
        api={NativeApi}
        language="en"
        apiBaseUrl={BASE}
        now={() => NOW}
        confirm={async () => true}
        onRevoked={onRevoked}
      />,
    );
    await settle();
    fireEvent.click(cards()[0].querySelector('button')!);
    await settle();
    expect(onRevoked).not.toHaveBeenCalled();
    bridge.pending('revoke_my_share')[0].resolve(null);
    await settle();
    expect(onRevoked.mock.calls).toEqual([[share(1).share_code]]);
  });

  it('one at a time, and a native failure shows its own text', async () => {
    bridge = serve({ '7': [share(1), share(2)] }, { revoke_my_share: 'pending' });
    show();
    await settle();
    fireEvent.click(cards()[0].querySelector('button')!);
    await settle();
    const buttons = cards().map((c) => c.querySelector('button') as HTMLButtonElement);
    expect(buttons.map((b) => [b.textContent, b.disabled])).toEqual([
      ['Loading shares…', true],
      ['Revoke link', true],
    ]);
    bridge.pending('revoke_my_share')[0].reject('Session expired; sign in again');
    await settle();
    expect(alert()).toBe('Session expired; sign in again');
    expect(cards()[0].className).toBe('my-share-card is-active');
  });
});
