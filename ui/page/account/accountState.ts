// The account page's state and what it does with it: the sign-in conversation one step at a
// time (phone, code, osu! profile), restoring the stored session when the page opens, switching
// between stored accounts, adding another one and signing out. The state lives in a small store;
// the conversation itself is the session's.

import { createFieldStore } from '../store/store';
import { failureText } from '../i18n/failure';
import { type Words, fill, inBothLanguages, wordsIn } from '../i18n/locale';
import type { NoticeKind } from '../notices/queue';
import type { Language } from '../storage';
import { type AccountEntry, readAccounts } from '../parts/accounts';
import { keyringFailure } from './keyring';
import type { Session } from './session';
import { ACCOUNT_TEXTS, type AccountTexts } from './texts';

export type Step = 'phone' | 'code' | 'profile';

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

export const NO_STATUS: Words = { en: '', fa: '' };
const RESTORE_FAILED_WORDS: Words = wordsIn(ACCOUNT_TEXTS, 'restoreFailed');

export interface AccountState {
  phone: string;
  code: string;
  registrationToken: string;
  step: Step;
  osuUsername: string;
  osuPassword: string;
  // The signed-in account, or null while signing in.
  account: AccountEntry | null;
  accounts: AccountEntry[];
  // Kept in both languages, so a language switch rewrites the line.
  status: Words;
  busy: boolean;
}

export const initialAccountState = (): AccountState => ({
  phone: '',
  code: '',
  registrationToken: '',
  step: 'phone',
  osuUsername: '',
  osuPassword: '',
  account: null,
  accounts: readAccounts(),
  status: NO_STATUS,
  busy: false,
});

// What the page is given, read as it is at the moment it is needed.
export interface AccountContext {
  session: Session;
  language: Language;
  desktop: boolean;
  onNotify: (message: string, kind: NoticeKind, title?: string) => void;
}

// Leaves the conversation at its first step, with no half-typed secret in it.
const RESTARTED = { step: 'phone', registrationToken: '', osuPassword: '' } as const;

export function createAccount(context: () => AccountContext, initial: AccountState = initialAccountState()) {
  const store = createFieldStore(initial);
  const { dispatch } = store;
  const get = store.getState;
  // Whether the page is shown: a restore that ends after it closed activates nothing.
  let open = false;

  // Checks the stored session of the active account as the page opens.
  function start(): void {
    open = true;
    const { desktop, session } = context();
    if (!desktop) return;
    dispatch({ accounts: readAccounts() });
    session
      .restoreSession(() => open)
      .then(
        (outcome) => {
          if (!open) return;
          if (outcome.kind === 'signedIn') dispatch({ account: outcome.account });
          else if (outcome.kind === 'forgotten') dispatch({ accounts: outcome.accounts });
        },
        (failure: unknown) => {
          if (open) dispatch({ status: failureWords(failure, RESTORE_FAILED_WORDS) });
        },
      );
  }

  // One step of the conversation: busy while it runs, and its failure said on the page and told.
  async function run(step: (language: Language) => Promise<void>, always?: () => void): Promise<void> {
    const { language, onNotify } = context();
    dispatch({ busy: true, status: NO_STATUS });
    try {
      await step(language);
    } catch (failure) {
      const words = failureWords(failure, CONNECTION_FAILED);
      dispatch({ status: words });
      onNotify(words[language], 'error', ACCOUNT_TEXTS[language].authenticationError);
    } finally {
      always?.();
      dispatch({ busy: false });
    }
  }

  function signedIn(language: Language, entry: AccountEntry, text: Words, title: string): void {
    const words = { en: `${text.en} ${entry.username}`, fa: `${text.fa} ${entry.username}` };
    dispatch({ accounts: readAccounts(), account: entry, status: words });
    context().onNotify(words[language], 'success', title);
  }

  const sendCode = () =>
    run(async (language) => {
      await context().session.requestCode(get().phone);
      dispatch({ status: both.sent });
      context().onNotify(ACCOUNT_TEXTS[language].sent, 'info', ACCOUNT_TEXTS[language].verificationCode);
      dispatch({ step: 'code' });
    });

  const verify = () =>
    run(async (language) => {
      const { phone, code } = get();
      const result = await context().session.verifyCode(phone, code);
      if ('account' in result) {
        signedIn(language, result.account, both.welcome, ACCOUNT_TEXTS[language].signedIn);
        dispatch({ code: '' });
      } else dispatch({ registrationToken: result.registrationToken, step: 'profile' });
    });

  // The password is the game account's own: it leaves the field after every attempt.
  const link = () =>
    run(
      async (language) => {
        const { registrationToken, osuUsername, osuPassword } = get();
        dispatch({ osuPassword: '' });
        const entry = await context().session.linkAccount(registrationToken, osuUsername, osuPassword);
        signedIn(language, entry, both.registered, ACCOUNT_TEXTS[language].accountLinked);
        dispatch({ code: '', registrationToken: '' });
      },
      () => dispatch({ osuPassword: '' }),
    );

  async function choose(id: string): Promise<void> {
    if (id === '') return;
    await run(async (language) => {
      const entry = await context().session.switchAccount(id, get().accounts);
      signedIn(language, entry, both.welcome, ACCOUNT_TEXTS[language].signedIn);
    });
  }

  async function signOut(): Promise<void> {
    const { account } = get();
    if (!account) return;
    dispatch({ busy: true, status: NO_STATUS });
    try {
      const { confirmed, accounts } = await context().session.signOut(account);
      dispatch({ ...RESTARTED, accounts, account: null, status: confirmed ? NO_STATUS : both.remoteRevokeFailed });
    } finally {
      dispatch({ busy: false });
    }
  }

  return {
    state: get,
    subscribe: store.subscribe,
    start,
    close: () => {
      open = false;
    },
    setPhone: (phone: string) => dispatch({ phone }),
    setCode: (code: string) => dispatch({ code }),
    setOsuUsername: (osuUsername: string) => dispatch({ osuUsername }),
    setOsuPassword: (osuPassword: string) => dispatch({ osuPassword }),
    sendCode,
    verify,
    link,
    choose,
    // Back to the first step for another account, the stored ones kept.
    addAccount: () => dispatch({ ...RESTARTED, account: null, code: '', status: NO_STATUS }),
    signOut,
  };
}

export type Account = ReturnType<typeof createAccount>;
