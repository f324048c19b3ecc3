import { Mixed } from '../i18n/Ltr';
import { failureIn } from '../i18n/failure';
import type { Language } from '../storage';

// A text the program said (a status, a failure, a notice) in the page's language: a known
// failure is written in it, and in Persian the Latin runs it keeps (a cause, a path) are isolated.
export function Said({ text, language }: { text: string; language: Language }) {
  const shown = failureIn(text, language);
  return language === 'fa' ? <Mixed text={shown} /> : <>{shown}</>;
}

// The shell's status line where a page shows it: the last status text, else the page's fallback.
export function StatusLine({ text, fallback = '', language }: { text: string; fallback?: string; language: Language }) {
  const shown = text.trim() === '' ? fallback : text;
  if (shown === '') return null;
  return (
    <p class="status-line" role="status" aria-live="polite">
      <Said text={shown} language={language} />
    </p>
  );
}
