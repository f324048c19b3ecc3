// The sign-in conversation with the share service, held by the page itself. The native side only
// keeps what comes out of it: tokens go straight to the credential store and are read back from
// there when a request needs one. No token is ever kept in state, web storage, a message, the
// console or an address; it lives only in the local variables of the call that needs it.

import { type NativeApiTable, isDesktopShell } from '../bridge/native';
import { DEFAULT_API_BASE_URL } from '../config';
import { fill } from '../i18n/locale';
import {
  type AccountEntry,
  activateAccount,
  activeAccountId,
  forgetAccount,
  readAccounts,
  rememberAccount,
} from '../parts/accounts';
import { checkAuthBaseUrl } from './authUrl';
import { ACCOUNT_TEXTS } from './texts';

export const DESKTOP_ONLY = ACCOUNT_TEXTS.fa.desktopOnly;
export const NO_CONNECTION =
  'Could not connect to the quarn API. Check your internet connection and try again. / اتصال به API برقرار نشد؛ اتصال اینترنت را بررسی و دوباره تلاش کنید.';
export const SESSION_EXPIRED = ACCOUNT_TEXTS.fa.sessionExpired;
export const BAD_RENEWAL_REPLY = ACCOUNT_TEXTS.fa.badRenewalReply;
export const NO_TOKEN_IN_REPLY = ACCOUNT_TEXTS.fa.noTokenInReply;
export const NO_ACCOUNT_ID_IN_REPLY = 'The sign-in reply carries no account id. / پاسخ ورود شناسه حساب ندارد.';
export const BAD_REGISTRATION_REPLY = ACCOUNT_TEXTS.fa.badRegistrationReply;
export const ACCOUNT_NOT_FOUND = 'Stored account not found';
export const NO_STORED_SESSION = 'No secure session is stored for this account';
export const UNVERIFIED_SESSION = 'Could not verify the selected account session';
export const RESTORE_FAILED = ACCOUNT_TEXTS.fa.restoreFailed;
export const INVALID_JSON_REPLY = 'The service sent a reply that is not valid JSON.';
export const authErrorText = (status: number): string => fill(ACCOUNT_TEXTS.fa.authFailed, { status });

export type JsonObject = Record<string, unknown>;

// A failure of a sign-in request. `refused` marks a definite no from the service (401, or an
// invalid grant), which a caller treats differently from a reply that never came.
export class AuthError extends Error {
  readonly status: number | null;
  readonly refused: boolean;

  constructor(message: string, status: number | null = null, refused = false) {
    super(message);
    this.name = 'AuthError';
    this.status = status;
    this.refused = refused;
  }
}

const isRefusal = (failure: unknown): boolean => failure instanceof AuthError && failure.refused;

// The engine's own parse messages quote the text they stopped at, which may be a token.
function parseJson(text: string): unknown {
  try {
    return JSON.parse(text);
  } catch {
    throw new AuthError(INVALID_JSON_REPLY, null);
  }
}

const asObject = (value: unknown): JsonObject =>
  typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as JsonObject) : {};

const nonEmptyText = (value: unknown): value is string => typeof value === 'string' && value !== '';

export interface ProfileReply {
  status: number;
  body: string;
}

type Api = Pick<
  NativeApiTable,
  'readToken' | 'readRefreshToken' | 'storeToken' | 'storeRefreshedSession' | 'deleteToken' | 'getOrCreateDeviceUuid'
>;

export interface SessionDeps {
  api: Api;
  fetch?: typeof fetch;
  baseUrl?: () => string;
  isDesktop?: () => boolean;
}

export type RestoreOutcome =
  { kind: 'none' } | { kind: 'signedIn'; account: AccountEntry } | { kind: 'forgotten'; accounts: AccountEntry[] };

