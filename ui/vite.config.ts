import type { Plugin } from 'vite';
import { defineConfig } from 'vitest/config';

// The program embeds exactly these files; their names are fixed, not content hashes, so the
// native asset table and the page always agree.
const ENTRY = 'assets/index-BzlkvLB5.js';
const CHUNKS: Record<string, string> = {
  event: 'assets/event-D5wWN-7R.js',
  notification: 'assets/index-DZsdQ2mS.js',
};
const STYLE = 'assets/index-DN_iAvGl.css';
const FONT = 'assets/NotoSansArabic-Regular-CnqoudJc.ttf';

// The text font comes from Debian's fonts-noto-core rather than from the repository.
const FONT_SOURCE = process.env.QUARN_FONT_FILE ?? '/usr/share/fonts/truetype/noto/NotoSansArabic-Regular.ttf';

// The page's size budget: the build fails above it. The font is not counted. Every text of the
// page sits in a dictionary under a named key, and the key names travel in the script too; the
// style sheet names every colour of its palette. The program's failure sentences are carried in
// both languages as well, every one the page can show.
const SCRIPT_BUDGET = 299 * 1024;
const STYLE_BUDGET = 84 * 1024;

function budget(): Plugin {
  return {
    name: 'quarn-budget',
    apply: 'build',
    writeBundle(_options, bundle) {
      let script = 0;
      let style = 0;
      for (const file of Object.values(bundle)) {
        const size = file.type === 'chunk' ? Buffer.byteLength(file.code) : Buffer.byteLength(file.source);
        if (file.fileName.endsWith('.js')) script += size;
        else if (file.fileName.endsWith('.css')) style += size;
      }
      const kb = (n: number) => `${(n / 1024).toFixed(1)} KB`;
      const report = `page budget: script ${kb(script)} of ${kb(SCRIPT_BUDGET)}, style sheet ${kb(style)} of ${kb(STYLE_BUDGET)}`;
      if (script > SCRIPT_BUDGET || style > STYLE_BUDGET) this.error(`${report}: over budget`);
      console.log(report);
    },
  };
}

export default defineConfig({
  base: '/',
  plugins: [budget()],
  resolve: { alias: { '@system-font/NotoSansArabic-Regular.ttf': FONT_SOURCE } },
  build: {
    outDir: process.env.QUARN_PAGE_OUT ?? 'dist',
    emptyOutDir: true,
    modulePreload: false,
    sourcemap: false,
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    // The window's engine reads nested rules and light-dark() itself; an older target would have
    // the minifier flatten the one and emulate the other.
    cssTarget: ['safari18'],
    rollupOptions: {
      output: {
        entryFileNames: ENTRY,
        chunkFileNames: (chunk) => {
          const name = CHUNKS[chunk.name];
          if (!name) throw new Error(`unexpected chunk ${chunk.name}`);
          return name;
        },
        assetFileNames: (asset) => {
          const file = asset.names?.[0] ?? '';
          if (file.endsWith('.css')) return STYLE;
          if (file.endsWith('.ttf')) return FONT;
          throw new Error(`unexpected asset ${file}`);
        },
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['page/**/*.test.ts', 'page/**/*.test.tsx'],
    css: false,
    setupFiles: ['page/testing/setup.ts'],
    // The suite shares its machine with builds; a test that takes under a second alone can take
    // several under that load without being wrong.
    testTimeout: 60000,
    // Each worker starts its own engine and document; many starting at once on a busy machine
    // can take longer than the runner waits for one (a minute). A few workers do the same work.
    maxWorkers: 4,
    // A worker stays for many test files, each in a fresh context of its own: a new worker and
    // document for every file were started fifty times a run, and on a busy machine one start can
    // outlast the runner's fixed minute, which fails the run with the file's tests not run.
    pool: 'vmThreads',
  },
});
