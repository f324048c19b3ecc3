import { act, cleanup, fireEvent, render, screen } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { NativeApi } from '../bridge/native';
import { Toasts } from '../notices/Toasts';
import { ConfirmHost, createConfirm } from '../frame/Confirm';
import { createShell } from './controller';
import { createShellStore, initialState } from '../frame/state';

beforeEach(() => localStorage.clear());
afterEach(cleanup);

function boot() {
  const store = createShellStore(initialState(false));
  const shell = createShell({ api: NativeApi, store, documentHidden: () => false });
  const stop = shell.start();
  return { store, shell, stop };
}

describe('states that belong to one moment', () => {
  it('leaves the status line behind on another page, and keeps it on the same one', () => {
    const { store, shell, stop } = boot();
    shell.navigate('library');
    shell.setStatus('Library scan completed successfully.');
    shell.navigate('library');
    expect(store.getState().notices.status).toBe('Library scan completed successfully.');
    shell.navigate('share-lookup');
    expect(store.getState().notices.status).toBe('');
    stop();
  });

  it('shows notices raised before a language switch in the new language', () => {
    const { store, shell, stop } = boot();
    if (store.getState().preferences.language !== 'en') shell.toggleLanguage();
    shell.setStatus({ en: 'Installation removed.', fa: 'نصب حذف شد.' });
    shell.notify({ en: 'Saved', fa: 'ذخیره شد' }, 'success', { en: 'Backup', fa: 'پشتیبان' });
    // A native failure kept as it came is written in the page's language when shown.
    shell.notify('Share lookup failed (403)', 'error');
    const notices = store.getState().notices.toasts.notices;
    render(<Toasts language="fa" notices={notices} onDismiss={() => undefined} onExpire={() => undefined} />);
    expect(
      Array.from(document.querySelectorAll('.app-toast')).map((t) => [
        t.querySelector('.app-toast-title')?.textContent ?? '',
        t.querySelector('.app-toast-message')?.textContent,
      ]),
    ).toEqual([
      ['', 'نصب حذف شد.'],
      ['پشتیبان', 'ذخیره شد'],
      ['', 'پین این اشتراک نادرست است یا وارد نشده است (۴۰۳)'],
    ]);
    stop();
  });
});

describe("the page's own confirmation", () => {
  function host(language: 'en' | 'fa') {
    const confirm = createConfirm();
    render(
      <>
        <button type="button">behind</button>
        <ConfirmHost language={language} confirm={confirm} />
      </>,
    );
    return confirm;
  }
  const buttons = () => Array.from(document.querySelectorAll('[role="dialog"] button')).map((b) => b.textContent);

  it('asks in the page language and answers yes, no, Escape and a newer question', async () => {
    const confirm = host('fa');
    const confirmBox = vi.spyOn(window, 'confirm');
    let first!: Promise<boolean>;
    await act(() => {
      first = confirm.ask({ text: 'این پیوند لغو شود؟', yes: 'لغو پیوند' });
    });
    expect([screen.getByRole('dialog').textContent, buttons()]).toEqual([
      'این پیوند لغو شود؟انصرافلغو پیوند',
      ['انصراف', 'لغو پیوند'],
    ]);
    let second!: Promise<boolean>;
    await act(() => {
      second = confirm.ask({ text: 'Restore?', yes: 'Restore settings' });
    });
    expect(await first).toBe(false);
    await act(() => {
      fireEvent.click(screen.getByText('Restore settings'));
    });
    expect(await second).toBe(true);
    expect(document.querySelector('[role="dialog"]')).toBeNull();
    let third!: Promise<boolean>;
    await act(() => {
      third = confirm.ask({ text: 'Remove?', yes: 'Remove' });
    });
    await act(() => {
      fireEvent.keyDown(document.activeElement!, { key: 'Escape', bubbles: true });
    });
    expect(await third).toBe(false);
    expect(confirmBox).not.toHaveBeenCalled();
  });

  it.each([
    ['en', 'Cancel'],
    ['fa', 'انصراف'],
  ] as const)('in %s the safe answer takes the focus and answers no', async (language, cancel) => {
    const confirm = host(language);
    let answer!: Promise<boolean>;
    await act(() => {
      answer = confirm.ask({ text: 'Revoke?', yes: 'Revoke link' });
    });
    const focused = document.activeElement as HTMLButtonElement;
    expect(focused.textContent).toBe(cancel);
    const yes = screen.getByText('Revoke link');
    expect(yes.className).toContain('button-destructive');
    expect(focused.className).not.toContain('button-destructive');
    // Enter presses the focused button; the window test presses the key itself.
    await act(() => {
      focused.click();
    });
    expect(await answer).toBe(false);
  });
});
