import type { InputArg } from "../../client/types";
import type { Rect } from "../video-pipeline";
import { hidUsageFor } from "./hid-usages";

// A touchpad reports a gesture as dozens of small pixel deltas; they are added
// up per axis and turned into one notch per this many pixels. A larger single
// delta (a mouse wheel's click) is one notch at once.
export const WHEEL_NOTCH_PIXELS = 50;
// A pause this long ends a gesture: what it left in the sum is dropped, so the
// remnant of one scroll does not turn the first small delta of the next into
// a whole notch.
export const WHEEL_IDLE_RESET_MS = 300;

export interface InputCaptureOptions {
  allowed: () => boolean; // asked anew for every event
  imageRect: () => Rect; // the picture's rectangle in the canvas, CSS pixels
  send: (event: InputArg) => void; // fire and forget
  moveIntervalMs: number;
  wheelIdleMs?: number; // WHEEL_IDLE_RESET_MS when not given
  now?: () => number;
}

const clamp01 = (value: number) => (value > 0 ? (value < 1 ? value : 1) : 0);

// The pointer as fractions of the drawn picture; over a letterbox bar the
// nearest point on the picture's edge.
export function imagePoint(
  event: { clientX: number; clientY: number },
  canvas: Element,
  rect: Rect,
): { x: number; y: number } {
  const box = canvas.getBoundingClientRect();
  const x = rect.w > 0 ? (event.clientX - box.left - rect.x) / rect.w : 0;
  const y = rect.h > 0 ? (event.clientY - box.top - rect.y) / rect.h : 0;
  return { x: clamp01(x), y: clamp01(y) };
}

// Pixel deltas added up per axis into notches; the sum starts again when the
// direction changes and after a pause of `idleMs` on that axis.
export class WheelAccumulator {
  private sum = { x: 0, y: 0 };
  private last: { x: number | null; y: number | null } = { x: null, y: null };

  constructor(private readonly idleMs = WHEEL_IDLE_RESET_MS) {}

  // The notch (−1, 0 or +1) of one axis for one event at time `now` (ms).
  step(axis: "x" | "y", delta: number, deltaMode: number, now?: number): number {
    if (now !== undefined) {
      const last = this.last[axis];
      if (last !== null && !(now - last <= this.idleMs)) this.sum[axis] = 0;
      this.last[axis] = now;
    }
    if (delta === 0 || !Number.isFinite(delta)) return 0;
    const direction = Math.sign(delta);
    if (deltaMode !== 0 /* DOM_DELTA_PIXEL */ || Math.abs(delta) >= WHEEL_NOTCH_PIXELS) {
      this.sum[axis] = 0;
      return direction;
    }
    if (Math.sign(this.sum[axis]) === -direction) this.sum[axis] = 0;
    this.sum[axis] += delta;
    if (Math.abs(this.sum[axis]) < WHEEL_NOTCH_PIXELS) return 0;
    this.sum[axis] -= direction * WHEEL_NOTCH_PIXELS;
    return direction;
  }
}

