import { describe, expect, it } from "vitest";
import { WebSocketServer } from "ws";
import { Bridge, BRIDGE_MISSING } from "../bridge";
import { createBackend, type Backend } from "../backend";
import { fakeShell, rejectWith, until } from "../../test-support/fake";

type Case = [string, (b: Backend) => Promise<unknown>, string, Record<string, unknown>];

const members: Case[] = [
  ["status", (b) => b.status(), "core_status", {}],
  ["register", (b) => b.register(), "core_register", {}],
  ["settingsGet", (b) => b.settingsGet(), "settings_get", {}],
  [
    "settingsSave",
    (b) =>
      b.settingsSave({ device_name: null, rendezvous_addr: "h:1", rendezvous_key_hex: null, start_minimized: true, stun_server: null, api_url: null }),
    "settings_save",
    { settings: { device_name: null, rendezvous_addr: "h:1", rendezvous_key_hex: null, start_minimized: true, stun_server: null, api_url: null } },
  ],
  ["accessPasswordSet text", (b) => b.accessPasswordSet("geheim123"), "access_password_set", { password: "geheim123" }],
  ["accessPasswordSet null", (b) => b.accessPasswordSet(null), "access_password_set", { password: null }],
  ["accessRespond decline", (b) => b.accessRespond(2 ** 53 - 1, false), "access_respond", { requestId: 2 ** 53 - 1, accept: false }],
  [
    "accessRespond grant",
    (b) => b.accessRespond(7, true, { remote_control: false, clipboard: false, file_transfer: false, audio: false }),
    "access_respond",
    { requestId: 7, accept: true, permissions: { remote_control: false, clipboard: false, file_transfer: false, audio: false } },
  ],
  ["sessionConnect", (b) => b.sessionConnect("123456789", null), "session_connect", { target: "123456789", password: null }],
  ["sessionOpenWindow", (b) => b.sessionOpenWindow(4, "123 456 789"), "session_open_window", { session: 4, title: "123 456 789" }],
  ["sessionInput", (b) => b.sessionInput(4, { type: "key", hid: 4, pressed: true }), "session_input", { session: 4, event: { type: "key", hid: 4, pressed: true } }],
  ["sessionCommand", (b) => b.sessionCommand(4, { type: "request_keyframe" }), "session_command", { session: 4, command: { type: "request_keyframe" } }],
  ["sessionInfo", (b) => b.sessionInfo(4), "session_info", { session: 4 }],
  ["sessionDisconnect", (b) => b.sessionDisconnect(4), "session_disconnect", { session: 4 }],
  ["sessionsList", (b) => b.sessionsList(), "sessions_list", {}],
  ["devicesLan", (b) => b.devicesLan(), "devices_lan", {}],
  ["installStatus", (b) => b.installStatus(), "install_status", {}],
  ["installLocal", (b) => b.installLocal(false), "install_local", { autostart: false }],
  ["autostartSet", (b) => b.autostartSet(true), "autostart_set", { enabled: true }],
  ["callIceServers", (b) => b.callIceServers(), "call_ice_servers", {}],
  ["accountStatus", (b) => b.accountStatus(), "account_status", {}],
  ["accountRegister", (b) => b.accountRegister({ email: "a@b" }), "account_register", { request: { email: "a@b" } }],
  ["accountVerify", (b) => b.accountVerify("a@b", "email", "123456"), "account_verify", { email: "a@b", channel: "email", code: "123456" }],
  ["accountResend", (b) => b.accountResend("a@b", "phone"), "account_resend", { email: "a@b", channel: "phone" }],
  ["accountLogin", (b) => b.accountLogin("a@b", "pw", null), "account_login", { email: "a@b", password: "pw", totp: null }],
  ["accountLogout", (b) => b.accountLogout(true), "account_logout", { everywhere: true }],
  ["accountMfaSetup", (b) => b.accountMfaSetup(), "account_mfa_setup", {}],
  ["accountMfaEnable", (b) => b.accountMfaEnable("123456"), "account_mfa_enable", { code: "123456" }],
  ["accountMfaDisable", (b) => b.accountMfaDisable("654321"), "account_mfa_disable", { code: "654321" }],
  ["accountDevices", (b) => b.accountDevices(), "account_devices", {}],
  ["accountClaimThisDevice", (b) => b.accountClaimThisDevice(), "account_claim_this_device", {}],
  ["accountDeviceUpdate only unattended", (b) => b.accountDeviceUpdate(3, { unattended_enabled: false }), "account_device_update", { deviceId: 3, name: null, unattendedEnabled: false }],
  ["accountDeviceUpdate empty patch", (b) => b.accountDeviceUpdate(3, {}), "account_device_update", { deviceId: 3, name: null, unattendedEnabled: null }],
  ["accountDeviceUpdate name", (b) => b.accountDeviceUpdate(3, { name: "Büro" }), "account_device_update", { deviceId: 3, name: "Büro", unattendedEnabled: null }],
  ["accountDeviceRemove", (b) => b.accountDeviceRemove(3), "account_device_remove", { deviceId: 3 }],
  ["accountDonations", (b) => b.accountDonations(), "account_donations", {}],
  ["accountDonationCheckout", (b) => b.accountDonationCheckout(500, "month"), "account_donation_checkout", { amountCents: 500, interval: "month" }],
  ["accountDonationPortal", (b) => b.accountDonationPortal(), "account_donation_portal", {}],
  ["openUrl", (b) => b.openUrl("https://example.org/"), "open_url", { url: "https://example.org/" }],
];

