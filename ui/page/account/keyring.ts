// The native side's one text for a credential store that is locked or cannot be reached, shown
// in the page's language. It may arrive after a cause's prefix ("…: " + text).

import { pick } from '../i18n/locale';
import type { Language } from '../storage';

export const KEYRING_UNAVAILABLE = 'The desktop keyring is locked or unavailable; unlock it and try again.';
const KEYRING_UNAVAILABLE_FA = 'دسته‌کلید دسکتاپ قفل است یا در دسترس نیست؛ قفل آن را باز کنید و دوباره تلاش کنید.';

// The keyring text in `language` when the failure is that one, else null.
export function keyringFailure(language: Language, failure: unknown): string | null {
  const text = typeof failure === 'string' ? failure : failure instanceof Error ? failure.message : '';
  return text.endsWith(KEYRING_UNAVAILABLE) ? pick(language, KEYRING_UNAVAILABLE, KEYRING_UNAVAILABLE_FA) : null;
}
