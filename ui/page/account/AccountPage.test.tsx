import { cleanup, fireEvent, render, screen } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { settle } from '../testing/fakeBridge';
import { type Harness, harness, serveSignIn, tokens } from '../testing/fakeSignIn';
import { readAccounts, rememberAccount } from '../parts/accounts';
import { AccountPage, CONNECTION_FAILED, accountFailureText } from './AccountPage';
import { NO_ACCOUNT_ID_IN_REPLY, NO_CONNECTION } from './session';
import { AuthError, SESSION_EXPIRED, authErrorText } from './session';
import { failureCases } from '../testing/failures';

let h: Harness;
let notices: [string, string, string | undefined][];

function show(language: 'en' | 'fa' = 'en') {
  return render(
    <AccountPage
      language={language}
      session={h.session}
      onNotify={(m, kind, title) => notices.push([m, kind, title])}
    />,
  );
}

const input = (name: string) => document.querySelector<HTMLInputElement>(`input[name="${name}"]`)!;
const type = (name: string, value: string) => fireEvent.input(input(name), { target: { value } });
const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;
const stepMark = () => document.querySelector('.account-step-mark')?.textContent;
const status = () => document.querySelector('.account-status')?.textContent ?? '';
const switcher = () => screen.queryByRole('combobox', { name: 'Switch account' }) as HTMLSelectElement | null;
const options = () => Array.from(switcher()?.options ?? []).map((o) => [o.value, o.textContent]);

async function submit(name: string) {
  fireEvent.submit(button(name).closest('form')!);
  await settle();
  await settle();
}

async function signInByCode(phone: string, code = '123456') {
  type('phone', phone);
  await submit('Send verification code');
  type('code', code);
  await submit('Verify code');
}

beforeEach(() => {
  localStorage.clear();
  notices = [];
  h = harness();
  serveSignIn(h);
});
afterEach(() => {
  cleanup();
  h.bridge.remove();
  localStorage.clear();
});

describe('the sign-in steps', () => {
  it('walk from the number to the code to signed in, sending the number as typed', async () => {
    show();
    expect(stepMark()).toBe('01');
    type('phone', '   ');
    expect(button('Send verification code').disabled).toBe(true);
    type('phone', ' +1');
    h.on('POST /api/v1/auth/verify-otp/', () => ({
      status: 200,
      body: { status: 'authenticated', ...tokens('7'), user: { id: 7, username: 'peppy' } },
    }));
    await submit('Send verification code');
    expect(h.sent('request-otp')[0].body).toEqual({ phone_number: ' +1' });
    expect([stepMark(), status()]).toEqual(['02', 'Verification code sent.']);
    expect(input('code').autocomplete).toBe('one-time-code');
    type('code', '1234');
    await submit('Verify code');
    expect(stepMark()).toBe('✓');
    expect(status()).toBe('Signed in as peppy');
    expect(document.querySelector('.account-avatar')?.textContent).toBe('P');
    expect(notices).toEqual([
      ['Verification code sent.', 'info', 'Verification code'],
      ['Signed in as peppy', 'success', 'Signed in'],
    ]);
    expect(options()).toEqual([['7', 'peppy']]);
    expect(switcher()?.value).toBe('7');
  });

  it('a wrong code keeps the code step and says why', async () => {
    show();
    await signInByCode('+1', '000000');
    expect(stepMark()).toBe('02');
    expect(status()).toBe('Invalid code');
    expect(notices.at(-1)).toEqual(['Invalid code', 'error', 'Authentication Error']);
    expect(readAccounts()).toEqual([]);
  });

  it('the link step takes the password as a current password and clears it after every attempt', async () => {
    show();
    await signInByCode('+2');
    expect(stepMark()).toBe('03');
    const password = input('password');
    expect([password.type, password.autocomplete]).toEqual(['password', 'current-password']);
    type('username', 'cookiezi');
    type('password', 'wrong-password');
    await submit('Link osu! account');
    expect([stepMark(), status(), input('password').value]).toEqual(['03', 'Wrong osu! password', '']);
    type('password', 'right-password');
    await submit('Link osu! account');
    expect(status()).toBe('Account linked. Signed in as cookiezi');
    expect(notices.at(-1)).toEqual(['Account linked. Signed in as cookiezi', 'success', 'Account linked']);
    expect(h.sent('link-account').map((r) => r.body?.osu_password)).toEqual(['wrong-password', 'right-password']);
    // The password went to the service and nowhere else.
    expect(JSON.stringify({ ...localStorage })).not.toContain('right-password');
    expect(JSON.stringify(h.bridge.sent)).not.toContain('right-password');
  });

  it('an empty registration token leaves linking impossible', async () => {
    h.on('POST /api/v1/auth/verify-otp/', () => ({ status: 200, body: { registration_token: '' } }));
    show();
    await signInByCode('+2');
    expect(stepMark()).toBe('03');
    type('username', 'cookiezi');
    type('password', 'right-password');
    expect(button('Link osu! account').disabled).toBe(true);
  });

  it('a failing credential store shows the native reason and keeps the step', async () => {
    h.failing.add('store_session_credentials');
    show();
    await signInByCode('+1');
    expect(status()).toBe('store_session_credentials failed in the keyring');
    expect(stepMark()).toBe('02');
  });

  it.each([
    ...failureCases(CONNECTION_FAILED.en).map((c) => ({ ...c, language: 'en' as const })),
    { form: 'a value that is no text', failure: undefined, shown: CONNECTION_FAILED.fa, language: 'fa' as const },
    {
      form: 'a Persian-only sign-in text',
      failure: new AuthError(SESSION_EXPIRED),
      shown: 'The secure session has expired',
      language: 'en' as const,
    },
    {
      form: 'a Persian-only sign-in text',
      failure: new AuthError(SESSION_EXPIRED),
      shown: SESSION_EXPIRED,
      language: 'fa' as const,
    },
    {
      form: 'a refused status',
      failure: new AuthError(authErrorText(429)),
      shown: 'Authentication error (429)',
      language: 'en' as const,
    },
  ])('a failed code request on the $language page shows $form as "$shown"', async ({ failure, shown, language }) => {
    h.session = { ...h.session, requestCode: () => Promise.reject(failure) };
    show(language);
    type('phone', '+1');
    fireEvent.submit(document.querySelector('form')!);
    await settle();
    expect(status()).toBe(shown);
    expect(notices.at(-1)?.slice(0, 2)).toEqual([shown, 'error']);
  });
});

