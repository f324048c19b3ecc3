// The account page: the sign-in conversation one step at a time, the signed-in account, the
// switch between stored accounts, adding another one and signing out.

import { useEffect, useRef, useState } from 'preact/hooks';

import { isDesktopShell } from '../bridge/native';
import { type Words, pick } from '../i18n/locale';
import type { NoticeKind } from '../notices/queue';
import type { Language } from '../storage';
import './account.css';
import { type AccountEntry, readAccounts } from './accounts';
import { failureText } from '../shell/failure';
import { AUTH_URL_INVALID, AUTH_URL_MISSING, AUTH_URL_NOT_ALLOWED, AUTH_URL_NOT_HTTPS } from './authUrl';
import {
  BAD_REGISTRATION_REPLY,
  BAD_RENEWAL_REPLY,
  DESKTOP_ONLY,
  NO_TOKEN_IN_REPLY,
  RESTORE_FAILED,
  SESSION,
  SESSION_EXPIRED,
  type Session,
} from './session';
import { keyringFailure } from './keyring';

type Step = 'phone' | 'code' | 'profile';

const TEXTS = {
  en: {
    intro: 'Sign in to manage shares. Your access token stays in the operating system credential store.',
    phone: 'Mobile number',
    code: 'SMS verification code',
    username: 'osu! username',
    password: 'osu! password',
    request: 'Send verification code',
    verify: 'Verify code',
    register: 'Link osu! account',
    logout: 'Sign out',
    sent: 'Verification code sent.',
    welcome: 'Signed in as',
    registered: 'Account linked. Signed in as',
    remoteRevokeFailed: 'Local token removed, but server revocation could not be confirmed.',
    busy: 'Working…',
  },
  fa: {
    intro:
      'برای مدیریت اشتراک‌ها وارد شوید. حساب osu!\u200e خود را با شماره موبایل پیوند دهید؛ توکن فقط در مخزن امن سیستم‌عامل نگهداری می‌شود.',
    phone: 'شماره تلفن همراه',
    code: 'کد تأیید پیامکی',
    username: 'نام کاربری osu!\u200e',
    password: 'رمز عبور osu!\u200e',
    request: 'ارسال کد تأیید',
    verify: 'تأیید کد',
    register: 'پیوند حساب osu!\u200e',
    logout: 'خروج از حساب',
    sent: 'کد تأیید ارسال شد.',
    welcome: 'وارد شدید با نام',
    registered: 'حساب پیوند خورد؛ وارد شدید با نام',
    remoteRevokeFailed: 'توکن محلی حذف شد، اما لغو توکن در سرور تأیید نشد.',
    busy: 'در حال انجام…',
  },
} as const;

// A text of TEXTS in both languages.
const wordsOfText = (key: keyof typeof TEXTS.en): Words => ({ en: TEXTS.en[key], fa: TEXTS.fa[key] });
const both = {
  sent: wordsOfText('sent'),
  welcome: wordsOfText('welcome'),
  registered: wordsOfText('registered'),
  remoteRevokeFailed: wordsOfText('remoteRevokeFailed'),
};

// Said for a failure that carries no words of its own.
export const CONNECTION_FAILED = { en: 'Connection error', fa: 'خطا در برقراری ارتباط' } as const;
const RESTORE_FAILED_EN = 'Could not restore the secure session';

// The sign-in texts that exist only in Persian, and what the English page says instead.
const ENGLISH_OF: ReadonlyMap<string, string> = new Map([
  [DESKTOP_ONLY, 'Sign-in is available only in the desktop app'],
  [SESSION_EXPIRED, 'The secure session has expired'],
  [BAD_RENEWAL_REPLY, 'The session renewal reply is not valid'],
  [NO_TOKEN_IN_REPLY, 'The API reply has no valid token'],
  [BAD_REGISTRATION_REPLY, 'The API registration reply is not valid'],
  [RESTORE_FAILED, RESTORE_FAILED_EN],
  [CONNECTION_FAILED.fa, CONNECTION_FAILED.en],
  [AUTH_URL_MISSING, 'The sign-in API address is not set'],
  [AUTH_URL_INVALID, 'The sign-in API address is not valid'],
  [AUTH_URL_NOT_HTTPS, 'The sign-in API address must use the secure HTTPS protocol'],
  [AUTH_URL_NOT_ALLOWED, 'The sign-in API address is not allowed'],
]);
const AUTH_STATUS = /^خطای احراز هویت \((\d+)\)$/;

