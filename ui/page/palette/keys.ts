// The palette's own keys while it is open: the arrows move between its results, wrapping at
// either end, and Enter chooses the focused one.

export function paletteKey(event: KeyboardEvent): void {
  const palette = document.querySelector('.command-palette');
  if (!palette) return;
  const results = Array.from(palette.querySelectorAll<HTMLButtonElement>('button.command-result'));
  if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
    if (results.length === 0) return;
    event.preventDefault();
    const at = results.indexOf(document.activeElement as HTMLButtonElement);
    const next =
      event.key === 'ArrowDown'
        ? at < 0 || at === results.length - 1
          ? 0
          : at + 1
        : at <= 0
          ? results.length - 1
          : at - 1;
    results[next].focus();
    return;
  }
  if (event.key === 'Enter') {
    const focused = document.activeElement as HTMLButtonElement;
    if (results.includes(focused)) {
      event.preventDefault();
      focused.click();
    }
  }
}
