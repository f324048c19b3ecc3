import { act, cleanup, fireEvent, render, screen } from '@testing-library/preact';
import { useState } from 'preact/hooks';
import { afterEach, describe, expect, it } from 'vitest';

import { useModalFocus } from './focus';

function Dialog({ onClose, empty }: { onClose: () => void; empty: boolean }) {
  useModalFocus(true, onClose);
  return (
    <div role="dialog" aria-modal="true" tabIndex={-1}>
      {!empty && (
        <>
          <button type="button" aria-hidden="true" tabIndex={-1}>
            hidden
          </button>
          <button type="button">first</button>
          <button type="button" disabled>
            off
          </button>
          <input aria-label="middle" />
          <button type="button">last</button>
        </>
      )}
    </div>
  );
}

function Host({ empty = false }: { empty?: boolean }) {
  const [open, setOpen] = useState(false);
  return (
    <>
      <button type="button" onClick={() => setOpen(true)}>
        open
      </button>
      {open && <Dialog empty={empty} onClose={() => setOpen(false)} />}
    </>
  );
}

const tab = (shiftKey = false) =>
  act(() => {
    fireEvent.keyDown(document.activeElement ?? document, { key: 'Tab', shiftKey, bubbles: true });
  });

afterEach(cleanup);

describe('modal dialog focus', () => {
  it('moves the focus in, wraps Tab both ways, closes on Escape and gives the focus back', async () => {
    render(<Host />);
    const opener = screen.getByText('open');
    opener.focus();
    await act(() => {
      fireEvent.click(opener);
    });
    expect(document.activeElement).toBe(screen.getByText('first'));
    await tab(true);
    expect(document.activeElement).toBe(screen.getByText('last'));
    await tab();
    expect(document.activeElement).toBe(screen.getByText('first'));
    await act(() => {
      fireEvent.keyDown(document.activeElement!, { key: 'Escape', bubbles: true });
    });
    expect(document.querySelector('[role="dialog"]')).toBeNull();
    expect(document.activeElement).toBe(opener);
  });

  it('keeps the focus on a dialog with nothing focusable', async () => {
    render(<Host empty />);
    await act(() => {
      fireEvent.click(screen.getByText('open'));
    });
    const dialog = document.querySelector<HTMLElement>('[role="dialog"]')!;
    expect(document.activeElement).toBe(dialog);
    await tab();
    expect(document.activeElement).toBe(dialog);
  });

  // The window's own Shift+Tab: the key is not named, only its place on the keyboard is.
  it('wraps a Shift+Tab the web view reports without a key name', async () => {
    render(<Host />);
    await act(() => {
      fireEvent.click(screen.getByText('open'));
    });
    expect(document.activeElement).toBe(screen.getByText('first'));
    await act(() => {
      fireEvent.keyDown(document.activeElement!, { key: 'Unidentified', code: 'Tab', shiftKey: true, bubbles: true });
    });
    expect(document.activeElement).toBe(screen.getByText('last'));
  });
});
