// The little of Node's own modules that the tests read (the page itself never runs in Node).
declare module 'node:fs' {
  export function readFileSync(path: string, encoding: 'utf8'): string;
}
