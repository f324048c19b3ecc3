import { MAIN } from '../i18n/main';

// The native side refuses a place outside what the user granted with these English texts; the
// page shows them in its own language.
const REFUSALS = ['locationNotChosen', 'installationChanged'] as const;

function inPageLanguage(text: string): string {
  const persian = typeof document !== 'undefined' && document.documentElement.lang === 'fa';
  if (!persian) return text;
  const key = REFUSALS.find((name) => MAIN.en[name] === text);
  return key === undefined ? text : MAIN.fa[key];
}

// The text of a failure: a native failure is its message text itself, an error object gives
// its message, and only a failure without either falls back to the fixed text.
export function failureText(failure: unknown, fallback: string): string {
  if (typeof failure === 'string' && failure !== '') return inPageLanguage(failure);
  if (failure instanceof Error && failure.message !== '') return failure.message;
  return fallback;
}
