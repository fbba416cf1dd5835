"use strict";

const $ = (id) => document.getElementById(id);
const orb = $("orb");
const stateText = $("stateText");
const stateSub = $("stateSub");
const reconnectNote = $("reconnectNote");
const stats = $("stats");
const codeField = $("codeField");
const codeInput = $("code");
const btnConnect = $("btnConnect");
const btnDisconnect = $("btnDisconnect");
const btnApplyNow = $("btnApplyNow");
const btnExit = $("btnExit");
const durEl = $("dur");
const overlay = $("settingsOverlay");
const optAutoStart = $("optAutoStart");
const optMinimize = $("optMinimize");
const optAutoRecover = $("optAutoRecover");
const optAutoConnect = $("optAutoConnect");
const optNotify = $("optNotify");
const diagHint = $("diagHint");
const optPanelUrl = $("optPanelUrl");
const panelHint = $("panelHint");
const panelCurrent = $("panelCurrent");
const sparkCanvas = $("spark");

const IDLE_HINT = "粘贴匹配码后点击连接";
// What a status text reports is the backend's to say ("messageKind"): the
// panel's own refusals are whatever the operator wrote. The user's own
// disconnect is shown the way a failure is.
const FAILED_KINDS = ["failure", "disconnected"];
const QUIT_CONFIRM = "当前正在连接中，退出会断开代理并恢复本机网络。确定退出吗？";

// ---- bridge -------------------------------------------------------------

function bridgeApp() {
  const k = window.kestrelon;
  return k && k.App ? k.App : null;
}

// Every call is a promise, even when the bridge is missing or throws, so that
// callers only ever have to handle a rejection.
function call(name, ...args) {
  try {
    const app = bridgeApp();
    if (!app || typeof app[name] !== "function") return Promise.reject(new Error("bridge not ready"));
    return Promise.resolve(app[name](...args));
  } catch (e) {
    return Promise.reject(e);
  }
}

const text = (v) => (typeof v === "string" ? v : "");
const num = (v) => (typeof v === "number" && isFinite(v) ? v : 0);

// Replies and events travel separately, so a reply can be older than an event
// that overtook it. Each arrival gets a stamp; a reply carries the stamp of the
// moment its call was made and is shown only when nothing newer has been shown.
let statusClock = 0;
let statusShown = 0;
let trafficClock = 0;
let trafficShown = 0;

function onStatusEvent(s) {
  if (!s || typeof s !== "object") return;
  statusShown = ++statusClock;
  render(s);
}

function onTrafficEvent(t) {
  if (!t || typeof t !== "object") return;
  trafficShown = ++trafficClock;
  onTraffic(t);
}

function callRender(name, ...args) {
  const stamp = ++statusClock;
  return call(name, ...args).then((s) => {
    if (!s || typeof s !== "object" || stamp <= statusShown) return;
    statusShown = stamp;
    render(s);
  }, () => {});
}

// ---- status view --------------------------------------------------------

let wasConnected = false;
let sinceTs = 0;
let durTimer = null;
// A connecting status that keeps the shown connection's start is the backend
// restarting the tunnel by itself: the chart and the duration carry on.
let recovering = false;

const show = (el) => el.classList.remove("hidden");
const hide = (el) => el.classList.add("hidden");

// The code field starts out shown, so a first-time user can type at once;
// it takes the focus again each time it comes back after a connection.
let codeHidden = true;

// Never from under the settings sheet or another field the user is in.
function focusCode() {
  if (!overlay.classList.contains("hidden")) return;
  const active = document.activeElement;
  if (active && active !== document.body && active !== codeInput) return;
  codeInput.focus({ preventScroll: true });
}

// Each blink of a focused field's caret repaints the page: an idle window
// left open beside a stream would cost a steady share of a core for nothing.
// After a while without input the field lets the focus go, keeping its
// focused look, and the first key pressed on the page brings it back, that
// key included.
const CARET_REST_MS = 10000;
let caretTimer = null;

function restCaretLater() {
  clearTimeout(caretTimer);
  caretTimer = setTimeout(() => {
    if (document.activeElement !== codeInput) return;
    codeInput.classList.add("resting");
    codeInput.blur();
  }, CARET_REST_MS);
}

