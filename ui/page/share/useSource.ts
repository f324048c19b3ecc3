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
