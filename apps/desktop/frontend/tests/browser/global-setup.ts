import { existsSync } from "node:fs";
import { resolve } from "node:path";
import type { TestProject } from "vitest/node";
import { serveBundle } from "./static-server";

declare module "vitest" {
  export interface ProvidedContext {
    bundleUrl: string;
  }
}

export default async function setup(project: TestProject) {
  const dist = resolve(__dirname, "../../dist");
  if (!existsSync(resolve(dist, "index.html"))) {
    throw new Error("dist/index.html missing: run `npm run build` before the browser tests");
  }
  const { url, server } = await serveBundle(dist);
  project.provide("bundleUrl", url);
  return () => new Promise<void>((done) => server.close(() => done()));
}
