// The list of the signed-in user's shares and what the page does with it: loading it fifty at a
// time for the active account, and revoking a live link. The state lives in a small store so that
// an answer compares against the list as it is when the answer lands.

import { type NativeApiTable } from '../bridge/native';
import { createFieldStore } from '../store/store';
import { failureText } from '../i18n/failure';
import type { Language } from '../storage';
import { SHARES_TEXTS } from './texts';
import type { MyShare } from '../bridge/records';

export const PAGE_SIZE = 50;
export const LOAD_FAILED = SHARES_TEXTS.en.loadFailed;
export const REVOKE_FAILED = SHARES_TEXTS.en.revokeFailed;

// The calls the list makes.
export type SharesApi = Pick<NativeApiTable, 'listMyShares' | 'revokeMyShare'>;

export interface SharesState {
  shares: MyShare[];
  total: number;
  nextOffset: number;
  // A page that comes back empty ends the list, whatever the count said.
  exhausted: boolean;
  loading: boolean;
  message: string;
  // The code of the share being revoked, or null.
  revoking: string | null;
}

export const INITIAL_SHARES: SharesState = {
  shares: [],
  total: 0,
  nextOffset: 0,
  exhausted: false,
  loading: false,
  message: '',
  revoking: null,
};

// What the list is given, read as it is at the moment it is needed.
export interface SharesContext {
  api: SharesApi;
  apiBaseUrl: string;
  desktop: boolean;
  language: Language;
  accountId: string;
  now: () => number;
  // The page's own question, answered at once or later.
  confirm: (text: string) => boolean | Promise<boolean>;
  // Told the code of each share revoked here.
  onRevoked?: (code: string) => void;
}

export function createMyShares(context: () => SharesContext) {
  const store = createFieldStore(INITIAL_SHARES);
  const { dispatch } = store;
  const get = store.getState;
  const texts = () => SHARES_TEXTS[context().language];
  let loadingNow = false;
  let revokingNow = false;
  // Once the page is gone nothing is written any more.
  let live = true;
  // Answers for an account that is no longer the active one are dropped.
  let generation = 0;

  async function load(reset: boolean, account = context().accountId): Promise<void> {
    if (loadingNow) return;
    const { api, apiBaseUrl, desktop } = context();
    const t = texts();
    if (!desktop) return dispatch({ message: t.desktopOnly });
    if (apiBaseUrl === '') return dispatch({ message: t.apiMissing });
    if (account === '') return;
    const offset = reset ? 0 : get().nextOffset;
    const mine = ++generation;
    const current = () => live && mine === generation;
    loadingNow = true;
    dispatch({ loading: true, message: '' });
    try {
      const page = await api.listMyShares(account, apiBaseUrl, PAGE_SIZE, offset);
      if (!current()) return;
      dispatch({
        shares: reset ? page.results : [...get().shares, ...page.results],
        total: page.count,
        nextOffset: offset + page.results.length,
        exhausted: page.results.length === 0,
      });
    } catch (failure) {
      if (current()) dispatch({ message: failureText(failure, t.loadFailed) });
    } finally {
      if (current()) {
        loadingNow = false;
        dispatch({ loading: false });
      }
    }
  }

  // The list of another account (or the first one): what was shown goes, and its first page loads.
  function showAccount(account: string): Promise<void> {
    dispatch({ shares: [], total: 0, nextOffset: 0, exhausted: false });
    loadingNow = false;
    return load(true, account);
  }

  async function revoke(code: string): Promise<void> {
    const { api, apiBaseUrl, accountId, confirm, now, onRevoked } = context();
    const t = texts();
    if (accountId === '' || apiBaseUrl === '' || revokingNow) return;
    revokingNow = true;
    if (!(await confirm(t.revokeConfirm))) {
      revokingNow = false;
      return;
    }
    dispatch({ revoking: code, message: '' });
    try {
      await api.revokeMyShare(accountId, apiBaseUrl, code);
      const at = new Date(now()).toISOString();
      onRevoked?.(code);
      if (live) dispatch({ shares: get().shares.map((s) => (s.share_code === code ? { ...s, revoked_at: at } : s)) });
    } catch (failure) {
      if (live) dispatch({ message: failureText(failure, t.revokeFailed) });
    } finally {
      revokingNow = false;
      if (live) dispatch({ revoking: null });
    }
  }

  return {
    state: get,
    subscribe: store.subscribe,
    load,
    showAccount,
    revoke,
    close: () => {
      live = false;
    },
  };
}

export type MyShares = ReturnType<typeof createMyShares>;