function wakeCaret(e) {
  if (!codeInput.classList.contains("resting") || e.key === "Tab" || e.key === "Escape") return;
  if (codeField.classList.contains("hidden")) return;
  focusCode();
}

function render(s) {
  if (!s || typeof s !== "object") return;
  const connected = s.connected === true;
  const connecting = s.connecting === true;
  const message = text(s.message);
  const code = text(s.code);
  const isError = message !== "" && !connected && !connecting && FAILED_KINDS.includes(s.messageKind);

  orb.classList.remove("on", "busy", "err");
  document.body.classList.toggle("is-on", connected);

  if (connected) {
    orb.classList.add("on");
    stateText.textContent = "已连接";
    show(stats);
    hide(codeField);
    hide(btnConnect);
    show(btnDisconnect);
    // Reset once the section is laid out, so the new connection's flat chart
    // replaces the previous connection's picture right away.
    if (!wasConnected) resetSpark();
    // Connections opened before the tunnel do not go on outside it: they
    // break and must be opened again. Said once, when the connection begins.
    if (!wasConnected) show(reconnectNote);
    sinceTs = num(s.since);
    startDur();
  } else if (connecting) {
    const since = num(s.since);
    recovering = (wasConnected || recovering) && since > 0 && since === sinceTs;
    orb.classList.add("busy");
    stateText.textContent = "连接中";
    if (!recovering) hide(reconnectNote);
    hide(stats);
    hide(codeField);
    hide(btnConnect);
    hide(btnDisconnect);
    if (!recovering) stopDur();
  } else {
    recovering = false;
    hide(reconnectNote);
    if (isError) orb.classList.add("err");
    stateText.textContent = isError ? "连接失败" : "未连接";
    hide(stats);
    show(codeField);
    show(btnConnect);
    hide(btnDisconnect);
    stopDur();
    if (code !== "" && codeInput.value === "") codeInput.value = code;
    if (codeHidden) focusCode();
  }
  codeHidden = connected || connecting;

  // Applying restarts the tunnel, which breaks a live stream; the backend
  // waits for a gap unless the user takes the break now.
  btnApplyNow.classList.toggle("hidden", !(connected && s.held === true));
  if (connected) recovering = false;
  wasConnected = connected || recovering;
  stateSub.textContent = message !== "" ? message : (connected ? "已连接" : IDLE_HINT);
}

const pad2 = (n) => String(n).padStart(2, "0");

function fmtDur(s) {
  s = Math.floor(s);
  if (!(s > 0)) return "—";
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const r = s % 60;
  return h > 0 ? `${pad2(h)}:${pad2(m)}:${pad2(r)}` : `${pad2(m)}:${pad2(r)}`;
}

function tickDur() {
  if (!(sinceTs > 0) || !pageSeen()) return;
  durEl.textContent = fmtDur(Math.floor(Date.now() / 1000) - sinceTs);
}

function startDur() {
  stopDur();
  tickDur();
  durTimer = setInterval(tickDur, 1000);
}

function stopDur() {
  if (durTimer !== null) {
    clearInterval(durTimer);
    durTimer = null;
  }
}

let subscribed = false;
let startupCalled = false;

function bind() {
  const k = window.kestrelon;
  if (!subscribed && k && typeof k.EventsOn === "function") {
    subscribed = true;
    k.EventsOn("status", onStatusEvent);
    k.EventsOn("traffic", onTrafficEvent);
  }
  if (!startupCalled && bridgeApp()) {
    startupCalled = true;
    call("GetSavedCode").then((c) => {
      if (typeof c === "string" && c !== "") codeInput.value = c;
    }, () => {});
    callRender("Status");
    const stamp = ++trafficClock;
    call("Traffic").then((t) => {
      if (!t || typeof t !== "object" || stamp <= trafficShown) return;
      trafficShown = stamp;
      onTraffic(t);
    }, () => {});
  }
  if (!subscribed || !startupCalled) setTimeout(bind, 120);
}

// ---- controls -----------------------------------------------------------

function connect() {
  const code = codeInput.value.trim();
  if (code === "") {
    statusShown = ++statusClock;
    render({ connected: false, connecting: false, message: "请输入匹配码" });
    return;
  }
  callRender("Redeem", code);
}

function disconnect() {
  callRender("Disconnect");
}

