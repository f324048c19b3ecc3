import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { settle } from '../testing/fakeBridge';
import { type Answer, DEVICE, type Route, harness, tokens } from '../testing/fakeSignIn';
import { readAccounts, rememberAccount } from '../parts/accounts';
import {
  ACCOUNT_NOT_FOUND,
  BAD_REGISTRATION_REPLY,
  BAD_RENEWAL_REPLY,
  DESKTOP_ONLY,
  INVALID_JSON_REPLY,
  NO_ACCOUNT_ID_IN_REPLY,
  NO_CONNECTION,
  NO_STORED_SESSION,
  NO_TOKEN_IN_REPLY,
  SESSION_EXPIRED,
  UNVERIFIED_SESSION,
  authErrorText,
} from './session';

const signedInReply = (n: string, user: unknown = { id: 7, username: 'peppy' }) => ({
  status: 'authenticated',
  ...tokens(n),
  user,
});

let h: ReturnType<typeof harness>;

beforeEach(() => {
  localStorage.clear();
  h = harness();
});
afterEach(() => {
  h.bridge.remove();
  localStorage.clear();
  vi.restoreAllMocks();
});

describe('sign-in requests', () => {
  it('go to the checked base address with JSON, no ambient credentials and no redirects', async () => {
    h.on('POST /api/v1/auth/request-otp/', () => ({ status: 200, body: { detail: 'sent' } }));
    await h.session.requestCode(' 0912 345 6789 ');
    const [req] = h.requests;
    expect(req.body).toEqual({ phone_number: ' 0912 345 6789 ' });
    expect(req.headers).toEqual({ 'Content-Type': 'application/json' });
    expect(req.init).toMatchObject({ method: 'POST', credentials: 'omit', redirect: 'error' });
  });

  it.each<[string, Answer, string]>([
    ['no reply', 'network', NO_CONNECTION],
    ['an error member', { status: 429, body: { error: 'Too many codes requested' } }, 'Too many codes requested'],
    ['an empty error member', { status: 400, body: { error: '' } }, authErrorText(400)],
    ['no error member', { status: 503, body: { detail: 'down' } }, authErrorText(503)],
    [
      'a body that is not JSON, whatever the status',
      { status: 502, raw: '<html>Bad gateway</html>' },
      INVALID_JSON_REPLY,
    ],
    ['a success that is not JSON', { status: 200, raw: 'ok' }, INVALID_JSON_REPLY],
  ])('fail on %s', async (_name, reply, message) => {
    h.on('POST /api/v1/auth/request-otp/', () => reply);
    await expect(h.session.requestCode('0912')).rejects.toThrow(message);
  });

  it('count a 204 as an empty object', async () => {
    h.on('POST /api/v1/auth/verify-otp/', () => ({ status: 204 }));
    await expect(h.session.verifyCode('0912', '1234')).rejects.toThrow(BAD_REGISTRATION_REPLY);
  });

  it('fail before sending outside the desktop shell, and on a refused base address', async () => {
    const outside = harness({ desktop: false });
    await expect(outside.session.requestCode('0912')).rejects.toThrow(DESKTOP_ONLY);
    expect(outside.requests).toEqual([]);
    const refused = harness({ base: 'https://evil.example' });
    await expect(refused.session.requestCode('0912')).rejects.toThrow(NO_CONNECTION);
    expect(refused.requests).toEqual([]);
  });
});

