// Who is signed in, as the catalog pages need it: the active account's id (sent as `accountId`)
// and its user name (to tell the user's own collections from others'). The shell keeps the id
// current; the name is looked up in the stored account list. The sign-in work replaces
// `ACCOUNT_SOURCE.username` with its account store's own lookup.

import { readWithLegacy } from '../storage';

export interface AccountSource {
  // The user name of the account with this id, or '' when it is not known.
  username(accountId: string): string;
}

function storedUsername(accountId: string): string {
  if (accountId === '') return '';
  try {
    const list: unknown = JSON.parse(readWithLegacy('accounts-v1') ?? '[]');
    if (!Array.isArray(list)) return '';
    for (const entry of list.slice(0, 40)) {
      if (typeof entry !== 'object' || entry === null) continue;
      const { id, username } = entry as Record<string, unknown>;
      if (id === accountId && typeof username === 'string') return username;
    }
  } catch {
    // an unreadable list knows nobody
  }
  return '';
}

export const ACCOUNT_SOURCE: AccountSource = { username: storedUsername };