// Turns the canvas's pointer, wheel and key events into input messages for the
// controlled device. Buttons and keys sent as pressed are remembered, so that
// whatever ends the press out of the canvas's sight (focus moved away, the
// window hidden, the pointer capture lost) still releases them on the remote
// side. Returns the function that releases them and removes every listener.
export function attachInputCapture(canvas: HTMLElement, options: InputCaptureOptions): () => void {
  const now = options.now ?? (() => performance.now());
  const view = canvas.ownerDocument.defaultView ?? window;
  const doc = canvas.ownerDocument;
  let lastMove = 0;
  let lastPoint = { x: 0, y: 0 };
  const buttons = new Set<number>();
  const keys = new Set<number>();
  const wheel = new WheelAccumulator(options.wheelIdleMs);
  const timers = new Set<ReturnType<typeof setTimeout>>();

  const point = (event: { clientX: number; clientY: number }) => {
    lastPoint = imagePoint(event, canvas, options.imageRect());
    return lastPoint;
  };

  const releaseButtons = () => {
    for (const button of [...buttons]) {
      buttons.delete(button);
      options.send({ type: "mouse_button", button, pressed: false, ...lastPoint });
    }
  };
  const releaseKeys = () => {
    for (const hid of [...keys]) {
      keys.delete(hid);
      options.send({ type: "key", hid, pressed: false });
    }
  };
  const releaseAll = () => {
    releaseButtons();
    releaseKeys();
  };

  const onPointerMove = (event: PointerEvent) => {
    if (!options.allowed()) return;
    const t = now();
    if (t - lastMove < options.moveIntervalMs) return;
    lastMove = t;
    options.send({ type: "mouse_move", ...point(event) });
  };

  // Capturing the pointer keeps a drag's moves and its release on the canvas
  // when the pointer leaves it.
  const onPointerDown = (event: PointerEvent) => {
    if (!options.allowed()) return;
    try {
      canvas.setPointerCapture(event.pointerId);
    } catch {
      // a pointer that is already gone cannot be captured
    }
  };

  const onButton = (pressed: boolean) => (event: MouseEvent) => {
    if (!options.allowed()) return;
    event.preventDefault();
    canvas.focus({ preventScroll: true });
    if (pressed) buttons.add(event.button);
    // Released already: the end of the capture let it go before this release
    // reached the page (a loaded page runs that check first).
    else if (!buttons.delete(event.button)) return;
    options.send({ type: "mouse_button", button: event.button, pressed, ...point(event) });
  };
  const onButtonDown = onButton(true);
  const onButtonUp = onButton(false);

  // A release the canvas did not see (outside it, without capture).
  const onWindowButtonUp = (event: MouseEvent) => {
    if (event.target === canvas || !buttons.has(event.button)) return;
    buttons.delete(event.button);
    options.send({ type: "mouse_button", button: event.button, pressed: false, ...point(event) });
  };

  // The capture also ends, just before the release reaches the page, at every
  // ordinary button release; the check waits for that release.
  const onLostCapture = () => {
    const timer = setTimeout(() => {
      timers.delete(timer);
      releaseButtons();
    }, 0);
    timers.add(timer);
  };

  const onWheel = (event: WheelEvent) => {
    if (!options.allowed()) return;
    event.preventDefault();
    const at = now();
    const dx = wheel.step("x", event.deltaX, event.deltaMode, at);
    const dy = wheel.step("y", event.deltaY, event.deltaMode, at);
    if (dx !== 0 || dy !== 0) options.send({ type: "wheel", dx, dy });
  };

  const onKey = (pressed: boolean) => (event: KeyboardEvent) => {
    if (!options.allowed()) return;
    const hid = hidUsageFor(event.code);
    if (hid === undefined) return;
    event.preventDefault();
    if (pressed) keys.add(hid);
    else keys.delete(hid);
    options.send({ type: "key", hid, pressed });
  };
  const onKeyDown = onKey(true);
  const onKeyUp = onKey(false);

  const onContextMenu = (event: Event) => event.preventDefault();
  const onVisibility = () => {
    if (doc.visibilityState === "hidden") releaseAll();
  };

  // The wheel listener is not passive, so that it can keep the page from
  // scrolling or zooming.
  const listeners: [EventTarget, string, (event: never) => void, AddEventListenerOptions?][] = [
    [canvas, "pointermove", onPointerMove],
    [canvas, "pointerdown", onPointerDown],
    [canvas, "mousedown", onButtonDown],
    [canvas, "mouseup", onButtonUp],
    [canvas, "wheel", onWheel, { passive: false }],
    [canvas, "contextmenu", onContextMenu],
    [canvas, "keydown", onKeyDown],
    [canvas, "keyup", onKeyUp],
    [canvas, "blur", releaseAll],
    [canvas, "pointercancel", releaseButtons],
    [canvas, "lostpointercapture", onLostCapture],
    [view, "mouseup", onWindowButtonUp],
    [view, "blur", releaseAll],
    [doc, "visibilitychange", onVisibility],
  ];
  for (const [target, type, handler, options] of listeners) target.addEventListener(type, handler as EventListener, options);

  return () => {
    releaseAll();
    for (const [target, type, handler, options] of listeners) target.removeEventListener(type, handler as EventListener, options);
    for (const timer of timers) clearTimeout(timer);
    timers.clear();
  };
}
