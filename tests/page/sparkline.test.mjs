// The rate chart: its scale, what it draws and when, and its pixel store.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { emit, launchBrowser, openPage, settle } from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(() => browser?.close());

async function withPage(fn, opts) {
  const { page, context, errors } = await openPage(browser, opts);
  try {
    await settle(page);
    await fn(page);
    assert.deepEqual(errors.map(String), [], 'the page script threw');
  } finally {
    await context.close();
  }
}

const DOWN = 'rgba(43, 214, 143, 0.95)';
const UP = 'rgba(157, 139, 255, 0.9)';

// The last frame the sparkline drew, with the canvas's layout size.
const lastFrame = (page) => page.evaluate(() => {
  const c = document.getElementById('spark');
  return { ...window.__spark, w: c.clientWidth, h: c.clientHeight, pw: c.width, ph: c.height };
});
const connect = (page) => emit(page, 'status', { connected: true, since: 1 });
const sample = (page, downBps, upBps = 0, times = 1) =>
  page.evaluate(([d, u, n]) => { for (let i = 0; i < n; i++) onTraffic({ downBps: d, upBps: u }); }, [downBps, upBps, times]);

// Where a sample of v lands for a chart of height h whose scale is max.
const yFor = (h, v, max) => h - 3 - (v / max) * (h - 12);
const near = (a, b, what) => assert.ok(Math.abs(a - b) < 1e-6, `${what}: ${a} vs ${b}`);

describe('sparkline', () => {
  it('keeps its legend clear of the chart, at every window width', () => withPage(async (page) => {
    await connect(page);
    for (const width of [400, 460, 900]) {
      await page.setViewportSize({ width, height: 640 });
      const [legend, chart] = await page.evaluate(() => ['.legend', '#spark'].map((s) => {
        const r = document.querySelector(s).getBoundingClientRect();
        return { top: r.top, bottom: r.bottom, left: r.left, right: r.right };
      }));
      const overlap = legend.left < chart.right && chart.left < legend.right &&
          legend.top < chart.bottom && chart.top < legend.bottom;
      assert.ok(!overlap, `width ${width}: legend ${JSON.stringify(legend)} over chart ${JSON.stringify(chart)}`);
      assert.ok(legend.bottom <= chart.top + 1 && chart.top - legend.bottom < 8, `width ${width}: legend beside the chart`);
    }
  }));

  it('keeps a 20 KB/s floor and lets a larger sample set the scale', () => withPage(async (page) => {
    await connect(page);
    await sample(page, 10240, 0);
    let f = await lastFrame(page);
    const [down, up] = f.last.strokes;
    assert.deepEqual([down.style, up.style], [DOWN, UP], 'download first, upload over it');
    near(Math.fround(down.lineWidth), Math.fround(1.6), 'line width');
    assert.equal(down.points.length, 60);
    near(down.points[0][0], 0, 'oldest sample at the left edge');
    near(down.points[59][0], f.w, 'newest sample at the right edge');
    near(down.points[58][1], f.h - 3, 'zero sits 3 px above the bottom');
    near(down.points[59][1], yFor(f.h, 10240, 20480), '10 KB/s halfway');
    near(down.points[59][1], ((f.h - 3) + 9) / 2, 'halfway between the zero line and the top line');
    // The filled area closes along the bottom edge.
    assert.deepEqual(f.last.fills[0].points.slice(-2), [[f.w, f.h], [0, f.h]]);

    // One upload sample of 40 KB/s among zeros sets the scale for both series.
    await sample(page, 10240, 40960);
    f = await lastFrame(page);
    near(f.last.strokes[1].points[59][1], 9, 'the largest sample reaches the top line');
    near(f.last.strokes[0].points[59][1], yFor(f.h, 10240, 40960), 'the download series uses the same scale');

    // Once it has left the last 60 samples, the scale falls back to 20 KB/s.
    await sample(page, 0, 0, 59);
    f = await lastFrame(page);
    near(f.last.strokes[1].points[0][1], 9, 'still the oldest of the 60 samples');
    await sample(page, 10240, 0);
    f = await lastFrame(page);
    near(f.last.strokes[0].points[59][1], yFor(f.h, 10240, 20480), 'back to the floor');
  }));

  it('draws nothing while hidden but keeps the samples and texts', () => withPage(async (page) => {
    await connect(page);
    await sample(page, 50000);
    const frames = (await lastFrame(page)).frames;
    await emit(page, 'status', { message: '已断开', messageKind: 'disconnected' });
    await sample(page, 30000, 2048, 3);
    assert.equal((await lastFrame(page)).frames, frames, 'no drawing while the stats are hidden');
    assert.equal(await page.evaluate(() => histD.slice(-4).join()), '50000,30000,30000,30000');
    assert.equal(await page.textContent('#uSpeed'), '2.0KB/s');
    // A resize while hidden draws nothing either.
    await page.setViewportSize({ width: 500, height: 640 });
    await settle(page);
    assert.equal((await lastFrame(page)).frames, frames);

    // The next connection starts flat.
    await connect(page);
    const f = await lastFrame(page);
    assert.ok(f.frames > frames);
    assert.ok(f.last.strokes[0].points.every(([, y]) => y === f.h - 3), 'flat after a reconnect');
  }));

  it('follows the device pixel ratio and reallocates only when the pixel width changes', () => withPage(async (page) => {
    await connect(page);
    let f = await lastFrame(page);
    assert.equal(f.pw, Math.round(f.w * 2));
    assert.equal(f.ph, Math.round(f.h * 2));
    const sets = f.widthSets;
    await sample(page, 1000, 1000, 10);
    assert.equal((await lastFrame(page)).widthSets, sets, 'samples reuse the pixel store');

    // A wider window redraws at once at the new width.
    const framesBefore = (await lastFrame(page)).frames;
    await page.setViewportSize({ width: 600, height: 640 });
    await page.waitForFunction((n) => window.__spark.frames > n, framesBefore);
    f = await lastFrame(page);
    assert.equal(f.pw, Math.round(f.w * 2));
    assert.equal(f.widthSets, sets + 1);
    near(f.last.strokes[0].points[59][0], f.w, 'drawn to the new width');

    // A taller window alone changes no pixel width.
    await page.setViewportSize({ width: 600, height: 700 });
    await settle(page);
    assert.equal((await lastFrame(page)).widthSets, sets + 1);
  }, { dpr: 2 }));

  it('paints the lines onto the canvas', () => withPage(async (page) => {
    await connect(page);
    await sample(page, 10240, 0, 60);
    // Read the pixels: a 10 KB/s download line across the middle, green.
    const px = await page.evaluate(() => {
      const c = document.getElementById('spark');
      const ctx = c.getContext('2d');
      const y = Math.round(c.height - 3 - 0.5 * (c.height - 12));
      const [r, g, b, a] = ctx.getImageData(Math.round(c.width / 2), y, 1, 1).data;
      const [, , , top] = ctx.getImageData(Math.round(c.width / 2), 2, 1, 1).data;
      return { r, g, b, a, top };
    });
    assert.ok(px.a > 150 && px.g > 150 && px.r < 100, JSON.stringify(px));
    assert.equal(px.top, 0, 'nothing above the line');
  }));
});