describe('signing in', () => {
  it('verifies a code, stores the tokens natively and remembers the service id', async () => {
    h.on('POST /api/v1/auth/verify-otp/', () => ({ status: 200, body: signedInReply('1') }));
    const result = await h.session.verifyCode('+98 912', '123456');
    expect(result).toEqual({ account: { id: '7', username: 'peppy' } });
    expect(h.sent('verify-otp')[0].body).toEqual({ phone_number: '+98 912', code: '123456', device_uuid: DEVICE });
    expect(h.creds.get('7')).toEqual({
      access_token: 'access-1',
      refresh_token: 'refresh-1',
      offline_grant: 'grant-1',
    });
    expect(readAccounts()).toEqual([{ id: '7', username: 'peppy' }]);
    expect(localStorage.getItem('quarn-account-id')).toBe('7');
  });

  it.each<[string, unknown, string]>([
    ['no user', null, NO_ACCOUNT_ID_IN_REPLY],
    ['a user without an id', { username: 'peppy' }, NO_ACCOUNT_ID_IN_REPLY],
    ['a null id', { id: null, username: 'peppy' }, NO_ACCOUNT_ID_IN_REPLY],
    ['an empty id', { id: '', username: 'peppy' }, NO_ACCOUNT_ID_IN_REPLY],
  ])('refuses a reply with %s and stores nothing: no name or phone number becomes an id', async (_n, user, message) => {
    h.on('POST /api/v1/auth/verify-otp/', () => ({ status: 200, body: signedInReply('1', user) }));
    await expect(h.session.verifyCode('09121234567', '1234')).rejects.toThrow(message);
    expect(h.creds.size).toBe(0);
    expect(localStorage.length).toBe(0);
  });

  it('refuses a reply without a token', async () => {
    h.on('POST /api/v1/auth/verify-otp/', () => ({ status: 200, body: { status: 'authenticated', user: { id: 1 } } }));
    await expect(h.session.verifyCode('0912', '1234')).rejects.toThrow(NO_TOKEN_IN_REPLY);
    expect(h.creds.size).toBe(0);
  });

  it('names an account without a user name by its id, never by the phone number', async () => {
    h.on('POST /api/v1/auth/verify-otp/', () => ({
      status: 200,
      body: { status: 'authenticated', token: 't', user: { id: 'u-9' } },
    }));
    await expect(h.session.verifyCode('09121234567', '1234')).resolves.toEqual({
      account: { id: 'u-9', username: 'u-9' },
    });
    expect(JSON.stringify({ ...localStorage })).not.toContain('09121234567');
    expect(h.creds.get('u-9')).toEqual({ access_token: 't', refresh_token: '', offline_grant: null });
  });

  it('hands back a registration token, even an empty one', async () => {
    h.on('POST /api/v1/auth/verify-otp/', () => ({
      status: 200,
      body: { status: 'registration_required', registration_token: '' },
    }));
    await expect(h.session.verifyCode('0912', '1234')).resolves.toEqual({ registrationToken: '' });
    expect(localStorage.length).toBe(0);
  });

  it('links an osu! account with the device id, named by the typed name when the service gives none', async () => {
    h.on('POST /api/v1/auth/link-account/', () => ({ status: 200, body: { ...tokens('2'), user: { id: 12 } } }));
    await expect(h.session.linkAccount('reg', 'cookiezi', 'pw-123456')).resolves.toEqual({
      id: '12',
      username: 'cookiezi',
    });
    expect(h.sent('link-account')[0].body).toEqual({
      registration_token: 'reg',
      osu_username: 'cookiezi',
      osu_password: 'pw-123456',
      device_uuid: DEVICE,
    });
  });

  it('keeps the stored credentials when the entry breaks the list bounds', async () => {
    h.on('POST /api/v1/auth/link-account/', () => ({
      status: 200,
      body: { ...tokens('2'), user: { id: 12, username: 'n'.repeat(65) } },
    }));
    await expect(h.session.linkAccount('reg', 'x', 'y')).rejects.toThrow('Invalid account metadata');
    expect(h.creds.has('12')).toBe(true);
    expect(readAccounts()).toEqual([]);
  });

  it('passes a failing credential store on as its bare text', async () => {
    h.on('POST /api/v1/auth/verify-otp/', () => ({ status: 200, body: signedInReply('1') }));
    h.failing.add('store_session_credentials');
    await expect(h.session.verifyCode('0912', '1234')).rejects.toBe('store_session_credentials failed in the keyring');
    expect(readAccounts()).toEqual([]);
  });
});

// A stored, active account 7 whose access token the profile route may refuse.
function storeAccount(n = '1', id = '7') {
  h.creds.set(id, { access_token: `access-${n}`, refresh_token: `refresh-${n}`, offline_grant: `grant-${n}` });
  rememberAccount({ id, username: 'stored name' });
}

const profileAccepting =
  (...accepted: string[]): Route =>
  (req) =>
    accepted.includes(req.headers.Authorization)
      ? { status: 200, body: { username: 'peppy' } }
      : { status: 401, body: { error: 'expired' } };

