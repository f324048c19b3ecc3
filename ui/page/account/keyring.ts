// The native side's one text for a credential store that is locked or cannot be reached, shown
// in the page's language. It may arrive after a cause's prefix ("…: " + text).

import type { Language } from '../storage';
import { ACCOUNT_TEXTS } from './texts';

export const KEYRING_UNAVAILABLE = ACCOUNT_TEXTS.en.keyringUnavailable;

// The keyring text in `language` when the failure is that one, else null.
export function keyringFailure(language: Language, failure: unknown): string | null {
  const text = typeof failure === 'string' ? failure : failure instanceof Error ? failure.message : '';
  return text.endsWith(KEYRING_UNAVAILABLE) ? ACCOUNT_TEXTS[language].keyringUnavailable : null;
}
