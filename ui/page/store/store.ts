// The page's one store: a state changed only by actions through its reducer, told to its
// listeners whenever an action changed it. It is synchronous, so an answer arriving later
// compares against the state as it is now, not as it was when the call started.

import { useEffect, useRef, useState } from 'preact/hooks';

export interface Store<S, A> {
  getState(): S;
  dispatch(action: A): void;
  subscribe(listener: (state: S) => void): () => void;
}

export function createStore<S, A>(reduce: (state: S, action: A) => S, initial: S): Store<S, A> {
  let state = initial;
  const listeners = new Set<(state: S) => void>();
  return {
    getState: () => state,
    dispatch(action) {
      const next = reduce(state, action);
      if (next === state) return;
      state = next;
      for (const listener of listeners) listener(state);
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}

// What a flow built on a store shows its page: the state and its changes.
export interface Source<T> {
  state(): T;
  subscribe(listener: (state: T) => void): () => void;
}

// The current state of a flow, redrawn whenever it changes.
export function useSource<T>(source: Source<T>): T {
  const [value, setValue] = useState(source.state);
  useEffect(() => {
    setValue(source.state());
    return source.subscribe(setValue);
  }, [source]);
  return value;
}

// A page's flow, made once for the page's life, reading the page's inputs as they are at the
// moment it needs them rather than as they were when it was made.
export function useFlow<C, F>(make: (context: () => C) => F, current: C): F {
  const context = useRef(current);
  context.current = current;
  return useState(() => make(() => context.current))[0];
}

// A store for a page whose every change sets fields: each action is the fields it sets.
export const createFieldStore = <S extends object>(initial: S): Store<S, Partial<S>> =>
  createStore((state, fields) => ({ ...state, ...fields }), initial);