describe('a keyring that is locked or missing', () => {
  const LOCKED = 'The desktop keyring is locked or unavailable; unlock it and try again.';
  it.each([
    ['en', 'store_session_credentials', LOCKED, LOCKED],
    [
      'fa',
      'store_session_credentials',
      LOCKED,
      'دسته‌کلید دسکتاپ قفل است یا در دسترس نیست؛ قفل آن را باز کنید و دوباره تلاش کنید.',
    ],
    ['en', 'get_or_create_device_uuid', `Failed to persist migrated device UUID: ${LOCKED}`, LOCKED],
  ] as const)('in %s, a failing %s says so in the page’s language', async (language, cmd, native, shown) => {
    h.failing.add(cmd);
    h.failures.set(cmd, native);
    show(language);
    for (const [name, value] of [
      ['phone', '+1'],
      ['code', '123456'],
    ]) {
      type(name, value);
      fireEvent.submit(input(name).closest('form')!);
      await settle();
      await settle();
    }
    expect(status()).toBe(shown);
    expect(notices.at(-1)?.slice(0, 2)).toEqual([shown, 'error']);
  });
});

describe('the status line after a language switch', () => {
  // Written on the Persian page, then the page is switched to English.
  it.each([
    { form: 'the page’s own text', failure: null, fa: 'کد تأیید ارسال شد.', en: 'Verification code sent.' },
    { form: 'the fixed fallback', failure: undefined, fa: CONNECTION_FAILED.fa, en: CONNECTION_FAILED.en },
    {
      form: 'a Persian-only sign-in text',
      failure: new AuthError(SESSION_EXPIRED),
      fa: SESSION_EXPIRED,
      en: 'The secure session has expired',
    },
    {
      form: 'a native text',
      failure: 'Share service said no',
      fa: 'Share service said no',
      en: 'Share service said no',
    },
  ])('$form follows the switch', async ({ failure, fa, en }) => {
    if (failure !== null) h.session = { ...h.session, requestCode: () => Promise.reject(failure) };
    const page = show('fa');
    type('phone', '+1');
    fireEvent.submit(document.querySelector('form')!);
    await settle();
    await settle();
    expect(status()).toBe(fa);
    page.rerender(
      <AccountPage language="en" session={h.session} onNotify={(m, kind, title) => notices.push([m, kind, title])} />,
    );
    expect(status()).toBe(en);
  });

  it('a signed-in line keeps the name and changes its words', async () => {
    const page = show('fa');
    type('phone', '+1');
    await submit('ارسال کد تأیید');
    type('code', '123456');
    await submit('تأیید کد');
    expect(status()).toBe('وارد شدید با نام peppy');
    page.rerender(<AccountPage language="en" session={h.session} onNotify={() => {}} />);
    expect(status()).toBe('Signed in as peppy');
  });
});