// A native failure is shown in its own words, an error object by its message, anything else by
// the fixed text; on the English page a Persian-only sign-in text is given in English.
export function accountFailureText(failure: unknown, fallback: string, language: Language): string {
  const text = failureText(failure, fallback);
  if (language !== 'en') return text;
  const status = AUTH_STATUS.exec(text);
  if (status) return `Authentication error (${status[1]})`;
  return ENGLISH_OF.get(text) ?? text;
}

// A failure's text on both pages; a native text reads the same on each.
function failureWords(failure: unknown, fallback: Words): Words {
  const on = (language: 'en' | 'fa') =>
    keyringFailure(language, failure) ?? accountFailureText(failure, fallback[language], language);
  return { en: on('en'), fa: on('fa') };
}

const NO_STATUS: Words = { en: '', fa: '' };
const RESTORE_FAILED_WORDS: Words = { en: RESTORE_FAILED_EN, fa: RESTORE_FAILED };

export interface AccountPageProps {
  language: Language;
  onNotify: (message: string, kind: NoticeKind, title?: string) => void;
  session?: Session;
}

const STEP_MARK: Record<Step, string> = { phone: '01', code: '02', profile: '03' };

interface InputSettings {
  type: 'tel' | 'text' | 'password';
  name: string;
  autocomplete: string;
  inputMode?: 'tel' | 'numeric';
  minLength?: number;
  maxLength?: number;
  placeholder?: string;
}

// Values are sent as typed; the length bounds are the form's own constraints.
function Field({ label, value, onValue, ...settings }: { label: string; value: string; onValue: (v: string) => void } & InputSettings) {
  return (
    <label>
      <span>{label}</span>
      <input
        {...(settings as Record<string, unknown>)}
        required
        dir="ltr"
        value={value}
        onInput={(event) => onValue((event.currentTarget as HTMLInputElement).value)}
      />
    </label>
  );
}

