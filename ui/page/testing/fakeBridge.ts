// A scripted fake of the shell's bridge object for page tests. Each command is answered by its
// script entry: a value, a failure text, or a pending answer that the test settles itself.

import type { Envelope } from '../bridge/transport';

export interface Sent {
  cmd: string;
  args: Record<string, unknown>;
}

export interface Pending {
  resolve(value: unknown): void;
  reject(message: string): void;
}

type Answer = { value: unknown } | { error: string } | 'pending';
export type Script = Record<string, Answer | ((args: Record<string, unknown>) => Answer)>;

export interface FakeBridge {
  sent: Sent[];
  commands(): string[];
  pending(cmd: string): Pending[];
  remove(): void;
}

export function installFakeBridge(script: Script = {}): FakeBridge {
  const sent: Sent[] = [];
  const waiting = new Map<string, Pending[]>();
  const postMessage = (message: Sent): Promise<Envelope> => {
    sent.push(structuredClone(message));
    const entry = script[message.cmd];
    const answer: Answer = typeof entry === 'function' ? entry(message.args) : (entry ?? { value: null });
    if (answer === 'pending') {
      return new Promise((resolve) => {
        const list = waiting.get(message.cmd) ?? [];
        list.push({
          resolve: (value) => resolve({ ok: true, value }),
          reject: (error) => resolve({ ok: false, error }),
        });
        waiting.set(message.cmd, list);
      });
    }
    return Promise.resolve('error' in answer ? { ok: false, error: answer.error } : { ok: true, value: answer.value });
  };
  (window as unknown as { webkit: unknown }).webkit = { messageHandlers: { quarn: { postMessage } } };
  return {
    sent,
    commands: () => sent.map((m) => m.cmd),
    pending: (cmd) => waiting.get(cmd) ?? [],
    remove: () => {
      delete (window as unknown as { webkit?: unknown }).webkit;
    },
  };
}

// Lets every settled promise run its handlers.
export const settle = async (): Promise<void> => {
  for (let i = 0; i < 5; i += 1) await Promise.resolve();
  await new Promise((r) => setTimeout(r, 0));
};
