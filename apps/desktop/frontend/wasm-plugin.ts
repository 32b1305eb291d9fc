import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import type { Plugin } from "vite";

// The session window's picture converter is C compiled to WebAssembly with
// 128-bit SIMD by the machine's clang (Debian's clang and lld, which
// scripts/install-deps installs). `import wasm from "virtual:i420-to-rgba"`
// gives the module's bytes as base64 text, inside the bundle: the page's
// engine refuses fetch() of its own scheme, and one file less to serve.
const source = resolve(import.meta.dirname, "src/session-window/convert/i420-to-rgba.c");
const id = "virtual:i420-to-rgba";

export function compileConverter(): Buffer {
  const dir = mkdtempSync(join(tmpdir(), "kestavon-wasm-"));
  const out = join(dir, "i420-to-rgba.wasm");
  try {
    execFileSync(
      process.env.KESTAVON_CLANG ?? "clang",
      [
        "--target=wasm32",
        "-O3",
        "-msimd128",
        "-nostdlib",
        "-Wall",
        "-Wextra",
        "-Werror",
        "-Wl,--no-entry",
        "-Wl,--import-memory",
        "-Wl,--strip-all",
        "-o",
        out,
        source,
      ],
      { stdio: ["ignore", "inherit", "inherit"] },
    );
    return readFileSync(out);
  } catch (error) {
    throw new Error(
      `compiling ${source} to WebAssembly failed (clang with the wasm32 target and wasm-ld are needed: ` +
        `Debian's clang and lld): ${error instanceof Error ? error.message : String(error)}`,
    );
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

export function wasmConverter(): Plugin {
  return {
    name: "kestavon-wasm-converter",
    resolveId(request) {
      return request === id ? `\0${id}` : null;
    },
    load(resolved) {
      if (resolved !== `\0${id}`) return null;
      this.addWatchFile(source);
      return `export default ${JSON.stringify(compileConverter().toString("base64"))};`;
    },
  };
}
