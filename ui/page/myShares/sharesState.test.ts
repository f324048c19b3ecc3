import { afterEach, describe, expect, it, vi } from 'vitest';

import { NativeApi } from '../bridge/native';
import { type FakeBridge, type Script, settle } from '../testing/fakeBridge';
import { serve, share } from '../testing/fakeShares';
import { type SharesContext, createMyShares } from './sharesState';
import { SHARES_TEXTS } from './texts';
import type { MyShare } from '../bridge/records';

const BASE = 'https://api.quarn.example';
const NOW = Date.parse('2026-12-15T12:00:00Z');
const en = SHARES_TEXTS.en;

const shares = (count: number) => Array.from({ length: count }, (_, i) => share(i + 1));

let bridge: FakeBridge | null = null;
afterEach(() => {
  bridge?.remove();
  bridge = null;
});

function setup(held: Record<string, MyShare[]>, script: Script = {}, over: Partial<SharesContext> = {}) {
  bridge = serve(held, script);
  const context: SharesContext = {
    api: NativeApi,
    apiBaseUrl: BASE,
    desktop: true,
    language: 'en',
    accountId: '7',
    now: () => NOW,
    confirm: vi.fn(() => true),
    onRevoked: vi.fn(),
    ...over,
  };
  return { list: createMyShares(() => context), context };
}
const sentOf = (cmd: string) => bridge!.sent.filter((m) => m.cmd === cmd).map((m) => m.args);
const titles = (list: { state(): { shares: MyShare[] } }) => list.state().shares.map((s) => s.title);

describe('loading shares', () => {
  it('goes on from what arrived and stops at an empty page, whatever the count says', async () => {
    const pages = [shares(2), []];
    const { list } = setup({}, { list_my_shares: () => ({ value: { count: 80, results: pages.shift() ?? [] } }) });
    await list.showAccount('7');
    expect(list.state()).toMatchObject({ total: 80, nextOffset: 2, exhausted: false, loading: false });
    await list.load(false);
    expect(sentOf('list_my_shares').map((a) => a.offset)).toEqual([0, 2]);
    expect(list.state()).toMatchObject({ nextOffset: 2, exhausted: true });
    expect(titles(list)).toEqual(['Share 1', 'Share 2']);
  });

  it('appends the next page and starts again from the first on a refresh', async () => {
    const { list } = setup({ '7': shares(120) });
    await list.showAccount('7');
    await list.load(false);
    expect(list.state().shares).toHaveLength(100);
    await list.load(true);
    expect(list.state().shares).toHaveLength(50);
    expect(sentOf('list_my_shares')).toEqual(
      [0, 50, 0].map((offset) => ({ accountId: '7', apiBaseUrl: BASE, limit: 50, offset })),
    );
  });

  it('drops the answer for an account that was left before it came', async () => {
    const { list } = setup(
      { '8': [share(3)] },
      {
        list_my_shares: (a) =>
          a.accountId === '7'
            ? 'pending'
            : {
                value: { count: 1, results: [share(3)] },
              },
      },
    );
    const first = list.showAccount('7');
    expect(list.state().loading).toBe(true);
    await list.showAccount('8');
    bridge!.pending('list_my_shares')[0].resolve({ count: 9, results: shares(9) });
    await first;
    expect(titles(list)).toEqual(['Share 3']);
    expect(list.state()).toMatchObject({ total: 1, loading: false });
  });

  it('asks for one page at a time', async () => {
    const { list } = setup({}, { list_my_shares: 'pending' });
    void list.load(true);
    void list.load(false);
    expect(sentOf('list_my_shares')).toHaveLength(1);
  });

  it.each([
    { what: 'outside the desktop shell', over: { desktop: false }, message: en.desktopOnly },
    { what: 'without a service address', over: { apiBaseUrl: '' }, message: en.apiMissing },
    { what: 'with nobody signed in', over: { accountId: '' }, message: '' },
  ])('sends nothing $what', async ({ over, message }) => {
    const { list } = setup({ '7': shares(1) }, {}, over);
    await list.load(true);
    expect(list.state()).toMatchObject({ shares: [], message });
    expect(bridge!.sent).toEqual([]);
  });

  it('keeps what is shown when a page fails, and says why', async () => {
    const { list } = setup({ '7': shares(60) });
    await list.showAccount('7');
    vi.spyOn(NativeApi, 'listMyShares').mockRejectedValueOnce({ code: 500 });
    await list.load(false);
    expect(list.state()).toMatchObject({ message: en.loadFailed, loading: false, nextOffset: 50 });
    expect(list.state().shares).toHaveLength(50);
  });

  it('writes nothing once the page is closed', async () => {
    const { list } = setup({}, { list_my_shares: 'pending' });
    const loading = list.showAccount('7');
    list.close();
    bridge!.pending('list_my_shares')[0].resolve({ count: 1, results: [share(1)] });
    await loading;
    expect(list.state()).toMatchObject({ shares: [], loading: true });
  });
});

describe('revoking a share', () => {
  it('asks first, sends nothing when declined, and marks only that share once the service agrees', async () => {
    const { list, context } = setup({ '7': shares(2) });
    await list.showAccount('7');
    vi.mocked(context.confirm).mockReturnValueOnce(false);
    await list.revoke(share(1).share_code);
    expect(context.confirm).toHaveBeenCalledWith(en.revokeConfirm);
    expect(sentOf('revoke_my_share')).toEqual([]);
    await list.revoke(share(1).share_code);
    expect(sentOf('revoke_my_share')).toEqual([{ accountId: '7', apiBaseUrl: BASE, code: share(1).share_code }]);
    expect(list.state().shares.map((s) => s.revoked_at)).toEqual([new Date(NOW).toISOString(), null]);
    expect(context.onRevoked).toHaveBeenCalledWith(share(1).share_code);
    expect(sentOf('list_my_shares')).toHaveLength(1);
  });

  it('revokes one at a time; a native refusal shows its own text and changes nothing', async () => {
    const { list, context } = setup({ '7': shares(2) }, { revoke_my_share: 'pending' });
    await list.showAccount('7');
    const first = list.revoke(share(1).share_code);
    await settle();
    expect(list.state().revoking).toBe(share(1).share_code);
    await list.revoke(share(2).share_code);
    expect(sentOf('revoke_my_share')).toHaveLength(1);
    bridge!.pending('revoke_my_share')[0].reject('Session expired; sign in again');
    await first;
    expect(list.state()).toMatchObject({ revoking: null, message: 'Session expired; sign in again' });
    expect(list.state().shares.every((s) => s.revoked_at === null)).toBe(true);
    expect(context.onRevoked).not.toHaveBeenCalled();
  });
});
