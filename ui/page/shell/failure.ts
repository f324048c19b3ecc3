// The text of a failure: a native failure is its message text itself, an error object gives
// its message, and only a failure without either falls back to the fixed text.
export function failureText(failure: unknown, fallback: string): string {
  if (typeof failure === 'string' && failure !== '') return failure;
  if (failure instanceof Error && failure.message !== '') return failure.message;
  return fallback;
}