async function pasteIntoInput() {
  let clip;
  try {
    clip = await navigator.clipboard.readText();
  } catch (e) {
    codeInput.focus();
    return;
  }
  if (typeof clip !== "string" || clip === "") return;
  codeInput.value = clip.trim();
  codeInput.focus();
}

async function openSettings() {
  try {
    const s = (await call("GetSettings")) || {};
    optAutoStart.checked = s.autoStart === true;
    optMinimize.checked = s.minimizeOnClose === true;
    // Recovery is on unless the backend says otherwise, as in its file.
    optAutoRecover.checked = s.autoRecover !== false;
    optAutoConnect.checked = s.autoConnect === true;
    optNotify.checked = s.notify !== false;
    optPanelUrl.value = text(s.panelUrl);
    try {
      const inUse = text(await call("GetPanelURL"));
      const builtIn = text(await call("GetDefaultPanelURL"));
      panelCurrent.textContent = "当前使用：" + inUse + (inUse === builtIn ? "（默认）" : "（自定义）");
    } catch (e) {
      // The line keeps what it showed before.
    }
    setHint("", "");
    diagHint.textContent = "";
    diagHint.classList.remove("ok", "err");
  } catch (e) {
    // The sheet shows what it showed before.
  }
  show(overlay);
  document.body.classList.add("sheet-open");
}

function setHint(msg, kind) {
  panelHint.textContent = msg;
  panelHint.classList.toggle("ok", kind === "ok");
  panelHint.classList.toggle("err", kind === "err");
}

function closeSettings() {
  hide(overlay);
  document.body.classList.remove("sheet-open");
}

// Only the newest switch change may set the switch, so quick flips that are
// answered out of order settle on the last one.
let autoStartSeq = 0;

function onAutoStartChange() {
  const seq = ++autoStartSeq;
  call("SetAutoStart", optAutoStart.checked).then((s) => {
    if (seq === autoStartSeq && s && typeof s === "object") optAutoStart.checked = s.autoStart === true;
  }, () => {});
}

function onMinimizeChange() {
  call("SetMinimizeOnClose", optMinimize.checked).catch(() => {});
}

function onAutoRecoverChange() {
  call("SetAutoRecover", optAutoRecover.checked).catch(() => {});
}

function onNotifyChange() {
  call("SetNotify", optNotify.checked).catch(() => {});
}

// The backend has already taken out what must not leave the machine; the
// page copies the report exactly as it came.
async function copyDiagnostics() {
  diagHint.classList.remove("ok", "err");
  try {
    const report = await call("Diagnostics");
    if (typeof report !== "string" || report === "") throw new Error("empty report");
    await navigator.clipboard.writeText(report);
    diagHint.textContent = "已复制，可直接粘贴给客服";
    diagHint.classList.add("ok");
  } catch (e) {
    diagHint.textContent = "复制失败";
    diagHint.classList.add("err");
  }
}

function onAutoConnectChange() {
  call("SetAutoConnect", optAutoConnect.checked).catch(() => {});
}

function savePanel() {
  const typed = optPanelUrl.value;
  call("SetPanelURL", typed).then((reason) => {
    if (typeof reason === "string" && reason !== "") setHint(reason, "err");
    else setHint(typed.trim() !== "" ? "已保存，下次连接生效" : "已恢复内置线路", "ok");
  }, () => setHint("保存失败", "err"));
}

async function doQuit(btn) {
  let s = null;
  try {
    s = await call("Status");
  } catch (e) {
    s = null;
  }
  if (s && (s.connected === true || s.connecting === true) && !window.confirm(QUIT_CONFIRM)) return;
  if (btn) {
    btn.classList.add("quitting");
    btn.textContent = "正在退出…";
  }
  call("QuitApp").catch(() => {});
}

// ---- traffic ------------------------------------------------------------

const N = 60;
let histD = new Array(N).fill(0);
let histU = new Array(N).fill(0);
const lastVal = new Map();

// Rates and totals step through the same units; they differ only in the
// decimals a rate keeps in MB.
function fmtScaled(v, per, mbDigits) {
  v = num(v);
  if (v < 1024) return [String(Math.round(v)), "B" + per];
  if (v < 1048576) return [(v / 1024).toFixed(1), "KB" + per];
  if (v < 1073741824) return [(v / 1048576).toFixed(mbDigits), "MB" + per];
  return [(v / 1073741824).toFixed(2), "GB" + per];
}

