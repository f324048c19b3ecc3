// The account page: the sign-in conversation one step at a time, the signed-in account, the
// switch between stored accounts, adding another one and signing out.

import { useEffect, useRef, useState } from 'preact/hooks';

import { isDesktopShell } from '../bridge/native';
import { Mixed } from '../i18n/Ltr';
import { type Words, fill, inBothLanguages, wordsIn } from '../i18n/locale';
import type { NoticeKind } from '../notices/queue';
import type { Language } from '../storage';
import './account.css';
import { type AccountEntry, readAccounts } from '../parts/accounts';
import { failureText } from '../i18n/failure';
import type { Session } from './session';
import { keyringFailure } from './keyring';
import { ACCOUNT_TEXTS, type AccountTexts } from './texts';

type Step = 'phone' | 'code' | 'profile';

const both = {
  sent: wordsIn(ACCOUNT_TEXTS, 'sent'),
  welcome: wordsIn(ACCOUNT_TEXTS, 'welcome'),
  registered: wordsIn(ACCOUNT_TEXTS, 'registered'),
  remoteRevokeFailed: wordsIn(ACCOUNT_TEXTS, 'remoteRevokeFailed'),
};

// Said for a failure that carries no words of its own.
export const CONNECTION_FAILED: Words = wordsIn(ACCOUNT_TEXTS, 'connectionFailed');
// The sign-in failures the session gives in Persian only; the English page says them in English.
const PERSIAN_FAILURES = [
  'desktopOnly',
  'sessionExpired',
  'badRenewalReply',
  'noTokenInReply',
  'badRegistrationReply',
  'restoreFailed',
  'connectionFailed',
  'authUrlMissing',
  'authUrlInvalid',
  'authUrlNotHttps',
  'authUrlNotAllowed',
] as const satisfies readonly (keyof AccountTexts)[];
const ENGLISH_OF: ReadonlyMap<string, string> = new Map(
  PERSIAN_FAILURES.map((key) => [ACCOUNT_TEXTS.fa[key], ACCOUNT_TEXTS.en[key]]),
);
const AUTH_STATUS = /^خطای احراز هویت \((\d+)\)$/;
const BOTH_LANGUAGES = /^([^\u0600-\u06ff]+?) \/ ([\u0600-\u06ff][\s\S]*)$/;

// A native failure is shown in its own words, an error object by its message, anything else by
// the fixed text; on the English page a Persian-only sign-in text is given in English.
export function accountFailureText(failure: unknown, fallback: string, language: Language): string {
  const text = failureText(failure, fallback);
  // The sign-in conversation writes some failures in both languages joined by " / ": the page
  // shows the side of its own language.
  const both = BOTH_LANGUAGES.exec(text);
  if (both) return language === 'en' ? both[1] : both[2];
  if (language !== 'en') return text;
  const status = AUTH_STATUS.exec(text);
  if (status) return fill(ACCOUNT_TEXTS.en.authFailed, { status: status[1] });
  return ENGLISH_OF.get(text) ?? text;
}

// A failure's text on both pages; a native text reads the same on each.
const failureWords = (failure: unknown, fallback: Words): Words =>
  inBothLanguages(
    (language) => keyringFailure(language, failure) ?? accountFailureText(failure, fallback[language], language),
  );

const NO_STATUS: Words = { en: '', fa: '' };
const RESTORE_FAILED_WORDS: Words = wordsIn(ACCOUNT_TEXTS, 'restoreFailed');

