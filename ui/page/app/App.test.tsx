import { act, cleanup, fireEvent, render, screen } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { App } from './App';
import { type FakeBridge, installFakeBridge, settle } from '../testing/fakeBridge';

let bridge: FakeBridge | null = null;

describe('app frame', () => {
  beforeEach(() => localStorage.clear());
  afterEach(() => {
    cleanup();
    bridge?.remove();
    bridge = null;
  });

  it('leads "Set up osu! destination" to the installations section of the settings', async () => {
    localStorage.setItem('quarn-lang', 'en');
    bridge = installFakeBridge({
      list_installations: { value: [] },
      load_library: { value: { beatmaps: [], skins: [] } },
    });
    const scrolled: string[] = [];
    const scroll = vi.fn(function (this: Element) {
      scrolled.push(this.id);
    });
    Element.prototype.scrollIntoView = scroll;
    const { container } = render(<App />);
    await act(settle);
    await act(() => {
      fireEvent.click(screen.getByText('Set up osu! destination ↗'));
    });
    await act(settle);
    expect(container.querySelector('.breadcrumb strong')?.textContent).toBe('Settings');
    expect(scrolled).toEqual(['settings-installations']);
    delete (Element.prototype as { scrollIntoView?: unknown }).scrollIntoView;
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
    expect(screen.getByText('Preview mode · desktop operations unavailable')).toBeTruthy();
    expect(screen.getByRole('status').textContent).toBe('No network required for local library scanning.');
  });

  it('falls back to Persian and dark for unknown values, and flips direction with the language button', async () => {
    localStorage.setItem('quarn-lang', 'de');
    localStorage.setItem('quarn-theme', 'blue');
    const { container } = render(<App />);
    const frame = () => container.querySelector('.app-frame');
    expect([document.documentElement.lang, document.documentElement.dir]).toEqual(['fa', 'rtl']);
    expect(document.documentElement.dataset.theme).toBe('dark');
    expect(frame()?.getAttribute('data-rtl')).toBe('true');
    expect(screen.getByText('حالت پیش‌نمایش')).toBeTruthy();
    const button = screen.getByLabelText('تغییر زبان');
    expect(button.textContent).toBe('EN');
    await act(() => {
      fireEvent.click(button);
    });
    expect([document.documentElement.lang, document.documentElement.dir]).toEqual(['en', 'ltr']);
    expect(frame()?.getAttribute('data-rtl')).toBe('false');
    expect(screen.getByLabelText('Toggle language').textContent).toBe('فا');
    expect([localStorage.getItem('quarn-lang'), localStorage.getItem('tolvek-lang')]).toEqual(['en', 'en']);
  });

  it('shows desktop mode inside the shell and switches pages from the rail', async () => {
    bridge = installFakeBridge({
      list_installations: { value: [] },
      load_library: { value: { beatmaps: [], skins: [] } },
    });
    localStorage.setItem('quarn-lang', 'en');
    const { container } = render(<App />);
    await act(settle);
    expect(screen.getByText('DESKTOP MODE')).toBeTruthy();
    expect(screen.getByText('Ready')).toBeTruthy();
    const crumb = () => container.querySelector('.breadcrumb strong')?.textContent;
    expect(crumb()).toBe('Your library');
    await act(() => {
      fireEvent.click(screen.getByRole('button', { name: 'Settings' }));
    });
    expect(crumb()).toBe('Settings');
    expect(container.querySelector('.rail-link.is-active')?.textContent).toContain('Settings');
  });

  const ROUTES: [string, string, string][] = [
    ['Home', 'Home', 'خانه'],
    ['Catalog', 'Catalog', 'کاتالوگ'],
    ['Collections', 'Collections', 'مجموعه‌ها'],
    ['My Maps', 'Your library', 'کتابخانه شما'],
    ['Skins', 'Skins', 'اسکین‌ها'],
    ['Lazer status', 'Lazer status', 'وضعیت پشتیبانی لیزر'],
    ['My shares', 'My shares', 'اشتراک‌های من'],
    ['Transfer Center', 'Transfer Center', 'مرکز انتقال'],
    ['Downloads', 'Downloads', 'دریافت‌ها'],
    ['Uploads', 'Uploads', 'بارگذاری‌ها'],
    ['Get a shared collection', 'Get a shared collection', 'دریافت مجموعه اشتراکی'],
    ['Sign in / Account', 'quarn account', 'حساب quarn'],
    ['Settings', 'Settings', 'تنظیمات'],
  ];

  it('reaches every page from the rail with its breadcrumb in both languages', async () => {
    localStorage.setItem('quarn-lang', 'en');
    const { container } = render(<App />);
    const crumb = () => container.querySelector('.breadcrumb strong')?.textContent;
    const links = () => Array.from(container.querySelectorAll<HTMLButtonElement>('.rail-link'));
    expect(links().map((l) => l.querySelector('.rail-label')?.textContent)).toEqual(ROUTES.map((r) => r[0]));
    for (const [index, [, english, persian]] of ROUTES.entries()) {
      await act(() => {
        fireEvent.click(links()[index]);
      });
      expect(crumb()).toBe(english);
      await act(() => {
        fireEvent.click(container.querySelector('.language-button')!);
      });
      expect(crumb()).toBe(persian);
      expect(links()[index].classList.contains('is-active')).toBe(true);
      await act(() => {
        fireEvent.click(container.querySelector('.language-button')!);
      });
    }
    await act(() => {
      fireEvent.click(container.querySelector('.wordmark')!);
    });
    expect(crumb()).toBe('Your library');
  });

  it('counts indexed beatmaps and skins in the rail, zero included, and collapses the rail', async () => {
    bridge = installFakeBridge({
      list_installations: { value: [] },
      load_library: {
        value: {
          beatmaps: [
            { title: 'A', artist: '', creator: '', version: '', folder_name: '', osu_file_path: '', source: 'stable' },
          ],
          skins: [],
        },
      },
    });
    localStorage.setItem('quarn-lang', 'en');
    const { container } = render(<App />);
    await act(settle);
    const counts = Array.from(container.querySelectorAll('.rail-link')).map(
      (l) => l.querySelector('.rail-count')?.textContent,
    );
    expect(counts.slice(3, 5)).toEqual(['1', '0']);
    await act(() => {
      fireEvent.click(screen.getByLabelText('Collapse sidebar'));
    });
    expect(container.querySelector('.app-frame')?.classList.contains('sidebar-collapsed')).toBe(true);
    expect(screen.getByLabelText('Expand sidebar').textContent).toBe('»');
    expect([localStorage.getItem('quarn-sidebar-collapsed'), localStorage.getItem('tolvek-sidebar-collapsed')]).toEqual(
      ['true', 'true'],
    );
  });

  it('offers the available stable installations as the destination and sets the chosen one as default', async () => {
    const installs = [
      { id: 1, name: 'Stable · Main', kind: 'stable', path: '/a', is_default: false, available: true },
      { id: 2, name: 'Stable · Old', kind: 'stable', path: '/b', is_default: true, available: true },
      { id: 3, name: 'Gone', kind: 'stable', path: '/c', is_default: false, available: false },
      { id: 4, name: 'Lazer · Main', kind: 'lazer', path: '/d', is_default: false, available: true },
    ];
    bridge = installFakeBridge({
      list_installations: { value: installs },
      load_library: { value: { beatmaps: [], skins: [] } },
    });
    localStorage.setItem('quarn-lang', 'en');
    render(<App />);
    await act(settle);
    const select = screen.getByLabelText('Stable destination') as HTMLSelectElement;
    expect(Array.from(select.options).map((o) => o.textContent)).toEqual(['Stable · Main', 'Stable · Old']);
    expect(select.value).toBe('2');
    await act(() => {
      fireEvent.change(select, { target: { value: '1' } });
    });
    await act(settle);
    expect(bridge.sent.find((m) => m.cmd === 'set_default_installation')?.args).toEqual({ installationId: 1 });
  });

  it('shows the setup button while no stable installation is available', async () => {
    localStorage.setItem('quarn-lang', 'en');
    const { container } = render(<App />);
    await act(() => {
      fireEvent.click(screen.getByText('Set up osu! destination ↗'));
    });
    expect(container.querySelector('.breadcrumb strong')?.textContent).toBe('Settings');
  });
});
