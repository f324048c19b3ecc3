import { describe, expect, it } from 'vitest';

// The page's levels from the ground up, each a set of folders. A module imports from its own
// folder and from the levels below it, never from one above and never from another folder on
// its own level: what two pages share moves down to the parts. The loose files beside the
// folders (storage and configuration) are the ground itself, under the bridge as well; the entry
// file sits on top of everything.
const LEVELS: readonly (readonly string[])[] = [
  ['.', 'bridge'],
  ['store', 'i18n'],
  // The notices speak through the translations, so they stand on them.
  ['notices'],
  ['frame'],
  ['parts'],
  ['account', 'catalog', 'home', 'lazer', 'library', 'palette', 'settings', 'sharing', 'myShares', 'transfers'],
  ['app'],
  ['main.tsx'],
];

const levelOf = (folder: string): number => LEVELS.findIndex((level) => level.includes(folder));

// Why an import from one folder to another breaks the levels, or null when it keeps them.
function breach(from: string, to: string): 'upward' | 'sideways' | null {
  if (from === to || to === '.') return null;
  const [at, target] = [levelOf(from), levelOf(to)];
  if (target > at) return 'upward';
  return target === at ? 'sideways' : null;
}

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
    // A dynamic import hands over the whole module, as a namespace import does.
    if (to) edges.push({ to, names: m[4] !== undefined ? '*' : (m[2] ?? ''), typeOnly: m[1] !== undefined });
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

function folderOf(file: string): string {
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

// Whether an import hands the importer the native wrapper table: by its name, or as part of a
// whole module (`import * as`, `export *`, a dynamic import) that exports it.
const EXPORTS_TABLE = /\bexport\s+(?:const|let|function|class)\s+NativeApi\b|\bexport\s*\{[^}]*\bNativeApi\b/;

function reachesTable(edge: Edge, source: (file: string) => string): boolean {
  if (edge.typeOnly) return false;
  if (/\bNativeApi\b/.test(edge.names)) return true;
  return edge.names.trim().startsWith('*') && EXPORTS_TABLE.test(source(edge.to));
}

function tableUsers(graph: Map<string, Edge[]>, source: (file: string) => string): string[] {
  return [...graph]
    .filter(([file]) => !NATIVE_TABLE_USERS.has(folderOf(file)))
    .filter(([, edges]) => edges.some((edge) => reachesTable(edge, source)))
    .map(([file]) => file);
}

function breaches(graph: Map<string, Edge[]>): string[] {
  const found: string[] = [];
  for (const [file, edges] of graph) {
    for (const edge of edges) {
      const why = breach(folderOf(file), folderOf(edge.to));
      if (why) found.push(`${why}: ${file} -> ${edge.to}`);
    }
  }
  return found;
}

describe('the page levels', () => {
  const graph = programModules();

  it('reaches the whole program and places every folder on a level', () => {
    expect(graph.size).toBeGreaterThan(60);
    const unplaced = [...new Set([...graph.keys()].map(folderOf))].filter((folder) => levelOf(folder) < 0);
    expect(unplaced).toEqual([]);
  });

  // A module only the tests reach is a test helper, and those live under testing/.
  it('keeps in the product folders only what the program is built from', () => {
    const helpers = Object.keys(SOURCES).filter(
      (file) => !/\.test\.tsx?$/.test(file) && folderOf(file) !== 'testing' && !graph.has(file),
    );
    expect(helpers).toEqual([]);
    expect([...graph.keys()].filter((file) => folderOf(file) === 'testing')).toEqual([]);
  });

  it('has no import that runs upward or to a folder on the same level', () => {
    expect(breaches(graph)).toEqual([]);
  });

  it('has no import cycle, type imports included', () => {
    expect(findCycle(graph)).toBeNull();
  });

  it('leaves the native wrapper table to the bridge and the composition', () => {
    expect(tableUsers(graph, (file) => SOURCES[file])).toEqual([]);
  });

  it('tells an upward import, a sideways one and a cycle apart in a small graph', () => {
    const small = new Map<string, Edge[]>([
      ['./bridge/a.ts', [{ to: './frame/b.ts', names: '', typeOnly: true }]],
      ['./frame/b.ts', [{ to: './bridge/a.ts', names: '', typeOnly: false }]],
      ['./home/c.ts', [{ to: './catalog/d.ts', names: '{ d }', typeOnly: false }]],
      ['./catalog/d.ts', [{ to: './storage.ts', names: '{ e }', typeOnly: false }]],
      ['./bridge/f.ts', [{ to: './storage.ts', names: '{ f }', typeOnly: false }]],
    ]);
    expect(findCycle(small)).toEqual(['./bridge/a.ts', './frame/b.ts', './bridge/a.ts']);
    expect(breaches(small)).toEqual([
      'upward: ./bridge/a.ts -> ./frame/b.ts',
      'sideways: ./home/c.ts -> ./catalog/d.ts',
    ]);
    expect([folderOf('./storage.ts'), folderOf('./main.tsx')]).toEqual(['.', 'main.tsx']);
  });

  it('finds the wrapper table reached by name, by namespace, by re-export and by a dynamic import', () => {
    const native = 'export const NativeApi = {};\nexport function isDesktopShell() {}';
    const records = 'export interface Row {}';
    const source = (file: string) => (file === './bridge/native.ts' ? native : records);
    const to = './bridge/native.ts';
    const small = new Map<string, Edge[]>([
      ['./home/named.ts', [{ to, names: '{ NativeApi }', typeOnly: false }]],
      ['./home/whole.ts', [{ to, names: '* as bridge', typeOnly: false }]],
      ['./home/again.ts', [{ to, names: '*', typeOnly: false }]],
      ['./home/typed.ts', [{ to, names: '* as bridge', typeOnly: true }]],
      ['./home/other.ts', [{ to, names: '{ isDesktopShell, type NativeApiTable }', typeOnly: false }]],
      ['./home/rows.ts', [{ to: './bridge/records.ts', names: '* as records', typeOnly: false }]],
      ['./app/whole.ts', [{ to, names: '* as bridge', typeOnly: false }]],
    ]);
    expect(tableUsers(small, source)).toEqual(['./home/named.ts', './home/whole.ts', './home/again.ts']);
  });
});
