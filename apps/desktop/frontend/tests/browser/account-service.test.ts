import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { accountServiceProgram, startAccountService, type AccountService } from "./account-service";

// The helper that end-to-end tests start the test account service with.
const program = accountServiceProgram();
const required = process.env.KESTAVON_BUILD_DIR !== undefined;
if (!program && !required) {
  console.warn("account-service tests skipped: no kestavon_account_service in build/test or build/dev (build the C++ tree first)");
}

let service: AccountService;
beforeAll(async () => {
  if (!program) {
    if (required) throw new Error(`kestavon_account_service missing in ${process.env.KESTAVON_BUILD_DIR}`);
    return;
  }
  service = await startAccountService(program, [{ email: "erika@example.test", password: "sehr-geheim-12" }]);
});
afterAll(async () => {
  await service?.stop();
});

describe.skipIf(!program && !required)("test account service for a program run", () => {
  it("listens on a free loopback port and signs the given account in", async () => {
    expect(service.url).toMatch(/^http:\/\/127\.0\.0\.1:[1-9][0-9]*$/);
    const login = await fetch(`${service.url}/v1/auth/login`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ email: "erika@example.test", password: "sehr-geheim-12" }),
    });
    expect(login.status).toBe(200);
    expect(typeof (await login.json()).token).toBe("string");
  });

  it("names the codes it sends", async () => {
    const register = await fetch(`${service.url}/v1/auth/register`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ email: "neu@example.test", password: "auch-geheim-12", first_name: "N", last_name: "U", kind: "private", accepted_terms: true }),
    });
    expect(register.status).toBeLessThan(300);
    expect(await service.nextLine("code neu@example.test ")).toMatch(/^code neu@example\.test \S+ \d{6}$/);
  });
});