describe('renewing a session', () => {
  it('sends one refresh for concurrent callers of one account, and shares its outcome', async () => {
    storeAccount();
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    h.on('POST /api/v1/auth/refresh/', () => gate.then(() => ({ status: 200, body: tokens('2') })));
    const first = h.session.refreshSession('7');
    const second = h.session.refreshSession('7');
    await settle();
    release();
    await expect(Promise.all([first, second])).resolves.toEqual(['access-2', 'access-2']);
    expect(h.sent('refresh')).toHaveLength(1);
    expect(h.sent('refresh')[0].body).toEqual({ refresh_token: 'refresh-1', device_uuid: DEVICE });
    expect(h.sent('refresh')[0].headers.Authorization).toBeUndefined();
    // Once it has ended, a new renewal is a new request.
    await h.session.refreshSession('7');
    expect(h.sent('refresh')).toHaveLength(2);
  });

  it('two profile checks that both get 401 at once renew once', async () => {
    storeAccount();
    rememberAccount({ id: '8', username: 'other' });
    h.on('GET /api/v1/auth/profile/', profileAccepting('Token access-2'));
    h.on('POST /api/v1/auth/refresh/', () => ({ status: 200, body: tokens('2') }));
    const shown = readAccounts();
    const [a, b] = await Promise.all([h.session.switchAccount('7', shown), h.session.switchAccount('7', shown)]);
    expect([a, b]).toEqual([
      { id: '7', username: 'peppy' },
      { id: '7', username: 'peppy' },
    ]);
    expect(h.sent('refresh')).toHaveLength(1);
  });

  it('renewals of different accounts run side by side', async () => {
    storeAccount('1', '7');
    storeAccount('5', '8');
    h.on('POST /api/v1/auth/refresh/', (req) => ({ status: 200, body: tokens(`${req.body?.refresh_token}-new`) }));
    await Promise.all([h.session.refreshSession('7'), h.session.refreshSession('8')]);
    expect(
      h
        .sent('refresh')
        .map((r) => r.body?.refresh_token)
        .sort(),
    ).toEqual(['refresh-1', 'refresh-5']);
  });

  it.each([
    ['a reply without offline_grant keeps the stored grant', { token: 'a2', refresh_token: 'r2' }, 'grant-1'],
    ['a reply with one replaces it', { token: 'a2', refresh_token: 'r2', offline_grant: 'g2' }, 'g2'],
  ])('%s', async (_n, body, grant) => {
    storeAccount();
    h.on('POST /api/v1/auth/refresh/', () => ({ status: 200, body }));
    await h.session.refreshSession('7');
    expect(h.creds.get('7')).toEqual({ access_token: 'a2', refresh_token: 'r2', offline_grant: grant });
  });

  it.each([
    ['no refresh token is stored', null, SESSION_EXPIRED],
    ['the reply lacks a token', { status: 200, body: { refresh_token: 'r2' } }, BAD_RENEWAL_REPLY],
    ['the reply lacks a refresh token', { status: 200, body: { token: 'a2', refresh_token: '' } }, BAD_RENEWAL_REPLY],
  ] as const)('fails when %s', async (_n, reply, message) => {
    storeAccount();
    if (reply === null) h.creds.get('7')!.refresh_token = '';
    else h.on('POST /api/v1/auth/refresh/', () => reply);
    await expect(h.session.refreshSession('7')).rejects.toThrow(message);
  });

  it('after a refusal retries once with the session another running copy stored meanwhile', async () => {
    storeAccount();
    h.on('POST /api/v1/auth/refresh/', (req) => {
      if (req.body?.refresh_token === 'refresh-1') {
        // The other copy renewed first: the service rotated the token it was given.
        h.creds.set('7', { access_token: 'access-other', refresh_token: 'refresh-other', offline_grant: 'grant-1' });
        return { status: 401, body: { error: 'invalid_grant' } };
      }
      return { status: 200, body: tokens('3') };
    });
    await expect(h.session.refreshSession('7')).resolves.toBe('access-3');
    expect(h.sent('refresh').map((r) => r.body?.refresh_token)).toEqual(['refresh-1', 'refresh-other']);
  });

  it('does not retry when the stored session is still the refused one', async () => {
    storeAccount();
    h.on('POST /api/v1/auth/refresh/', () => ({ status: 401, body: { error: 'invalid_grant' } }));
    await expect(h.session.refreshSession('7')).rejects.toThrow('invalid_grant');
    expect(h.sent('refresh')).toHaveLength(1);
  });
});

