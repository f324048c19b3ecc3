// The texts of the frame: the rail, the top line, the notices and the pages still to come. The
// English record fixes the keys; the Persian one must hold exactly the same keys.

import type { Texts } from '../i18n/locale';

const en = {
  expandSidebar: 'Expand sidebar',
  collapseSidebar: 'Collapse sidebar',
  signAccount: 'Sign in / Account',
  openQuickSearch: 'Open quick search',
  stableDestination: 'Stable destination',
  setUpOsuDestination: 'Set up osu! destination',
  signIn: 'Sign in / Account',
  signInShort: 'Account',
  comingSoon: 'Coming soon',
  notifications: 'Notifications',
  dismissNotification: 'Dismiss notification',
  home: 'Home',
  collections: 'Collections',
  transferCenter: 'Transfer Center',
  downloads: 'Downloads',
  uploads: 'Uploads',
  discoverCaption: 'DISCOVER',
  myContentCaption: 'MY CONTENT',
  myMaps: 'My Maps',
  transfersCaption: 'TRANSFERS',
  shareAccountCaption: 'SHARE & ACCOUNT',
  goMyMaps: 'My Maps',
  goDiscoverMaps: 'Discover maps',
  goReceiveShare: 'Receive a share',
  comingLater: 'This page arrives in a later version of quarn.',
};

export type ShellTexts = Texts<keyof typeof en>;

const fa: ShellTexts = {
  expandSidebar: 'بازکردن نوار کناری',
  collapseSidebar: 'جمع‌کردن نوار کناری',
  signAccount: 'ورود / حساب',
  openQuickSearch: 'جست‌وجوی سریع',
  stableDestination: 'مقصد استیبل',
  setUpOsuDestination: 'تنظیم نصب osu!\u200e',
  signIn: 'ورود به حساب',
  signInShort: 'ورود',
  comingSoon: 'به‌زودی',
  notifications: 'اعلان‌ها',
  dismissNotification: 'بستن اعلان',
  home: 'خانه',
  collections: 'مجموعه‌ها',
  transferCenter: 'مرکز انتقال',
  downloads: 'دریافت‌ها',
  uploads: 'بارگذاری‌ها',
  discoverCaption: 'کشف',
  myContentCaption: 'محتوای من',
  myMaps: 'نقشه‌های من',
  transfersCaption: 'انتقال‌ها',
  shareAccountCaption: 'اشتراک و حساب',
  goMyMaps: 'کتابخانه من',
  goDiscoverMaps: 'کشف نقشه‌ها',
  goReceiveShare: 'دریافت اشتراک',
  comingLater: 'این صفحه در نسخه‌ای بعدی از quarn اضافه می‌شود.',
};

export const SHELL_TEXTS: Readonly<{ en: ShellTexts; fa: ShellTexts }> = { en, fa };
