// The texts of the notices. The English record fixes the keys; the Persian one must hold exactly
// the same keys.

import type { Texts } from '../i18n/locale';

const en = {
  notifications: 'Notifications',
  dismissNotification: 'Dismiss notification',
};

export type NoticeTexts = Texts<keyof typeof en>;

const fa: NoticeTexts = {
  notifications: 'اعلان‌ها',
  dismissNotification: 'بستن اعلان',
};

export const NOTICE_TEXTS: Readonly<{ en: NoticeTexts; fa: NoticeTexts }> = { en, fa };
