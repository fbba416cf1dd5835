// The aurora: it drifts, it is the only thing that moves on an idle page, and
// it stands still when motion is unwelcome or cannot be seen.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { emit, launchBrowser, openPage, SHOTS_DIR } from './harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
  mkdirSync(SHOTS_DIR, { recursive: true });
});
after(() => browser?.close());

const NOW = Date.UTC(2024, 5, 1, 20, 0, 0);

async function withPage(fn, { reduce = false } = {}) {
  const { page, context, errors } = await openPage(browser, { clock: NOW });
  try {
    if (reduce) await setReducedMotion(page, 'reduce');
    // The orb's and the fields' own motions run on real time, not on the
    // test's clock: end them at once so that pictures only differ by the aurora.
    await page.addStyleTag({
      content: '*, *::before, *::after { animation-duration: 0s !important; transition: none !important; }',
    });
    await page.clock.runFor(0);
    await fn(page);
    assert.deepEqual(errors.map(String), [], 'the page script threw');
  } finally {
    await context.close();
  }
}

// Chromium reports a changed media preference to the page only at its next
// rendering update, which a busy machine can delay past the next step of a
// test: wait until the page has acted on it (its timer follows the preference).
async function setReducedMotion(page, value) {
  await page.emulateMedia({ reducedMotion: value });
  await page.evaluate((reduce) => new Promise((resolve) => {
    const done = () => (auroraTimer === null) === reduce;
    if (done()) return resolve();
    reducedMotion.addEventListener('change', function check() {
      if (!done()) return;
      reducedMotion.removeEventListener('change', check);
      resolve();
    });
  }), value === 'reduce');
}

// The aurora's own picture over the page's background, as a string of its
// pixels.
const auroraPixels = (page) => page.evaluate(() => {
  const cv = document.getElementById('aurora');
  const out = document.createElement('canvas');
  out.width = cv.width;
  out.height = cv.height;
  const ctx = out.getContext('2d');
  ctx.fillStyle = getComputedStyle(document.documentElement).getPropertyValue('--bg');
  ctx.fillRect(0, 0, out.width, out.height);
  ctx.drawImage(cv, 0, 0);
  return Array.from(ctx.getImageData(0, 0, out.width, out.height).data).join(',');
});

// The greatest difference of any colour channel between two pictures of the
// aurora, in levels of 255.
function largestStep(a, b) {
  const x = a.split(','), y = b.split(',');
  let max = 0;
  for (let i = 0; i < x.length; i++) max = Math.max(max, Math.abs(x[i] - y[i]));
  return max;
}

const moving = (page) => page.evaluate(() => auroraTimer !== null);

describe('aurora', () => {
  it('drifts, and nothing else on an idle page moves', () => withPage(async (page) => {
    const a = await page.screenshot();
    const pa = await auroraPixels(page);
    await page.clock.runFor(4000);
    const b = await page.screenshot();
    const pb = await auroraPixels(page);
    assert.notDeepEqual(a, b, 'the window looks the same after 4 s');
    assert.notEqual(pa, pb, 'the aurora did not move');
    // A step of one second is too small to see as a jump.
    await page.clock.runFor(1000);
    const step = largestStep(pb, await auroraPixels(page));
    assert.ok(step <= 4, `a step of ${step} levels`);

    await page.evaluate(() => { document.getElementById('aurora').style.visibility = 'hidden'; });
    const c = await page.screenshot();
    await page.clock.runFor(4000);
    assert.deepEqual(c, await page.screenshot(), 'something besides the aurora moved');
  }));

  it('paints the blobs, and the third in its connected colour while connected', () => withPage(async (page) => {
    // The blobs at rest, as a person sees them behind the idle view.
    await page.screenshot({ path: join(SHOTS_DIR, 'aurora-at-rest.png') });
    const idle = await auroraPixels(page);
    const bg = [11, 13, 20];
    assert.ok(idle.split(',').some((v, i) => i % 4 !== 3 && Math.abs(v - bg[i % 4]) > 20), 'the aurora is empty');
    await emit(page, 'status', { connected: true, since: NOW / 1000 - 60 });
    const on = await auroraPixels(page);
    assert.notEqual(on, idle, 'connecting did not recolour the aurora');
    await emit(page, 'status', {});
    assert.equal(await auroraPixels(page), idle);
  }, { reduce: true }));

  it('stands still under reduced motion, and drifts once motion is welcome again', () => withPage(async (page) => {
    const a = await auroraPixels(page);
    await page.clock.runFor(5000);
    assert.equal(await auroraPixels(page), a);
    assert.equal(await moving(page), false);
    await setReducedMotion(page, 'no-preference');
    await page.clock.runFor(5000);
    assert.equal(await moving(page), true);
    assert.notEqual(await auroraPixels(page), a);
  }, { reduce: true }));

  it('stops every motion while the page cannot be seen', () => withPage(async (page) => {
    await emit(page, 'status', { connected: true, since: NOW / 1000 - 60 });
    const ripple = () => page.evaluate(() => getComputedStyle(document.querySelector('.ripple')).animationPlayState);
    const hiddenDocument = (on) => page.evaluate((h) => {
      Object.defineProperty(document, 'hidden', { configurable: true, get: () => h });
      document.dispatchEvent(new Event('visibilitychange'));
    }, on);
    const shell = (visible) => page.evaluate((v) =>
      window.dispatchEvent(new CustomEvent('kestrelon-visibility', { detail: { visible: v } })), visible);
    const cases = [
      ['document hidden', () => hiddenDocument(true), () => hiddenDocument(false)],
      ['window minimised or covered', () => shell(false), () => shell(true)],
    ];
    for (const [what, hide, show] of cases) {
      assert.equal(await moving(page), true, what);
      await hide();
      const a = await auroraPixels(page);
      await page.clock.runFor(5000);
      assert.equal(await auroraPixels(page), a, what);
      assert.equal(await moving(page), false, what);
      assert.equal(await ripple(page), 'paused', what);
      await show();
      assert.equal(await moving(page), true, what);
      assert.equal(await ripple(page), 'running', what);
      await page.clock.runFor(5000);
      assert.notEqual(await auroraPixels(page), a, what);
    }
    // Either one alone keeps it still.
    await shell(false);
    await hiddenDocument(true);
    await shell(true);
    assert.equal(await moving(page), false);
    await hiddenDocument(false);
    assert.equal(await moving(page), true);
  }));
});
