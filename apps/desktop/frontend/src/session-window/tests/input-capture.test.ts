import { afterEach, describe, expect, it, onTestFinished, vi } from "vitest";
import type { InputArg } from "../../client/types";
import { HID_USAGES, hidUsageFor } from "../input/hid-usages";
import { attachInputCapture, imagePoint, WheelAccumulator } from "../input/input-capture";
import { fitRect, type Rect } from "../video-pipeline";

describe("HID usages", () => {
  it.each([
    ["KeyA", 4],
    ["KeyZ", 29],
    ["Digit1", 30],
    ["Digit9", 38],
    ["Digit0", 39],
    ["Enter", 40],
    ["NumpadEnter", 40],
    ["Backslash", 49],
    ["Semicolon", 51],
    ["CapsLock", 57],
    ["F1", 58],
    ["F12", 69],
    ["PrintScreen", 70],
    ["ArrowUp", 82],
    ["IntlBackslash", 100],
    ["ControlLeft", 224],
    ["MetaRight", 231],
  ])("%s → %i", (code, usage) => {
    expect(hidUsageFor(code)).toBe(usage);
  });

  it.each(["Numpad5", "NumpadAdd", "NumLock", "ScrollLock", "Pause", "ContextMenu", "F13", "IntlRo", "AudioVolumeUp", "", "toString", "__proto__"])(
    "%s is not mapped",
    (code) => {
      expect(hidUsageFor(code)).toBeUndefined();
    },
  );

  it("maps exactly the table's 86 codes and never produces usage 50", () => {
    expect(Object.keys(HID_USAGES)).toHaveLength(86);
    expect(Object.values(HID_USAGES)).not.toContain(50);
  });
});

describe("image point", () => {
  const canvas = { getBoundingClientRect: () => ({ left: 10, top: 20 }) } as unknown as Element;
  // 800×600 in 1000×400: bars left and right.
  const rect = fitRect(1000, 400, 800, 600);

  it.each([
    ["over the left bar at half height", [15, 220], { x: 0, y: 0.5 }],
    ["over the right bar, above the canvas", [1005, 0], { x: 1, y: 0 }],
    ["the picture's centre", [510, 220], { x: 0.5, y: 0.5 }],
    ["the picture's top-left corner", [10 + rect.x, 20], { x: 0, y: 0 }],
  ] as const)("%s", (_name, [clientX, clientY], expected) => {
    const point = imagePoint({ clientX, clientY }, canvas, rect);
    expect(point.x).toBeCloseTo(expected.x, 9);
    expect(point.y).toBeCloseTo(expected.y, 9);
  });

  it("gives 0 for an empty rectangle instead of NaN", () => {
    expect(imagePoint({ clientX: 5, clientY: 5 }, canvas, { x: 0, y: 0, w: 0, h: 0 })).toEqual({ x: 0, y: 0 });
  });
});

describe("wheel accumulation", () => {
  const PIXEL = 0;
  const LINE = 1;
  const PAGE = 2;
  it.each([
    ["a mouse wheel's 300 px down", [[300, PIXEL]], [1]],
    ["a mouse wheel's 120 px up", [[-120, PIXEL]], [-1]],
    ["exactly 50 px", [[50, PIXEL]], [1]],
    ["touchpad steps of 8 px", Array(13).fill([8, PIXEL]), [0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1]],
    ["a change of direction starts again", [[40, PIXEL], [-5, PIXEL], [-40, PIXEL], [-10, PIXEL]], [0, 0, 0, -1]],
    ["a large delta after small ones is one notch and clears the sum", [[45, PIXEL], [60, PIXEL], [45, PIXEL]], [0, 1, 0]],
    ["line mode: one notch per event", [[1, LINE], [3, LINE], [-1, LINE]], [1, 1, -1]],
    ["page mode: one notch per event", [[0.1, PAGE]], [1]],
    ["no movement", [[0, PIXEL], [0, LINE]], [0, 0]],
  ] as [string, [number, number][], number[]][])("%s", (_name, events, notches) => {
    const wheel = new WheelAccumulator();
    expect(events.map(([delta, mode]) => wheel.step("y", delta, mode))).toEqual(notches);
  });

  // [delta px, time ms] per event; the pause that ends a gesture is 300 ms.
  it.each([
    ["a remnant is dropped after a pause", [[45, 0], [45, 301]], [0, 0]],
    ["a pause of exactly the limit keeps the sum", [[45, 0], [5, 300]], [0, 1]],
    ["small steps close together still add up", [[20, 0], [20, 100], [20, 200]], [0, 0, 1]],
    ["the sum after a notch is dropped too", [[30, 0], [30, 10], [30, 400], [20, 410]], [0, 1, 0, 1]],
    ["a clock that goes back drops nothing it should not", [[45, 1000], [5, 900]], [0, 1]],
  ] as [string, [number, number][], number[]][])("%s", (_name, events, notches) => {
    const wheel = new WheelAccumulator(300);
    expect(events.map(([delta, at]) => wheel.step("y", delta, 0, at))).toEqual(notches);
  });

  it("adds up each axis on its own", () => {
    const wheel = new WheelAccumulator();
    const steps = [
      [30, 30],
      [-30, 30],
    ].map(([x, y]) => [wheel.step("x", x, 0), wheel.step("y", y, 0)]);
    expect(steps).toEqual([
      [0, 0],
      [0, 1],
    ]);
  });
});

