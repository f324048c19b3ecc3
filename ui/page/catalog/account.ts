// Who is signed in, as the catalog pages need it: the active account's id (sent as `accountId`)
// and its user name (to tell the user's own collections from others'). The shell keeps the id
// current; the name comes from the account store.

import { readAccounts } from '../parts/accounts';

export interface AccountSource {
  // The user name of the account with this id, or '' when it is not known.
  username(accountId: string): string;
}

function storedUsername(accountId: string): string {
  if (accountId === '') return '';
  return readAccounts().find((entry) => entry.id === accountId)?.username ?? '';
}

export const ACCOUNT_SOURCE: AccountSource = { username: storedUsername };
