// Loads the page from its source file into Debian's Chromium with a mock
// bridge in place of the desktop shell's, and gives tests small helpers to
// drive it and read what it shows.
import { existsSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));

export const PAGE_URL = pathToFileURL(resolve(here, '../../src/ui/index.html')).href;
export const CHROMIUM = process.env.KESTRELON_CHROMIUM || '/usr/bin/chromium';
export const SHOTS_DIR = process.env.KESTRELON_PAGE_SHOTS || join(here, 'screenshots');

// The GPU process sets up a sandbox of its own even with --no-sandbox; in a
// container that hides /proc/self/task from it, it aborts and takes the browser
// with it.
const FLAGS = [
  '--no-sandbox', '--disable-gpu', '--disable-gpu-sandbox', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--disable-quic',
];

let chromium;
try {
  ({ chromium } = await import('playwright-core'));
} catch (e) {
  console.error(`page tests: cannot load playwright-core (${e.message}).\n` +
    'Run scripts/setup, or `npm ci` in tests/page, to install it.');
  process.exit(1);
}
if (!existsSync(CHROMIUM)) {
  console.error(`page tests: no Chromium at ${CHROMIUM}; run scripts/setup to install it.`);
  process.exit(1);
}

// Playwright starts Chromium with a new temporary profile (user-data dir) on
// every launch and removes it on close, so no earlier state leaks in.
// Headless Chromium hides scrollbars; `scrollbars` shows them as a desktop
// window would.
export function launchBrowser({ scrollbars = false } = {}) {
  return chromium.launch({
    executablePath: CHROMIUM, headless: true, args: FLAGS,
    ignoreDefaultArgs: scrollbars ? ['--hide-scrollbars'] : [],
  });
}

// Runs in the page before any of its scripts: stands in for the shell's bridge,
// the clipboard, and records what the sparkline draws.
function installMock({ delayMs }) {
  const names = ['Status', 'GetSavedCode', 'Redeem', 'Disconnect', 'QuitApp', 'Quitting',
    'GetSettings', 'SetMinimizeOnClose', 'SetAutoStart', 'GetPanelURL', 'GetDefaultPanelURL',
    'SetPanelURL', 'Traffic', 'SetAutoRecover', 'SetAutoConnect', 'SetNotify', 'Diagnostics', 'ApplyConfigNow'];
  const b = {
    calls: [],
    subscriptions: [],
    handlers: {},
    // Reply per operation: a value, or a function of the call's arguments.
    replies: {
      Status: {}, GetSavedCode: '', Traffic: null, QuitApp: null, Quitting: false,
      Redeem: { connecting: true, message: '正在兑换匹配码…' },
      Disconnect: { message: '已断开', messageKind: 'disconnected' },
      GetSettings: { autoStart: false, minimizeOnClose: false, panelUrl: '' },
      SetAutoStart: (on) => ({ autoStart: on, minimizeOnClose: false, panelUrl: '' }),
      SetMinimizeOnClose: (on) => ({ autoStart: false, minimizeOnClose: on, panelUrl: '' }),
      SetAutoRecover: (on) => ({ autoStart: false, minimizeOnClose: false, panelUrl: '', autoRecover: on, autoConnect: false }),
      SetAutoConnect: (on) => ({ autoStart: false, minimizeOnClose: false, panelUrl: '', autoRecover: true, autoConnect: on }),
      SetNotify: (on) => ({ autoStart: false, minimizeOnClose: false, panelUrl: '', autoRecover: true, autoConnect: false, notify: on }),
      Diagnostics: 'Kestrelon 诊断信息\n',
      GetPanelURL: 'https://panel.builtin.example',
      GetDefaultPanelURL: 'https://panel.builtin.example',
      SetPanelURL: '',
      ApplyConfigNow: { connected: true, message: '配置已更新，正在应用…', held: false },
    },
    fail: {},   // name -> true: the call is rejected
    hold: {},   // name -> true: the call waits for release()
    held: [],
    clipboard: { text: '', fail: false },
    emit(name, data) {
      for (const fn of this.handlers[name] || []) fn(data);
    },
    // Answers the oldest held call of that name, with `value` or its usual reply.
    release(name, ...value) {
      const i = this.held.findIndex((h) => h.name === name);
      if (i < 0) throw new Error(`no held call of ${name}`);
      const [h] = this.held.splice(i, 1);
      h.resolve(value.length ? value[0] : this.reply(name, h.args));
    },
    reply(name, args) {
      const r = this.replies[name];
      return typeof r === 'function' ? r(...args) : structuredClone(r);
    },
    count(name) {
      return this.calls.filter((c) => c.name === name).length;
    },
  };
  const app = {};
  for (const name of names) {
    app[name] = (...args) => {
      b.calls.push({ name, args });
      if (b.fail[name]) return Promise.reject(new Error(`${name} failed`));
      if (b.hold[name]) return new Promise((resolve) => b.held.push({ name, args, resolve }));
      return Promise.resolve(b.reply(name, args));
    };
  }
  const bridge = {
    App: app,
    EventsOn(name, fn) {
      b.subscriptions.push(name);
      (b.handlers[name] ||= []).push(fn);
    },
  };
  window.__bridge = b;
  window.__installBridge = () => { window.kestrelon = bridge; };
  if (delayMs === 0) window.__installBridge();
  else if (delayMs > 0) setTimeout(window.__installBridge, delayMs);

  Object.defineProperty(navigator, 'clipboard', {
    configurable: true,
    value: {
      async readText() {
        if (b.clipboard.fail) throw new DOMException('Read permission denied.', 'NotAllowedError');
        return b.clipboard.text;
      },
      async writeText(text) {
        if (b.clipboard.writeFail) throw new DOMException('Write permission denied.', 'NotAllowedError');
        b.clipboard.written = String(text);
      },
    },
  });

  // The sparkline's drawing, frame by frame, and how often its pixel store is
  // reallocated.
  const spark = { frames: 0, widthSets: 0, last: null };
  window.__spark = spark;
  const C = CanvasRenderingContext2D.prototype;
  const wrap = (method, fn) => {
    const orig = C[method];
    C[method] = function (...args) {
      if (this.canvas.id === 'spark') fn(this, args);
      return orig.apply(this, args);
    };
  };
  let path = [];
  wrap('clearRect', () => { spark.frames++; spark.last = { strokes: [], fills: [] }; });
  wrap('beginPath', () => { path = []; });
  wrap('moveTo', (_, [x, y]) => path.push([x, y]));
  wrap('lineTo', (_, [x, y]) => path.push([x, y]));
  wrap('stroke', (ctx) => spark.last.strokes.push({ style: String(ctx.strokeStyle), lineWidth: ctx.lineWidth, points: path.slice() }));
  wrap('fill', () => spark.last.fills.push({ points: path.slice() }));
  const width = Object.getOwnPropertyDescriptor(HTMLCanvasElement.prototype, 'width');
  Object.defineProperty(HTMLCanvasElement.prototype, 'width', {
    configurable: true,
    get() { return width.get.call(this); },
    set(v) {
      if (this.id === 'spark') spark.widthSets++;
      width.set.call(this, v);
    },
  });
}