function fmtRate(v) {
  return fmtScaled(v, "/s", 2);
}

function fmtBytes(v) {
  return fmtScaled(v, "", 1);
}

function setVal(el, number, unit) {
  const key = number + "\u0000" + unit;
  if (lastVal.get(el) === key) return;
  lastVal.set(el, key);
  el.textContent = number;
  if (unit) {
    const u = document.createElement("span");
    u.className = "u";
    u.textContent = unit;
    el.appendChild(u);
  }
  el.classList.remove("bump");
  void el.offsetWidth; // restart the animation from its first frame
  el.classList.add("bump");
}

const dSpeed = $("dSpeed");
const uSpeed = $("uSpeed");
const totalEl = $("total");
const totalSub = $("totalSub");

// While the page cannot be seen, a snapshot only goes into the chart's samples
// and is kept as the latest: a minimised window then costs no layout or
// painting for traffic, and the one snapshot shown on return is exactly what
// the tiles would show had every one been drawn.
let trafficUnshown = null;

function onTraffic(t) {
  if (!t || typeof t !== "object") return;
  histD.push(num(t.downBps));
  histD.shift();
  histU.push(num(t.upBps));
  histU.shift();
  trafficUnshown = t;
  if (pageSeen()) showTraffic();
}

function showTraffic() {
  const t = trafficUnshown;
  trafficUnshown = null;
  if (t) {
    const upTotal = num(t.upTotal);
    const downTotal = num(t.downTotal);
    setVal(dSpeed, ...fmtRate(num(t.downBps)));
    setVal(uSpeed, ...fmtRate(num(t.upBps)));
    setVal(totalEl, ...fmtBytes(upTotal + downTotal));
    const [un, uu] = fmtBytes(upTotal);
    const [dn, du] = fmtBytes(downTotal);
    totalSub.textContent = `↑ ${un} ${uu} · ↓ ${dn} ${du}`;
  }
  drawSpark();
}

// Brings what the page skipped while unseen up to date, once it is seen again.
function catchUp() {
  showTraffic();
  tickDur();
}

function resetSpark() {
  histD.fill(0);
  histU.fill(0);
  drawSpark();
}

function drawSpark() {
  if (!pageSeen()) return;
  const cv = sparkCanvas;
  const w = cv.clientWidth;
  const h = cv.clientHeight;
  if (!w || !h) return;
  const r = window.devicePixelRatio || 1;
  const pw = Math.round(w * r);
  if (cv.width !== pw) {
    cv.width = pw;
    cv.height = Math.round(h * r);
  }
  const ctx = cv.getContext("2d");
  ctx.setTransform(r, 0, 0, r, 0, 0);
  ctx.clearRect(0, 0, w, h);

  let max = 20480;
  for (let i = 0; i < N; i++) max = Math.max(max, histD[i], histU[i]);
  const line = (hist) => {
    ctx.beginPath();
    for (let i = 0; i < N; i++) {
      const x = (i / (N - 1)) * w;
      const y = h - 3 - (hist[i] / max) * (h - 12);
      if (i === 0) ctx.moveTo(x, y);
      else ctx.lineTo(x, y);
    }
  };
  ctx.lineWidth = 1.6;
  ctx.lineJoin = "round";

  line(histD);
  ctx.strokeStyle = "rgba(43,214,143,.95)";
  ctx.stroke();
  ctx.lineTo(w, h);
  ctx.lineTo(0, h);
  ctx.closePath();
  const fill = ctx.createLinearGradient(0, 0, 0, h);
  fill.addColorStop(0, "rgba(43,214,143,.20)");
  fill.addColorStop(1, "rgba(0,0,0,0)");
  ctx.fillStyle = fill;
  ctx.fill();

  line(histU);
  ctx.strokeStyle = "rgba(157,139,255,.9)";
  ctx.stroke();
}

