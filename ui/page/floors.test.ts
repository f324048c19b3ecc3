import { describe, expect, it } from 'vitest';

// The page's folders from the ground up. A module imports from its own folder and from the
// floors below it, never from one above; the loose files beside the folders (storage and
// configuration) are the ground under the bridge, and the entry file sits on top of everything.
const FLOORS = [
  '.',
  'bridge',
  'i18n',
  'notices',
  'shell',
  'palette',
  'account',
  'transfers',
  'share',
  'shares',
  'catalog',
  'lazer',
  'library',
  'settings',
  'home',
  'app',
  'main.tsx',
];

// The folders where the native wrappers may be named; everything else is handed them.
const NATIVE_TABLE_USERS = new Set(['bridge', 'app']);

const SOURCES = import.meta.glob<string>('./**/*.{ts,tsx}', { query: '?raw', import: 'default', eager: true });

const IMPORT =
  /(?:^|\n)\s*(?:import|export)\s+(type\s+)?([^'";]*?)\s*from\s*['"](\.[^'"]+)['"]|import\(\s*['"](\.[^'"]+)['"]\s*\)/g;

interface Edge {
  to: string;
  names: string;
  typeOnly: boolean;
}

function resolve(from: string, spec: string): string | null {
  const parts = from.split('/').slice(0, -1);
  for (const piece of spec.split('/')) {
    if (piece === '..') parts.pop();
    else if (piece !== '.') parts.push(piece);
  }
  const base = parts.join('/');
  return [base, `${base}.ts`, `${base}.tsx`, `${base}/index.ts`].find((path) => path in SOURCES) ?? null;
}

function importsOf(file: string): Edge[] {
  const edges: Edge[] = [];
  for (const m of SOURCES[file].matchAll(IMPORT)) {
    const to = resolve(file, m[3] ?? m[4]);
    if (to) edges.push({ to, names: m[2] ?? '', typeOnly: m[1] !== undefined });
  }
  return edges;
}

// Every module the program itself is built from: what the entry file reaches.
function programModules(): Map<string, Edge[]> {
  const graph = new Map<string, Edge[]>();
  const pending = ['./main.tsx'];
  while (pending.length > 0) {
    const file = pending.pop() as string;
    if (graph.has(file)) continue;
    const edges = importsOf(file);
    graph.set(file, edges);
    for (const edge of edges) pending.push(edge.to);
  }
  return graph;
}

function floorOf(file: string): string {
  const parts = file.split('/').slice(1);
  if (parts.length > 1) return parts[0];
  return parts[0] === 'main.tsx' ? 'main.tsx' : '.';
}

// One import cycle among the modules as a path that ends where it starts, or null.
function findCycle(graph: Map<string, Edge[]>): string[] | null {
  const state = new Map<string, 'open' | 'done'>();
  const path: string[] = [];
  const visit = (file: string): string[] | null => {
    if (state.get(file) === 'done') return null;
    if (state.get(file) === 'open') return [...path.slice(path.indexOf(file)), file];
    state.set(file, 'open');
    path.push(file);
    for (const edge of graph.get(file) ?? []) {
      const cycle = visit(edge.to);
      if (cycle) return cycle;
    }
    path.pop();
    state.set(file, 'done');
    return null;
  };
  for (const file of graph.keys()) {
    const cycle = visit(file);
    if (cycle) return cycle;
  }
  return null;
}

describe('the page floors', () => {
  const graph = programModules();

  it('reaches the whole program and places every folder on a floor', () => {
    expect(graph.size).toBeGreaterThan(60);
    const unplaced = [...new Set([...graph.keys()].map(floorOf))].filter((floor) => !FLOORS.includes(floor));
    expect(unplaced).toEqual([]);
  });

  it('has no import that runs upward', () => {
    const upward: string[] = [];
    for (const [file, edges] of graph) {
      const at = FLOORS.indexOf(floorOf(file));
      for (const edge of edges) {
        if (FLOORS.indexOf(floorOf(edge.to)) > at) upward.push(`${file} -> ${edge.to}`);
      }
    }
    expect(upward).toEqual([]);
  });

  it('has no import cycle, type imports included', () => {
    expect(findCycle(graph)).toBeNull();
  });

  it('leaves the native wrapper table to the bridge and the composition', () => {
    const users = [...graph]
      .filter(([file]) => !NATIVE_TABLE_USERS.has(floorOf(file)))
      .filter(([, edges]) => edges.some((e) => !e.typeOnly && /\bNativeApi\b/.test(e.names)))
      .map(([file]) => file);
    expect(users).toEqual([]);
  });

  it('tells an upward import and a cycle apart in a small graph', () => {
    const small = new Map<string, Edge[]>([
      ['./bridge/a.ts', [{ to: './shell/b.ts', names: '', typeOnly: true }]],
      ['./shell/b.ts', [{ to: './bridge/a.ts', names: '', typeOnly: false }]],
    ]);
    expect(findCycle(small)).toEqual(['./bridge/a.ts', './shell/b.ts', './bridge/a.ts']);
    expect(FLOORS.indexOf(floorOf('./shell/b.ts'))).toBeGreaterThan(FLOORS.indexOf(floorOf('./bridge/a.ts')));
    expect([floorOf('./storage.ts'), floorOf('./main.tsx')]).toEqual(['.', 'main.tsx']);
  });
});
