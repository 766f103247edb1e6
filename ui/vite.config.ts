import { defineConfig } from 'vite';

// The production build is what the desktop shell carries: one page, one script, one style sheet
// (and, later, the language bundles). No inline script may appear in the page: the shell's content
// security policy allows only the hashes its own build computes from the emitted files.
// QM_UI_OUT lets the C++ build put the output beside its other artefacts (build/ui-dist).
export default defineConfig({
  base: './',
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  build: {
    outDir: process.env.QM_UI_OUT ?? 'dist',
    emptyOutDir: true,
    target: 'es2022',
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    reportCompressedSize: false,
    rollupOptions: {
      output: {
        entryFileNames: 'assets/[name]-[hash].js',
        chunkFileNames: 'assets/[name]-[hash].js',
        assetFileNames: 'assets/[name]-[hash][extname]',
      },
    },
  },
  server: { host: '127.0.0.1' },
  preview: { host: '127.0.0.1' },
});
