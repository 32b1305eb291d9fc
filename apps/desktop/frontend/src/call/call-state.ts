import type { CallSignal } from "../client/types";

export type CallPhase = "idle" | "calling" | "ringing" | "connecting" | "active" | "ended";

export interface CallState {
  phase: CallPhase;
  error: string | null; // message shown over the picture
  muted: boolean; // the microphone tracks are disabled
  cameraOff: boolean; // the camera tracks are disabled, or the call has audio only
  local: MediaStream | null;
  remote: MediaStream | null;
}

export const idleCall: CallState = { phase: "idle", error: null, muted: false, cameraOff: false, local: null, remote: null };

export const callTexts = {
  noMedia: "Kamera oder Mikrofon nicht verfügbar. Bitte Berechtigung erteilen.",
  declined: "Die Gegenseite hat den Anruf abgelehnt.",
  setupFailed: "Anruf konnte nicht aufgebaut werden.",
  badAnswer: "Antwort der Gegenseite ungültig.",
  iceFailed: "Keine Medienverbindung möglich (ICE fehlgeschlagen).",
  interrupted: "Verbindung unterbrochen, versuche weiter…",
} as const;

// What the call needs of the world around it: the signalling road, the ICE
// server list and the webview's media and WebRTC.
export interface CallEnvironment {
  send(signal: CallSignal): Promise<void>;
  iceServers(): Promise<RTCIceServer[]>;
  getUserMedia(constraints: MediaStreamConstraints): Promise<MediaStream>;
  createPeerConnection(configuration: RTCConfiguration): RTCPeerConnection;
  createMediaStream(): MediaStream;
}

export const cameraConstraints: MediaStreamConstraints = {
  video: { width: { ideal: 1280 }, height: { ideal: 720 } },
  audio: { echoCancellation: true, noiseSuppression: true },
};

export const microphoneConstraints: MediaStreamConstraints = {
  video: false,
  audio: { echoCancellation: true, noiseSuppression: true },
};