// Opens the page in a new context of `browser`. Options: `delayMs` (the bridge
// appears that late; negative: only when the test calls __installBridge()),
// `clock` (fake time, paused at this epoch ms once the page has loaded), `dpr`,
// `setup` (a function run in the page after the mock, before the page's script).
export async function openPage(browser, { delayMs = 0, clock, dpr = 1, setup } = {}) {
  const context = await browser.newContext({ viewport: { width: 460, height: 640 }, deviceScaleFactor: dpr });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  if (clock !== undefined) await page.clock.install({ time: clock - 60000 });
  await page.addInitScript(installMock, { delayMs });
  if (setup) await page.addInitScript(setup);
  await page.goto(PAGE_URL);
  if (clock !== undefined) await page.clock.pauseAt(clock);
  return { page, context, errors };
}

// Lets pending promise callbacks and events run.
export const settle = (page) => page.evaluate(() => new Promise((r) => setTimeout(r, 0)));

// What the status view shows now.
export function view(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const shown = (id) => !$(id).classList.contains('hidden') && getComputedStyle($(id)).display !== 'none';
    const orb = $('orb').classList;
    return {
      look: ['on', 'busy', 'err'].filter((c) => orb.contains(c)).join(' ') || 'idle',
      state: $('stateText').textContent,
      message: $('stateSub').textContent,
      stats: shown('stats'),
      codeField: shown('codeField'),
      connect: shown('btnConnect'),
      disconnect: shown('btnDisconnect'),
      exit: shown('btnExit'),
      isOn: document.body.classList.contains('is-on'),
    };
  });
}

export const VIEWS = {
  connected: { look: 'on', state: '已连接', stats: true, codeField: false, connect: false, disconnect: true, exit: true, isOn: true },
  connecting: { look: 'busy', state: '连接中', stats: false, codeField: false, connect: false, disconnect: false, exit: true, isOn: false },
  failed: { look: 'err', state: '连接失败', stats: false, codeField: true, connect: true, disconnect: false, exit: true, isOn: false },
  idle: { look: 'idle', state: '未连接', stats: false, codeField: true, connect: true, disconnect: false, exit: true, isOn: false },
};

// The view `name` with `message` in the message line.
export const expectView = (name, message) => ({ ...VIEWS[name], message });

export const calls = (page, name) =>
  page.evaluate((n) => window.__bridge.calls.filter((c) => !n || c.name === n), name);

export const emit = (page, name, data) =>
  page.evaluate(([n, d]) => window.__bridge.emit(n, d), [name, data]);
