import { createContext } from 'preact';
import { useContext, useEffect, useState } from 'preact/hooks';

import { NativeApi, isDesktopShell, listenToNativeEvent } from './bridge/native';
import { type Shell, createShell } from './shell/controller';
import { Frame } from './shell/Frame';
import { type ShellState, createStore, initialState } from './shell/state';

interface ShellContextValue {
  state: ShellState;
  shell: Shell;
}

const ShellContext = createContext<ShellContextValue | null>(null);

// The shell's state and handlers, for the pages.
export function useShell(): ShellContextValue {
  const value = useContext(ShellContext);
  if (!value) throw new Error('useShell outside the app shell');
  return value;
}

export function App() {
  const [{ store, shell }] = useState(() => {
    const store = createStore(initialState(isDesktopShell()));
    return { store, shell: createShell({ api: NativeApi, store, listen: listenToNativeEvent }) };
  });
  const [state, setState] = useState(store.getState);

  useEffect(() => {
    const unsubscribe = store.subscribe(setState);
    const stop = shell.start();
    return () => {
      unsubscribe();
      stop();
    };
  }, []);

  return (
    <ShellContext.Provider value={{ state, shell }}>
      <Frame state={state} shell={shell} />
    </ShellContext.Provider>
  );
}
