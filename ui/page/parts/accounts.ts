// The page's list of signed-in accounts and the active account id, kept in web storage. Tokens
// never come here: they live only in the operating system's credential store.

import { useEffect, useState } from 'preact/hooks';

import { readCopied, readWithLegacy, removeBoth, writeBoth, writeCurrent } from '../storage';

export interface AccountEntry {
  id: string;
  username: string;
}

export const MAX_ACCOUNTS = 20;
const MAX_READ = MAX_ACCOUNTS * 2;
const MAX_ID = 128;
const MAX_USERNAME = 64;

export const INVALID_ACCOUNT = 'Invalid account metadata';

const LIST = 'accounts-v1';
const ACTIVE = 'account-id';
export const ACCOUNT_CHANGE_EVENTS = ['quarn-active-account-change', 'tolvek-active-account-change'] as const;

const boundedText = (value: unknown, max: number): value is string =>
  typeof value === 'string' && value.length >= 1 && value.length <= max;

export function isValidAccount(value: unknown): value is AccountEntry {
  if (typeof value !== 'object' || value === null) return false;
  const { id, username } = value as Record<string, unknown>;
  return boundedText(id, MAX_ID) && boundedText(username, MAX_USERNAME);
}

export const activeAccountId = (): string => readWithLegacy(ACTIVE) ?? '';

function announceAccountChange(): void {
  for (const name of ACCOUNT_CHANGE_EVENTS) window.dispatchEvent(new Event(name));
}

function parseList(text: string): AccountEntry[] {
  const value: unknown = JSON.parse(text);
  if (!Array.isArray(value)) return [];
  const byId = new Map<string, AccountEntry>();
  for (const element of value.slice(0, MAX_READ)) {
    if (isValidAccount(element)) {
      // A repeated id keeps its first place and takes the later name.
      byId.set(element.id, { id: element.id, username: element.username });
    }
    if (byId.size >= MAX_ACCOUNTS) break;
  }
  return [...byId.values()];
}

export function readAccounts(): AccountEntry[] {
  try {
    let text = readCopied(LIST);
    if (text === null) {
      // Before the list existed only the active id was kept.
      const lone = readWithLegacy(ACTIVE);
      if (lone === null || lone === '' || lone.length > MAX_ID) return [];
      text = JSON.stringify([{ id: lone, username: lone }]);
      writeCurrent(LIST, text);
    }
    return parseList(text);
  } catch {
    return [];
  }
}

function writeList(list: AccountEntry[]): void {
  writeBoth(LIST, JSON.stringify(list.map(({ id, username }) => ({ id, username }))));
}

// Puts the entry last (the newest), drops the oldest beyond the limit and makes it active.
export function rememberAccount(entry: AccountEntry): AccountEntry[] {
  if (!isValidAccount(entry)) throw new Error(INVALID_ACCOUNT);
  const list = [...readAccounts().filter((a) => a.id !== entry.id), { id: entry.id, username: entry.username }].slice(
    -MAX_ACCOUNTS,
  );
  writeList(list);
  writeBoth(ACTIVE, entry.id);
  announceAccountChange();
  return list;
}

export function activateAccount(id: string): boolean {
  if (!readAccounts().some((a) => a.id === id)) return false;
  writeBoth(ACTIVE, id);
  announceAccountChange();
  return true;
}

export function forgetAccount(id: string): { accounts: AccountEntry[]; activeId: string | null } {
  const accounts = readAccounts().filter((a) => a.id !== id);
  writeList(accounts);
  let activeId: string | null = activeAccountId() || null;
  if (activeId === id) {
    removeBoth(ACTIVE);
    activeId = null;
  }
  announceAccountChange();
  return { accounts, activeId };
}

// The active account id, re-read whenever this or another document of the profile changes it.
export function useActiveAccountId(): string {
  const [id, setId] = useState(activeAccountId);
  useEffect(() => {
    const update = () => setId(activeAccountId());
    const names = [...ACCOUNT_CHANGE_EVENTS, 'storage'];
    for (const name of names) window.addEventListener(name, update);
    update();
    return () => {
      for (const name of names) window.removeEventListener(name, update);
    };
  }, []);
  return id;
}
