import { act, cleanup, fireEvent, render, screen } from '@testing-library/preact';
import { useState } from 'preact/hooks';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { type ToastQueue, EMPTY_QUEUE, dismiss, dropOldest, raise } from './queue';
import { Toasts } from './Toasts';

let push: (message: string) => void = () => undefined;

function Harness({ language = 'en' as 'en' | 'fa' }) {
  const [queue, setQueue] = useState<ToastQueue>(EMPTY_QUEUE);
  push = (message) => setQueue((q) => raise(q, { message, type: 'success', title: 'T' }, Date.now()) ?? q);
  return (
    <Toasts
      language={language}
      notices={queue.notices}
      onDismiss={(id) => setQueue((q) => dismiss(q, id))}
      onExpire={() => setQueue(dropOldest)}
    />
  );
}

const shown = () => Array.from(document.querySelectorAll('.app-toast-message')).map((m) => m.textContent);
const region = () => document.querySelector('.app-toast-container')!;

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('notice region', () => {
  it('removes the oldest notice 5 s after the last change of the queue', async () => {
    render(<Harness />);
    await act(() => {
      push('one');
    });
    await act(() => {
      vi.advanceTimersByTime(3000);
    });
    await act(() => {
      push('two');
    });
    await act(() => {
      vi.advanceTimersByTime(4999);
    });
    expect(shown()).toEqual(['one', 'two']);
    await act(() => {
      vi.advanceTimersByTime(1);
    });
    expect(shown()).toEqual(['two']);
    await act(() => {
      vi.advanceTimersByTime(5000);
    });
    expect(shown()).toEqual([]);
  });

  it('holds every notice while the pointer or the focus is inside, then resumes', async () => {
    render(<Harness />);
    await act(() => {
      push('one');
    });
    await act(() => {
      push('two');
    });
    await act(() => {
      fireEvent.mouseEnter(region());
    });
    await act(() => {
      vi.advanceTimersByTime(20000);
    });
    expect(shown()).toEqual(['one', 'two']);
    await act(() => {
      fireEvent.mouseLeave(region());
    });
    await act(() => {
      vi.advanceTimersByTime(5000);
    });
    expect(shown()).toEqual(['two']);

    const dismissButton = screen.getByLabelText('Dismiss notification');
    await act(() => {
      fireEvent.focusIn(dismissButton);
    });
    await act(() => {
      vi.advanceTimersByTime(20000);
    });
    expect(shown()).toEqual(['two']);
    await act(() => {
      fireEvent.focusOut(dismissButton, { relatedTarget: document.body });
    });
    await act(() => {
      vi.advanceTimersByTime(5000);
    });
    expect(shown()).toEqual([]);
  });

  it('draws a notice with its kind, title, message and a dismiss button that removes it at once', async () => {
    render(<Harness language="fa" />);
    await act(() => {
      push('<b>not markup</b>');
    });
    const toast = document.querySelector('.app-toast')!;
    expect(toast.className).toBe('app-toast app-toast-success');
    expect(toast.querySelector('.app-toast-title')?.textContent).toBe('T');
    expect(toast.querySelector('b')).toBeNull();
    expect(region().getAttribute('aria-label')).toBe('اعلان‌ها');
    expect(region().getAttribute('aria-live')).toBe('polite');
    await act(() => {
      fireEvent.click(screen.getByLabelText('بستن اعلان'));
    });
    expect(shown()).toEqual([]);
  });
});
