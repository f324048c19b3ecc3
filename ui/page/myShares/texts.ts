// The texts of the page of the user's own shares. The English record fixes the keys; the
// Persian one must hold exactly the same keys.

import type { Texts } from '../i18n/locale';

const en = {
  myShares: 'My shares',
  refresh: 'Refresh',
  loading: 'Loading shares…',
  signIn: 'Sign in to manage your shares.',
  empty: 'You have not created any shares yet.',
  codeAccess: 'Active',
  protectedShare: 'PIN protected',
  revoked: 'Revoked',
  expired: 'Expired',
  invalidExpiry: 'Expiry unavailable',
  revoke: 'Revoke link',
  loadMore: 'Load more',
  revokeConfirm: 'Revoke this share link? Anyone using it will lose access.',
  desktopOnly: 'Share management is available in the desktop app.',
  apiMissing: 'The local staging API is not configured for this build.',
  kicker: 'SHARE CODE',
  untitled: 'Shared collection',
  public: 'Public catalog',
  private: 'Private share',
  byCode: 'Code access',
  items: 'items',
  item: 'item',
  expires: 'Expires',
  unavailable: 'Unavailable',
  loadFailed: 'Could not load shares.',
  revokeFailed: 'Could not revoke share.',
};

export type SharesTexts = Texts<keyof typeof en>;

const fa: SharesTexts = {
  myShares: 'اشتراک‌های من',
  refresh: 'تازه‌سازی',
  loading: 'در حال دریافت اشتراک‌ها…',
  signIn: 'برای مدیریت اشتراک‌ها وارد شوید.',
  empty: 'هنوز اشتراکی نساخته‌اید.',
  codeAccess: 'فعال',
  protectedShare: 'محافظت‌شده با پین',
  revoked: 'لغوشده',
  expired: 'منقضی‌شده',
  invalidExpiry: 'تاریخ انقضا نامشخص است',
  revoke: 'لغو پیوند',
  loadMore: 'موارد بیشتر',
  revokeConfirm: 'این پیوند لغو شود؟ دسترسی کاربران آن قطع می‌شود.',
  desktopOnly: 'مدیریت اشتراک‌ها در برنامه دسکتاپ در دسترس است.',
  apiMissing: 'API محلی استیجینگ برای این نسخه تنظیم نشده است.',
  kicker: 'کد اشتراک',
  untitled: 'مجموعه اشتراکی',
  public: 'نمایش در کاتالوگ',
  private: 'اشتراک خصوصی',
  byCode: 'دسترسی با کد',
  items: 'مورد',
  item: 'مورد',
  expires: 'انقضا',
  unavailable: 'نامشخص',
  loadFailed: 'دریافت اشتراک‌ها ممکن نشد.',
  revokeFailed: 'لغو اشتراک ممکن نشد.',
};

export const SHARES_TEXTS: Readonly<{ en: SharesTexts; fa: SharesTexts }> = { en, fa };