export function createSession({
  api,
  fetch: fetchFn = (input, init) => globalThis.fetch(input, init),
  baseUrl = () => DEFAULT_API_BASE_URL,
  isDesktop = isDesktopShell,
}: SessionDeps) {
  const pendingRenewals = new Map<string, Promise<string>>();

  // No cookies or other ambient credentials, and a redirect fails the request.
  const requestInit = (init: RequestInit): RequestInit => ({
    ...init,
    credentials: 'omit',
    redirect: 'error',
    cache: 'no-store',
    referrerPolicy: 'no-referrer',
  });

  async function authRequest(action: string, body: JsonObject, token?: string): Promise<JsonObject> {
    if (!isDesktop()) throw new AuthError(DESKTOP_ONLY);
    const headers: Record<string, string> = { 'Content-Type': 'application/json' };
    if (token !== undefined) headers.Authorization = `Token ${token}`;
    let response: Response;
    let text = '';
    try {
      const url = `${checkAuthBaseUrl(baseUrl())}/api/v1/auth/${action}/`;
      response = await fetchFn(url, requestInit({ method: 'POST', headers, body: JSON.stringify(body) }));
      if (response.status !== 204) text = await response.text();
    } catch {
      throw new AuthError(NO_CONNECTION);
    }
    const value = response.status === 204 ? {} : parseJson(text);
    if (response.status < 200 || response.status > 299) {
      const reply = asObject(value);
      const message = nonEmptyText(reply.error) ? reply.error : authErrorText(response.status);
      const refused = response.status === 401 || reply.error === 'invalid_grant';
      throw new AuthError(message, response.status, refused);
    }
    return asObject(value);
  }

  async function fetchProfile(token: string): Promise<ProfileReply> {
    const url = `${checkAuthBaseUrl(baseUrl())}/api/v1/auth/profile/`;
    try {
      const response = await fetchFn(url, requestInit({ method: 'GET', headers: { Authorization: `Token ${token}` } }));
      return { status: response.status, body: await response.text() };
    } catch {
      throw new AuthError(NO_CONNECTION);
    }
  }

  async function renew(accountId: string): Promise<string> {
    const sent = await api.readRefreshToken(accountId);
    if (!nonEmptyText(sent)) throw new AuthError(SESSION_EXPIRED, null, true);
    const device = await api.getOrCreateDeviceUuid();
    let reply: JsonObject;
    try {
      reply = await authRequest('refresh', { refresh_token: sent, device_uuid: device });
    } catch (failure) {
      if (!isRefusal(failure)) throw failure;
      // Another running copy may have renewed this account a moment ago with the same refresh
      // token; its new one is in the store now, and one more try with it keeps both signed in.
      const stored = await api.readRefreshToken(accountId);
      if (!nonEmptyText(stored) || stored === sent) throw failure;
      reply = await authRequest('refresh', { refresh_token: stored, device_uuid: device });
    }
    const { token, refresh_token: refreshToken, offline_grant: grant } = reply;
    if (!nonEmptyText(token) || !nonEmptyText(refreshToken)) throw new AuthError(BAD_RENEWAL_REPLY);
    await api.storeRefreshedSession(accountId, token, refreshToken, typeof grant === 'string' ? grant : null);
    return token;
  }

  // One renewal per account at a time: every caller meanwhile shares it and its outcome.
  function refreshSession(accountId: string): Promise<string> {
    const pending = pendingRenewals.get(accountId);
    if (pending) return pending;
    const renewal = renew(accountId).finally(() => {
      if (pendingRenewals.get(accountId) === renewal) pendingRenewals.delete(accountId);
    });
    pendingRenewals.set(accountId, renewal);
    return renewal;
  }

  async function completeSignIn(reply: JsonObject, fallbackName?: string): Promise<AccountEntry> {
    const { token, refresh_token: refreshToken, offline_grant: grant } = reply;
    if (!nonEmptyText(token)) throw new AuthError(NO_TOKEN_IN_REPLY);
    // Only the service's own user id names an account: a name or a phone number would end up in
    // web storage and in the credential store's account names.
    const user = asObject(reply.user);
    const rawId = user.id;
    const id = nonEmptyText(rawId) ? rawId : typeof rawId === 'number' && Number.isFinite(rawId) ? String(rawId) : '';
    if (id === '') throw new AuthError(NO_ACCOUNT_ID_IN_REPLY);
    const username =
      user.username !== undefined && user.username !== null && user.username !== ''
        ? String(user.username)
        : fallbackName || id;
    await api.storeToken(
      id,
      token,
      typeof refreshToken === 'string' ? refreshToken : '',
      typeof grant === 'string' ? grant : null,
    );
    const entry = { id, username };
    rememberAccount(entry);
    return entry;
  }

  async function requestCode(phone: string): Promise<void> {
    await authRequest('request-otp', { phone_number: phone });
  }

  async function verifyCode(
    phone: string,
    code: string,
  ): Promise<{ account: AccountEntry } | { registrationToken: string }> {
    const device = await api.getOrCreateDeviceUuid();
    const reply = await authRequest('verify-otp', { phone_number: phone, code, device_uuid: device });
    if (reply.status === 'authenticated') return { account: await completeSignIn(reply) };
    if (typeof reply.registration_token === 'string') return { registrationToken: reply.registration_token };
    throw new AuthError(BAD_REGISTRATION_REPLY);
  }

  async function linkAccount(
    registrationToken: string,
    osuUsername: string,
    osuPassword: string,
  ): Promise<AccountEntry> {
    const device = await api.getOrCreateDeviceUuid();
    const reply = await authRequest('link-account', {
      registration_token: registrationToken,
      osu_username: osuUsername,
      osu_password: osuPassword,
      device_uuid: device,
    });
    return completeSignIn(reply, osuUsername);
  }

  // Deletes the account's credentials and forgets it; the forgetting happens even when the
  // deletion fails, whose failure is then passed on.
  async function dropAccount(id: string): Promise<RestoreOutcome> {
    let deletion: unknown = null;
    try {
      await api.deleteToken(id);
    } catch (failure) {
      deletion = failure ?? RESTORE_FAILED;
    }
    const { accounts } = forgetAccount(id);
    if (deletion !== null) throw deletion;
    return { kind: 'forgotten', accounts };
  }

  // Checks the active account's stored session with the service. `isOpen` tells whether the
  // page that asked is still shown: once it is gone nothing is activated any more.
  async function restoreSession(isOpen: () => boolean = () => true): Promise<RestoreOutcome> {
    const id = activeAccountId();
    if (id === '') return { kind: 'none' };
    const token = await api.readToken(id);
    if (!isOpen()) return { kind: 'none' };
    if (!nonEmptyText(token)) return { kind: 'forgotten', accounts: forgetAccount(id).accounts };
    let profile = await fetchProfile(token);
    if (profile.status === 401) {
      let renewed: string;
      try {
        renewed = await refreshSession(id);
      } catch (failure) {
        // Only a definite refusal ends the session; a renewal that never reached the service
        // keeps the account and its credentials for the next try.
        if (isRefusal(failure)) return dropAccount(id);
        throw failure;
      }
      profile = await fetchProfile(renewed);
    }
    if (profile.status < 200 || profile.status > 299) {
      if (profile.status === 401) return dropAccount(id);
      return { kind: 'none' };
    }
    const body = asObject(parseJson(profile.body));
    const account = { id, username: nonEmptyText(body.username) ? body.username : id };
    if (!isOpen()) return { kind: 'none' };
    activateAccount(id);
    return { kind: 'signedIn', account };
  }

  async function switchAccount(id: string, shown: AccountEntry[]): Promise<AccountEntry> {
    const entry = shown.find((a) => a.id === id);
    if (!entry) throw new AuthError(ACCOUNT_NOT_FOUND);
    const token = await api.readToken(id);
    if (!nonEmptyText(token)) throw new AuthError(NO_STORED_SESSION);
    let profile = await fetchProfile(token);
    if (profile.status === 401) profile = await fetchProfile(await refreshSession(id));
    if (profile.status < 200 || profile.status > 299) throw new AuthError(UNVERIFIED_SESSION);
    const body = asObject(parseJson(profile.body));
    const account = { id, username: nonEmptyText(body.username) ? body.username : entry.username };
    rememberAccount(account);
    return account;
  }

  // Never fails: the answer is whether the service confirmed that the session is revoked.
  async function signOut(account: AccountEntry): Promise<{ confirmed: boolean; accounts: AccountEntry[] }> {
    let confirmed = false;
    try {
      const token = await api.readToken(account.id);
      if (nonEmptyText(token)) {
        await authRequest('logout', {}, token);
        confirmed = true;
      }
    } catch {
      confirmed = false;
    }
    try {
      await api.deleteToken(account.id);
    } catch {
      confirmed = false;
    }
    return { confirmed, accounts: forgetAccount(account.id).accounts };
  }

  return {
    authRequest,
    fetchProfile,
    refreshSession,
    completeSignIn,
    requestCode,
    verifyCode,
    linkAccount,
    restoreSession,
    switchAccount,
    signOut,
    readAccounts,
  };
}

export type Session = ReturnType<typeof createSession>;
