import { act, fireEvent, screen } from "@testing-library/react";
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { WebSocketServer, type WebSocket } from "ws";
import type { SessionInfo } from "../../client/types";
import { deferredCommand, fakeShell, rejectWith, settle, until } from "../../test-support/fake";
import { renderWith } from "../../test-support/render";
import { SessionWindow } from "../SessionWindow";
import { fakeWebCodecs } from "./fake-webcodecs";

const info = (overrides: Partial<SessionInfo> = {}): SessionInfo => ({
  summary: { id: 5, role: "controller", peer_name: "Büro-PC", peer_id: 123456789, path: "direct", started_at_ms: 1 },
  monitors: [{ index: 0, name: "DP-1", width: 1920, height: 1080, primary: true }],
  permissions: {
    remote_control: true,
    view_only: false,
    clipboard: false,
    file_transfer: false,
    audio: false,
    restart: false,
    shutdown: false,
  },
  ...overrides,
});

function encode(sequence: number, keyframe: boolean) {
  const bytes = new Uint8Array(25 + 6);
  const view = new DataView(bytes.buffer);
  view.setUint8(0, keyframe ? 1 : 0);
  view.setBigUint64(1, BigInt(sequence), true);
  view.setUint32(9, 1920, true);
  view.setUint32(13, 1080, true);
  bytes.set([0, 0, 0, 1, keyframe ? 0x65 : 0x41, sequence], 25);
  return bytes;
}

// jsdom paints nothing; the pipeline goes without a context.
beforeAll(() => {
  vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockReturnValue(null);
});
afterAll(() => vi.restoreAllMocks());

let server: WebSocketServer | null = null;
afterEach(async () => {
  if (server) {
    for (const client of server.clients) client.terminate();
    await new Promise<void>((resolve) => server!.close(() => resolve()));
  }
  server = null;
});

// The window over the page's real client and the fake shell, with a loopback
// WebSocket as its frame channel and a fake decoder.
// With `refuse`, the frame channel turns every connection away while
// `refuse.on` holds, as the shell does when a stranger crowds it.
async function open(
  options: { info?: SessionInfo | "fail"; frames?: "fail"; decoder?: boolean; timings?: object; refuse?: { on: boolean; count: number } } = {},
) {
  const refuse = options.refuse;
  server = new WebSocketServer({
    host: "127.0.0.1",
    port: 0,
    verifyClient: (_info, done) => {
      if (refuse?.on) refuse.count += 1;
      done(!refuse?.on, 503);
    },
  });
  await new Promise<void>((resolve) => server!.once("listening", () => resolve()));
  const port = (server.address() as { port: number }).port;
  let peer: WebSocket | null = null;
  server.on("connection", (socket) => (peer = socket));

  const shell = fakeShell();
  const { host } = shell;
  const order: string[] = [];
  host.frameChannelOffer = { url: `ws://127.0.0.1:${port}/tok`, channel: "tok" };
  host.handle("session_info", () => {
    order.push("session_info");
    return options.info === "fail" ? rejectWith({ code: "no_session", message: "Session nicht gefunden" }) : (options.info ?? info());
  });
  host.handle("session_frames", () => {
    order.push("session_frames");
    return options.frames === "fail"
      ? rejectWith({ code: "no_session", message: "Session hat keinen Frame-Kanal (bereits abgeholt oder beendet)" })
      : null;
  });
  for (const command of ["session_command", "session_input", "session_disconnect"]) host.respond(command, null);
  const codecs = fakeWebCodecs({ decoder: options.decoder });
  renderWith(<SessionWindow session={5} host={codecs.host} />, shell.backend, options.timings ?? {});
  // Start-up is over once the frames were asked for (or could not be) and
  // the subscription that follows it stands.
  await until(() => order.length === (options.decoder === false || refuse?.on ? 1 : 2));
  await settle(20);
  const send = async (bytes: Uint8Array) => {
    peer!.send(bytes);
    await settle(15);
  };
  const emit = (payload: unknown) => act(async () => {
    host.emit("session://5", payload);
    await settle(5);
  });
  return { ...codecs, ...shell, order, send, emit, peer: () => peer };
}