// ---- aurora -------------------------------------------------------------
// Three blobs, each a disc painted as radial-gradient(circle, colour,
// transparent 70%) in a box of `size` px, blurred by 70px at opacity .5, and
// drifting to (dx, dy, scale) and back over `period` seconds, ease-in-out,
// forever. The box is placed against the window's edges as `at` says.
const AURORA_SCALE = 4;  // window pixels per canvas pixel
const AURORA_FPS = 1;
const BLOBS = [
  { size: 340, at: (w, h) => [-120, -100], color: "#3d47b8", period: 16, to: [60, 44, 1.12] },
  { size: 300, at: (w, h) => [w + 110 - 300, 0.24 * h], color: "#5a3db8", period: 20, to: [-50, 60, 1.08] },
  { size: 280, at: (w, h) => [0.14 * w, h + 140 - 280], color: "#1a5f57", period: 24, to: [46, -52, 1.15],
    colorOn: "#12775a", opacityOn: 0.62 },
];
// The blur of a round picture is round again, so a blurred disc is one radial
// gradient whose stops sample the blurred profile: numeric integration in
// polar coordinates, once per blob. Returns the stops as [offset, alpha] with
// offsets relative to `reach`, the radius beyond which nothing shows.
function blurredDisc(size) {
  const SIGMA = 70;
  const fade = 0.7 * Math.SQRT1_2 * size; // 70 % of the way to the box's farthest corner
  const reach = fade + 3 * SIGMA;
  const STOPS = 40, RINGS = 64, ANGLES = 32;
  const dr = fade / RINGS, dt = Math.PI / ANGLES;
  const cos = Array.from({ length: ANGLES }, (_, j) => Math.cos((j + 0.5) * dt));
  const stops = [];
  for (let k = 0; k <= STOPS; k++) {
    const rho = (reach * k) / STOPS;
    let sum = 0;
    for (let i = 0; i < RINGS; i++) {
      const r = (i + 0.5) * dr;
      const w = (1 - r / fade) * r;
      for (let j = 0; j < ANGLES; j++) {
        sum += w * Math.exp(-(r * r + rho * rho - 2 * r * rho * cos[j]) / (2 * SIGMA * SIGMA));
      }
    }
    stops.push([k / STOPS, k === STOPS ? 0 : (2 * sum * dr * dt) / (2 * Math.PI * SIGMA * SIGMA)]);
  }
  return { reach, stops };
}
function gradientStops(stops, color, opacity) {
  const c = parseInt(color.slice(1), 16);
  const rgb = `${c >> 16},${(c >> 8) & 255},${c & 255}`;
  return stops.map(([at, a]) => [at, `rgba(${rgb},${(a * opacity).toFixed(4)})`]);
}
for (const b of BLOBS) {
  const { reach, stops } = blurredDisc(b.size);
  b.reach = reach;
  b.stops = gradientStops(stops, b.color, 0.5);
  b.stopsOn = b.colorOn ? gradientStops(stops, b.colorOn, b.opacityOn) : b.stops;
}
// CSS's ease-in-out, cubic-bezier(.42, 0, .58, 1).
function easeInOut(p) {
  const bez = (t, a, b) => 3 * a * t * (1 - t) * (1 - t) + 3 * b * t * t * (1 - t) + t * t * t;
  let lo = 0, hi = 1;
  for (let i = 0; i < 24; i++) {
    const t = (lo + hi) / 2;
    if (bez(t, 0.42, 0.58) < p) lo = t;
    else hi = t;
  }
  return bez((lo + hi) / 2, 0, 1);
}
// How far along its drift a blob is after `seconds`, 0 at rest, 1 at the
// target: every other period runs backwards (alternating direction).
function driftAt(period, seconds) {
  const n = seconds / period;
  const i = Math.floor(n);
  const p = n - i;
  return easeInOut(i % 2 === 0 ? p : 1 - p);
}
const auroraCanvas = $("aurora");
const auroraStart = performance.now();
const reducedMotion = window.matchMedia("(prefers-reduced-motion: reduce)");
let windowShown = true;   // the shell says whether the window can be seen
let auroraTimer = null;
function drawAurora() {
  const cv = auroraCanvas;
  const w = cv.clientWidth;
  const h = cv.clientHeight;
  if (!w || !h) return;
  const cw = Math.ceil(w / AURORA_SCALE);
  const ch = Math.ceil(h / AURORA_SCALE);
  if (cv.width !== cw || cv.height !== ch) {
    cv.width = cw;
    cv.height = ch;
  }
  const ctx = cv.getContext("2d");
  ctx.setTransform(cw / w, 0, 0, ch / h, 0, 0);
  ctx.clearRect(0, 0, w, h);
  const seconds = reducedMotion.matches ? 0 : (performance.now() - auroraStart) / 1000;
  const on = document.body.classList.contains("is-on");
  for (const b of BLOBS) {
    const e = driftAt(b.period, seconds);
    const [x, y] = b.at(w, h);
    const cx = x + b.size / 2 + b.to[0] * e;
    const cy = y + b.size / 2 + b.to[1] * e;
    const r = b.reach * (1 + (b.to[2] - 1) * e);
    const g = ctx.createRadialGradient(cx, cy, 0, cx, cy, r);
    for (const [at, color] of on ? b.stopsOn : b.stops) g.addColorStop(at, color);
    ctx.fillStyle = g;
    ctx.fillRect(cx - r, cy - r, 2 * r, 2 * r);
  }
}
// The aurora moves only while it can be seen and motion is welcome; every
// other endless animation stops with it while the page cannot be seen.
function pageSeen() {
  return !document.hidden && windowShown;
}
function auroraTick() {
  auroraTimer = null;
  drawAurora();
  scheduleAurora();
}
function scheduleAurora() {
  const moving = pageSeen() && !reducedMotion.matches;
  document.documentElement.classList.toggle("unseen", !pageSeen());
  if (moving && auroraTimer === null) auroraTimer = setTimeout(auroraTick, 1000 / AURORA_FPS);
  else if (!moving && auroraTimer !== null) {
    clearTimeout(auroraTimer);
    auroraTimer = null;
  }
}
function startAurora() {
  drawAurora();
  scheduleAurora();
  const seenChanged = () => {
    if (pageSeen()) {
      drawAurora();
      catchUp();
    }
    scheduleAurora();
  };
  document.addEventListener("visibilitychange", seenChanged);
  // The desktop shell tells the page when its window is minimised or covered,
  // which the web view alone does not always notice.
  window.addEventListener("kestrelon-visibility", (e) => {
    windowShown = !(e.detail && e.detail.visible === false);
    seenChanged();
  });
  reducedMotion.addEventListener("change", () => {
    drawAurora();
    scheduleAurora();
  });
  window.addEventListener("resize", drawAurora);
  // The third blob takes its connected colour with the body's class at once.
  new MutationObserver(drawAurora).observe(document.body, { attributes: true, attributeFilter: ["class"] });
}
// ---- wiring -------------------------------------------------------------

