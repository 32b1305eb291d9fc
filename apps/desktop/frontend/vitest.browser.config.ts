import { defineConfig } from "vitest/config";

// Real Chromium on the built bundle: one browser for the whole run, pages
// served from dist/ over loopback http.
export default defineConfig({
  test: {
    environment: "node",
    include: ["tests/browser/**/*.test.ts"],
    globalSetup: ["./tests/browser/global-setup.ts"],
    testTimeout: 30000,
    hookTimeout: 60000,
    fileParallelism: false,
  },
});
