// The shell's event client, loaded on demand. The shell delivers an event by calling the
// window's dispatch function with the event name and payload as arguments.

import { invoke } from './transport';

export interface ShellEvent<T> {
  event: string;
  id: number;
  payload: T;
}

type Handler = (event: ShellEvent<unknown>) => void;

const DISPATCH = '__quarnDispatchEvent';
const listeners = new Map<number, { event: string; handler: Handler }>();

function install(): void {
  const target = window as unknown as Record<string, unknown>;
  if (typeof target[DISPATCH] === 'function') return;
  Object.defineProperty(window, DISPATCH, {
    value: (event: string, payload: unknown) => {
      for (const [id, listener] of listeners) {
        if (listener.event === event) listener.handler({ event, id, payload });
      }
    },
    configurable: false,
    writable: false,
  });
}

export async function listen<T>(event: string, handler: (event: ShellEvent<T>) => void): Promise<() => Promise<void>> {
  install();
  const id = await invoke<number>('plugin:event|listen', { event, target: { kind: 'Any' } });
  listeners.set(id, { event, handler: handler as Handler });
  return async () => {
    if (!listeners.delete(id)) return;
    await invoke('plugin:event|unlisten', { event, eventId: id });
  };
}