describe('restoring the session at page open', () => {
  it.each<[string, Route, Route | null, { kept: boolean; outcome: string; refreshes: number }]>([
    [
      'the profile answers',
      profileAccepting('Token access-1'),
      null,
      { kept: true, outcome: 'signedIn', refreshes: 0 },
    ],
    [
      'the profile answers after one renewal',
      profileAccepting('Token access-2'),
      () => ({ status: 200, body: tokens('2') }),
      { kept: true, outcome: 'signedIn', refreshes: 1 },
    ],
    ['the profile answers 500', () => ({ status: 500, body: {} }), null, { kept: true, outcome: 'none', refreshes: 0 }],
    [
      'the renewal is refused with 401',
      profileAccepting(),
      () => ({ status: 401, body: { error: 'Session expired' } }),
      { kept: false, outcome: 'forgotten', refreshes: 1 },
    ],
    [
      'the renewal is refused as an invalid grant',
      profileAccepting(),
      () => ({ status: 400, body: { error: 'invalid_grant' } }),
      { kept: false, outcome: 'forgotten', refreshes: 1 },
    ],
    [
      'the renewed token is refused too',
      profileAccepting(),
      () => ({ status: 200, body: tokens('2') }),
      { kept: false, outcome: 'forgotten', refreshes: 1 },
    ],
  ])('when %s', async (_n, profile, refresh, expected) => {
    storeAccount();
    h.on('GET /api/v1/auth/profile/', profile);
    if (refresh) h.on('POST /api/v1/auth/refresh/', refresh);
    const outcome = await h.session.restoreSession();
    expect(outcome.kind).toBe(expected.outcome);
    if (outcome.kind === 'signedIn') expect(outcome.account).toEqual({ id: '7', username: 'peppy' });
    expect(h.creds.has('7')).toBe(expected.kept);
    expect(readAccounts().length).toBe(expected.kept ? 1 : 0);
    expect(localStorage.getItem('quarn-account-id')).toBe(expected.kept ? '7' : null);
    expect(h.sent('refresh')).toHaveLength(expected.refreshes);
  });

  it.each<[string, Route, string]>([
    ['the renewal gets no reply', () => 'network', NO_CONNECTION],
    ['the service fails the renewal', () => ({ status: 503, body: { error: 'Maintenance' } }), 'Maintenance'],
    ['the renewal reply is malformed', () => ({ status: 200, body: { token: 'a2' } }), BAD_RENEWAL_REPLY],
  ])('keeps the account and its credentials when %s', async (_n, refresh, message) => {
    storeAccount();
    h.on('GET /api/v1/auth/profile/', profileAccepting());
    h.on('POST /api/v1/auth/refresh/', refresh);
    await expect(h.session.restoreSession()).rejects.toThrow(message);
    expect(h.creds.get('7')?.access_token).toBe('access-1');
    expect(readAccounts()).toHaveLength(1);
    expect(localStorage.getItem('quarn-account-id')).toBe('7');
  });

  it('says the service cannot be reached, in both languages, when the profile gets no reply', async () => {
    storeAccount();
    h.on('GET /api/v1/auth/profile/', () => 'network');
    await expect(h.session.restoreSession()).rejects.toThrow(NO_CONNECTION);
    expect(h.creds.get('7')?.access_token).toBe('access-1');
    expect(localStorage.getItem('quarn-account-id')).toBe('7');
  });

  it('forgets an active account whose credentials are gone, without asking the service', async () => {
    storeAccount();
    h.creds.delete('7');
    await expect(h.session.restoreSession()).resolves.toEqual({ kind: 'forgotten', accounts: [] });
    expect(h.requests).toEqual([]);
  });

  it('forgets the account even when the deletion fails, then fails with it', async () => {
    storeAccount();
    h.on('GET /api/v1/auth/profile/', profileAccepting());
    h.on('POST /api/v1/auth/refresh/', () => ({ status: 401, body: {} }));
    h.failing.add('delete_access_token');
    await expect(h.session.restoreSession()).rejects.toBe('delete_access_token failed in the keyring');
    expect(readAccounts()).toEqual([]);
  });

  it('does nothing without an active account, and stops once the page has closed', async () => {
    await expect(h.session.restoreSession()).resolves.toEqual({ kind: 'none' });
    storeAccount();
    h.on('GET /api/v1/auth/profile/', profileAccepting('Token access-1'));
    await expect(h.session.restoreSession(() => false)).resolves.toEqual({ kind: 'none' });
    expect(h.requests).toEqual([]);
  });
});

