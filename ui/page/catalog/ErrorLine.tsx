import { Mixed } from '../i18n/Ltr';
import { failureParts } from '../i18n/failure';
import type { Language } from '../storage';

// The catalog pages' error line: an alert in the page's language, with a retry button when a
// retry would repeat what failed (the page's load, or a service that could not be reached);
// a download that found the disk full is not helped by searching again.
export function ErrorLine({
  text,
  language,
  retry,
  retryable,
  disabled,
  onRetry,
}: {
  text: string;
  language: Language;
  retry: string;
  retryable: boolean;
  disabled?: boolean;
  onRetry(): void;
}) {
  if (text === '') return null;
  const { sentence, hint } = failureParts(text, language);
  return (
    <div class="catalog-error" role="alert">
      <div class="catalog-error-text">
        <span>{language === 'fa' ? <Mixed text={sentence} /> : sentence}</span>
        {hint !== '' && <small>{hint}</small>}
      </div>
      {(retryable || hint !== '') && (
        <button type="button" class="button button-quiet" disabled={disabled} onClick={onRetry}>
          {retry}
        </button>
      )}
    </div>
  );
}
