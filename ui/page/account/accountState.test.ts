import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { settle } from '../testing/fakeBridge';
import { type Harness, harness, serveSignIn } from '../testing/fakeSignIn';
import { readAccounts, rememberAccount } from '../parts/accounts';
import { type AccountContext, NO_STATUS, createAccount } from './accountState';
import { NO_STORED_SESSION } from './session';
import { ACCOUNT_TEXTS } from './texts';

const en = ACCOUNT_TEXTS.en;
let h: Harness;

function setup(over: Partial<AccountContext> = {}) {
  const context: AccountContext = { session: h.session, language: 'en', desktop: true, onNotify: vi.fn(), ...over };
  return { page: createAccount(() => context), notify: vi.mocked(context.onNotify) };
}

async function byCode(page: ReturnType<typeof setup>['page'], phone: string) {
  page.setPhone(phone);
  await page.sendCode();
  page.setCode('123456');
  await page.verify();
}

beforeEach(() => {
  localStorage.clear();
  h = harness();
  serveSignIn(h);
});
afterEach(() => {
  h.bridge.remove();
  localStorage.clear();
});

describe('the sign-in steps', () => {
  it('go from the number to the code to signed in, each told once', async () => {
    const { page, notify } = setup();
    page.setPhone('+1');
    await page.sendCode();
    expect(page.state()).toMatchObject({ step: 'code', status: { en: en.sent }, busy: false });
    page.setCode('123456');
    await page.verify();
    expect(page.state()).toMatchObject({
      account: { id: '7', username: 'peppy' },
      accounts: [{ id: '7', username: 'peppy' }],
      code: '',
      status: { en: `${en.welcome} peppy` },
    });
    expect(notify.mock.calls).toEqual([
      [en.sent, 'info', en.verificationCode],
      [`${en.welcome} peppy`, 'success', en.signedIn],
    ]);
  });

  it('is busy while a step runs', async () => {
    const { page } = setup();
    let answer!: (reply: { status: number; body?: unknown }) => void;
    h.on('POST /api/v1/auth/request-otp/', () => new Promise((resolve) => (answer = resolve)));
    page.setPhone('+1');
    const sending = page.sendCode();
    expect(page.state().busy).toBe(true);
    await vi.waitFor(() => expect(answer).toBeDefined());
    answer({ status: 200, body: {} });
    await sending;
    expect(page.state()).toMatchObject({ busy: false, step: 'code' });
  });

  it('links a new number, clearing the password after every attempt', async () => {
    const { page, notify } = setup();
    await byCode(page, '+2');
    expect(page.state()).toMatchObject({ step: 'profile', registrationToken: 'reg-1', account: null });
    page.setOsuUsername('cookiezi');
    page.setOsuPassword('wrong-password');
    await page.link();
    expect(page.state()).toMatchObject({ step: 'profile', osuPassword: '', status: { en: 'Wrong osu! password' } });
    expect(notify).toHaveBeenLastCalledWith('Wrong osu! password', 'error', en.authenticationError);
    page.setOsuPassword('right-password');
    await page.link();
    expect(h.sent('link-account').map((r) => r.body?.osu_password)).toEqual(['wrong-password', 'right-password']);
    expect(page.state()).toMatchObject({
      account: { id: '8', username: 'cookiezi' },
      registrationToken: '',
      osuPassword: '',
      status: { en: `${en.registered} cookiezi` },
    });
  });

  it('a wrong code keeps the code step and stores nothing', async () => {
    const { page } = setup();
    page.setPhone('+1');
    await page.sendCode();
    page.setCode('000000');
    await page.verify();
    expect(page.state()).toMatchObject({ step: 'code', account: null, status: { en: 'Invalid code' } });
    expect(readAccounts()).toEqual([]);
  });
});

describe('stored accounts', () => {
  it('restores the active account as the page opens, and nothing once it has closed', async () => {
    rememberAccount({ id: '42', username: 'stored' });
    h.creds.set('42', { access_token: 'access-42', refresh_token: '', offline_grant: null });
    const shown = setup();
    shown.page.start();
    await vi.waitFor(() => expect(shown.page.state().account).toEqual({ id: '42', username: 'from service' }));

    let answer!: (reply: { status: number; body?: unknown }) => void;
    h.on('GET /api/v1/auth/profile/', () => new Promise((resolve) => (answer = resolve)));
    const closed = setup();
    closed.page.start();
    await vi.waitFor(() => expect(answer).toBeDefined());
    closed.page.close();
    answer({ status: 200, body: { username: 'late' } });
    await settle();
    await settle();
    expect(closed.page.state()).toMatchObject({ account: null, status: NO_STATUS });
    expect(closed.notify).not.toHaveBeenCalled();
  });

  it('outside the desktop shell asks nothing at open', () => {
    rememberAccount({ id: '42', username: 'stored' });
    const { page } = setup({ desktop: false });
    page.start();
    expect(h.bridge.sent).toEqual([]);
    expect(page.state().account).toBeNull();
  });

  it('adding another account restarts the steps; one whose credentials are gone says so and changes nothing', async () => {
    const { page } = setup();
    await byCode(page, '+1');
    rememberAccount({ id: '9', username: 'gone' });
    page.addAccount();
    expect(page.state()).toMatchObject({ account: null, step: 'phone', status: NO_STATUS });
    await page.choose('');
    expect(page.state().status).toEqual(NO_STATUS);
    const { page: again } = setup();
    await again.choose('9');
    expect(again.state()).toMatchObject({ account: null, status: { en: NO_STORED_SESSION }, busy: false });
  });

  it('signing out while the service is unreachable warns, forgets the account and restarts', async () => {
    const { page } = setup();
    await byCode(page, '+2');
    page.setOsuUsername('cookiezi');
    page.setOsuPassword('right-password');
    await page.link();
    h.on('POST /api/v1/auth/logout/', () => 'network');
    await page.signOut();
    expect(page.state()).toMatchObject({
      account: null,
      accounts: [],
      step: 'phone',
      busy: false,
      status: { en: en.remoteRevokeFailed },
    });
    expect(h.creds.has('8')).toBe(false);
  });
});
