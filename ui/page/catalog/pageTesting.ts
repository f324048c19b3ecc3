// Small helpers shared by the catalog pages' tests.

import { act, fireEvent, screen } from '@testing-library/preact';

import { type FakeBridge, settle } from '../testing/fakeBridge';

export const argsSent = (bridge: FakeBridge, cmd: string) => bridge.sent.filter((m) => m.cmd === cmd).map((m) => m.args);

// Clicks and lets every answer the click started land.
export async function click(element: Element): Promise<void> {
  await act(() => {
    fireEvent.click(element);
  });
  await act(settle);
}

export const alertText = (): string => screen.queryByRole('alert')?.querySelector('span')?.textContent ?? '';

export const statusText = (container: Element): string => container.querySelector('.status-line')?.textContent ?? '';