codeInput.addEventListener("focus", () => {
  codeInput.classList.remove("resting");
  restCaretLater();
});
codeInput.addEventListener("input", restCaretLater);
codeInput.addEventListener("keydown", restCaretLater);
// Whatever else takes the focus or the pointer ends the rest.
document.addEventListener("pointerdown", () => codeInput.classList.remove("resting"), true);
document.addEventListener("keydown", wakeCaret, true);
btnConnect.addEventListener("click", connect);
codeInput.addEventListener("keydown", (e) => {
  if (e.key === "Enter" && !e.isComposing) connect();
});
btnDisconnect.addEventListener("click", disconnect);
btnApplyNow.addEventListener("click", () => callRender("ApplyConfigNow"));
$("pasteBtn").addEventListener("click", pasteIntoInput);
$("gear").addEventListener("click", openSettings);
$("btnCloseSettings").addEventListener("click", closeSettings);
overlay.addEventListener("click", (e) => {
  if (e.target === overlay) closeSettings();
});
optAutoStart.addEventListener("change", onAutoStartChange);
optMinimize.addEventListener("change", onMinimizeChange);
optAutoRecover.addEventListener("change", onAutoRecoverChange);
optAutoConnect.addEventListener("change", onAutoConnectChange);
optNotify.addEventListener("change", onNotifyChange);
$("btnDiagnostics").addEventListener("click", copyDiagnostics);
$("btnSavePanel").addEventListener("click", savePanel);
btnExit.addEventListener("click", () => doQuit(btnExit));
$("btnQuit").addEventListener("click", () => doQuit(null));

// The page has no context menu; a right-click on the code input pastes.
document.addEventListener("contextmenu", (e) => {
  e.preventDefault();
  if (e.target === codeInput) pasteIntoInput();
});
window.addEventListener("resize", drawSpark);

startAurora();
focusCode();  // the idle view is what shows until the backend says otherwise
bind();
