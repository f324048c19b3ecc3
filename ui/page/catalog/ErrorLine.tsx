// The catalog pages' error line: an alert with its retry button.
export function ErrorLine({
  text,
  retry,
  disabled,
  onRetry,
}: {
  text: string;
  retry: string;
  disabled?: boolean;
  onRetry(): void;
}) {
  if (text === '') return null;
  return (
    <div class="catalog-error" role="alert">
      <span>{text}</span>
      <button type="button" class="button button-quiet" disabled={disabled} onClick={onRetry}>
        {retry}
      </button>
    </div>
  );
}
