import { act, cleanup, fireEvent, render, screen } from '@testing-library/preact';
import { afterEach, describe, expect, it, vi } from 'vitest';

import { NativeApi } from '../bridge/native';

import { type FakeBridge, type Script, installFakeBridge, settle } from '../testing/fakeBridge';
import { LazerStatusPage, schemaBadge, stateBadge } from './LazerStatusPage';
import type { InstallationRecord, LazerHealthReport } from '../bridge/records';

let bridge: FakeBridge | null = null;

const lazer = (id: number, name: string): InstallationRecord => ({
  id,
  name,
  kind: 'lazer',
  path: `/home/u/.local/share/osu-${id}`,
  is_default: false,
  available: true,
});
const STABLE: InstallationRecord = {
  id: 1,
  name: 'Stable · Main',
  kind: 'stable',
  path: '/s',
  is_default: true,
  available: true,
};
const REPORT: LazerHealthReport = {
  ok: true,
  compatibilityState: 'unverified',
  configuredSchemaVersion: 52,
  schemaVersion: 52,
  actualSchemaVersion: 51,
  lockPresent: true,
  beatmapSetCount: 12,
  difficultyCount: 40,
};

function page(props: Partial<Parameters<typeof LazerStatusPage>[0]> = {}) {
  const handlers = {
    onScan: vi.fn(),
    onCancelScan: vi.fn(),
    onAdd: vi.fn(),
    onToggleOptIn: vi.fn(),
    onSelectCollection: vi.fn(),
  };
  const all = {
    api: NativeApi,
    language: 'en' as const,
    installations: [STABLE, lazer(2, 'Lazer · Main')],
    scanBusy: false,
    experimentalOptIn: true,
    optInBusy: false,
    notice: '',
    ...handlers,
    ...props,
  };
  const view = render(<LazerStatusPage {...all} />);
  return {
    ...view,
    handlers,
    rerender: (next: Partial<typeof all>) => view.rerender(<LazerStatusPage {...all} {...next} />),
  };
}

const native = (script: Script) => {
  bridge = installFakeBridge(script);
};

afterEach(() => {
  cleanup();
  bridge?.remove();
  bridge = null;
});

