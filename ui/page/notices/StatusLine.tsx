// The shell's status line where a page shows it: the last status text, else the page's fallback.
export function StatusLine({ text, fallback = '' }: { text: string; fallback?: string }) {
  const shown = text.trim() === '' ? fallback : text;
  if (shown === '') return null;
  return (
    <p class="status-line" role="status" aria-live="polite">
      {shown}
    </p>
  );
}
