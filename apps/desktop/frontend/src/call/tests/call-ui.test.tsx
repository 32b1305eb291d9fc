import { act, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import type { CoreEvent, SessionEvent } from "../../client/types";
import { fakeShell, until } from "../../test-support/fake";
import { renderWith, settled } from "../../test-support/render";
import { fakeWebCodecs } from "../../session-window/tests/fake-webcodecs";
import { SessionWindow } from "../../session-window/SessionWindow";
import { callTexts, idleCall, type CallState } from "../call-state";
import { CallPanel, callActions } from "../CallPanel";
import { IncomingCallWatcher } from "../IncomingCalls";
import { browserCallEnvironment } from "../use-video-call";
import { fakeCallWorld, FakeStream, FakeTrack } from "./fake-webrtc";

beforeAll(() => {
  vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockReturnValue(null);
  vi.spyOn(HTMLMediaElement.prototype, "play").mockResolvedValue();
});
afterAll(() => vi.restoreAllMocks());

const controlled = (id: number, event: SessionEvent, peer_name = "Laptop Anna"): CoreEvent => ({
  type: "session",
  id,
  role: "controlled",
  peer_name,
  peer_id: 555000111,
  event,
});
const signal = (type: "ring" | "hangup"): SessionEvent => ({ kind: "call_signal", signal: { type } });

// The shell emits a session's event on "session://N" and then inside
// "core://event".
function emitSessionEvent(host: ReturnType<typeof fakeShell>["host"], id: number, event: SessionEvent) {
  host.emit(`session://${id}`, event);
  host.emit("core://event", controlled(id, event));
}

function mainWindow() {
  const shell = fakeShell();
  shell.host.respond("session_command", null);
  shell.host.respond("call_ice_servers", []);
  const worlds = new Map<number, ReturnType<typeof fakeCallWorld>>();
  const environment = (session: number) => {
    const world = fakeCallWorld();
    worlds.set(session, world);
    return world.environment;
  };
  renderWith(<IncomingCallWatcher environment={environment} />, shell.backend);
  return { ...shell, worlds };
}

describe("incoming calls", () => {
  it("a hangup right behind the ring ends the ring", async () => {
    const { host } = mainWindow();
    await until(() => host.listening());
    emitSessionEvent(host, 7, signal("ring"));
    emitSessionEvent(host, 7, signal("hangup"));
    const panel = await screen.findByRole("dialog", { name: "Anruf mit Laptop Anna" });
    expect(await within(panel).findByText("Anruf beendet")).toBeInTheDocument();
    expect(within(panel).queryByRole("alert")).toBeNull();
  });

  it("rings once at a time, declines, closes and is ready for the next ring", async () => {
    const { host, worlds } = mainWindow();
    await until(() => host.listening());
    host.emit("core://event", { ...controlled(3, signal("ring")), role: "controller" });
    host.emit("core://event", controlled(3, { kind: "call_signal", signal: { type: "hangup" } }));
    await settled(host);
    expect(screen.queryByRole("dialog")).toBeNull();
    emitSessionEvent(host, 7, signal("ring"));
    const panel = await screen.findByRole("dialog", { name: "Anruf mit Laptop Anna" });
    expect(within(panel).getByText("Eingehender Videoanruf")).toBeInTheDocument();
    host.emit("core://event", controlled(8, signal("ring"), "Zweiter"));
    await settled(host);
    expect(screen.queryByRole("dialog", { name: "Anruf mit Zweiter" })).toBeNull();
    await userEvent.click(within(panel).getByRole("button", { name: "Ablehnen" }));
    expect(await within(panel).findByText("Anruf beendet")).toBeInTheDocument();
    expect(worlds.get(7)!.sent).toEqual([{ type: "hangup" }]);
    await userEvent.click(within(panel).getByRole("button", { name: "Schließen" }));
    await until(() => screen.queryByRole("dialog") === null);
    host.emit("core://event", controlled(8, signal("ring"), "Zweiter"));
    expect(await screen.findByRole("dialog", { name: "Anruf mit Zweiter" })).toBeInTheDocument();
  });

  it("accepting offers over session_command; closing the host releases the call", async () => {
    const { host, worlds } = mainWindow();
    host.respond("session_command", null);
    await until(() => host.listening());
    emitSessionEvent(host, 7, signal("ring"));
    const panel = await screen.findByRole("dialog", { name: "Anruf mit Laptop Anna" });
    await userEvent.click(within(panel).getByRole("button", { name: "Annehmen" }));
    const world = worlds.get(7)!;
    await until(() => world.sent.length === 1);
    expect(world.sent[0]).toMatchObject({ type: "offer" });
    expect(within(panel).getByText("Verbinde…")).toBeInTheDocument();
    emitSessionEvent(host, 7, { kind: "closed", reason: "peer_request", detail: "" });
    expect(await within(panel).findByText("Anruf beendet")).toBeInTheDocument();
    expect(world.streams[0].getTracks().every((track) => (track as FakeTrack).stopped)).toBe(true);
    expect(world.connections[0].closed).toBe(true);
    expect(world.sent).toHaveLength(1);
  });
});

describe("session window call", () => {
  it("starts from the toolbar once, shows the refusal and closes", async () => {
    const shell = fakeShell();
    const { host } = shell;
    host.respond("session_info", {
      summary: { id: 5, role: "controller", peer_name: "Büro-PC", peer_id: 1, path: "lan", started_at_ms: 1 },
      monitors: [],
      permissions: null,
    });
    host.respond("session_command", null);
    const world = fakeCallWorld();
    renderWith(<SessionWindow session={5} host={fakeWebCodecs({ decoder: false }).host} callEnvironment={world.environment} />, shell.backend);
    await until(() => host.listening());
    const start = await screen.findByRole("button", { name: "Videoanruf starten" });
    await userEvent.click(start);
    const panel = await screen.findByRole("dialog", { name: "Anruf mit Büro-PC" });
    expect(within(panel).getByText("Ruft an…")).toBeInTheDocument();
    await userEvent.click(start);
    expect(world.sent).toEqual([{ type: "ring" }]);
    host.emit("session://5", signal("hangup"));
    expect(await within(panel).findByRole("alert")).toHaveTextContent(callTexts.declined);
    await userEvent.click(within(panel).getByRole("button", { name: "Schließen" }));
    await until(() => screen.queryByRole("dialog") === null);
  });

  it("sends its signals with session_command on the window's session", async () => {
    const shell = fakeShell();
    shell.host.respond("session_info", {
      summary: { id: 5, role: "controller", peer_name: "Büro-PC", peer_id: 1, path: "lan", started_at_ms: 1 },
      monitors: [],
      permissions: null,
    });
    shell.host.respond("session_command", null);
    const world = fakeCallWorld();
    // the real road for the signals, the fake media and connection
    const environment = { ...world.environment, send: browserCallEnvironment(shell.backend, 5).send };
    renderWith(<SessionWindow session={5} host={fakeWebCodecs({ decoder: false }).host} callEnvironment={environment} />, shell.backend);
    await userEvent.click(await screen.findByRole("button", { name: "Videoanruf starten" }));
    await until(() => shell.host.callsOf("session_command").length === 1);
    expect(shell.host.callsOf("session_command")).toEqual([{ session: 5, command: { type: "call", signal: { type: "ring" } } }]);
  });
});

describe("call panel", () => {
  const element = (call: Partial<CallState>) => <CallPanel peerName="Büro-PC" call={{ ...idleCall, ...call }} {...callActions(null)} />;
  const panel = (call: Partial<CallState>) => renderWith(element(call), fakeShell().backend);

  it.each([
    [false, false, ["Mikrofon aus", "Kamera aus"], [false, false]],
    [true, true, ["Mikrofon ein", "Kamera ein"], [true, true]],
  ])("muted %s, camera off %s: switches read %j", (muted, cameraOff, labels, pressed) => {
    const local = new FakeStream([new FakeTrack("audio")]) as unknown as MediaStream;
    panel({ phase: "active", muted, cameraOff, local });
    const switches = labels.map((name) => screen.getByRole("button", { name }));
    expect(switches.map((button) => button.getAttribute("aria-pressed") === "true")).toEqual(pressed);
    expect(screen.queryByTestId("camera-off") !== null).toBe(cameraOff);
    expect(screen.getByText("Verbunden")).toBeInTheDocument();
  });

  it("shows nothing while idle and the remote picture once active with a stream", async () => {
    const { rerender } = panel({});
    expect(screen.queryByRole("dialog")).toBeNull();
    const remote = new FakeStream([new FakeTrack("video")]) as unknown as MediaStream;
    await act(async () => rerender(element({ phase: "active", remote })));
    expect(screen.getByLabelText("Video der Gegenseite")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Auflegen" })).toBeInTheDocument();
  });
});
