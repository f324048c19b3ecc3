import { beforeEach, describe, expect, it } from 'vitest';

import { type Action, type ShellState, createShellStore, initialState, reduce } from './state';
import { type ShellFields, withFields } from '../testing/shellState';

const WORDS = { en: 'Scan finished', fa: 'اسکن تمام شد' };

function start(over: ShellFields = {}): ShellState {
  return withFields(initialState(true), { language: 'en', ...over });
}

// The fields whose values an action changed.
function changed(before: ShellState, after: ShellState): string[] {
  const fields = (state: ShellState) =>
    Object.values(state).flatMap((slice: Record<string, unknown>) => Object.entries(slice));
  const earlier = new Map(fields(before));
  return fields(after)
    .filter(([key, value]) => !Object.is(earlier.get(key), value))
    .map(([key]) => key)
    .sort();
}

beforeEach(() => localStorage.clear());

describe('the shell reducer', () => {
  it.each<{ action: Action; fields: string[] }>([
    { action: { type: 'userLanguage', language: 'fa' }, fields: ['language', 'preferencesCounter', 'status'] },
    { action: { type: 'savedPreferences', language: 'fa', theme: 'light' }, fields: ['language', 'status', 'theme'] },
    {
      action: {
        type: 'restored',
        language: 'fa',
        theme: 'light',
        limits: { upload_bytes_per_second: 1000, download_bytes_per_second: null },
      },
      fields: ['language', 'preferencesCounter', 'status', 'theme', 'transferLimits', 'transferLimitsError'],
    },
    { action: { type: 'userTheme', theme: 'light' }, fields: ['preferencesCounter', 'theme'] },
    { action: { type: 'installations', installations: [] }, fields: ['installations', 'installationsGeneration'] },
    { action: { type: 'library', library: { beatmaps: [], skins: [] } }, fields: ['library', 'libraryGeneration'] },
    { action: { type: 'libraryLoaded' }, fields: ['libraryLoad'] },
    { action: { type: 'libraryPreview', beatmaps: [] }, fields: ['libraryPreview'] },
    { action: { type: 'status', text: 'x' }, fields: ['status', 'statusDetails', 'statusWords'] },
    { action: { type: 'shareCreation', busy: true, progress: null }, fields: ['shareCreating'] },
    { action: { type: 'transferPanel', open: true }, fields: ['transferPanelOpen'] },
  ])('$action.type changes only its own fields', ({ action, fields }) => {
    const before = start({ status: WORDS.en, statusWords: WORDS, transferLimitsError: 'bad', libraryLoad: 'loading' });
    expect(changed(before, reduce(before, action))).toEqual(fields);
  });

  it.each<Action>([
    { type: 'userLanguage', language: 'fa' },
    { type: 'savedPreferences', language: 'fa', theme: 'dark' },
    { type: 'restored', language: 'fa', theme: 'dark', limits: initialState(true).preferences.transferLimits },
  ])('a status in both languages follows $type, one in a single language stays', (action) => {
    expect(reduce(start({ status: WORDS.en, statusWords: WORDS }), action).notices.status).toBe(WORDS.fa);
    expect(reduce(start({ status: 'plain' }), action).notices.status).toBe('plain');
  });

  it('keeps earlier states as they were when a running upload is marked and unmarked', () => {
    const first = start();
    const running = reduce(first, { type: 'resuming', sessionUuid: 'job-1', running: true });
    const done = reduce(running, { type: 'resuming', sessionUuid: 'job-1', running: false });
    expect([...first.transfers.resumingUploads]).toEqual([]);
    expect([...running.transfers.resumingUploads]).toEqual(['job-1']);
    expect([...done.transfers.resumingUploads]).toEqual([]);
  });

  it('keeps the limits and their error when the saved limits could not be read', () => {
    const before = start({ transferLimitsReady: false, transferLimitsError: 'earlier' });
    const after = reduce(before, { type: 'limitsReady' });
    expect(after.preferences.transferLimits).toBe(before.preferences.transferLimits);
    expect(after.preferences.transferLimitsError).toBe('earlier');
    expect(after.preferences.transferLimitsReady).toBe(true);
  });
});

describe('the shell store', () => {
  it('tells its listeners every new state until they leave', () => {
    const store = createShellStore(start());
    const seen: string[] = [];
    const leave = store.subscribe((state) => seen.push(String(state.navigation.route)));
    store.dispatch({ type: 'navigate', route: 'catalog' });
    leave();
    store.dispatch({ type: 'navigate', route: 'skins' });
    expect(seen).toEqual(['catalog']);
    expect(store.getState().navigation.route).toBe('skins');
  });
});
