// Number and duration formatting, and how the tiles take a traffic snapshot.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { launchBrowser, openPage } from './harness.mjs';

let browser;
let page;
before(async () => {
  browser = await launchBrowser();
  ({ page } = await openPage(browser));
});
after(() => browser?.close());

const MB = 1048576;
const GB = 1073741824;

describe('formatting', () => {
  it('fmtRate switches units at powers of 1024 and keeps two decimals from MB/s on', async () => {
    const cases = [
      [0, '0', 'B/s'],
      [1023, '1023', 'B/s'],
      [1024, '1.0', 'KB/s'],
      [1536, '1.5', 'KB/s'],
      [10291, '10.0', 'KB/s'], // 10.0498 rounds down
      [10342, '10.1', 'KB/s'], // 10.0996 rounds up
      [MB - 1, '1024.0', 'KB/s'], // rounding carries without switching units
      [MB, '1.00', 'MB/s'],
      [1.5 * MB, '1.50', 'MB/s'],
      [GB - 1, '1024.00', 'MB/s'],
      [GB, '1.00', 'GB/s'],
      [3 * GB + 0.125 * GB, '3.13', 'GB/s'], // 3.125: a tie rounds up
    ];
    const got = await page.evaluate((cs) => cs.map(([v]) => fmtRate(v)), cases);
    assert.deepEqual(got, cases.map(([, n, u]) => [n, u]));
  });

  it('fmtBytes shows totals in MB with one decimal, in GB with two', async () => {
    const cases = [
      [0, '0', 'B'],
      [1023, '1023', 'B'],
      [1024, '1.0', 'KB'],
      [1536, '1.5', 'KB'],
      [MB - 1, '1024.0', 'KB'],
      [MB, '1.0', 'MB'],
      [1.25 * MB, '1.3', 'MB'],
      [GB - 1, '1024.0', 'MB'],
      [GB, '1.00', 'GB'],
      [1.265625 * GB, '1.27', 'GB'],
      [1.125 * GB, '1.13', 'GB'], // a tie rounds up
      [2048 * GB, '2048.00', 'GB'],
    ];
    const got = await page.evaluate((cs) => cs.map(([v]) => fmtBytes(v)), cases);
    assert.deepEqual(got, cases.map(([, n, u]) => [n, u]));
  });

  it('fmtDur writes minutes:seconds under an hour and never cuts hours', async () => {
    const cases = [
      [-5, '—'], [0, '—'], [1, '00:01'], [59, '00:59'], [61, '01:01'], [3599, '59:59'],
      [3600, '01:00:00'], [86399, '23:59:59'], [360000, '100:00:00'],
    ];
    const got = await page.evaluate((cs) => cs.map(([s]) => fmtDur(s)), cases);
    assert.deepEqual(got, cases.map(([, t]) => t));
  });
});

describe('traffic tiles', () => {
  // Counts how often each value element is rewritten or restarts its bump.
  const watch = () => page.evaluate(() => {
    for (const o of window.__tileObservers || []) o.disconnect();
    window.__tileObservers = [];
    window.__tileChanges = { dSpeed: 0, uSpeed: 0, total: 0, totalSub: 0 };
    for (const id of Object.keys(window.__tileChanges)) {
      const el = document.getElementById(id);
      el.classList.remove('bump');
      const o = new MutationObserver((ms) => { window.__tileChanges[id] += ms.length; });
      o.observe(el, { childList: true, characterData: true, subtree: true, attributes: true, attributeFilter: ['class'] });
      window.__tileObservers.push(o);
    }
  });
  const tiles = () => page.evaluate(() => {
    const t = (id) => document.getElementById(id);
    const val = (id) => [t(id).firstChild.textContent, t(id).querySelector('.u')?.textContent ?? ''];
    return {
      dSpeed: val('dSpeed'), uSpeed: val('uSpeed'), total: val('total'),
      sub: t('totalSub').textContent,
      bumped: ['dSpeed', 'uSpeed', 'total', 'totalSub'].filter((id) => t(id).classList.contains('bump')),
      changes: { ...window.__tileChanges },
    };
  });
  const flush = () => page.evaluate(() => new Promise((r) => setTimeout(r, 0)));

  it('rewrites and bumps a value only when its text changes', async () => {
    await watch();
    // The first snapshot after load is all zeros: 0 KB/s becomes 0 B/s.
    await page.evaluate(() => onTraffic({ downBps: 0, upBps: 0, upTotal: 0, downTotal: 0 }));
    await flush();
    let t = await tiles();
    assert.deepEqual([t.dSpeed, t.uSpeed, t.total, t.sub], [['0', 'B/s'], ['0', 'B/s'], ['0', 'B'], '↑ 0 B · ↓ 0 B']);
    assert.deepEqual(t.bumped, ['dSpeed', 'uSpeed', 'total']);

    await watch();
    await page.evaluate(() => onTraffic({ downBps: 0, upBps: 0, upTotal: 0, downTotal: 0 }));
    await flush();
    t = await tiles();
    assert.deepEqual(t.bumped, [], 'an identical snapshot bumps nothing');
    assert.deepEqual({ ...t.changes, totalSub: 0 }, { dSpeed: 0, uSpeed: 0, total: 0, totalSub: 0 });

    // Only the download rate changes.
    await page.evaluate(() => onTraffic({ downBps: 2048, upBps: 0, upTotal: 0, downTotal: 0 }));
    await flush();
    t = await tiles();
    assert.deepEqual(t.dSpeed, ['2.0', 'KB/s']);
    assert.deepEqual(t.bumped, ['dSpeed'], 'the sub-line never bumps');
  });

  it('shows the total of both directions and the sub-line per direction', async () => {
    const cases = [
      [{ upTotal: 1536, downTotal: 0 }, ['1.5', 'KB'], '↑ 1.5 KB · ↓ 0 B'],
      [{ upTotal: 512, downTotal: 512 }, ['1.0', 'KB'], '↑ 512 B · ↓ 512 B'],
      [{ upTotal: 100 * MB, downTotal: 2 * GB }, ['2.10', 'GB'], '↑ 100.0 MB · ↓ 2.00 GB'],
      [{ downBps: 5 }, ['0', 'B'], '↑ 0 B · ↓ 0 B'], // absent totals count as 0
    ];
    for (const [snap, total, sub] of cases) {
      await page.evaluate((s) => onTraffic(s), snap);
      const t = await tiles();
      assert.deepEqual([t.total, t.sub], [total, sub], JSON.stringify(snap));
    }
  });

  it('ignores an absent snapshot', async () => {
    const before = await tiles();
    const histBefore = await page.evaluate(() => histD.join());
    await page.evaluate(() => { onTraffic(null); onTraffic(undefined); });
    assert.deepEqual((await tiles()).sub, before.sub);
    assert.equal(await page.evaluate(() => histD.join()), histBefore);
  });
});
