import { defineConfig } from "vitest/config";
import { wasmConverter } from "./wasm-plugin.ts";

export default defineConfig({
  plugins: [wasmConverter()],
  test: { environment: "node", include: [], benchmark: { include: ["bench/**/*.bench.ts"] } },
});
