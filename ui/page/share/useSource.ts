import { useEffect, useState } from 'preact/hooks';

export interface Source<T> {
  state(): T;
  subscribe(listener: (state: T) => void): () => void;
}

// The current state of a share flow, redrawn whenever it changes.
export function useSource<T>(source: Source<T>): T {
  const [value, setValue] = useState(source.state);
  useEffect(() => {
    setValue(source.state());
    return source.subscribe(setValue);
  }, [source]);
  return value;
}

// A state kept by a reducer, told to its listeners on every change.
export function reducerSource<S, A>(reduce: (state: S, action: A) => S, initial: S) {
  let state = initial;
  const listeners = new Set<(state: S) => void>();
  return {
    state: () => state,
    dispatch(action: A): void {
      state = reduce(state, action);
      for (const listener of listeners) listener(state);
    },
    subscribe(listener: (state: S) => void): () => void {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}
