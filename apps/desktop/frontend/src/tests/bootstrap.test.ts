import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, it } from "vitest";
import { sessionIdFromQuery } from "../mode";

const html = readFileSync(resolve(__dirname, "../../index.html"), "utf8");

function themeScript(): string {
  const match = /<script>([\s\S]*?)<\/script>/.exec(html);
  if (!match) throw new Error("index.html has no inline script");
  return match[1];
}

// Runs the document's own inline script against a storage of the test's.
function runThemeScript(storage: { getItem(key: string): string | null }) {
  const root = document.createElement("html");
  new Function("localStorage", "document", themeScript())(storage, { documentElement: root });
  return root.getAttribute("data-theme");
}

describe("theme script", () => {
  it.each([
    ["nothing stored", null, "dark"],
    ["system", "system", null],
    ["light", "light", "light"],
    ["dark", "dark", "dark"],
    ["another text", "blue", "dark"],
    ["an empty text", "", "dark"],
    ["Light in another case", "Light", "dark"],
  ])("%s gives data-theme %s", (_what, stored, expected) => {
    const storage = { getItem: (key: string) => (key === "kestavon.theme" ? stored : null) };
    expect(runThemeScript(storage)).toBe(expected);
  });

  it("sets nothing when the storage cannot be read", () => {
    const storage = {
      getItem: () => {
        throw new DOMException("denied", "SecurityError");
      },
    };
    expect(runThemeScript(storage)).toBeNull();
  });

  it("stands ahead of every other script and the style sheet", () => {
    const head = html.slice(0, html.indexOf("</head>"));
    const inline = head.indexOf("<script>");
    expect(inline).toBeGreaterThan(-1);
    expect(head.indexOf("<script", inline + 1)).toBeGreaterThan(inline);
    expect(head.slice(0, inline)).not.toMatch(/<script|<link rel="stylesheet"/);
    expect(html).toMatch(/<html lang="de">/);
    expect(html).toMatch(/<meta name="color-scheme" content="dark light"/);
  });
});

describe("window mode", () => {
  it.each([
    ["?session=17", 17],
    ["?session=1.5", 1.5],
    ["?session=-3", -3],
    ["?session=abc", null],
    ["?session=0", null],
    ["?session=", null],
    ["?session=Infinity", null],
    ["?session=%20", null],
    ["", null],
    ["?other=5", null],
  ])("%s", (search, expected) => {
    expect(sessionIdFromQuery(search)).toBe(expected);
  });
});