describe("backend", () => {
  it.each(members)("%s sends exactly its command's keys", async (_name, call, command, args) => {
    const { host, backend } = fakeShell();
    host.respond(command, null);
    await call(backend);
    expect(host.calls).toEqual([{ name: command, args }]);
    expect(Object.keys(host.calls[0].args)).toEqual(Object.keys(args));
  });

  it("resolves with the JSON result and rejects with a UiError object or the shell's plain text", async () => {
    const { host, backend } = fakeShell();
    host.respond("sessions_list", [{ id: 1 }]);
    host.handle("core_register", () => rejectWith({ code: "no_rendezvous", message: "Kein Rendezvous-Server konfiguriert" }));
    await expect(backend.sessionsList()).resolves.toEqual([{ id: 1 }]);
    await expect(backend.register()).rejects.toEqual({ code: "no_rendezvous", message: "Kein Rendezvous-Server konfiguriert" });
    await expect(backend.callIceServers()).rejects.toBe("Command call_ice_servers not found");
  });

  it("matches replies to calls by id when they arrive out of order", async () => {
    const { host, backend } = fakeShell();
    // The first call's answer is held back until the second one's has arrived.
    let answerFirst = () => {};
    host.handle("session_info", ({ session }) =>
      session === 1 ? new Promise((resolve) => (answerFirst = () => resolve({ session }))) : { session },
    );
    const first = backend.sessionInfo(1);
    const second = backend.sessionInfo(2);
    expect(await Promise.race([first, second])).toEqual({ session: 2 });
    await until(() => host.callsOf("session_info").length === 2);
    answerFirst();
    expect(await first).toEqual({ session: 1 });
  });

  it("carries request ids up to 2^53 - 1 exactly", async () => {
    const { host, backend } = fakeShell();
    host.respond("access_respond", null);
    const unsubscribe = await backend.onAccessRequest((request) => void backend.accessRespond(request.request_id, false));
    await until(() => host.listening());
    host.emit("core://access-request", { request_id: 9007199254740991, peer_name: "", peer_id: null, fingerprint: "f", path: "lan" });
    await until(() => host.calls.length === 1);
    expect(host.calls[0].args.requestId).toBe(9007199254740991);
    unsubscribe();
  });

  it("delivers each event to its subscribers only, and stops after unsubscribing", async () => {
    const { host, backend } = fakeShell();
    const core: unknown[] = [];
    const session5: unknown[] = [];
    const closed: unknown[] = [];
    const endCore = await backend.onEvent((e) => core.push(e));
    await backend.onSessionEvent(5, (e) => session5.push(e));
    await backend.onAccessRequestClosed((id) => closed.push(id));
    await until(() => host.listening());
    host.emit("session://5", { kind: "waiting_approval" });
    host.emit("session://6", { kind: "waiting_approval" });
    host.emit("core://event", { type: "rendezvous", online: false, reflexive_addr: null, detail: null });
    host.emit("core://access-request-closed", 42);
    await until(() => closed.length === 1);
    expect(session5).toEqual([{ kind: "waiting_approval" }]);
    expect(core).toEqual([{ type: "rendezvous", online: false, reflexive_addr: null, detail: null }]);
    expect(closed).toEqual([42]);
    endCore();
    endCore();
    host.emit("core://event", { type: "registered", device_id: 1 });
    host.emit("core://access-request-closed", 43);
    await until(() => closed.length === 2);
    expect(core).toHaveLength(1);
  });

  it("gives an access request still open from before the subscription once, with the later ones", async () => {
    const { host, backend } = fakeShell({ latency: 2 });
    host.emit("core://access-request", { request_id: 1 });
    host.emit("core://access-request", { request_id: 2 });
    host.emit("core://access-request-closed", 2);
    // One more announced while the shell answers the question: it arrives
    // live before the answer that holds it too.
    const fake = host as unknown as { slot(method: unknown, args: unknown[]): void };
    const slot = fake.slot.bind(host);
    fake.slot = (method, args) => {
      if (method === "openAccessRequests" || method === 6) host.emit("core://access-request", { request_id: 3 });
      slot(method, args);
    };
    const seen: unknown[] = [];
    await backend.onAccessRequest((request) => seen.push(request));
    host.emit("core://access-request", { request_id: 4 });
    await until(() => seen.length === 3);
    await host.quiet();
    expect(seen).toEqual([{ request_id: 1 }, { request_id: 3 }, { request_id: 4 }]);
  });

  it("still subscribes to access requests when the shell does not answer which are open", async () => {
    const { host, backend } = fakeShell();
    const fake = host as unknown as { slot(method: unknown, args: unknown[]): void; reply(id: unknown, ok: boolean, v: unknown): void };
    const slot = fake.slot.bind(host);
    fake.slot = (method, args) => {
      if (method === "openAccessRequests" || method === 6) fake.reply(args[0], false, "kein solcher Aufruf");
      else slot(method, args);
    };
    const seen: unknown[] = [];
    await backend.onAccessRequest((request) => seen.push(request));
    host.emit("core://access-request", { request_id: 9 });
    await until(() => seen.length === 1);
    expect(seen).toEqual([{ request_id: 9 }]);
  });

  it("keeps calling the other handlers when one throws", async () => {
    const { host, backend } = fakeShell();
    const seen: unknown[] = [];
    const original = console.error;
    console.error = () => {};
    try {
      await backend.onEvent(() => {
        throw new Error("handler fault");
      });
      await backend.onEvent((e) => seen.push(e));
      await until(() => host.listening());
      host.emit("core://event", { type: "registered", device_id: 1 });
      await until(() => seen.length === 1);
    } finally {
      console.error = original;
    }
  });

  it("works as a preview without the shell: commands fail at once, subscriptions never fire", async () => {
    const backend = createBackend(new Bridge({}));
    expect(backend.available).toBe(false);
    await expect(backend.status()).rejects.toBe(BRIDGE_MISSING);
    const end = await backend.onEvent(() => {
      throw new Error("must not be called");
    });
    expect(typeof end).toBe("function");
    end();
  });

  it("reaches the window operations through their own slots", async () => {
    const { host, backend } = fakeShell();
    expect(await backend.window.isFullscreen()).toBe(false);
    await backend.window.setFullscreen(true);
    expect(await backend.window.isFullscreen()).toBe(true);
    await backend.window.setTitle("x");
    await backend.window.close();
    expect(host.windowOps.map((op) => op.name)).toEqual([
      "windowIsFullscreen",
      "windowSetFullscreen",
      "windowIsFullscreen",
      "windowSetTitle",
      "windowClose",
    ]);
  });
});

