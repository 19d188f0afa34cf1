import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

// One script and one style sheet under /assets/, no inline script: the page runs under a
// content security policy that allows only 'self'.
export default defineConfig({
  plugins: [react()],
  // The page's tests compare their copy of the command table with the core's source.
  server: { fs: { allow: [".."] } },
  base: "/",
  build: {
    target: "es2022",
    modulePreload: { polyfill: false },
    cssCodeSplit: false,
    assetsInlineLimit: 0,
    rollupOptions: {
      output: {
        entryFileNames: "assets/index.js",
        chunkFileNames: "assets/[name].js",
        assetFileNames: "assets/[name][extname]",
        inlineDynamicImports: true,
      },
    },
  },
  test: {
    environment: "jsdom",
    globals: true,
    include: ["src/**/*.test.{ts,tsx}"],
    setupFiles: ["src/test/setup.ts"],
  },
});
