// Pictures of each view at the window's initial size, for a person to look at.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { emit, expectView, launchBrowser, openPage, SHOTS_DIR, settle, view } from './harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
  mkdirSync(SHOTS_DIR, { recursive: true });
});
after(() => browser?.close());

const NOW = Date.UTC(2024, 5, 1, 20, 0, 0);

async function shoot(name, fn) {
  const { page, context, errors } = await openPage(browser, { clock: NOW });
  try {
    await page.clock.runFor(0);
    await fn(page);
    // Let transitions and rise-in motions finish before the picture.
    await page.clock.runFor(800);
    const path = join(SHOTS_DIR, `${name}.png`);
    await page.screenshot({ path });
    assert.deepEqual(errors.map(String), []);
    return path;
  } finally {
    await context.close();
  }
}

describe('screenshots (460 × 640)', () => {
  it('idle', () => shoot('idle', async (page) => {
    await emit(page, 'status', { message: '已就绪，点击连接', code: 'KS-7Q2M-9XPL' });
    assert.deepEqual(await view(page), expectView('idle', '已就绪，点击连接'));
  }));

  it('connecting', () => shoot('connecting', async (page) => {
    await emit(page, 'status', { connecting: true, message: '正在检测网络连通性…' });
    assert.deepEqual(await view(page), expectView('connecting', '正在检测网络连通性…'));
  }));

  it('connected with traffic', () => shoot('connected', async (page) => {
    await emit(page, 'status', { connected: true, since: NOW / 1000 - 3725, message: '' });
    let up = 0, down = 0;
    for (let i = 0; i < 60; i++) {
      const d = Math.round(180000 + 120000 * Math.sin(i / 5) + (i % 7) * 9000);
      const u = Math.round(40000 + 25000 * Math.cos(i / 4));
      down += d; up += u;
      await emit(page, 'traffic', { downBps: d, upBps: u, downTotal: down + 734003200, upTotal: up + 52428800 });
    }
    assert.deepEqual(await view(page), expectView('connected', '已连接'));
    await page.clock.runFor(1000);
  }));

  it('failed', () => shoot('failed', async (page) => {
    await emit(page, 'status', { message: '无法连接服务器，请检查网络与面板地址', messageKind: 'failure', code: 'KS-7Q2M-9XPL' });
    assert.deepEqual(await view(page), expectView('failed', '无法连接服务器，请检查网络与面板地址'));
  }));

  it('settings sheet', () => shoot('settings', async (page) => {
    await page.evaluate(() => {
      window.__bridge.replies.GetSettings = { autoStart: true, minimizeOnClose: false, panelUrl: 'https://line2.example.net' };
      window.__bridge.replies.GetPanelURL = 'https://line2.example.net';
      window.__bridge.replies.SetPanelURL = '地址需以 http:// 或 https:// 开头';
    });
    await page.click('#gear');
    await page.clock.runFor(10);
    await page.fill('#optPanelUrl', 'line3.example.net');
    await page.click('#btnSavePanel');
    await page.clock.runFor(10);
    assert.equal(await page.textContent('#panelHint'), '地址需以 http:// 或 https:// 开头');
    // Move the pointer off the gear so it is not shown hovered.
    await page.mouse.move(5, 600);
  }));
});