describe('switching and signing out', () => {
  it.each<[string, () => void, string]>([
    ['an id not shown', () => undefined, ACCOUNT_NOT_FOUND],
    ['no stored session', () => h.creds.delete('7'), NO_STORED_SESSION],
    [
      'a profile refused after renewal',
      () => h.on('POST /api/v1/auth/refresh/', () => ({ status: 200, body: tokens('2') })),
      UNVERIFIED_SESSION,
    ],
  ])('a switch fails on %s and deletes nothing', async (name, arrange, message) => {
    storeAccount();
    rememberAccount({ id: '8', username: 'other' });
    arrange();
    h.on('GET /api/v1/auth/profile/', profileAccepting());
    const shown = name === 'an id not shown' ? [{ id: '8', username: 'other' }] : readAccounts();
    await expect(h.session.switchAccount('7', shown)).rejects.toThrow(message);
    expect(readAccounts().map((a) => a.id)).toEqual(['7', '8']);
    expect(localStorage.getItem('quarn-account-id')).toBe('8');
  });

  it('a switch moves the account to the end with the service name and makes it active', async () => {
    storeAccount();
    rememberAccount({ id: '8', username: 'other' });
    h.on('GET /api/v1/auth/profile/', () => ({ status: 200, body: {} }));
    await expect(h.session.switchAccount('7', readAccounts())).resolves.toEqual({ id: '7', username: 'stored name' });
    expect(readAccounts().map((a) => a.id)).toEqual(['8', '7']);
    expect(localStorage.getItem('quarn-account-id')).toBe('7');
  });

  it.each<[string, () => void, boolean, number]>([
    ['the service confirms', () => h.on('POST /api/v1/auth/logout/', () => ({ status: 200, body: {} })), true, 1],
    ['the service cannot be reached', () => h.on('POST /api/v1/auth/logout/', () => 'network'), false, 1],
    ['no access token is stored', () => (h.creds.get('7')!.access_token = ''), false, 0],
    [
      'the local deletion fails',
      () => {
        h.on('POST /api/v1/auth/logout/', () => ({ status: 200, body: {} }));
        h.failing.add('delete_access_token');
      },
      false,
      1,
    ],
  ])('sign-out forgets the account when %s', async (_n, arrange, confirmed, logouts) => {
    storeAccount();
    arrange();
    await expect(h.session.signOut({ id: '7', username: 'x' })).resolves.toEqual({ confirmed, accounts: [] });
    expect(h.sent('logout')).toHaveLength(logouts);
    if (logouts) {
      expect(h.sent('logout')[0].headers.Authorization).toBe('Token access-1');
      expect(h.sent('logout')[0].body).toEqual({});
    }
    expect(localStorage.getItem('quarn-account-id')).toBeNull();
  });
});

describe('tokens', () => {
  it('never reach web storage, failure texts or the console', async () => {
    const logged = (['log', 'info', 'warn', 'error', 'debug'] as const).map((m) => vi.spyOn(console, m));
    const failures: unknown[] = [];
    const attempt = (p: Promise<unknown>) => p.catch((f: unknown) => failures.push(f));
    h.on('POST /api/v1/auth/verify-otp/', () => ({ status: 200, body: signedInReply('1') }));
    await h.session.verifyCode('0912', '1234');
    // Renewal and restore, through their failure paths and replies that echo tokens back.
    h.on('GET /api/v1/auth/profile/', () => ({ status: 401, raw: 'token access-1 refused' }));
    h.on('POST /api/v1/auth/refresh/', (req) => ({
      status: 200,
      raw: `{"token": access-2, ${String(req.body?.refresh_token)}`,
    }));
    await attempt(h.session.restoreSession());
    h.on('POST /api/v1/auth/refresh/', () => ({ status: 200, body: { token: 'access-3' } }));
    await attempt(h.session.switchAccount('7', readAccounts()));
    h.on('POST /api/v1/auth/logout/', () => ({ status: 500, raw: 'access-1' }));
    await h.session.signOut({ id: '7', username: 'peppy' });

    const secrets = ['access-1', 'refresh-1', 'grant-1', 'access-2', 'access-3'];
    const visible = JSON.stringify({
      storage: { ...localStorage },
      failures: failures.map((f) => (f instanceof Error ? f.message : String(f))),
      console: logged.map((s) => s.mock.calls),
    });
    expect(failures).toHaveLength(2);
    for (const secret of secrets) expect(visible).not.toContain(secret);
    expect(logged.every((s) => s.mock.calls.length === 0)).toBe(true);
    // No token ever travels in an address.
    for (const r of h.requests) for (const secret of secrets) expect(r.path).not.toContain(secret);
  });
});
