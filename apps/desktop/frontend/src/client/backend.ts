import { Bridge } from "./bridge";
import type {
  AccessPermissions,
  AccessRequest,
  CoreEvent,
  CoreStatus,
  Frame,
  IceServer,
  InputArg,
  InstallStatus,
  LanDevice,
  SessionCommandArg,
  SessionEvent,
  SessionInfo,
  SessionSummary,
  Settings,
  Unsubscribe,
} from "./types";

export interface AccountDevicePatch {
  name?: string;
  unattended_enabled?: boolean;
}

// Every command the page uses, each with its fixed argument keys. The client
// adds nothing: no retries, no caching, no time limits.
export function createBackend(bridge: Bridge) {
  const invoke = <T = unknown>(name: string, args: Record<string, unknown> = {}) =>
    bridge.invoke(name, args) as Promise<T>;
  const ignore = (promise: Promise<unknown>) => promise.then(() => undefined);

  return {
    available: bridge.available,

    status: () => invoke<CoreStatus>("core_status"),
    register: () => ignore(invoke("core_register")),
    settingsGet: () => invoke<Settings>("settings_get"),
    settingsSave: (settings: Settings) => ignore(invoke("settings_save", { settings })),
    accessPasswordSet: (password: string | null) => ignore(invoke("access_password_set", { password })),
    accessRespond: (requestId: number, accept: boolean, permissions?: AccessPermissions) =>
      ignore(
        invoke("access_respond", permissions ? { requestId, accept, permissions } : { requestId, accept }),
      ),
    sessionConnect: (target: string, password: string | null) =>
      invoke<number>("session_connect", { target, password }),
    sessionOpenWindow: (session: number, title: string) =>
      ignore(invoke("session_open_window", { session, title })),
    sessionInput: (session: number, event: InputArg) => ignore(invoke("session_input", { session, event })),
    sessionCommand: (session: number, command: SessionCommandArg) =>
      ignore(invoke("session_command", { session, command })),
    sessionInfo: (session: number) => invoke<SessionInfo>("session_info", { session }),
    sessionDisconnect: (session: number) => ignore(invoke("session_disconnect", { session })),
    sessionsList: () => invoke<SessionSummary[]>("sessions_list"),
    devicesLan: () => invoke<LanDevice[]>("devices_lan"),
    installStatus: () => invoke<InstallStatus>("install_status"),
    installLocal: (autostart: boolean) => ignore(invoke("install_local", { autostart })),
    autostartSet: (enabled: boolean) => invoke<boolean>("autostart_set", { enabled }),
    callIceServers: () => invoke<IceServer[]>("call_ice_servers"),

    accountStatus: () => invoke<{ api_url: string | null; logged_in: boolean; account: unknown }>("account_status"),
    accountRegister: (request: Record<string, unknown>) => invoke("account_register", { request }),
    accountVerify: (email: string, channel: "email" | "phone", code: string) =>
      invoke("account_verify", { email, channel, code }),
    accountResend: (email: string, channel: "email" | "phone") => invoke("account_resend", { email, channel }),
    accountLogin: (email: string, password: string, totp: string | null) =>
      ignore(invoke("account_login", { email, password, totp })),
    accountLogout: (everywhere: boolean) => ignore(invoke("account_logout", { everywhere })),
    accountMfaSetup: () => invoke<{ secret_base32: string; otpauth_url: string }>("account_mfa_setup"),
    accountMfaEnable: (code: string) => ignore(invoke("account_mfa_enable", { code })),
    accountMfaDisable: (code: string) => ignore(invoke("account_mfa_disable", { code })),
    accountDevices: () => invoke<unknown[]>("account_devices"),
    accountClaimThisDevice: () => ignore(invoke("account_claim_this_device")),
    accountDeviceUpdate: (deviceId: number, patch: AccountDevicePatch) =>
      ignore(
        invoke("account_device_update", {
          deviceId,
          name: patch.name ?? null,
          unattendedEnabled: patch.unattended_enabled ?? null,
        }),
      ),
    accountDeviceRemove: (deviceId: number) => ignore(invoke("account_device_remove", { deviceId })),
    accountDonations: () => invoke<unknown[]>("account_donations"),
    accountDonationCheckout: (amountCents: number, interval: string) =>
      invoke<{ checkout_url: string }>("account_donation_checkout", { amountCents, interval }),
    accountDonationPortal: () => invoke<{ portal_url: string }>("account_donation_portal"),
    openUrl: (url: string) => ignore(invoke("open_url", { url })),

    sessionFrames: (session: number, onFrame: (frame: Frame) => void) => bridge.openFrameChannel(session, onFrame),

    onEvent: (handler: (event: CoreEvent) => void): Promise<Unsubscribe> =>
      bridge.listen("core://event", handler as (payload: unknown) => void),
    onSessionEvent: (session: number, handler: (event: SessionEvent) => void): Promise<Unsubscribe> =>
      bridge.listen(`session://${session}`, handler as (payload: unknown) => void),
    // Requests announced before the page listened are among the first ones given.
    onAccessRequest: (handler: (request: AccessRequest) => void): Promise<Unsubscribe> =>
      bridge.listenWithOpen("core://access-request", "openAccessRequests", handler as (payload: unknown) => void),
    onAccessRequestClosed: (handler: (requestId: number) => void): Promise<Unsubscribe> =>
      bridge.listen("core://access-request-closed", handler as (payload: unknown) => void),

    // The settings a fresh installation has (the build's servers); null
    // values where the build names none.
    settingsDefaults: () => bridge.call("settingsDefaults") as Promise<Settings | null>,

    window: {
      isFullscreen: () => bridge.call("windowIsFullscreen") as Promise<boolean>,
      setFullscreen: (on: boolean) => ignore(bridge.call("windowSetFullscreen", on)),
      setTitle: (title: string) => ignore(bridge.call("windowSetTitle", title)),
      close: () => ignore(bridge.call("windowClose")),
    },
  };
}

export type Backend = ReturnType<typeof createBackend>;
