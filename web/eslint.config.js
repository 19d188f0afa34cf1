// The page's linter, run by make test with no warning allowed: the recommended rules of ESLint,
// typescript-eslint and React's hooks (the rules of hooks, complete dependency arrays, and the
// compiler's checks of refs, effects and purity).
import js from "@eslint/js";
import { defineConfig } from "eslint/config";
import reactHooks from "eslint-plugin-react-hooks";
import tseslint from "typescript-eslint";

export default defineConfig(
  { ignores: ["dist/", "dist-bridge/", "screenshots/"] },
  js.configs.recommended,
  tseslint.configs.recommended,
  reactHooks.configs.flat["recommended-latest"],
  { linterOptions: { reportUnusedDisableDirectives: "error" } },
);
