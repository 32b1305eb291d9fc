// The test pages' side of the bridge: records every reply and event, offers
// promise-based calls and opens the frame channel the way the app does.
const params = new URLSearchParams(location.search);
const session = Number(params.get("session"));
document.documentElement.dataset.mode = Number.isFinite(session) && session !== 0 ? "session" : "main";

const probe = { ready: false, events: [], replies: {}, frames: [], violations: [] };
window.probe = probe;
document.addEventListener("securitypolicyviolation", (e) => probe.violations.push(e.violatedDirective));

new QWebChannel(qt.webChannelTransport, (channel) => {
  const k = channel.objects.kestavon;
  const pending = new Map();
  let next = 1;
  k.reply.connect((id, ok, json) => {
    (probe.replies[id] ??= []).push({ ok, json });
    const p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    (ok ? p.resolve : p.reject)(JSON.parse(json));
  });
  k.event.connect((name, json) => probe.events.push([name, json]));
  probe.call = (method, ...args) =>
    new Promise((resolve, reject) => {
      const id = next++;
      pending.set(id, { resolve, reject });
      probe.lastId = id;
      k[method](id, ...args);
    });
  probe.invoke = (name, args) => probe.call("invoke", name, JSON.stringify(args ?? {}));
  probe.openSocket = (url) =>
    new Promise((resolve, reject) => {
      const ws = new WebSocket(url);
      ws.binaryType = "arraybuffer";
      ws.onopen = () => resolve(ws);
      ws.onerror = () => reject("refused");
    });
  probe.openFrames = async (sessionId, sizes) => {
    const ch = await probe.call("frameChannel");
    const ws = await probe.openSocket(ch.url);
    probe.frameSocket = ws;
    probe.framesClosed = false;
    ws.onmessage = (m) => probe.frames.push(new Uint8Array(m.data));
    ws.onclose = () => { probe.framesClosed = true; };
    await probe.invoke("session_frames", { session: sessionId, channel: ch.channel, sizes });
    return ch;
  };
  probe.ready = true;
});
