// Small helpers shared by the catalog pages' tests.

import { act, fireEvent, screen } from '@testing-library/preact';

import { type FakeBridge, settle } from './fakeBridge';

export const argsSent = (bridge: FakeBridge, cmd: string) =>
  bridge.sent.filter((m) => m.cmd === cmd).map((m) => m.args);

// Clicks and lets every answer the click started land.
export async function click(element: Element): Promise<void> {
  await act(() => {
    fireEvent.click(element);
  });
  await act(settle);
}

export const alertText = (): string => screen.queryByRole('alert')?.querySelector('span')?.textContent ?? '';

export const statusText = (container: Element): string => container.querySelector('.status-line')?.textContent ?? '';

// A promise the test settles by hand, to make answers land in any order.
export function later<T>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
