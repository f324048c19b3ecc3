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
const FONT_SOURCE =
  process.env.QUARN_FONT_FILE ?? '/usr/share/fonts/truetype/noto/NotoSansArabic-Regular.ttf';

export default defineConfig({
  base: '/',
  resolve: { alias: { '@system-font/NotoSansArabic-Regular.ttf': FONT_SOURCE } },
  build: {
    outDir: process.env.QUARN_PAGE_OUT ?? 'dist',
    emptyOutDir: true,
    modulePreload: false,
    sourcemap: false,
    assetsInlineLimit: 0,
    cssCodeSplit: false,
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
  },
});
