import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { launchBrowser } from "./harness";

// The desktop program drops the ICE server entries a peer connection would
// throw on (one bad entry would fail the whole call). Its table of entries,
// shared with its own tests, is checked here against Chromium itself.
interface IceCase {
  what: string;
  entry: { urls: string[]; username?: string; credential?: string };
  kept: boolean;
}
const cases: IceCase[] = JSON.parse(
  readFileSync(resolve(__dirname, "../../../account/tests/ice_entries.json"), "utf8"),
);

let browser: Browser;
let page: Page;
beforeAll(async () => {
  browser = await launchBrowser();
  page = await browser.newPage();
});
afterAll(async () => {
  await browser?.close();
});

const construct = (servers: IceCase["entry"][]) =>
  page.evaluate((iceServers) => {
    try {
      new RTCPeerConnection({ iceServers }).close();
      return "ok";
    } catch (e) {
      return `${(e as Error).name}: ${(e as Error).message}`;
    }
  }, servers);

describe("ICE server entries", () => {
  it("are kept by the desktop program exactly where Chromium takes them", async () => {
    const verdicts = [];
    for (const c of cases) {
      const outcome = await construct([c.entry]);
      verdicts.push({ what: c.what, kept: c.kept, chromium: outcome });
    }
    const disagreements = verdicts.filter((v) => v.kept !== (v.chromium === "ok"));
    expect(disagreements).toEqual([]);
  });

  it("all kept entries together make one peer connection", async () => {
    expect(await construct(cases.filter((c) => c.kept).map((c) => c.entry))).toBe("ok");
  });
});
