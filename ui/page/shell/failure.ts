import { MAIN } from '../i18n/main';

// The native side refuses a place no dialog picked with this English text; the page shows it
// in its own language.
function inPageLanguage(text: string): string {
  const persian = typeof document !== 'undefined' && document.documentElement.lang === 'fa';
  return persian && text === MAIN.en.locationNotChosen ? MAIN.fa.locationNotChosen : text;
}

// The text of a failure: a native failure is its message text itself, an error object gives
// its message, and only a failure without either falls back to the fixed text.
export function failureText(failure: unknown, fallback: string): string {
  if (typeof failure === 'string' && failure !== '') return inPageLanguage(failure);
  if (failure instanceof Error && failure.message !== '') return failure.message;
  return fallback;
}
