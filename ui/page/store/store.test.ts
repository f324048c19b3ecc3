import { describe, expect, it } from 'vitest';

import { createStore } from './store';

type Counter = { count: number };
type Step = { type: 'add'; by: number } | { type: 'keep' };

const reduce = (state: Counter, action: Step): Counter =>
  action.type === 'add' ? { count: state.count + action.by } : state;

describe('the store', () => {
  it('tells its listeners each changed state, not an action that changed nothing, until they leave', () => {
    const store = createStore(reduce, { count: 0 });
    const seen: number[] = [];
    const leave = store.subscribe((state) => seen.push(state.count));
    store.dispatch({ type: 'add', by: 2 });
    store.dispatch({ type: 'keep' });
    store.dispatch({ type: 'add', by: 1 });
    leave();
    store.dispatch({ type: 'add', by: 5 });
    expect(seen).toEqual([2, 3]);
    expect(store.getState()).toEqual({ count: 8 });
  });

  it('lets a listener read the new state and dispatch again from inside its call', () => {
    const store = createStore(reduce, { count: 0 });
    const seen: number[] = [];
    store.subscribe((state) => {
      seen.push(store.getState().count);
      if (state.count === 1) store.dispatch({ type: 'add', by: 10 });
    });
    store.dispatch({ type: 'add', by: 1 });
    expect(seen).toEqual([1, 11]);
  });
});