export interface AccountPageProps {
  language: Language;
  onNotify: (message: string, kind: NoticeKind, title?: string) => void;
  session: Session;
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
function Field({
  label,
  value,
  onValue,
  ...settings
}: { label: string; value: string; onValue: (v: string) => void } & InputSettings) {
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

export function AccountPage({ language, onNotify, session }: AccountPageProps) {
  const t = ACCOUNT_TEXTS[language];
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
      session
        .restoreSession(() => open.current)
        .then(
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
      onNotify(words[language], 'error', ACCOUNT_TEXTS[language].authenticationError);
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
    onNotify(words[language], 'success', title);
  };

  const submit = (action: () => Promise<void>, always?: () => void) => (event: Event) => {
    event.preventDefault();
    void run(action, always);
  };

  const sendCode = submit(async () => {
    await session.requestCode(phone);
    setStatus(both.sent);
    onNotify(t.sent, 'info', ACCOUNT_TEXTS[language].verificationCode);
    setStep('code');
  });

  const verify = submit(async () => {
    const result = await session.verifyCode(phone, code);
    if ('account' in result) {
      signedIn(result.account, both.welcome, ACCOUNT_TEXTS[language].signedIn);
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
      signedIn(entry, both.registered, ACCOUNT_TEXTS[language].accountLinked);
      setCode('');
      setRegistrationToken('');
    },
    () => setOsuPassword(''),
  );

  const choose = (id: string) => {
    if (id === '') return;
    void run(async () => {
      const entry = await session.switchAccount(id, accounts);
      signedIn(entry, both.welcome, ACCOUNT_TEXTS[language].signedIn);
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
    ? ACCOUNT_TEXTS[language].allSet
    : {
        phone: ACCOUNT_TEXTS[language].signInTitle,
        code: ACCOUNT_TEXTS[language].checkYourMessages,
        profile: ACCOUNT_TEXTS[language].linkYourOsuAccount,
      }[step];

  return (
    <section class="account-page" aria-labelledby="account-title">
      <div class="account-story">
        <p class="page-eyebrow account-eyebrow">
          <span class="eyebrow-mark" aria-hidden="true">
            ✳
          </span>{' '}
          {ACCOUNT_TEXTS[language].idCaption}
        </p>
        <h1 id="account-title" class="page-title account-headline">
          <Mixed text={ACCOUNT_TEXTS[language].yourOsuWorld} />
          <br />
          <span>{ACCOUNT_TEXTS[language].oneAccount}</span>
        </h1>
        <p class="account-intro">
          <Mixed text={t.intro} />
        </p>
        <ul class="account-benefits" aria-label={ACCOUNT_TEXTS[language].accountBenefits}>
          <li>
            <span class="account-benefit-icon" aria-hidden="true">
              ↗
            </span>
            <div>
              <strong>{ACCOUNT_TEXTS[language].shareTitle}</strong>
              <small>{ACCOUNT_TEXTS[language].shareText}</small>
            </div>
          </li>
          <li>
            <span class="account-benefit-icon" aria-hidden="true">
              ⌑
            </span>
            <div>
              <strong>{ACCOUNT_TEXTS[language].credentialsTitle}</strong>
              <small>{ACCOUNT_TEXTS[language].credentialsText}</small>
            </div>
          </li>
        </ul>
        <div class="account-identity-mark" aria-hidden="true" dir="ltr">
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
              {account ? ACCOUNT_TEXTS[language].accountConnected : ACCOUNT_TEXTS[language].secureSignIn}
            </p>
            <h2>{heading}</h2>
          </div>
        </div>

        {accounts.length > 0 && (
          <label class="account-switcher">
            <span>{ACCOUNT_TEXTS[language].storedAccounts}</span>
            <select
              aria-label={ACCOUNT_TEXTS[language].switchAccount}
              value={account?.id ?? ''}
              disabled={busy}
              onChange={(event) => choose((event.currentTarget as HTMLSelectElement).value)}
            >
              {!account && <option value="">{ACCOUNT_TEXTS[language].chooseAccount}</option>}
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
              <strong dir="auto">{account.username}</strong>
              <small>{ACCOUNT_TEXTS[language].authenticatedAccount}</small>
            </div>
            <div class="account-actions">
              <button
                type="button"
                class="button button-quiet account-logout"
                disabled={busy}
                onClick={() => void signOut()}
              >
                {t.logout}
              </button>
              <button type="button" class="button button-quiet" disabled={busy} onClick={addAccount}>
                {ACCOUNT_TEXTS[language].addAccount}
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

        {status[language] !== '' && (
          <p class="account-status" role="status" aria-live="polite">
            {status[language]}
          </p>
        )}
        {!desktop && (
          <p class="account-status" role="status" aria-live="polite">
            {ACCOUNT_TEXTS[language].desktopToSignIn}
          </p>
        )}
      </div>
    </section>
  );
}
