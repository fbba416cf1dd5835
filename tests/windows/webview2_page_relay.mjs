// The page in Debian's Chromium against the Windows program under wine: the
// stand-in runtime relays the page's side of the bridge to this process
// (KESTRELON_STANDIN_RELAY), which serves the bytes the shell's filter
// answered at the shell's own origin with the shell's headers, and gives the
// page a chrome.webview over the relay. Everything else is the real page, the
// real bridge script and the real program. Driven by webview2_page_relay.sh,
// which sets up wine, the runtime, the devpanel and the engine.
//
// Environment: RELAY_CLIENT (a JSON array: the command that starts the
// program under wine), RELAY_WORK (the test's folder, holding app/ with the
// engine), RELAY_DATA (the program's data folder), RELAY_SHOT (where the
// picture at "已连接" goes), RELAY_PAGE_SOURCE (the page as
// the program embeds it).
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, openSync, readFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { dirname, join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { launchBrowser } from '../page/harness.mjs';

const client = JSON.parse(process.env.RELAY_CLIENT);
const work = process.env.RELAY_WORK;
const dataDir = process.env.RELAY_DATA;
const shot = process.env.RELAY_SHOT;

const until = async (what, fn, seconds = 30) => {
  const end = Date.now() + seconds * 1000;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out after ${seconds} s: ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
};

// The engines started from the test's program folder (wine shows each
// Windows process with its Windows path).
const appFolder = 'Z:' + join(work, 'app').replaceAll('/', '\\');
const engines = () => execFileSync('ps', ['-eo', 'args='], { encoding: 'utf8' })
  .split('\n').filter((l) => l.includes(`${appFolder}\\sing-box.exe`)).length;
const settings = () => {
  try { return JSON.parse(readFileSync(join(dataDir, 'settings.json'), 'utf8')); } catch { return null; }
};

// ---- the relay: one peer, one JSON object per line ----

const posted = [];           // every message the shell posted, in order
let sendToShell = null;      // (value, source) => void
let servedPage = null;
let clientProc = null;
let exited = null;           // the program's exit code once it has ended
let browser = null;
let page = null;
const pageErrors = [];

// The page's side of chrome.webview, as the runtime gives it to every
// document: an EventTarget whose "message" events carry the posted value.
function installWebView() {
  const webview = new EventTarget();
  webview.postMessage = (value) => window.__relayPost(JSON.stringify(value));
  window.__relayDeliver = (text) => webview.dispatchEvent(new MessageEvent('message', { data: JSON.parse(text) }));
  window.chrome = window.chrome || {};
  window.chrome.webview = webview;
}

function parseHeaders(text) {
  const headers = {};
  for (const line of text.split('\r\n')) {
    const i = line.indexOf(':');
    if (i > 0) headers[line.slice(0, i).trim()] = line.slice(i + 1).trim();
  }
  return headers;
}

before(async () => {
  const server = createServer();
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const connected = new Promise((resolve) => server.once('connection', resolve));
  clientProc = spawn(client[0], client.slice(1), {
    env: { ...process.env, KESTRELON_STANDIN_RELAY: String(server.address().port) },
    // Wine's own helper processes inherit these and outlive the program: a
    // pipe of the test runner's would hold it open until they end.
    stdio: ['ignore', openSync(join(work, 'out'), 'w'), openSync(join(work, 'err'), 'w')],
  });
  clientProc.on('exit', (code) => { exited = code; });
  const t0 = Date.now();
  let timer;
  const socket = await Promise.race([connected, new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error('the stand-in never reached the relay')), 120000);
  })]);
  clearTimeout(timer);
  server.close();

  // Deliveries wait for the page's document and keep their order.
  let ready;
  const pageReady = new Promise((r) => { ready = r; });
  let chain = pageReady;
  let firstLine;
  const gotPage = new Promise((r) => { firstLine = r; });
  let pending = '';
  socket.setEncoding('utf8');
  socket.on('data', (chunk) => {
    pending += chunk;
    for (let end; (end = pending.indexOf('\n')) >= 0;) {
      const m = JSON.parse(pending.slice(0, end));
      pending = pending.slice(end + 1);
      if (m.page) { firstLine(m.page); continue; }
      posted.push(m.posted);
      const text = JSON.stringify(m.posted);
      chain = chain.then(() => page.evaluate((t) => window.__relayDeliver(t), text)).catch(() => {});
    }
  });
  sendToShell = (value, source) => socket.write(JSON.stringify({ message: value, source }) + '\n');
  servedPage = await gotPage;
  console.log(`the stand-in reached the relay after ${Date.now() - t0} ms`);

  browser = await launchBrowser();
  const context = await browser.newContext({ viewport: { width: 460, height: 640 } });
  const origin = new URL(servedPage.uri).origin;
  const body = Buffer.from(servedPage.body64, 'base64');
  // The shell's bytes at the shell's address with the shell's headers; one
  // other origin for the hostile peer; nothing else is reachable.
  await context.route('**/*', (route) => {
    const url = new URL(route.request().url());
    if (url.origin === origin && (url.pathname === '/' || url.pathname === '/index.html')) {
      return route.fulfill({ status: servedPage.status, headers: parseHeaders(servedPage.headers), body });
    }
    if (url.origin === 'https://elsewhere.example') {
      return route.fulfill({ status: 200, contentType: 'text/html', body: '<!doctype html><title>elsewhere</title>' });
    }
    return route.abort();
  });
  // What a document posts reaches the shell with that document's URI as the
  // source, as the runtime reports it.
  await context.exposeBinding('__relayPost', ({ frame }, text) => sendToShell(JSON.parse(text), frame.url()));
  await context.addInitScript(installWebView);
  page = await context.newPage();
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  await page.goto(servedPage.uri, { waitUntil: 'commit' });
  ready();
  await page.waitForLoadState('load');
});