export function AccountPage({ language, onNotify, session = SESSION }: AccountPageProps) {
  const lang = language === 'en' ? 'en' : 'fa';
  const t = TEXTS[lang];
  const p = (en: string, fa: string) => pick(language, en, fa);
  const desktop = isDesktopShell();

  const [phone, setPhone] = useState('');
  const [code, setCode] = useState('');
  const [registrationToken, setRegistrationToken] = useState('');
  const [step, setStep] = useState<Step>('phone');
  const [osuUsername, setOsuUsername] = useState('');
  const [osuPassword, setOsuPassword] = useState('');
  const [account, setAccount] = useState<AccountEntry | null>(null);
  const [accounts, setAccounts] = useState<AccountEntry[]>(() => readAccounts());
  // Kept in both languages, so a language switch rewrites the line.
  const [status, setStatus] = useState<Words>(NO_STATUS);
  const [busy, setBusy] = useState(false);
  const open = useRef(true);

  useEffect(() => {
    open.current = true;
    if (desktop) {
      setAccounts(readAccounts());
      session.restoreSession(() => open.current).then(
        (outcome) => {
          if (!open.current) return;
          if (outcome.kind === 'signedIn') setAccount(outcome.account);
          else if (outcome.kind === 'forgotten') setAccounts(outcome.accounts);
        },
        (failure: unknown) => {
          if (open.current) setStatus(failureWords(failure, RESTORE_FAILED_WORDS));
        },
      );
    }
    return () => {
      open.current = false;
    };
  }, []);

  async function run(action: () => Promise<void>, always?: () => void): Promise<void> {
    setBusy(true);
    setStatus(NO_STATUS);
    try {
      await action();
    } catch (failure) {
      const words = failureWords(failure, CONNECTION_FAILED);
      setStatus(words);
      onNotify(words[lang], 'error', p('Authentication Error', 'خطای احراز هویت'));
    } finally {
      always?.();
      setBusy(false);
    }
  }

  const signedIn = (entry: AccountEntry, text: Words, title: string) => {
    setAccounts(readAccounts());
    setAccount(entry);
    const words = { en: `${text.en} ${entry.username}`, fa: `${text.fa} ${entry.username}` };
    setStatus(words);
    onNotify(words[lang], 'success', title);
  };

  const submit = (action: () => Promise<void>, always?: () => void) => (event: Event) => {
    event.preventDefault();
    void run(action, always);
  };

  const sendCode = submit(async () => {
    await session.requestCode(phone);
    setStatus(both.sent);
    onNotify(t.sent, 'info', p('Verification code', 'کد تأیید'));
    setStep('code');
  });

  const verify = submit(async () => {
    const result = await session.verifyCode(phone, code);
    if ('account' in result) {
      signedIn(result.account, both.welcome, p('Signed in', 'ورود به حساب'));
      setCode('');
    } else {
      setRegistrationToken(result.registrationToken);
      setStep('profile');
    }
  });

  // The password is the game account's own: it leaves the field after every attempt.
  const link = submit(
    async () => {
      const password = osuPassword;
      setOsuPassword('');
      const entry = await session.linkAccount(registrationToken, osuUsername, password);
      signedIn(entry, both.registered, p('Account linked', 'حساب پیوند خورد'));
      setCode('');
      setRegistrationToken('');
    },
    () => setOsuPassword(''),
  );

  const choose = (id: string) => {
    if (id === '') return;
    void run(async () => {
      const entry = await session.switchAccount(id, accounts);
      signedIn(entry, both.welcome, p('Signed in', 'ورود به حساب'));
    });
  };

  const addAccount = () => {
    setAccount(null);
    setStep('phone');
    setCode('');
    setRegistrationToken('');
    setOsuPassword('');
    setStatus(NO_STATUS);
  };

  const signOut = async () => {
    if (!account) return;
    setBusy(true);
    setStatus(NO_STATUS);
    try {
      const { confirmed, accounts: left } = await session.signOut(account);
      setAccounts(left);
      setAccount(null);
      setStep('phone');
      setRegistrationToken('');
      setOsuPassword('');
      setStatus(confirmed ? NO_STATUS : both.remoteRevokeFailed);
    } finally {
      setBusy(false);
    }
  };

  const heading = account
    ? p('You’re all set', 'همه‌چیز آماده است')
    : {
        phone: p('Sign in or create an account', 'ورود یا ساخت حساب'),
        code: p('Check your messages', 'پیامک‌های خود را بررسی کنید'),
        profile: p('Link your osu! account', 'حساب osu!\u200e را پیوند دهید'),
      }[step];

  return (
    <section class="account-page" aria-labelledby="account-title">
      <div class="account-story">
        <p class="page-eyebrow account-eyebrow">
          <span class="eyebrow-mark" aria-hidden="true">
            ✳
          </span>{' '}
          {p('QUARNS ID · PRIVATE BY DESIGN', 'شناسه quarn · خصوصی از ابتدا')}
        </p>
        <h1 id="account-title" class="page-title account-headline">
          {p('Your osu! world,', 'دنیای osu!\u200e شما،')}
          <br />
          <span>{p('one account.', 'با یک حساب.')}</span>
        </h1>
        <p class="account-intro">{t.intro}</p>
        <ul class="account-benefits" aria-label={p('Account benefits', 'مزایای حساب')}>
          <li>
            <span class="account-benefit-icon" aria-hidden="true">
              ↗
            </span>
            <div>
              <strong>{p('Share with your circle', 'با دوستانتان به‌اشتراک بگذارید')}</strong>
              <small>{p('Manage the links you create.', 'پیوندهایی را که می‌سازید مدیریت کنید.')}</small>
            </div>
          </li>
          <li>
            <span class="account-benefit-icon" aria-hidden="true">
              ⌑
            </span>
            <div>
              <strong>{p('Credentials stay protected', 'اطلاعات ورود محافظت می‌شود')}</strong>
              <small>
                {p('Tokens stay in your operating system’s secure store.', 'توکن‌ها در مخزن امن سیستم‌عامل می‌مانند.')}
              </small>
            </div>
          </li>
        </ul>
        <div class="account-identity-mark" aria-hidden="true">
          <span>o.</span>
          <em>osu!</em>
          <span>✳</span>
        </div>
      </div>

      <div class="account-card">
        <div class="account-card-heading">
          <span class="account-step-mark">{account ? '✓' : STEP_MARK[step]}</span>
          <div>
            <p class="account-card-kicker">
              {account ? p('ACCOUNT CONNECTED', 'حساب متصل شد') : p('SECURE SIGN IN', 'ورود امن')}
            </p>
            <h2>{heading}</h2>
          </div>
        </div>

        {accounts.length > 0 && (
          <label class="account-switcher">
            <span>{p('Stored accounts', 'حساب‌های ذخیره‌شده')}</span>
            <select
              aria-label={p('Switch account', 'تغییر حساب')}
              value={account?.id ?? ''}
              disabled={busy}
              onChange={(event) => choose((event.currentTarget as HTMLSelectElement).value)}
            >
              {!account && <option value="">{p('Choose an account', 'یک حساب انتخاب کنید')}</option>}
              {accounts.map((a) => (
                <option key={a.id} value={a.id}>
                  {a.username}
                </option>
              ))}
            </select>
          </label>
        )}

        {account ? (
          <div class="account-signed-in">
            <span class="account-avatar" aria-hidden="true">
              {Array.from(account.username)[0]?.toUpperCase() ?? ''}
            </span>
            <div class="account-identity">
              <strong>{account.username}</strong>
              <small>{p('Authenticated account', 'حساب احراز هویت‌شده')}</small>
            </div>
            <div class="account-actions">
              <button type="button" class="button button-quiet account-logout" disabled={busy} onClick={() => void signOut()}>
                {t.logout}
              </button>
              <button type="button" class="button button-quiet" disabled={busy} onClick={addAccount}>
                {p('Add account', 'افزودن حساب')}
              </button>
            </div>
          </div>
        ) : step === 'phone' ? (
          <form class="account-form" onSubmit={sendCode}>
            <Field
              label={t.phone}
              type="tel"
              name="phone"
              autocomplete="tel"
              inputMode="tel"
              maxLength={20}
              placeholder="09123456789"
              value={phone}
              onValue={setPhone}
            />
            <button type="submit" class="button button-coral" disabled={busy || phone.trim() === ''}>
              {busy ? t.busy : t.request}
            </button>
          </form>
        ) : step === 'code' ? (
          <form class="account-form" onSubmit={verify}>
            <Field
              label={t.code}
              type="text"
              name="code"
              autocomplete="one-time-code"
              inputMode="numeric"
              minLength={4}
              maxLength={6}
              value={code}
              onValue={setCode}
            />
            <button type="submit" class="button button-coral" disabled={busy || code.trim() === ''}>
              {busy ? t.busy : t.verify}
            </button>
          </form>
        ) : (
          <form class="account-form" onSubmit={link}>
            <Field
              label={t.username}
              type="text"
              name="username"
              autocomplete="username"
              minLength={3}
              maxLength={32}
              value={osuUsername}
              onValue={setOsuUsername}
            />
            <Field
              label={t.password}
              type="password"
              name="password"
              autocomplete="current-password"
              minLength={8}
              maxLength={128}
              value={osuPassword}
              onValue={setOsuPassword}
            />
            <button type="submit" class="button button-coral" disabled={busy || registrationToken === ''}>
              {busy ? t.busy : t.register}
            </button>
          </form>
        )}

        {status[lang] !== '' && (
          <p class="account-status" role="status" aria-live="polite">
            {status[lang]}
          </p>
        )}
        {!desktop && (
          <p class="account-status" role="status" aria-live="polite">
            {p('Open the native desktop app to sign in.', 'برای ورود، نسخه دسکتاپ را باز کنید.')}
          </p>
        )}
      </div>
    </section>
  );
}
