import { defineConfig } from "vite";

// The shell's page script: one self-contained classic script, which the shell embeds and injects
// into its page at document start.
export default defineConfig({
  publicDir: false,
  logLevel: "warn",
  build: {
    target: "es2022",
    outDir: "dist-bridge",
    emptyOutDir: true,
    minify: false,
    lib: { entry: "src/bridge/main.ts", formats: ["iife"], name: "veltoBridge", fileName: () => "bridge.js" },
  },
});
