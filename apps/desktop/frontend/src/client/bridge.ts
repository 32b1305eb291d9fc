import { messageBytes, parseFramePacket } from "./frame-packet";
import { FRAME_CHANNEL_CLOSED_EARLY, FRAME_CHANNEL_FAILED } from "./frame-retry";
import type { Frame, Unsubscribe } from "./types";

// The page's side of the Qt shell's one QWebChannel object `kestavon`:
// commands and window operations are slots answered once by the `reply`
// signal under the id the page chose; events arrive on the `event` signal.
// Payloads travel as JSON text, never as script.

interface Signal<F extends (...args: never[]) => void> {
  connect(handler: F): void;
  disconnect(handler: F): void;
}

export interface KestavonObject {
  invoke(id: number, name: string, argsJson: string): void;
  frameChannel(id: number): void;
  windowSetFullscreen(id: number, on: boolean): void;
  windowIsFullscreen(id: number): void;
  windowSetTitle(id: number, title: string): void;
  windowClose(id: number): void;
  openAccessRequests(id: number): void;
  settingsDefaults(id: number): void;
  reply: Signal<(id: number, ok: boolean, json: string) => void>;
  event: Signal<(name: string, json: string) => void>;
}

export interface WebChannelTransport {
  send(message: string): void;
  onmessage: ((message: { data: unknown }) => void) | null;
}

interface Host {
  qt?: { webChannelTransport?: WebChannelTransport };
}

type EventHandler = (payload: unknown) => void;
type Pending = { resolve: (value: unknown) => void; reject: (reason: unknown) => void };
type SlotName =
  | "invoke"
  | "frameChannel"
  | "windowSetFullscreen"
  | "windowIsFullscreen"
  | "windowSetTitle"
  | "windowClose"
  | "openAccessRequests"
  | "settingsDefaults";

export const BRIDGE_MISSING = "Keine Verbindung zur KESTAVON-Desktop-App (Browser-Vorschau)";

function parseJson(text: string): unknown {
  if (text === "") return null;
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

export class Bridge {
  readonly available: boolean;
  private readonly transport: WebChannelTransport | undefined;
  private connection: Promise<KestavonObject> | null = null;
  private nextId = 1;
  private readonly pending = new Map<number, Pending>();
  private readonly listeners = new Map<string, Set<EventHandler>>();

  constructor(host: Host) {
    this.transport = host.qt?.webChannelTransport;
    this.available = this.transport !== undefined;
  }

  // Connects on first use. Both signals are connected before anything is
  // called, so no reply and no event after the first call can be missed.
  connect(): Promise<KestavonObject> {
    if (!this.transport) return Promise.reject(BRIDGE_MISSING);
    if (!this.connection) {
      const transport = this.transport;
      this.connection = import("qwebchannel").then(
        ({ QWebChannel }) =>
          new Promise<KestavonObject>((resolve, reject) => {
            new QWebChannel(transport, (channel: { objects: Record<string, unknown> }) => {
              const kestavon = channel.objects.kestavon as KestavonObject | undefined;
              if (!kestavon) {
                reject("Die Desktop-App bietet kein Objekt „kestavon“ an");
                return;
              }
              kestavon.reply.connect((id, ok, json) => this.settle(id, ok, json));
              kestavon.event.connect((name, json) => this.dispatch(name, json));
              resolve(kestavon);
            });
          }),
      );
    }
    return this.connection;
  }

  async call(slot: SlotName, ...args: (string | boolean)[]): Promise<unknown> {
    const kestavon = await this.connect();
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      (kestavon[slot] as (id: number, ...rest: (string | boolean)[]) => void)(id, ...args);
    });
  }

  invoke(name: string, args: Record<string, unknown> = {}): Promise<unknown> {
    if (!this.available) return Promise.reject(BRIDGE_MISSING);
    return this.call("invoke", name, JSON.stringify(args));
  }

  // Without the shell the subscription completes at once and never fires.
  async listen(name: string, handler: EventHandler): Promise<Unsubscribe> {
    if (!this.available) return () => {};
    await this.connect();
    let handlers = this.listeners.get(name);
    if (!handlers) {
      handlers = new Set();
      this.listeners.set(name, handlers);
    }
    // Each subscription is its own entry, even for one handler given twice.
    const entry: EventHandler = (payload) => handler(payload);
    handlers.add(entry);
    return () => {
      handlers.delete(entry);
    };
  }

  // Like listen, for an event whose announcements still open the shell keeps
  // and `slot` answers as an array: the handler gets those first, then every
  // later event, so a page that starts listening late misses none. The shell
  // answers in the order it emits, so what arrives before its answer is in
  // the answer already and is not given twice; without an answer it is
  // passed on as it came.
  async listenWithOpen(name: string, slot: SlotName, handler: EventHandler): Promise<Unsubscribe> {
    if (!this.available) return () => {};
    const early: unknown[] = [];
    let live = false;
    const unsubscribe = await this.listen(name, (payload) => {
      if (live) handler(payload);
      else early.push(payload);
    });
    let open: unknown = null;
    try {
      open = await this.call(slot);
    } catch {
      open = null; // a shell without the slot: only what came live
    }
    live = true;
    for (const payload of Array.isArray(open) ? open : early) {
      try {
        handler(payload);
      } catch (error) {
        console.error(`handler of ${name} failed`, error);
      }
    }
    return unsubscribe;
  }

  // Opens this window's frame channel: a loopback WebSocket whose token the
  // shell hands out; the session's frames are asked for only once it is open.
  async openFrameChannel(session: number, onFrame: (frame: Frame) => void): Promise<void> {
    const offer = (await this.call("frameChannel")) as { url: string; channel: string };
    const socket = new WebSocket(offer.url);
    socket.binaryType = "arraybuffer";
    await new Promise<void>((resolve, reject) => {
      socket.onopen = () => resolve();
      socket.onerror = () => reject(FRAME_CHANNEL_FAILED);
      socket.onclose = () => reject(FRAME_CHANNEL_CLOSED_EARLY);
    });
    socket.onerror = null;
    socket.onclose = null;
    socket.onmessage = (message: MessageEvent) => {
      let frame: Frame;
      try {
        frame = parseFramePacket(messageBytes(message.data));
      } catch {
        return; // a message that is no frame packet is dropped, the stream goes on
      }
      onFrame(frame);
    };
    try {
      await this.invoke("session_frames", { session, channel: offer.channel });
    } catch (error) {
      socket.close();
      throw error;
    }
  }

  private settle(id: number, ok: boolean, json: string) {
    const waiting = this.pending.get(id);
    if (!waiting) return;
    this.pending.delete(id);
    const value = parseJson(json);
    if (ok) waiting.resolve(value);
    else waiting.reject(value);
  }

  private dispatch(name: string, json: string) {
    const handlers = this.listeners.get(name);
    if (!handlers || handlers.size === 0) return;
    let payload: unknown;
    try {
      payload = JSON.parse(json);
    } catch {
      return; // an event must carry JSON; anything else reaches no page
    }
    for (const handler of [...handlers]) {
      try {
        handler(payload);
      } catch (error) {
        console.error(`handler of ${name} failed`, error);
      }
    }
  }
}
