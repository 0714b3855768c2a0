/// <reference types="vitest/config" />
import { defineConfig } from "vite";
import tailwindcss from "@tailwindcss/vite";
import pkg from "./package.json" with { type: "json" };

// Library code goes into a few long-lived vendor chunks so that an application change
// leaves them (and their hashes in the content security policy) untouched.
const vendorChunks: Array<[string, RegExp]> = [
  ["vendor-react", /[\\/]node_modules[\\/](react|react-dom|scheduler|zustand)[\\/]/],
  ["vendor-radix", /[\\/]node_modules[\\/](@radix-ui|@floating-ui|aria-hidden|react-remove-scroll[^\\/]*|use-callback-ref|use-sidecar|react-style-singleton|get-nonce|detect-node-es|tslib)[\\/]/],
  ["vendor-form", /[\\/]node_modules[\\/](react-hook-form|@hookform)[\\/]/],
];

export default defineConfig({
  plugins: [tailwindcss()],
  // The page is served from the application's own scheme at its root; the UI never relies on the origin.
  base: "/",
  esbuild: { jsx: "automatic" },
  // The status line and the Updates section show the version the UI was built with until the
  // application answers with its own.
  define: { "import.meta.env.VITE_APP_VERSION": JSON.stringify(pkg.version) },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2022",
    sourcemap: false,
    // Assets are embedded and served from memory: never inline them as data URLs into scripts.
    assetsInlineLimit: 0,
    rollupOptions: {
      output: {
        manualChunks(id) {
          for (const [name, pattern] of vendorChunks) {
            if (pattern.test(id)) return name;
          }
          return undefined;
        },
      },
    },
  },
  test: {
    environment: "happy-dom",
    include: ["src/**/*.test.{ts,tsx}", "scripts/**/*.test.{ts,mjs}", "e2e/**/*.test.ts"],
    // The page tests build the UI once per run.
    globalSetup: ["e2e/sharedBuild.ts"],
    // Limits catch a hang, not slowness: beside a loaded machine's other work, a first import or a
    // browser's start or close takes many seconds.
    testTimeout: 30_000,
    hookTimeout: 60_000,
    expect: { poll: { timeout: 15_000 } },
    restoreMocks: true,
  },
});
