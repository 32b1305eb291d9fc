import { defineConfig } from "vitest/config";

export default defineConfig({
  test: { environment: "node", include: [], benchmark: { include: ["bench/**/*.bench.ts"] } },
});
