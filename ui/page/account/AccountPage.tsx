// The account page: the sign-in conversation one step at a time, the signed-in account, the
// switch between stored accounts, adding another one and signing out.

import { useEffect } from 'preact/hooks';

import { isDesktopShell } from '../bridge/native';
import { useFlow, useSource } from '../store/store';
import { Mixed } from '../i18n/Ltr';
import type { NoticeKind } from '../notices/queue';
import type { Language } from '../storage';
import './account.css';
import { type Step, createAccount } from './accountState';
import type { Session } from './session';
import { ACCOUNT_TEXTS } from './texts';

export { CONNECTION_FAILED, accountFailureText } from './accountState';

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

  const page = useFlow(createAccount, { session, language, desktop, onNotify });
  const { phone, code, registrationToken, step, osuUsername, osuPassword, account, accounts, status, busy } =
    useSource(page);

  useEffect(() => {
    page.start();
    return page.close;
  }, []);

  const submit = (action: () => Promise<void>) => (event: Event) => {
    event.preventDefault();
    void action();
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
              onChange={(event) => void page.choose((event.currentTarget as HTMLSelectElement).value)}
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
                onClick={() => void page.signOut()}
              >
                {t.logout}
              </button>
              <button type="button" class="button button-quiet" disabled={busy} onClick={page.addAccount}>
                {ACCOUNT_TEXTS[language].addAccount}
              </button>
            </div>
          </div>
        ) : step === 'phone' ? (
          <form class="account-form" onSubmit={submit(page.sendCode)}>
            <Field
              label={t.phone}
              type="tel"
              name="phone"
              autocomplete="tel"
              inputMode="tel"
              maxLength={20}
              placeholder="09123456789"
              value={phone}
              onValue={page.setPhone}
            />
            <button type="submit" class="button button-coral" disabled={busy || phone.trim() === ''}>
              {busy ? t.busy : t.request}
            </button>
          </form>
        ) : step === 'code' ? (
          <form class="account-form" onSubmit={submit(page.verify)}>
            <Field
              label={t.code}
              type="text"
              name="code"
              autocomplete="one-time-code"
              inputMode="numeric"
              minLength={4}
              maxLength={6}
              value={code}
              onValue={page.setCode}
            />
            <button type="submit" class="button button-coral" disabled={busy || code.trim() === ''}>
              {busy ? t.busy : t.verify}
            </button>
          </form>
        ) : (
          <form class="account-form" onSubmit={submit(page.link)}>
            <Field
              label={t.username}
              type="text"
              name="username"
              autocomplete="username"
              minLength={3}
              maxLength={32}
              value={osuUsername}
              onValue={page.setOsuUsername}
            />
            <Field
              label={t.password}
              type="password"
              name="password"
              autocomplete="current-password"
              minLength={8}
              maxLength={128}
              value={osuPassword}
              onValue={page.setOsuPassword}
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
