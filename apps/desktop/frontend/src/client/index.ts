import { Bridge } from "./bridge";
import { createBackend } from "./backend";

export const bridge = new Bridge(window as never);
export const backend = createBackend(bridge);

export const invokeCommand = (name: string, args: Record<string, unknown> = {}) => bridge.invoke(name, args);
export const listenEvent = (name: string, handler: (payload: unknown) => void) => bridge.listen(name, handler);

export { parseFramePacket } from "./frame-packet";
export { toUiError, errorText, failureText } from "./errors";
export type * from "./types";
export type { Backend } from "./backend";
