// The user's shares behind the fake bridge, for the My shares list and its page.

import type { MyShare } from '../bridge/records';
import { type Script, installFakeBridge } from './fakeBridge';

export const share = (n: number, extra: Partial<MyShare> = {}): MyShare => ({
  share_code: n.toString(16).toUpperCase().padStart(32, '0'),
  title: `Share ${n}`,
  is_public: false,
  pin_protected: false,
  items_count: 2,
  expires_at: '2027-01-01T00:00:00Z',
  revoked_at: null,
  ...extra,
});

// The service holds `held` shares per account; pages are cut from them as the native side does.
export function serve(held: Record<string, MyShare[]>, overrides: Script = {}) {
  return installFakeBridge({
    list_my_shares: (a) => {
      const all = held[a.accountId as string] ?? [];
      const offset = a.offset as number;
      return { value: { count: all.length, results: all.slice(offset, offset + (a.limit as number)) } };
    },
    revoke_my_share: { value: null },
    ...overrides,
  });
}