describe('lazer page', () => {
  it('with the switch off calls nothing, shows no badge and disables scanning and picking', async () => {
    native({});
    const { container, handlers } = page({ experimentalOptIn: false });
    await act(settle);
    expect(bridge!.sent).toEqual([]);
    expect(container.querySelector('.lazer-badges')).toBeNull();
    expect((screen.getByText('↻ Scan Library') as HTMLButtonElement).disabled).toBe(true);
    expect(container.querySelector('.lazer-opt-in-card')?.classList.contains('is-off')).toBe(true);
    await act(() => {
      fireEvent.click(screen.getByLabelText('Enable experimental Lazer scan & share'));
    });
    expect(handlers.onToggleOptIn).toHaveBeenCalledWith(true);
  });

  it('reads the installations one after another with visible progress and shows their badges', async () => {
    native({ lazer_library_health: 'pending', scan_lazer_collections: 'pending' });
    const { container, handlers } = page({ installations: [lazer(2, 'First'), STABLE, lazer(3, 'Second')] });
    await act(settle);
    const lazerCalls = () => bridge!.sent.map((m) => `${m.cmd}:${String(m.args.installationId)}`);
    expect(lazerCalls()).toEqual(['lazer_library_health:2']);
    expect(screen.getByRole('status').textContent).toBe('Reading First (1 of 2)…');
    bridge!.pending('lazer_library_health')[0].resolve(REPORT);
    await act(settle);
    expect(lazerCalls()).toEqual(['lazer_library_health:2', 'scan_lazer_collections:2']);
    bridge!
      .pending('scan_lazer_collections')[0]
      .resolve([{ name: 'Faves', beatmapCount: 2, beatmapHashes: ['a', 'b'] }]);
    await act(settle);
    expect(lazerCalls().slice(2)).toEqual(['lazer_library_health:3']);
    expect(screen.getByRole('status').textContent).toBe('Reading Second (2 of 2)…');
    // the second installation's report fails: it shows nothing, the first keeps its badges
    bridge!.pending('lazer_library_health')[1].reject('The lazer companion failed');
    await act(settle);
    expect(screen.queryByRole('status')).toBeNull();
    const cards = container.querySelectorAll('.lazer-install-card');
    expect([...cards[0].querySelectorAll('.share-status-pill')].map((b) => b.textContent)).toEqual([
      'State: Unverified',
      'Schema: v52 (actual: v51)',
      'Lock: File present (concurrency unverified)',
      '12 sets',
      '40 diffs',
      '1 collections',
    ]);
    expect(cards[1].querySelector('.lazer-badges')).toBeNull();
    await act(() => {
      fireEvent.click(screen.getByText('Select for sharing'));
    });
    expect(handlers.onSelectCollection.mock.calls[0][1].name).toBe('Faves');
  });

  it('reads again only when the lazer installations or the switch change', async () => {
    native({ lazer_library_health: { value: REPORT }, scan_lazer_collections: { value: [] } });
    const installations = [STABLE, lazer(2, 'Lazer · Main')];
    const { rerender } = page({ installations });
    await act(settle);
    expect(bridge!.commands()).toHaveLength(2);
    // a new list with the same lazer folders, e.g. after a change of the default stable one
    rerender({ installations: [{ ...STABLE, is_default: false }, lazer(2, 'Lazer · Main')] });
    await act(settle);
    expect(bridge!.commands()).toHaveLength(2);
    rerender({ installations, experimentalOptIn: false });
    await act(settle);
    expect(document.querySelector('.lazer-badges')).toBeNull();
    rerender({ installations, experimentalOptIn: true });
    await act(settle);
    expect(bridge!.commands()).toHaveLength(4);
  });

  it('an installation whose collections fail shows no badges at all', async () => {
    native({
      lazer_library_health: { value: REPORT },
      scan_lazer_collections: { error: 'Lazer integration is disabled' },
    });
    const { container } = page();
    await act(settle);
    expect(container.querySelector('.lazer-badges')).toBeNull();
    expect(container.querySelector('.availability')?.textContent).toBe('Ready');
  });

  it('offers the cancellation while a rescan runs and an empty state without lazer installations', async () => {
    native({});
    const { handlers } = page({ scanBusy: true, installations: [STABLE], notice: 'Scanning local library…' });
    await act(settle);
    expect(screen.getByRole('status').textContent).toBe('Scanning local library…');
    await act(() => {
      fireEvent.click(screen.getByText('Cancel scan'));
    });
    expect(handlers.onCancelScan).toHaveBeenCalled();
    expect(screen.getByText('No osu!lazer installation configured')).toBeTruthy();
    await act(() => {
      fireEvent.click(screen.getByText('+ Add installation'));
    });
    expect(handlers.onAdd).toHaveBeenCalled();
  });

  it('writes the state and schema badges, with the check mark only for a supported state', () => {
    const cases: [LazerHealthReport, string, string][] = [
      [{ ok: true, compatibilityState: 'unverified' }, 'State: Unverified', 'Schema: v52 (actual: Unavailable)'],
      [
        { ok: true, compatibilityState: 'verified', schemaVersion: 51 },
        '✓ verified',
        'Schema: v51 (actual: Unavailable)',
      ],
      [
        { ok: true, compatibilityState: null, configuredSchemaVersion: 53, schemaVersion: 51, actualSchemaVersion: 53 },
        '✓ Read-only',
        'Schema: v53 (actual: v53)',
      ],
      [
        { ok: false, compatibilityState: 'unsupported', actualSchemaVersion: 60 },
        'unsupported',
        'Schema: v52 (actual: v60)',
      ],
      [{ ok: false, compatibilityState: null }, 'Read-only', 'Schema: v52 (actual: Unavailable)'],
    ];
    for (const [report, state, schema] of cases) {
      expect([stateBadge(report, 'en'), schemaBadge(report, 'en')], JSON.stringify(report)).toEqual([state, schema]);
    }
    expect(stateBadge({ ok: true, compatibilityState: 'unverified' }, 'fa')).toBe('وضعیت: آزمایشی / تأییدنشده');
    expect(schemaBadge({}, 'fa')).toBe('Schema: v52 (actual: نامشخص)');
  });
});
