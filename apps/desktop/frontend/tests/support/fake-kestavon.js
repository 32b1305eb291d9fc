// A stand-in for the Qt shell's side of the page bridge: it speaks the
// QWebChannel protocol over a `qt.webChannelTransport` of its own and offers
// the object `kestavon` (slots invoke, frameChannel and the window operations;
// signals reply and event), so the page's real client code runs against it.
// Loaded as a plain script into Chromium (before the page's own scripts) and
// imported by the unit tests.
(function (root) {
  "use strict";

  var SIGNAL = 1, INIT = 3, IDLE = 4, DEBUG = 5, INVOKE = 6, CONNECT = 7, DISCONNECT = 8, RESPONSE = 10;
  var REPLY_SIGNAL = 5, EVENT_SIGNAL = 6;
  var METHODS = ["invoke", "frameChannel", "windowSetFullscreen", "windowIsFullscreen", "windowSetTitle", "windowClose",
    "openAccessRequests", "settingsDefaults"];

  function Rejection(value) {
    this.value = value;
  }

  function clone(value) {
    return value === undefined ? undefined : JSON.parse(JSON.stringify(value));
  }

  function FakeHost(options) {
    options = options || {};
    var host = this;
    this.handlers = {};
    this.calls = [];
    this.windowOps = [];
    this.signalsConnected = {};
    this.fullscreen = false;
    this.frameChannelOffer = null;
    // The access requests emitted and not yet closed, as the shell keeps them.
    this.openRequests = [];
    // What the settingsDefaults slot answers.
    this.settingsDefaults = null;
    // Milliseconds before a message reaches the other side; the real
    // transport is asynchronous too.
    this.latency = options.latency === undefined ? 0 : options.latency;
    // Messages sent either way so far, and those of them not yet arrived.
    this.sent = 0;
    this.inFlight = 0;

    this.transport = {
      onmessage: null,
      send: function (text) {
        host.later(function () {
          host.receive(JSON.parse(text));
        });
      },
    };
  }

  FakeHost.prototype.later = function (fn) {
    var host = this;
    this.sent++;
    this.inFlight++;
    var arrive = function () {
      host.inFlight--;
      fn();
    };
    // Without a latency the message still arrives asynchronously, but as a
    // microtask, so tests that fake the timers keep a working channel.
    if (this.latency > 0) setTimeout(arrive, this.latency);
    else Promise.resolve().then(arrive);
  };

  // Resolves once no message is on its way in either direction and a whole
  // turn of the event loop passed without a new one: what the page does in
  // answer to the last message has been done. A test that asserts something
  // does not happen waits for this instead of a while. (Not under faked
  // timers: it takes turns of the real event loop.)
  FakeHost.prototype.quiet = function () {
    var host = this;
    return new Promise(function (resolve) {
      var seen = -1;
      (function check() {
        if (host.inFlight === 0 && host.sent === seen) return resolve();
        seen = host.sent;
        setTimeout(check, 0);
      })();
    });
  };

  FakeHost.prototype.post = function (message) {
    var transport = this.transport;
    this.later(function () {
      if (transport.onmessage) transport.onmessage({ data: JSON.stringify(message) });
    });
  };

  FakeHost.prototype.receive = function (message) {
    switch (message.type) {
      case INIT: {
        var methods = METHODS.map(function (name, index) {
          return [name, index];
        });
        this.post({
          type: RESPONSE,
          id: message.id,
          data: {
            kestavon: {
              methods: methods,
              signals: [
                ["reply", REPLY_SIGNAL],
                ["event", EVENT_SIGNAL],
              ],
              properties: [],
              enums: {},
            },
          },
        });
        return;
      }
      case CONNECT:
        this.signalsConnected[message.signal] = true;
        return;
      case DISCONNECT:
        delete this.signalsConnected[message.signal];
        return;
      case INVOKE:
        this.post({ type: RESPONSE, id: message.id, data: null });
        this.slot(message.method, message.args);
        return;
      case IDLE:
      case DEBUG:
        return;
    }
  };

  FakeHost.prototype.reply = function (id, ok, value) {
    this.emitSignal(REPLY_SIGNAL, [id, ok, value === undefined ? "null" : JSON.stringify(value)]);
  };

  FakeHost.prototype.emitSignal = function (signal, args) {
    if (!this.signalsConnected[signal]) return; // QWebChannel drops signals nobody connected
    this.post({ type: SIGNAL, object: "kestavon", signal: signal, args: args });
  };

  FakeHost.prototype.slot = function (method, args) {
    var name = typeof method === "number" ? METHODS[method] : method;
    var id = args[0];
    var host = this;
    if (name === "invoke") {
      var command = args[1];
      var parsed = JSON.parse(args[2]);
      this.calls.push({ name: command, args: parsed });
      var handler = this.handlers[command];
      if (!handler) {
        this.reply(id, false, "Command " + command + " not found");
        return;
      }
      Promise.resolve()
        .then(function () {
          return handler(parsed, host);
        })
        .then(
          function (value) {
            if (value instanceof Rejection) host.reply(id, false, value.value);
            else host.reply(id, true, value === undefined ? null : value);
          },
          function (error) {
            host.reply(id, false, error instanceof Rejection ? error.value : String(error));
          },
        );
      return;
    }
    if (name === "settingsDefaults") {
      this.reply(id, true, this.settingsDefaults);
      return;
    }
    if (name === "openAccessRequests") {
      this.reply(id, true, this.openRequests);
      return;
    }
    this.windowOps.push({ name: name, args: args.slice(1) });
    switch (name) {
      case "frameChannel":
        if (this.frameChannelOffer) this.reply(id, true, this.frameChannelOffer);
        else this.reply(id, false, "kein Frame-Kanal in diesem Test");
        return;
      case "windowIsFullscreen":
        this.reply(id, true, this.fullscreen);
        return;
      case "windowSetFullscreen":
        this.fullscreen = !!args[1];
        this.reply(id, true, null);
        return;
      default:
        this.reply(id, true, null);
    }
  };

  // handler(args, host) returns the result, a promise of it, or reject(value).
  FakeHost.prototype.handle = function (command, handler) {
    this.handlers[command] = handler;
    return this;
  };

  FakeHost.prototype.respond = function (command, value) {
    return this.handle(command, function () {
      return clone(value);
    });
  };

  FakeHost.prototype.emit = function (name, payload) {
    if (name === "core://access-request" || name === "core://access-request-closed") {
      var id = name === "core://access-request" ? payload && payload.request_id : payload;
      this.openRequests = this.openRequests.filter(function (open) {
        return open.request_id !== id;
      });
      if (name === "core://access-request") this.openRequests.push(clone(payload));
    }
    this.emitSignal(EVENT_SIGNAL, [name, JSON.stringify(payload)]);
  };

  // True once the page's subscription to events has reached this side;
  // events emitted before that are lost, as with the real channel.
  FakeHost.prototype.listening = function () {
    return !!this.signalsConnected[EVENT_SIGNAL];
  };

  FakeHost.prototype.callsOf = function (command) {
    return this.calls
      .filter(function (call) {
        return call.name === command;
      })
      .map(function (call) {
        return call.args;
      });
  };

  // A core that runs, is registered at a rendezvous server and sees the LAN.
  // What core_status answers for a core that runs, is registered at a
  // rendezvous server and has a public address there.
  function readyStatus(overrides) {
    return Object.assign(
      {
        device_id: "123456789",
        fingerprint: "abcd-efgh-ijkl-mnop-qrst-uvwx-yz23-4567",
        core_version: "0.1.0",
        protocol_version: "1.0",
        local_addr: "0.0.0.0:41641",
        rendezvous: "127.0.0.1:21116",
        rendezvous_online: "198.51.100.7:41641",
        rendezvous_state: "online",
        rendezvous_detail: null,
        key_store: "os",
        has_access_password: false,
        device_name: "Werkbank",
      },
      overrides || {},
    );
  }

  // A core that runs, is registered at a rendezvous server and sees the LAN.
  FakeHost.prototype.useReadyCore = function (overrides) {
    var status = readyStatus(overrides);
    this.status = status;
    var host = this;
    this.handle("core_status", function () {
      return clone(host.status);
    });
    this.sessions = this.sessions || [];
    this.handle("sessions_list", function () {
      return clone(host.sessions);
    });
    this.handle("install_status", function () {
      return { supported: true, installed: false, portable: true, autostart: false, install_dir: "/home/nutzer/.local/lib/kestavon" };
    });
    this.handle("settings_get", function () {
      return {
        device_name: status.device_name,
        rendezvous_addr: status.rendezvous,
        rendezvous_key_hex: null,
        start_minimized: false,
        stun_server: null,
        api_url: null,
      };
    });
    this.respond("devices_lan", []);
    return this;
  };

  function install(target, options) {
    var host = new FakeHost(options);
    target.qt = { webChannelTransport: host.transport };
    return host;
  }

  var api = {
    FakeHost: FakeHost,
    install: install,
    readyStatus: readyStatus,
    reject: function (value) {
      return new Rejection(value);
    },
  };
  root.FakeKestavon = api;
  if (typeof module === "object" && module.exports) module.exports = api;
})(typeof globalThis !== "undefined" ? globalThis : this);
