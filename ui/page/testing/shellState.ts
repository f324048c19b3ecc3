// Shell states for tests, written as the fields that matter whatever slice holds them.

import type { ShellState } from '../frame/state';

type Fields = { [K in keyof ShellState]: ShellState[K] }[keyof ShellState];
type UnionToIntersection<U> = (U extends unknown ? (u: U) => void : never) extends (i: infer I) => void ? I : never;
export type ShellFields = Partial<UnionToIntersection<Fields>>;

// The state with the given fields set in the slices that hold them.
export function withFields(state: ShellState, fields: ShellFields): ShellState {
  const next = { ...state } as unknown as Record<string, Record<string, unknown>>;
  for (const [name, value] of Object.entries(fields)) {
    const slice = Object.keys(state).find((key) => name in state[key as keyof ShellState]);
    if (!slice) throw new Error(`no slice holds ${name}`);
    next[slice] = { ...next[slice], [name]: value };
  }
  return next as unknown as ShellState;
}