describe("session window start-up", () => {
  it("follows the session's events, reads the facts, sets the title and opens the frames", async () => {
    const { host, order, peer } = await open();
    expect(order).toEqual(["session_info", "session_frames"]);
    expect(peer()).not.toBeNull();
    expect(document.title).toBe("Büro-PC – KESTAVON");
    expect(host.windowOps.find((op) => op.name === "windowSetTitle")?.args).toEqual(["Büro-PC – KESTAVON"]);
    expect(host.callsOf("session_frames")).toEqual([{ session: 5, channel: "tok" }]);
    expect(screen.getByLabelText("Bildschirm von Büro-PC")).toHaveAttribute("tabindex", "0");
    expect(screen.queryByRole("status")).toBeNull();
  });

  it("titles the window with a name only the peer vouches for as such", async () => {
    const claimed = info({
      summary: { id: 5, role: "controller", peer_name: "Büro-PC", peer_id: 123456789, peer_confirmed: false, path: "lan", started_at_ms: 1 },
    });
    const { host } = await open({ info: claimed });
    expect(document.title).toBe("Büro-PC (nicht bestätigt) – KESTAVON");
    expect(host.windowOps.find((op) => op.name === "windowSetTitle")?.args).toEqual(["Büro-PC (nicht bestätigt) – KESTAVON"]);
  });

  it("goes on after a failed info call, and the frame channel's text replaces the first one", async () => {
    const { order } = await open({ info: "fail", frames: "fail" });
    expect(order).toEqual(["session_info", "session_frames"]);
    expect(screen.getByRole("status")).toHaveTextContent("Session hat keinen Frame-Kanal (bereits abgeholt oder beendet)");
    expect(screen.getByLabelText("Bildschirm von Gerät")).toBeInTheDocument();
    expect(screen.getByText("Fehler")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Fenster schließen" })).toBeInTheDocument();
  });

  it("tries a refused frame channel again, says so meanwhile, and shows the video once it opens", async () => {
    const refuse = { on: true, count: 0 };
    const { order, send, emit, current } = await open({ refuse, timings: { frameRetryFirstMs: 5, frameRetryMaxMs: 20 } });
    await until(() => refuse.count >= 4);
    expect(screen.getByRole("status")).toHaveTextContent("Frame-Kanal konnte nicht geöffnet werden – neuer Versuch folgt");
    // The events are followed meanwhile.
    await emit({ kind: "stats", rtt_ms: 12, fps: 30, kbps: 900, loss_percent: 0, encoder: "x" });
    expect(screen.getByText(/12 ms/)).toBeInTheDocument();
    expect(order).toEqual(["session_info"]);

    refuse.on = false;
    await until(() => order.length === 2);
    await settle(20);
    await send(encode(1, true));
    expect(current().chunks.map((c) => c.type)).toEqual(["key"]);
    expect(screen.queryByRole("status")).toBeNull();
  });

  it("stops trying once the session has ended", async () => {
    const refuse = { on: true, count: 0 };
    const { emit } = await open({ refuse, timings: { frameRetryFirstMs: 5, frameRetryMaxMs: 5 } });
    await until(() => refuse.count >= 2);
    await emit({ kind: "closed", reason: "network_lost", detail: "" });
    const after = refuse.count;
    await settle(60);
    expect(refuse.count).toBeLessThanOrEqual(after + 1); // a try already under way may still arrive
    expect(screen.getByRole("status")).toHaveTextContent("Verbindung beendet (network_lost).");
  });

  it("without a video decoder shows why, asks for no frames, and still follows the events", async () => {
    const { order, emit } = await open({ decoder: false });
    expect(order).toEqual(["session_info"]);
    expect(screen.getByRole("status")).toHaveTextContent("WebCodecs (VideoDecoder) ist in dieser WebView nicht verfügbar.");
    await emit({ kind: "closed", reason: "network_lost", detail: "" });
    expect(screen.getByRole("status")).toHaveTextContent("Verbindung beendet (network_lost).");
  });
});

describe("frames", () => {
  it("reach the decoder in order; deltas before a keyframe ask for one at most every 500 ms", async () => {
    const { host, send, current } = await open();
    for (let sequence = 1; sequence <= 5; sequence++) await send(encode(sequence, false));
    expect(host.callsOf("session_command")).toEqual([{ session: 5, command: { type: "request_keyframe" } }]);
    await send(encode(6, true));
    await send(encode(7, false));
    expect(current().chunks.map((c) => [c.type, c.timestamp])).toEqual([
      ["key", 6000],
      ["delta", 7000],
    ]);
  });

  it("take the keyframe interval from the timings", async () => {
    const { host, send } = await open({ timings: { keyframeRequestMs: 0 } });
    for (let sequence = 1; sequence <= 3; sequence++) await send(encode(sequence, false));
    expect(host.callsOf("session_command")).toHaveLength(3);
  });

  it("a decoder error shows its text and asks for a keyframe", async () => {
    const { host, current } = await open();
    act(() => current().fail("kaputt"));
    expect(screen.getByRole("status")).toHaveTextContent("Decoder: kaputt");
    // The status stays as it was.
    expect(screen.getByText("Verbunden")).toBeInTheDocument();
    await until(() => host.callsOf("session_command").length === 1);
  });
});

// A session can end in its first moments, before its window has even asked
// for anything: its end must show all the same, with the way to close the
// window, and nothing in the toolbar may act on it any more.
describe("a session that ends before the window is ready", () => {
  function mount() {
    const shell = fakeShell();
    const { host } = shell;
    host.frameChannelOffer = null;
    for (const command of ["session_command", "session_input", "session_disconnect", "session_frames"]) host.respond(command, null);
    const infos = deferredCommand(host, "session_info");
    const codecs = fakeWebCodecs();
    renderWith(<SessionWindow session={5} host={codecs.host} />, shell.backend, {});
    return { host, infos };
  }

  function expectEnded(host: ReturnType<typeof fakeShell>["host"], text: string) {
    expect(screen.getByRole("status")).toHaveTextContent(text);
    expect(screen.getByText("Getrennt")).toBeInTheDocument();
    expect(screen.queryByText("Verbunden")).toBeNull();
    for (const name of ["Trennen", "Bild auffrischen", "Videoanruf starten"])
      expect(screen.getByRole("button", { name })).toBeDisabled();
    expect(host.callsOf("session_frames")).toEqual([]);
  }

  it("is subscribed before it asks for the facts, so an end meanwhile is seen", async () => {
    const { host, infos } = mount();
    // The facts are asked for only once the events are followed.
    await until(() => infos.length === 1);
    await act(async () => host.emit("session://5", { kind: "closed", reason: "peer_request", detail: "" }));
    await screen.findByText("Verbindung beendet (peer_request).");
    // The facts still say what they said when they were read.
    await act(async () => infos[0].resolve(info()));
    await until(() => document.title === "Büro-PC – KESTAVON");
    expectEnded(host, "Verbindung beendet (peer_request).");
    fireEvent.click(screen.getByRole("button", { name: "Fenster schließen" }));
    await until(() => host.windowOps.some((op) => op.name === "windowClose"));
  });

  it.each([
    ["with its detail", { reason: "network_lost", detail: "Netzwerk: Verbindung beendet: keine Antwort der Gegenstelle" }, "Netzwerk: Verbindung beendet: keine Antwort der Gegenstelle"],
    ["without detail", { reason: "peer_request", detail: "" }, "Verbindung beendet (peer_request)."],
    ["without an end record", null, "Verbindung beendet (error)."],
  ])("shows an end its facts report %s, the event of which it never heard", async (_name, end, text) => {
    const { host, infos } = mount();
    await until(() => infos.length === 1);
    await act(async () => infos[0].resolve(info({ summary: { ...info().summary, state: "ended", end } })));
    await screen.findByText(text);
    expectEnded(host, text);
  });

  it("after an end shows no figures and no active Trennen", async () => {
    const { host, infos } = mount();
    await until(() => infos.length === 1);
    await act(async () => infos[0].resolve(info()));
    await until(() => document.title === "Büro-PC – KESTAVON");
    await act(async () => host.emit("session://5", { kind: "stats", rtt_ms: 12, fps: 30, kbps: 2500, loss_percent: 0, encoder: "x" }));
    await screen.findByText("12 ms");
    expect(screen.getByRole("button", { name: "Trennen" })).toBeEnabled();
    await act(async () => host.emit("session://5", { kind: "closed", reason: "local_request", detail: "" }));
    await screen.findByText("Verbindung beendet (local_request).");
    await act(async () => host.emit("session://5", { kind: "stats", rtt_ms: 13, fps: 30, kbps: 2500, loss_percent: 0, encoder: "x" }));
    expect(screen.queryByText(/\d+ ms/)).toBeNull();
    expect(screen.queryByText(/FPS|Mbit\/s/)).toBeNull();
    expect(screen.queryByText("Direkt")).toBeNull();
    expect(screen.getByRole("button", { name: "Trennen" })).toBeDisabled();
    fireEvent.click(screen.getByRole("button", { name: "Trennen" }));
    expect(host.callsOf("session_disconnect")).toEqual([]);
    // A stray state after the end does not bring the session back.
    await act(async () => host.emit("session://5", { kind: "state", state: { state: "active", path: "direct" } }));
    expectEnded(host, "Verbindung beendet (local_request).");
  });
});

describe("session events", () => {
  it("show statistics, reconnecting, the path, and the end with its button", async () => {
    const { host, emit } = await open();
    await emit({ kind: "stats", rtt_ms: 12, fps: 59.6, kbps: 2500, loss_percent: 0, encoder: "OpenH264 (Software)" });
    expect(screen.getByText("12 ms")).toBeInTheDocument();
    expect(screen.getByText("60 FPS")).toBeInTheDocument();
    expect(screen.getByText("2.5 Mbit/s")).toBeInTheDocument();
    await emit({ kind: "state", state: { state: "reconnecting" } });
    expect(screen.getByText("Verbindung wird wiederhergestellt")).toBeInTheDocument();
    await emit({ kind: "state", state: { state: "active", path: "relay" } });
    expect(screen.getByText("Verbunden")).toBeInTheDocument();
    expect(screen.getByText("Relay")).toBeInTheDocument();
    await emit({ kind: "waiting_approval" });
    await emit({ kind: "closed", reason: "peer_request", detail: "Sitzung vom Gegenüber beendet" });
    expect(screen.getByRole("status")).toHaveTextContent("Sitzung vom Gegenüber beendet");
    expect(screen.getByText("Getrennt")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Fenster schließen" }));
    await until(() => host.windowOps.some((op) => op.name === "windowClose"));
  });
});

describe("an ended session", () => {
  it("releases its decoder and the canvas's pixels at once and decodes nothing more", async () => {
    const { send, emit, current, decoders } = await open();
    await send(encode(1, true));
    expect(current().chunks).toHaveLength(1);
    const canvas = document.querySelector("canvas")!;
    canvas.width = 640;
    canvas.height = 360;
    await emit({ kind: "closed", reason: "peer_request", detail: "" });
    expect(current().state).toBe("closed");
    expect([canvas.width, canvas.height]).toEqual([0, 0]);
    const made = decoders.length;
    await send(encode(2, true));
    expect(current().chunks).toHaveLength(1);
    expect(decoders).toHaveLength(made);
    expect(screen.getByRole("button", { name: "Fenster schließen" })).toBeInTheDocument();
  });
});

describe("toolbar", () => {
  it.each([
    ["remote control", { remote_control: true, view_only: false }, false],
    ["no remote control", { remote_control: false, view_only: false }, true],
    ["view only", { remote_control: true, view_only: true }, true],
    ["no permissions", null, false],
  ] as const)("with %s shows the view-only badge: %s", async (_name, granted, badge) => {
    const base = info();
    await open({ info: { ...base, permissions: granted && { ...base.permissions!, ...granted } } });
    expect(screen.queryByText("Nur ansehen") !== null).toBe(badge);
  });

  it("shows no monitor choice for one monitor; with three it starts on the primary and sends the choice", async () => {
    const monitors = [
      { index: 0, name: "HDMI-1", width: 1280, height: 1024, primary: false },
      { index: 1, name: "DP-1", width: 2560, height: 1440, primary: true },
      { index: 2, name: "DP-2", width: 1920, height: 1080, primary: false },
    ];
    const { host } = await open({ info: info({ monitors }) });
    const select = screen.getByRole("combobox", { name: "Monitor" }) as HTMLSelectElement;
    expect(select.value).toBe("1");
    expect([...select.options].map((o) => o.textContent)).toEqual(["HDMI-1 (1280×1024)", "DP-1 (2560×1440)", "DP-2 (1920×1080)"]);
    fireEvent.change(select, { target: { value: "2" } });
    await until(() => host.callsOf("session_command").length === 1);
    expect(host.callsOf("session_command")[0]).toEqual({ session: 5, command: { type: "select_monitor", index: 2 } });
  });

  it("with one monitor has no choice", async () => {
    await open();
    expect(screen.queryByRole("combobox", { name: "Monitor" })).toBeNull();
  });

  it("refreshes without the throttle, toggles fullscreen through the shell and disconnects", async () => {
    const { host } = await open();
    fireEvent.click(screen.getByRole("button", { name: "Bild auffrischen" }));
    fireEvent.click(screen.getByRole("button", { name: "Bild auffrischen" }));
    await until(() => host.callsOf("session_command").length === 2);
    fireEvent.click(screen.getByRole("button", { name: "Vollbild" }));
    await screen.findByRole("button", { name: "Vollbild beenden" });
    expect(host.fullscreen).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "Vollbild beenden" }));
    await screen.findByRole("button", { name: "Vollbild" });
    expect(host.fullscreen).toBe(false);
    fireEvent.click(screen.getByRole("button", { name: "Trennen" }));
    await until(() => host.callsOf("session_disconnect").length === 1);
    expect(host.callsOf("session_disconnect")[0]).toEqual({ session: 5 });
  });
});

describe("input", () => {
  it("goes out only once the facts grant control", async () => {
    const { host } = await open();
    const canvas = screen.getByLabelText("Bildschirm von Büro-PC");
    fireEvent.keyDown(canvas, { code: "KeyK" });
    await until(() => host.callsOf("session_input").length === 1);
    expect(host.callsOf("session_input")[0]).toEqual({ session: 5, event: { type: "key", hid: 14, pressed: true } });
  });

  it("sends nothing for a view-only session", async () => {
    const base = info();
    const { host } = await open({ info: { ...base, permissions: { ...base.permissions!, view_only: true } } });
    fireEvent.keyDown(screen.getByLabelText("Bildschirm von Büro-PC"), { code: "KeyK" });
    await settle(20);
    expect(host.callsOf("session_input")).toEqual([]);
  });
});
