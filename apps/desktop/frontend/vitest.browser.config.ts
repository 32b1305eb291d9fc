import { defineConfig } from "vitest/config";

// Real Chromium on the built bundle, served from dist/ over loopback http by
// one server for the whole run. Each file starts a browser of its own, so
// files run side by side; four at a time keep a loaded machine's pages from
// outrunning the tests' time limits.
export default defineConfig({
  test: {
    environment: "node",
    include: ["tests/browser/**/*.test.ts"],
    globalSetup: ["./tests/browser/global-setup.ts"],
    testTimeout: 30000,
    hookTimeout: 60000,
    fileParallelism: true,
    maxWorkers: 4,
  },
});
