// While a rescan holds the library, the installations cannot be added, removed or made the
// default: the destination pickers and the settings page's actions are disabled until it ends.
import { act, cleanup, fireEvent, render, screen } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';

import { App } from '../app/App';
import { dictionary } from '../i18n/locale';
import { type FakeBridge, installFakeBridge, settle } from '../testing/fakeBridge';

const EN = dictionary('en');
let bridge: FakeBridge | null = null;

beforeEach(() => localStorage.clear());
afterEach(() => {
  cleanup();
  bridge?.remove();
  bridge = null;
});

const INSTALLS = [
  { id: 1, name: 'Stable · Main', kind: 'stable', path: '/a', is_default: true, available: true },
  { id: 2, name: 'Stable · Old', kind: 'stable', path: '/b', is_default: false, available: true },
];
const EMPTY = { beatmaps: [], skins: [] };

const pickers = () =>
  ['Stable destination', 'Default osu! destination'].map(
    (label) => (screen.getByLabelText(label) as HTMLSelectElement).disabled,
  );

const settingsActions = (container: Element) =>
  [`＋ ${EN.add}`, EN.makeDefault, EN.remove].map((text) =>
    [...container.querySelectorAll('button')].filter((b) => b.textContent === text).map((b) => b.disabled),
  );

describe('installations during a rescan', () => {
  it('disables the destination pickers and the add, default and remove actions until the scan ends', async () => {
    bridge = installFakeBridge({
      list_installations: { value: INSTALLS },
      load_library: { value: EMPTY },
      scan_library_generation: 'pending',
    });
    localStorage.setItem('quarn-lang', 'en');
    const { container } = render(<App />);
    await act(settle);
    expect(pickers()).toEqual([false, false]);

    await act(() => void fireEvent.click(screen.getByText(`↻ ${EN.scan}`)));
    expect(pickers()).toEqual([true, true]);
    await act(() => void fireEvent.click(screen.getByText(EN.settings, { selector: '.rail-label' })));
    expect(settingsActions(container)).toEqual([[true], [true], [true, true]]);

    bridge.pending('scan_library_generation')[0].resolve({
      snapshot: EMPTY,
      scanned_installations: [1, 2],
      unavailable_installations: [],
      failed_installations: [],
      unsupported_lazer_installations: [],
    });
    await act(settle);
    expect(settingsActions(container)).toEqual([[false], [false], [false, false]]);
    expect((screen.getByLabelText('Stable destination') as HTMLSelectElement).disabled).toBe(false);
    expect(bridge.sent.filter((m) => m.cmd.endsWith('_installation'))).toEqual([]);
  });
});
