import { useEffect, useState } from 'preact/hooks';

import { NativeApi, isDesktopShell, listenToNativeEvent } from './bridge/native';
import { createShell } from './shell/controller';
import { Frame } from './shell/Frame';
import { createStore, initialState } from './shell/state';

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

  return <Frame state={state} shell={shell} />;
}