describe('stored accounts', () => {
  it('adding a second account keeps the first; the new one is active and last', async () => {
    show();
    await signInByCode('+1');
    fireEvent.click(button('Add account'));
    expect([stepMark(), status(), input('phone').value]).toEqual(['01', '', '+1']);
    expect(localStorage.getItem('quarn-account-id')).toBe('7');
    await signInByCode('+2');
    type('username', 'cookiezi');
    type('password', 'right-password');
    await submit('Link osu! account');
    expect(options()).toEqual([
      ['7', 'peppy'],
      ['8', 'cookiezi'],
    ]);
    expect(switcher()?.value).toBe('8');
    fireEvent.change(switcher()!, { target: { value: '7' } });
    await settle();
    await settle();
    expect(status()).toBe('Signed in as from service');
    expect(options().map(([id]) => id)).toEqual(['8', '7']);
  });

  it('picking an account whose credentials are gone says so and changes nothing', async () => {
    rememberAccount({ id: '5', username: 'gone' });
    rememberAccount({ id: '6', username: 'other' });
    h.creds.set('6', { access_token: 'access-6', refresh_token: 'refresh-6', offline_grant: null });
    show();
    await settle();
    await settle();
    expect(stepMark()).toBe('✓');
    fireEvent.change(switcher()!, { target: { value: '5' } });
    await settle();
    expect(status()).toBe('No secure session is stored for this account');
    expect(options().map(([id]) => id)).toEqual(['5', '6']);
  });

  it('at open shows the restored account by the service’s name, or by its id', async () => {
    rememberAccount({ id: '42', username: 'stored' });
    h.creds.set('42', { access_token: 'access-42', refresh_token: '', offline_grant: null });
    show();
    await settle();
    await settle();
    expect(document.querySelector('.account-signed-in strong')?.textContent).toBe('from service');
    cleanup();
    h.on('GET /api/v1/auth/profile/', () => ({ status: 200, body: {} }));
    show();
    await settle();
    await settle();
    expect(document.querySelector('.account-signed-in strong')?.textContent).toBe('42');
    expect(document.querySelector('.account-avatar')?.textContent).toBe('4');
    expect(notices).toEqual([]);
  });

  it('a failed restore shows its text in the status line only', async () => {
    rememberAccount({ id: '42', username: 'stored' });
    h.creds.set('42', { access_token: 'x', refresh_token: 'r', offline_grant: null });
    h.on('GET /api/v1/auth/profile/', () => ({ status: 401 }));
    h.on('POST /api/v1/auth/refresh/', () => 'network');
    show();
    await settle();
    await settle();
    expect(status()).toContain('Could not connect to the quarn API');
    expect(notices).toEqual([]);
    expect(stepMark()).toBe('01');
  });

  it('signing out while the service is unreachable warns and forgets the account', async () => {
    show();
    await signInByCode('+1');
    h.on('POST /api/v1/auth/logout/', () => 'network');
    const before = notices.length;
    fireEvent.click(button('Sign out'));
    await settle();
    await settle();
    expect(status()).toBe('Local token removed, but server revocation could not be confirmed.');
    expect([stepMark(), switcher()]).toEqual(['01', null]);
    expect(h.creds.has('7')).toBe(false);
    expect(notices.length).toBe(before);
  });
});

describe('what the page shows', () => {
  it('no plan or storage card, since the service gives no such figures', async () => {
    show();
    await signInByCode('+1');
    expect(document.querySelector('.account-plan-card')).toBeNull();
    expect(document.body.textContent).not.toMatch(/GB|Free Tier|ACTIVE PLAN/);
  });

  it('in Persian, and outside the desktop shell the forms stay but sign-in is refused', async () => {
    h.bridge.remove();
    show('fa');
    expect(screen.getByText('برای ورود، نسخه دسکتاپ را باز کنید.')).toBeTruthy();
    type('phone', '0912');
    await submit('ارسال کد تأیید');
    expect(status()).toBe('ورود فقط در نسخه دسکتاپ فعال است');
    expect(notices.at(-1)).toEqual(['ورود فقط در نسخه دسکتاپ فعال است', 'error', 'خطای احراز هویت']);
    expect(h.requests).toEqual([]);
  });

  it('busy disables the actions and names the work', async () => {
    let release!: () => void;
    h.on('POST /api/v1/auth/request-otp/', () => new Promise((r) => (release = () => r({ status: 200, body: {} }))));
    show();
    type('phone', '+1');
    fireEvent.submit(button('Send verification code').closest('form')!);
    await settle();
    const working = screen.getByRole('button', { name: 'Working…' }) as HTMLButtonElement;
    expect(working.disabled).toBe(true);
    release();
    await settle();
    await settle();
    expect(stepMark()).toBe('02');
    vi.restoreAllMocks();
  });
});

describe('a sign-in failure written in both languages', () => {
  it.each([
    { language: 'en' as const, shown: 'The sign-in reply carries no account id.' },
    { language: 'fa' as const, shown: 'پاسخ ورود شناسه حساب ندارد.' },
  ])('shows only the $language side', ({ language, shown }) => {
    expect(accountFailureText(NO_ACCOUNT_ID_IN_REPLY, 'x', language)).toBe(shown);
    expect(accountFailureText(NO_CONNECTION, 'x', language)).not.toContain(' / ');
  });
});

describe('the Persian headline', () => {
  it('keeps "osu!" and the mark in their own order', () => {
    const { container } = show('fa');
    const runs = (selector: string) =>
      Array.from(container.querySelectorAll(`${selector} bdi[dir="ltr"]`)).map((e) => e.textContent);
    expect([runs('#account-title'), runs('.account-intro')[0]]).toEqual([['osu!'], 'osu!']);
    expect(container.querySelector('.account-identity-mark')?.getAttribute('dir')).toBe('ltr');
  });
});
