import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import { browserslistToTargets } from "lightningcss";
import { wasmConverter } from "./wasm-plugin.ts";

// The shipped webview is Qt 6.4's Chromium 102: CSS and scripts are lowered
// for it (media range syntax, nesting), so the bundle runs there as in the
// test browser.
const webview = "chrome102";

export default defineConfig({
  plugins: [react(), tailwindcss(), wasmConverter()],
  base: "/",
  build: {
    target: webview,
    cssTarget: webview,
    cssMinify: "lightningcss",
    // Every font and icon stays a file of its own: the embedding step serves
    // them by path, and the page fetches only the font ranges it uses.
    assetsInlineLimit: 0,
    // No inline module-preload helper in index.html: its only inline script
    // is the theme script, whose hash the embedding step computes.
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
  },
  css: {
    transformer: "lightningcss",
    lightningcss: {
      targets: browserslistToTargets(["chrome 102"]),
    },
  },
  server: { port: 1420, strictPort: true },
});
