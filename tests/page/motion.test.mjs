// Reduced motion: when the system asks for it, the orb, the tiles and the
// sheet keep their looks but stop moving. Their CSS animations run on real
// time, so these tests look at the animations the page runs and at real
// pictures, not at the test's clock.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { emit, launchBrowser, openPage, settle, SHOTS_DIR } from './harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
  mkdirSync(SHOTS_DIR, { recursive: true });
});
after(() => browser?.close());

async function withPage(reducedMotion, fn) {
  const { page, context, errors } = await openPage(browser);
  try {
    await page.emulateMedia({ reducedMotion });
    await fn(page);
    assert.deepEqual(errors.map(String), [], 'the page script threw');
  } finally {
    await context.close();
  }
}

// The names of the motions that shown elements carry (a fade is not motion).
// Computed styles, not running animations: a rise-in may have ended before a
// busy machine gets to look, but it still says what the element did.
const MOVING = ['ripple', 'spin', 'bump', 'rise', 'sheet-in'];
const moving = (page) => page.evaluate((names) => {
  const found = new Set();
  for (const el of document.querySelectorAll('*')) {
    if (el.getClientRects().length === 0) continue;
    for (const n of getComputedStyle(el).animationName.split(', ')) if (names.includes(n)) found.add(n);
  }
  return [...found].sort();
}, MOVING);

const connected = { connected: true, since: Math.floor(Date.now() / 1000) - 60, message: '' };
const traffic = { downBps: 123456, upBps: 4567, downTotal: 9876543, upTotal: 123456 };

describe('reduced motion', () => {
  const steps = [
    ['connecting', ['spin'], async (page) => emit(page, 'status', { connecting: true, message: '正在连接…' })],
    ['connected, a traffic snapshot', ['bump', 'ripple', 'rise', 'spin'], async (page) => {
      await emit(page, 'status', connected);
      await emit(page, 'traffic', traffic);
    }],
    ['the settings sheet opens', ['bump', 'ripple', 'rise', 'sheet-in', 'spin'], async (page) => {
      await page.click('#gear');
      await settle(page);
    }],
  ];

  for (const [preference, expectMotion] of [['no-preference', true], ['reduce', false]]) {
    it(`${preference}: ${expectMotion ? 'the orb, the tiles and the sheet move' : 'nothing moves'}`, () =>
      withPage(preference, async (page) => {
        for (const [what, motions, step] of steps) {
          await step(page);
          assert.deepEqual(await moving(page), expectMotion ? motions : [], what);
        }
      }));
  }

  it('shows the connected look as a still halo, where it otherwise ripples and spins', async () => {
    const pictures = {};
    for (const preference of ['no-preference', 'reduce']) {
      await withPage(preference, async (page) => {
        await page.evaluate(() => { document.getElementById('aurora').style.visibility = 'hidden'; });
        await emit(page, 'status', connected);
        // The change to the connected colours is a short transition, allowed
        // under reduced motion; the pictures compare what comes after it.
        await page.evaluate(async () => {
          await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
          const moving = document.getElementById('orb').getAnimations({ subtree: true })
            .filter((a) => a instanceof CSSTransition);
          await Promise.all(moving.map((a) => a.finished.catch(() => {})));
        });
        const orb = page.locator('#orb');
        const shots = [];
        for (let i = 0; i < 3; i++) {
          shots.push(await orb.screenshot());
          await page.waitForTimeout(350);
        }
        pictures[preference] = shots;
        if (preference === 'reduce') {
          await orb.screenshot({ path: join(SHOTS_DIR, 'connected-reduced-motion.png') });
          const look = await page.evaluate(() => {
            const style = (sel) => getComputedStyle(document.querySelector(sel));
            return {
              halo: Number(style('.ripple').opacity),
              ring: Number(style('.ring-spin').opacity),
              core: style('.core').boxShadow,
            };
          });
          assert.ok(look.halo > 0 && look.ring === 1, `the rings are not shown: ${JSON.stringify(look)}`);
          assert.match(look.core, /rgba\(43, 214, 143/, 'the core lost its green halo');
        }
      });
    }
    const [a, b, c] = pictures['no-preference'];
    assert.ok(!a.equals(b) || !b.equals(c), 'the connected orb does not move when motion is welcome');
    const [x, y, z] = pictures.reduce;
    assert.ok(x.equals(y) && y.equals(z), 'the connected orb moves under reduced motion');
  });
});
