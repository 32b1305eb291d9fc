import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import { wasmConverter } from "./wasm-plugin.ts";

export default defineConfig({
  plugins: [react(), wasmConverter()],
  test: {
    environment: "jsdom",
    globals: true,
    include: ["src/**/*.test.{ts,tsx}"],
    setupFiles: ["./src/test-setup.ts"],
    css: false,
    // Typing through user-event is slow on a loaded machine; the limits are
    // only a guard against hangs.
    testTimeout: 30000,
  },
});