after(async () => {
  await browser?.close();
  if (exited === null) clientProc?.kill();
});

const text = (sel) => page.locator(sel).textContent();
const replies = (id) => posted.filter((m) => m && m.kind === 'reply' && m.id === id);

describe('the page in Chromium against kestrelon.exe', () => {
  it('is the embedded page with the bridge first in its head, under the shell\'s policy', async () => {
    const headers = parseHeaders(servedPage.headers);
    assert.equal(servedPage.status, 200);
    assert.equal(headers['Content-Type'], 'text/html; charset=utf-8');
    const served = Buffer.from(servedPage.body64, 'base64').toString('utf8');
    const source = readFileSync(process.env.RELAY_PAGE_SOURCE, 'utf8');
    const head = source.indexOf('>', source.indexOf('<head')) + 1;
    const end = served.indexOf('</script>', head) + '</script>'.length;
    assert.ok(served.startsWith(source.slice(0, head) + '<script>') && served.slice(end) === source.slice(head),
      'the served page is not the embedded page with one script first in its head');
    assert.equal(await page.evaluate(() => typeof window.kestrelon?.App?.Redeem), 'function', 'the bridge did not set up');
    // The policy came along: the page may not reach another origin, which
    // this browser would otherwise answer.
    assert.equal(await page.evaluate(() => fetch('https://elsewhere.example/').then(() => 'fetched', () => 'blocked')),
      'blocked');
  });

  it('connects through the real page, shows traffic, follows the settings, and disconnects', async () => {
    await until('the idle view', async () => (await text('#stateText')) === '未连接', 60);
    await page.fill('#code', 'DEMO-0001');
    await page.click('#btnConnect');
    await until('已连接', async () => (await text('#stateText')) === '已连接', 120);
    // Beside the engine the hold runs: the same program, a configuration of its own.
    await until('the engine and its hold', () => engines() === 2, 20);

    // The engine's totals grow every second: the tiles and the chart follow.
    const figures = () => page.evaluate(() => ({
      tiles: ['dSpeed', 'uSpeed', 'total', 'totalSub'].map((id) => document.getElementById(id).textContent),
      chart: document.getElementById('spark').toDataURL(),
    }));
    const first = await figures();
    await until('the tiles and the chart to change', async () => {
      const now = await figures();
      return now.tiles[2] !== first.tiles[2] && now.chart !== first.chart;
    }, 30);
    const last = await figures();
    assert.ok(parseFloat(last.tiles[0]) > 0 && parseFloat(last.tiles[1]) > 0, `no rates: ${last.tiles}`);
    mkdirSync(dirname(shot), { recursive: true });
    await page.screenshot({ path: shot });

    // The settings sheet: the switch, the file.
    await page.click('#gear');
    for (const want of [false, true]) {
      await page.click('#optAutoRecover + .slider');
      await until(`settings.json with autoRecover ${want}`, () => settings()?.autoRecover === want, 20);
      assert.equal(await page.isChecked('#optAutoRecover'), want);
    }
    await page.click('#btnCloseSettings');

    await page.click('#btnDisconnect');
    await until('已断开', async () => (await text('#stateSub')) === '已断开', 30);
    await until('the engine gone', () => engines() === 0, 15);
  });

  it('ignores a document of another origin', async () => {
    const other = await page.context().newPage();
    await other.goto('https://elsewhere.example/');
    const before = settings();
    for (const [id, op, args] of [[7001, 'SetAutoRecover', [false]], [7002, 'Status', []]]) {
      await other.evaluate((m) => window.chrome.webview.postMessage(m), JSON.stringify({ kind: 'call', id, op, args }));
    }
    // The page's own call after them is answered, so theirs have been seen.
    await page.evaluate(() => window.chrome.webview.postMessage(
      JSON.stringify({ kind: 'call', id: 7003, op: 'Status', args: [] })));
    await until('the page\'s own call answered', () => replies(7003).length === 1);
    assert.deepEqual([...replies(7001), ...replies(7002)], []);
    assert.deepEqual(settings(), before, 'settings.json changed');
    await other.close();
  });

  it('answers malformed messages as the Linux shell does, and runs on', async () => {
    const call = (m) => JSON.stringify({ kind: 'call', ...m });
    // [what the page posts, the id an answer would carry, the answer (null: none)]
    const cases = [
      ['not json', undefined, null],
      ['[1,2]', undefined, null],
      ['"a string"', undefined, null],
      [{ kind: 'call', id: 7101, op: 'Status', args: [] }, 7101, null],  // a value, not a string
      [call({ id: 7102 }), 7102, null],
      [call({ id: '7103', op: 'Status', args: [] }), '7103', null],
      [JSON.stringify({ kind: 7104, id: 7104, op: 'Status' }), 7104, null],
      [call({ id: 7105, op: 'NoSuchOp', args: [] }), 7105, { ok: false, value: 'unknown operation: NoSuchOp' }],
      [call({ id: 7106, op: 'SetAutoRecover', args: ['yes'] }), 7106,
        { ok: false, value: 'SetAutoRecover: expected one boolean argument' }],
      [call({ id: 7107, op: 'Status', args: 'none' }), 7107, { ok: true }],
    ];
    for (const [message] of cases) await page.evaluate((m) => window.chrome.webview.postMessage(m), message);
    await page.evaluate(() => window.chrome.webview.postMessage(
      JSON.stringify({ kind: 'call', id: 7199, op: 'Status', args: [] })));
    await until('the last call answered', () => replies(7199).length === 1);
    for (const [message, id, want] of cases) {
      const got = replies(id);
      const what = JSON.stringify(message);
      if (want === null) {
        assert.deepEqual(got, [], `${what} was answered`);
        continue;
      }
      assert.equal(got.length, 1, `${what}: no answer`);
      assert.equal(got[0].ok, want.ok, what);
      if ('value' in want) assert.equal(got[0].value, want.value, what);
    }
    assert.equal(exited, null, 'the client ended');
  });

  it('quits through the page with exit code 0', async () => {
    await page.click('#btnExit');
    await until('the program to end', () => exited !== null, 30);
    assert.equal(exited, 0);
    assert.equal(engines(), 0);
    assert.deepEqual(pageErrors, [], 'the page script threw');
  });
});
