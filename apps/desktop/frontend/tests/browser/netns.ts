import { execFileSync } from "node:child_process";
import { chmodSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

// Two network namespaces of the test's own joined by a veth pair, with a
// Chromium wrapper for each: WebRTC between the two browsers finds exactly
// one path, and never the host's own interfaces. Chromium gathers no
// candidates on loopback alone, so one namespace would not do.

const PREFIX = "kv-call-";

function ip(...args: string[]) {
  execFileSync("ip", args, { stdio: ["ignore", "ignore", "pipe"] });
}

// Why the namespaces cannot be made here, or null when they can.
export function namespacesUnavailable(): string | null {
  if (typeof process.getuid !== "function" || process.getuid() !== 0) return "needs root for ip netns";
  try {
    execFileSync("ip", ["netns", "list"], { stdio: "ignore" });
  } catch {
    return "the ip tool cannot list network namespaces";
  }
  return null;
}

function alive(pid: number) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

// Namespaces left behind by a run that was killed.
function removeStale() {
  let names: string[] = [];
  try {
    names = readdirSync("/run/netns");
  } catch {
    return;
  }
  for (const name of names) {
    const match = name.startsWith(PREFIX) ? /^kv-call-(\d+)-/.exec(name) : null;
    if (match && !alive(Number(match[1]))) {
      try {
        ip("netns", "del", name);
      } catch {
        // gone meanwhile
      }
    }
  }
}

export interface LinkedNamespaces {
  addresses: [string, string];
  chromium: [string, string]; // wrappers that start Chromium inside each
  remove(): void;
}

export function linkedNamespaces(): LinkedNamespaces {
  removeStale();
  const names = [`${PREFIX}${process.pid}-a`, `${PREFIX}${process.pid}-b`] as const;
  const addresses: [string, string] = ["10.213.0.1", "10.213.0.2"];
  const dir = mkdtempSync(join(tmpdir(), "kv-call-"));
  const remove = () => {
    for (const name of names) {
      try {
        ip("netns", "del", name);
      } catch {
        // not made
      }
    }
    rmSync(dir, { recursive: true, force: true });
  };
  try {
    for (const name of names) {
      ip("netns", "add", name);
      ip("netns", "exec", name, "ip", "link", "set", "lo", "up");
    }
    ip("netns", "exec", names[0], "ip", "link", "add", "kv0", "type", "veth", "peer", "name", "kv1", "netns", names[1]);
    ip("netns", "exec", names[0], "ip", "addr", "add", `${addresses[0]}/30`, "dev", "kv0");
    ip("netns", "exec", names[1], "ip", "addr", "add", `${addresses[1]}/30`, "dev", "kv1");
    ip("netns", "exec", names[0], "ip", "link", "set", "kv0", "up");
    ip("netns", "exec", names[1], "ip", "link", "set", "kv1", "up");
    const wrappers = names.map((name) => {
      const file = join(dir, `chromium-${name}`);
      writeFileSync(file, `#!/bin/sh\nexec ip netns exec ${name} /usr/bin/chromium "$@"\n`);
      chmodSync(file, 0o755);
      return file;
    }) as [string, string];
    return { addresses, chromium: wrappers, remove };
  } catch (error) {
    remove();
    throw error;
  }
}