describe("sessionFrames over a loopback WebSocket", () => {
  async function frameServer() {
    const server = new WebSocketServer({ host: "127.0.0.1", port: 0 });
    await new Promise<void>((resolve) => server.once("listening", () => resolve()));
    const port = (server.address() as { port: number }).port;
    return { server, url: `ws://127.0.0.1:${port}/tok` };
  }

  it("asks for the frames only once the socket is open and hands every packet over in order", async () => {
    const { server, url } = await frameServer();
    const { host, backend } = fakeShell();
    host.frameChannelOffer = { url, channel: "tok" };
    let openBeforeCommand = false;
    let peer: import("ws").WebSocket | undefined;
    server.on("connection", (socket) => (peer = socket));
    host.handle("session_frames", (args) => {
      openBeforeCommand = peer !== undefined;
      expect(args).toEqual({ session: 9, channel: "tok" });
      return null;
    });
    const frames: { sequence: number; data: number[] }[] = [];
    await backend.sessionFrames(9, (frame) => frames.push({ sequence: frame.sequence, data: [...frame.data] }));
    expect(openBeforeCommand).toBe(true);
    for (let sequence = 1; sequence <= 3; sequence++) {
      const bytes = new Uint8Array(26);
      bytes[1] = sequence;
      bytes[25] = 0x40 + sequence;
      peer!.send(bytes);
    }
    peer!.send(new Uint8Array(3)); // no frame packet: dropped, the stream goes on
    const last = new Uint8Array(25);
    last[1] = 4;
    peer!.send(last);
    await until(() => frames.length === 4);
    expect(frames).toEqual([
      { sequence: 1, data: [0x41] },
      { sequence: 2, data: [0x42] },
      { sequence: 3, data: [0x43] },
      { sequence: 4, data: [] },
    ]);
    server.close();
  });

  it("fails, and closes the socket, when the session has no frame queue", async () => {
    const { server, url } = await frameServer();
    const { host, backend } = fakeShell();
    host.frameChannelOffer = { url, channel: "tok" };
    let closed = false;
    server.on("connection", (socket) => socket.on("close", () => (closed = true)));
    host.handle("session_frames", () =>
      rejectWith({ code: "no_session", message: "Session hat keinen Frame-Kanal (bereits abgeholt oder beendet)" }),
    );
    await expect(backend.sessionFrames(9, () => {})).rejects.toMatchObject({ code: "no_session" });
    await until(() => closed);
    server.close();
  });

  it("fails when the shell refuses a channel or the socket cannot open", async () => {
    const { host, backend } = fakeShell();
    await expect(backend.sessionFrames(1, () => {})).rejects.toBe("kein Frame-Kanal in diesem Test");
    const { server, url } = await frameServer();
    await new Promise((resolve) => server.close(resolve));
    host.frameChannelOffer = { url, channel: "tok" };
    await expect(backend.sessionFrames(1, () => {})).rejects.toBeTypeOf("string");
    expect(host.callsOf("session_frames")).toEqual([]);
  });
});
