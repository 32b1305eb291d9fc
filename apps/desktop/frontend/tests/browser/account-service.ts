import { spawn, type ChildProcessWithoutNullStreams } from "node:child_process";
import { existsSync } from "node:fs";
import { resolve } from "node:path";
import { createInterface } from "node:readline";

// The C++ tree's test account service as a process, for tests that run the
// desktop program (or a page) against it: on a free loopback port, with the
// accounts given, its output lines ("code EMAIL CHANNEL CODE", "claimed
// EMAIL DEVICE_ID") waited for by prefix.

const repo = resolve(__dirname, "../../../../..");

// The program in $KESTAVON_BUILD_DIR, else in build/test or build/dev.
export function accountServiceProgram(): string | null {
  const dirs = process.env.KESTAVON_BUILD_DIR ? [process.env.KESTAVON_BUILD_DIR] : ["build/test", "build/dev"];
  for (const dir of dirs) {
    const program = resolve(repo, dir, "tests/support/kestavon_account_service");
    if (existsSync(program)) return program;
  }
  return null;
}

export interface AccountService {
  url: string; // the base address for the setting api_url
  nextLine(prefix: string, timeoutMs?: number): Promise<string>;
  stop(): Promise<void>;
}

export async function startAccountService(
  program: string,
  accounts: { email: string; password: string }[] = [],
): Promise<AccountService> {
  const args = ["--listen", "127.0.0.1:0"];
  for (const a of accounts) args.push("--account", `${a.email}:${a.password}`);
  const child: ChildProcessWithoutNullStreams = spawn(program, args, { stdio: ["pipe", "pipe", "pipe"] });
  const lines: string[] = [];
  const waiting: (() => void)[] = [];
  let ended = false;
  const wake = () => waiting.splice(0).forEach((w) => w());
  createInterface({ input: child.stdout }).on("line", (line) => {
    lines.push(line);
    wake();
  });
  let errors = "";
  child.stderr.on("data", (d) => (errors += d));
  child.on("exit", () => {
    ended = true;
    wake();
  });

  // Lines are taken in order; the first one with the prefix is returned and
  // the ones before it dropped.
  const nextLine = (prefix: string, timeoutMs = 10000) =>
    new Promise<string>((done, fail) => {
      const timer = setTimeout(() => fail(new Error(`account service: no "${prefix}" line in ${timeoutMs} ms`)), timeoutMs);
      const look = () => {
        while (lines.length > 0) {
          const line = lines.shift()!;
          if (line.startsWith(prefix)) {
            clearTimeout(timer);
            done(line);
            return;
          }
        }
        if (ended) {
          clearTimeout(timer);
          fail(new Error(`account service ended: ${errors.trim()}`));
          return;
        }
        waiting.push(look);
      };
      look();
    });

  const stop = () =>
    new Promise<void>((done) => {
      if (ended) return done();
      child.once("exit", () => done());
      child.kill("SIGTERM");
    });

  try {
    const listening = await nextLine("listening ");
    return { url: listening.slice("listening ".length), nextLine, stop };
  } catch (e) {
    await stop();
    throw e;
  }
}
