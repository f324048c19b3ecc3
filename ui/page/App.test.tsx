import { cleanup, fireEvent, render, screen } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';

import { App } from './App';

describe('app frame', () => {
  beforeEach(() => localStorage.clear());
  afterEach(() => {
    cleanup();
    delete (window as unknown as { webkit?: unknown }).webkit;
  });

  it('starts from legacy preferences and writes them under both names', () => {
    localStorage.setItem('tolvek-lang', 'en');
    localStorage.setItem('tolvek-theme', 'light');
    render(<App />);
    expect(document.documentElement.lang).toBe('en');
    expect(document.documentElement.dir).toBe('ltr');
    expect(document.documentElement.dataset.theme).toBe('light');
    for (const prefix of ['quarn-', 'tolvek-']) {
      expect(localStorage.getItem(`${prefix}lang`)).toBe('en');
      expect(localStorage.getItem(`${prefix}theme`)).toBe('light');
    }
    expect(screen.getByText('PREVIEW MODE')).toBeTruthy();
  });

  it('falls back to Persian and dark for unknown values, and mirrors the frame', () => {
    localStorage.setItem('quarn-lang', 'de');
    localStorage.setItem('quarn-theme', 'blue');
    const { container } = render(<App />);
    expect(document.documentElement.dir).toBe('rtl');
    expect(document.documentElement.dataset.theme).toBe('dark');
    expect(container.querySelector('.app-frame')?.getAttribute('data-rtl')).toBe('true');
    fireEvent.click(screen.getByLabelText('Toggle language'));
    expect(document.documentElement.lang).toBe('en');
    expect(localStorage.getItem('tolvek-lang')).toBe('en');
  });

  it('shows desktop mode inside the shell and switches pages from the rail', () => {
    (window as unknown as { webkit: unknown }).webkit = { messageHandlers: { quarn: { postMessage: async () => ({ ok: true }) } } };
    localStorage.setItem('quarn-lang', 'en');
    render(<App />);
    expect(screen.getByText('DESKTOP MODE')).toBeTruthy();
    expect(screen.getByText('Your library')).toBeTruthy();
    fireEvent.click(screen.getByText('Settings'));
    expect(screen.getAllByText('Settings')).toHaveLength(2);
  });
});
