export interface FakeCall {
  name: string;
  args: Record<string, unknown>;
}
export declare class FakeHost {
  calls: FakeCall[];
  windowOps: { name: string; args: unknown[] }[];
  fullscreen: boolean;
  latency: number;
  sent: number;
  inFlight: number;
  status: Record<string, unknown>;
  sessions: unknown[];
  frameChannelOffer: { url: string; channel: string } | null;
  openRequests: Record<string, unknown>[];
  settingsDefaults: Record<string, unknown> | null;
  transport: { send(text: string): void; onmessage: ((message: { data: unknown }) => void) | null };
  handle(command: string, handler: (args: Record<string, any>, host: FakeHost) => unknown): this;
  respond(command: string, value: unknown): this;
  emit(name: string, payload: unknown): void;
  listening(): boolean;
  quiet(): Promise<void>;
  callsOf(command: string): Record<string, any>[];
  useReadyCore(overrides?: Record<string, unknown>): this;
}
export declare function install(target: object, options?: { latency?: number }): FakeHost;
export declare function reject(value: unknown): unknown;
export declare function readyStatus(overrides?: Record<string, unknown>): Record<string, unknown>;
declare const api: { FakeHost: typeof FakeHost; install: typeof install; reject: typeof reject; readyStatus: typeof readyStatus };
export default api;