describe("input capture", () => {
  let detach: (() => void) | null = null;
  afterEach(() => {
    detach?.();
    detach = null;
    document.body.innerHTML = "";
  });

  function setup(options: { allowed?: boolean; rect?: Rect } = {}) {
    const canvas = document.createElement("canvas");
    canvas.tabIndex = 0;
    document.body.append(canvas);
    canvas.getBoundingClientRect = () => ({ left: 0, top: 0, width: 1000, height: 1000 }) as DOMRect;
    const sent: InputArg[] = [];
    const state = { allowed: options.allowed ?? true, now: 1000 };
    detach = attachInputCapture(canvas, {
      allowed: () => state.allowed,
      imageRect: () => options.rect ?? { x: 0, y: 0, w: 1000, h: 1000 },
      send: (event) => sent.push(event),
      moveIntervalMs: 8,
      now: () => state.now,
    });
    const fire = (type: string, init: Record<string, unknown> = {}, target: EventTarget = canvas) => {
      const Kind = type.startsWith("key") ? KeyboardEvent : type === "wheel" ? WheelEvent : MouseEvent;
      const event = new Kind(type, { bubbles: true, cancelable: true, ...init });
      target.dispatchEvent(event);
      return event;
    };
    return { canvas, sent, state, fire };
  }

  it("sends at most one move per 8 ms, dropping the others", () => {
    const { sent, state, fire } = setup();
    for (const t of [1000, 1005, 1010, 1015, 1020, 1025]) {
      state.now = t;
      fire("pointermove", { clientX: t - 1000, clientY: 500 });
    }
    expect(sent).toEqual([
      { type: "mouse_move", x: 0, y: 0.5 },
      { type: "mouse_move", x: 0.01, y: 0.5 },
      { type: "mouse_move", x: 0.02, y: 0.5 },
    ]);
  });

  it("sends every button, takes the keyboard focus and never opens the context menu", () => {
    const { canvas, sent, fire } = setup();
    const down = fire("mousedown", { button: 0, clientX: 250, clientY: 750 });
    expect(down.defaultPrevented).toBe(true);
    expect(document.activeElement).toBe(canvas);
    fire("mousedown", { button: 2, clientX: 250, clientY: 750 });
    expect(fire("contextmenu", { button: 2 }).defaultPrevented).toBe(true);
    fire("mouseup", { button: 2, clientX: 250, clientY: 750 });
    fire("mouseup", { button: 0, clientX: 250, clientY: 750 });
    expect(sent).toEqual([
      { type: "mouse_button", button: 0, pressed: true, x: 0.25, y: 0.75 },
      { type: "mouse_button", button: 2, pressed: true, x: 0.25, y: 0.75 },
      { type: "mouse_button", button: 2, pressed: false, x: 0.25, y: 0.75 },
      { type: "mouse_button", button: 0, pressed: false, x: 0.25, y: 0.75 },
    ]);
  });

  it("sends mapped keys with their usage and lets unmapped ones through", () => {
    const { sent, fire } = setup();
    const enter = fire("keydown", { code: "NumpadEnter" });
    fire("keyup", { code: "NumpadEnter" });
    const five = fire("keydown", { code: "Numpad5" });
    fire("keyup", { code: "Numpad5" });
    fire("keydown", { code: "KeyA" });
    fire("keydown", { code: "KeyA", repeat: true });
    expect(enter.defaultPrevented).toBe(true);
    expect(five.defaultPrevented).toBe(false);
    expect(sent).toEqual([
      { type: "key", hid: 40, pressed: true },
      { type: "key", hid: 40, pressed: false },
      { type: "key", hid: 4, pressed: true },
      { type: "key", hid: 4, pressed: true },
    ]);
  });

  it("drops a touchpad gesture's remnant after a pause, by the capture's clock", () => {
    const { sent, state, fire } = setup();
    fire("wheel", { deltaY: 45, deltaMode: 0 });
    state.now += 1000;
    fire("wheel", { deltaY: 10, deltaMode: 0 });
    expect(sent).toEqual([]);
    state.now += 10;
    fire("wheel", { deltaY: 40, deltaMode: 0 });
    expect(sent).toEqual([{ type: "wheel", dx: 0, dy: 1 }]);
  });

  it("sends one wheel message per notch, the page neither scrolling nor zooming", () => {
    const { sent, fire } = setup();
    expect(fire("wheel", { deltaY: 300, deltaMode: 0 }).defaultPrevented).toBe(true);
    fire("wheel", { deltaY: -4, deltaMode: 0 });
    fire("wheel", { deltaX: 2, deltaY: 0, deltaMode: 1 });
    expect(sent).toEqual([
      { type: "wheel", dx: 0, dy: 1 },
      { type: "wheel", dx: 1, dy: 0 },
    ]);
  });

  it("without the right to control sends nothing, keeps the defaults and still suppresses the context menu", () => {
    const { canvas, sent, fire } = setup({ allowed: false });
    fire("pointermove", { clientX: 10, clientY: 10 });
    expect(fire("mousedown", { button: 0 }).defaultPrevented).toBe(false);
    expect(document.activeElement).not.toBe(canvas);
    expect(fire("wheel", { deltaY: 100 }).defaultPrevented).toBe(false);
    expect(fire("keydown", { code: "KeyA" }).defaultPrevented).toBe(false);
    expect(fire("contextmenu").defaultPrevented).toBe(true);
    expect(sent).toEqual([]);
  });

  // Whatever ends a press out of the canvas's sight must not leave it held on
  // the controlled device.
  it.each([
    ["the canvas loses the focus", (t: ReturnType<typeof setup>) => t.canvas.blur()],
    ["the window loses the focus", (t: ReturnType<typeof setup>) => t.fire("blur", {}, window)],
    [
      "the window is hidden",
      () => {
        Object.defineProperty(document, "visibilityState", { value: "hidden", configurable: true });
        document.dispatchEvent(new Event("visibilitychange"));
        delete (document as unknown as { visibilityState?: string }).visibilityState;
      },
    ],
  ])("releases held keys and buttons when %s", (_name, end) => {
    const t = setup();
    t.fire("keydown", { code: "AltLeft" });
    t.fire("keydown", { code: "Tab" });
    t.fire("keyup", { code: "Tab" });
    t.fire("mousedown", { button: 0, clientX: 100, clientY: 100 });
    t.sent.length = 0;
    end(t);
    expect(t.sent).toEqual([
      { type: "mouse_button", button: 0, pressed: false, x: 0.1, y: 0.1 },
      { type: "key", hid: 226, pressed: false },
    ]);
    end(t);
    expect(t.sent).toHaveLength(2);
  });

  it("releases a button whose capture was lost without a release, and only once after an ordinary one", () => {
    vi.useFakeTimers();
    onTestFinished(() => void vi.useRealTimers());
    const { sent, fire, canvas } = setup();
    fire("mousedown", { button: 0, clientX: 500, clientY: 500 });
    canvas.dispatchEvent(new Event("lostpointercapture"));
    vi.runOnlyPendingTimers();
    fire("mousedown", { button: 1, clientX: 500, clientY: 500 });
    canvas.dispatchEvent(new Event("lostpointercapture"));
    fire("mouseup", { button: 1, clientX: 500, clientY: 500 });
    vi.runOnlyPendingTimers();
    // A loaded page runs the capture's check before the release arrives.
    fire("mousedown", { button: 2, clientX: 500, clientY: 500 });
    canvas.dispatchEvent(new Event("lostpointercapture"));
    vi.runOnlyPendingTimers();
    fire("mouseup", { button: 2, clientX: 500, clientY: 500 });
    expect(sent.filter((e) => e.type === "mouse_button").map((e) => [e.type === "mouse_button" && e.button, e.type === "mouse_button" && e.pressed])).toEqual([
      [0, true],
      [0, false],
      [1, true],
      [1, false],
      [2, true],
      [2, false],
    ]);
  });

  it("releases a drag that ends outside the canvas, and pointer cancel releases too", () => {
    const { sent, fire, canvas } = setup();
    fire("mousedown", { button: 0, clientX: 500, clientY: 500 });
    fire("mouseup", { button: 0, clientX: 1500, clientY: 500 }, document.body);
    fire("mouseup", { button: 0, clientX: 1500, clientY: 500 }, document.body);
    fire("mousedown", { button: 2, clientX: 500, clientY: 500 });
    canvas.dispatchEvent(new Event("pointercancel"));
    expect(sent.slice(1)).toEqual([
      { type: "mouse_button", button: 0, pressed: false, x: 1, y: 0.5 },
      { type: "mouse_button", button: 2, pressed: true, x: 0.5, y: 0.5 },
      { type: "mouse_button", button: 2, pressed: false, x: 0.5, y: 0.5 },
    ]);
  });

  it("releases what is held when the capture is removed, and then listens no more", () => {
    const { sent, fire } = setup();
    fire("keydown", { code: "ShiftLeft" });
    detach!();
    detach = null;
    fire("keydown", { code: "KeyB" });
    expect(sent).toEqual([
      { type: "key", hid: 225, pressed: true },
      { type: "key", hid: 225, pressed: false },
    ]);
  });
});
