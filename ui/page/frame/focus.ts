// Focus handling of modal dialogs: the focus moves in, Tab wraps around inside, Escape and a
// press on the backdrop close, and the element that had the focus gets it back.

import { useEffect, useRef } from 'preact/hooks';

const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

export const focusables = (container: Element): HTMLElement[] =>
  Array.from(container.querySelectorAll<HTMLElement>(FOCUSABLE)).filter(
    (el) => el.getAttribute('tabindex') !== '-1' && !el.closest('[aria-hidden="true"]'),
  );

// Whether the key is Tab. With Shift held, the web view names the key "Unidentified" (the
// desktop reports a left-tab key), so the physical key is asked as well.
export const isTab = (event: KeyboardEvent): boolean => event.key === 'Tab' || event.code === 'Tab';

// Keeps Tab and Shift+Tab inside the container; with nothing focusable the container keeps it.
export function wrapTab(event: KeyboardEvent, container: HTMLElement): void {
  if (!isTab(event)) return;
  const items = focusables(container);
  if (items.length === 0) {
    event.preventDefault();
    container.focus();
    return;
  }
  const first = items[0];
  const last = items[items.length - 1];
  const active = document.activeElement;
  const inside = active instanceof Node && container.contains(active);
  if (event.shiftKey && (active === first || !inside)) {
    event.preventDefault();
    last.focus();
  } else if (!event.shiftKey && (active === last || !inside)) {
    event.preventDefault();
    first.focus();
  }
}

// The shell's modal dialog; the palette is handled by the shell itself and stands above it.
const shellDialog = () => document.querySelector<HTMLElement>('[role="dialog"]:not(.command-palette)');

// Focus handling for the shell's modal dialogs while `open`; `onClose` runs on Escape. An Escape
// it handles is marked as handled, so that no overlay below the dialog closes with it.
export function useModalFocus(open: boolean, onClose: () => void): void {
  const close = useRef(onClose);
  close.current = onClose;
  useEffect(() => {
    if (!open) return;
    const before = document.activeElement;
    const dialog = shellDialog();
    if (dialog) (focusables(dialog)[0] ?? dialog).focus();
    const onKey = (event: KeyboardEvent) => {
      const current = shellDialog();
      // While the palette is open it is the topmost overlay and keeps the keyboard.
      if (!current || event.defaultPrevented || document.querySelector('.command-palette')) return;
      if (event.key === 'Escape') {
        event.preventDefault();
        close.current();
      } else {
        wrapTab(event, current);
      }
    };
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('keydown', onKey);
      if (before instanceof HTMLElement && before.isConnected) before.focus();
    };
  }, [open]);
}
