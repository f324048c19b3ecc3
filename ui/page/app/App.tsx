import { useEffect, useState } from 'preact/hooks';

import { NativeApi, isDesktopShell, listenToNativeEvent } from '../bridge/native';
import { createSession } from '../account/session';
import { createShell } from './controller';
import { Frame } from './Frame';
import { createShellStore, initialState } from '../frame/state';

export function App() {
  const [{ store, shell, session }] = useState(() => {
    const store = createShellStore(initialState(isDesktopShell()));
    return {
      store,
      shell: createShell({ api: NativeApi, store, listen: listenToNativeEvent }),
      // The page's one session client, so that renewals are shared by every screen that asks.
      session: createSession({ api: NativeApi }),
    };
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

  return <Frame state={state} shell={shell} api={NativeApi} session={session} />;
}
