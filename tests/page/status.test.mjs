// The status view: the four views, what marks a failure, the duration
// display, the start-up binding and how replies and events that cross each
// other settle.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { calls, emit, expectView, launchBrowser, openPage, settle, view } from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(() => browser?.close());

// One page for the tests that only render snapshots.
async function withPage(fn, opts) {
  const { page, context, errors } = await openPage(browser, opts);
  try {
    if (!opts?.clock) await settle(page);
    else await page.clock.runFor(0);
    await fn(page);
    assert.deepEqual(errors.map(String), [], 'the page script threw');
  } finally {
    await context.close();
  }
}

// The words by which the page once told a failure from an ordinary text.
const OLD_ERROR_WORDS = ['失败', '无效', '错误', '停用', '中断', '不可', '为空', '没有网络', '无法', '已断开', '其它设备', '检查'];

describe('rendering a snapshot', () => {
  it('gives each snapshot its view, message line and aurora class', () => withPage(async (page) => {
    const failure = (message) => ({ message, messageKind: 'failure' });
    const cases = [
      // The backend marks what is a failure; the user's own disconnect is
      // shown as one.
      [{ message: '已断开', messageKind: 'disconnected' }, expectView('failed', '已断开')],
      ...['连接已被停用', '匹配码已在其它设备使用，本机已断开', '连接已中断（隧道进程退出）',
        '无法连接服务器，请检查网络与面板地址', '服务器返回配置为空'].map((m) => [failure(m), expectView('failed', m)]),
      // The operator's own refusal, in words the page never knew.
      [failure('账户已到期，请续费'), expectView('failed', '账户已到期，请续费')],
      // An ordinary text is no failure, whatever words it holds.
      ...OLD_ERROR_WORDS.map((w) => [{ message: `前缀${w}后缀`, messageKind: 'plain' }, expectView('idle', `前缀${w}后缀`)]),
      [{ message: '未开启开机自启：无法写入，请检查文件夹' }, expectView('idle', '未开启开机自启：无法写入，请检查文件夹')],
      [{ message: '已就绪，点击连接', messageKind: 'plain' }, expectView('idle', '已就绪，点击连接')],
      [{ message: '请输入匹配码' }, expectView('idle', '请输入匹配码')],
      // A kind this page does not know, or of the wrong type, is no failure.
      [{ message: '稍后再试', messageKind: 'later' }, expectView('idle', '稍后再试')],
      [{ message: '稍后再试', messageKind: true }, expectView('idle', '稍后再试')],
      [{ messageKind: 'failure' }, expectView('idle', '粘贴匹配码后点击连接')],
      [{}, expectView('idle', '粘贴匹配码后点击连接')],
      [{ connected: false, connecting: false, message: '' }, expectView('idle', '粘贴匹配码后点击连接')],
      // Connecting or connected wins over a failure.
      [{ connecting: true, ...failure('启动失败：重试中') }, expectView('connecting', '启动失败：重试中')],
      [{ connecting: true }, expectView('connecting', '粘贴匹配码后点击连接')],
      [{ connected: true, ...failure('配置更新失败') }, expectView('connected', '配置更新失败')],
      [{ connected: true, connecting: true }, expectView('connected', '已连接')],
      [{ connected: true, message: '' }, expectView('connected', '已连接')],
    ];
    for (const [snap, want] of cases) {
      await page.evaluate((s) => render(s), snap);
      assert.deepEqual(await view(page), want, JSON.stringify(snap));
    }
  }));

  it('ignores an absent snapshot', () => withPage(async (page) => {
    await page.evaluate(() => render({ connected: true, since: 1 }));
    const before = await view(page);
    await page.evaluate(() => { render(null); render(undefined); });
    await emit(page, 'status', null);
    assert.deepEqual(await view(page), before);
  }));

  it('shows outside text as text, never as markup', () => withPage(async (page) => {
    const evil = '<img src=x onerror="window.__pwned=1">失败';
    await page.evaluate((m) => render({ message: m, code: '<b>C</b>' }), evil);
    assert.equal(await page.textContent('#stateSub'), evil);
    assert.equal(await page.inputValue('#code'), '<b>C</b>');
    assert.equal(await page.evaluate(() => document.querySelectorAll('#stateSub *').length), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
  }));
});

describe('code input filling', () => {
  it('fills an empty input from the idle and failed views only, and never overwrites', () => withPage(async (page) => {
    const code = () => page.inputValue('#code');
    await page.evaluate(() => render({ connected: true, code: 'FROM-CONNECTED' }));
    assert.equal(await code(), '', 'a connected snapshot never touches the input');
    await page.evaluate(() => render({ connecting: true, code: 'FROM-CONNECTING' }));
    assert.equal(await code(), '');
    await page.evaluate(() => render({ message: '已断开', messageKind: 'disconnected', code: 'FROM-FAILED' }));
    assert.equal(await code(), 'FROM-FAILED');
    await page.fill('#code', 'TYPED');
    await page.evaluate(() => render({ code: 'FROM-IDLE' }));
    assert.equal(await code(), 'TYPED', 'text the user typed stays');
    await page.fill('#code', '');
    await page.evaluate(() => render({ code: 'FROM-IDLE' }));
    assert.equal(await code(), 'FROM-IDLE');
  }));

  it('lets the saved code at start-up replace what the input holds', () => withPage(async (page) => {
    await page.fill('#code', 'TYPED-EARLY');
    await page.evaluate(() => window.__bridge.release('GetSavedCode', 'SAVED-CODE'));
    await settle(page);
    assert.equal(await page.inputValue('#code'), 'SAVED-CODE');
  }, { setup: () => { window.__bridge.hold.GetSavedCode = true; } }));
});

describe('duration display', () => {
  const NOW = Date.UTC(2024, 0, 1, 12, 0, 0);
  const nowS = NOW / 1000;
  const dur = (page) => page.textContent('#dur');
  // Keeps the ids of the intervals that run.
  const countIntervals = () => {
    const set = window.setInterval;
    const clear = window.clearInterval;
    window.__intervals = new Set();
    window.setInterval = (...a) => { const id = set(...a); window.__intervals.add(id); return id; };
    window.clearInterval = (id) => { window.__intervals.delete(id); clear(id); };
  };

  it('counts from since, once a second, and stops when leaving the connected view', () => withPage(async (page) => {
    await page.evaluate((s) => render({ connected: true, since: s }), nowS);
    assert.equal(await dur(page), '—', 'since equal to the current second reads —');
    await page.clock.runFor(1000);
    assert.equal(await dur(page), '00:01');
    await page.clock.runFor(58000);
    assert.equal(await dur(page), '00:59');

    await page.evaluate(() => render({ message: '已断开', messageKind: 'disconnected' }));
    await page.clock.runFor(5000);
    assert.equal(await dur(page), '00:59', 'the text stays while hidden');
    assert.equal(await page.evaluate(() => durTimer), null);

    // A new connection updates at once.
    await page.evaluate((s) => render({ connected: true, since: s - 3600 }), nowS + 64);
    assert.equal(await dur(page), '01:00:00');
  }, { clock: NOW }));

  it('keeps the previous text when since is 0 or in the future', () => withPage(async (page) => {
    await page.evaluate(() => render({ connected: true, since: 0 }));
    await page.clock.runFor(3000);
    assert.equal(await dur(page), '—');
    await page.evaluate((s) => render({ connected: true, since: s + 2 }), nowS + 3);
    assert.equal(await dur(page), '—');
    await page.clock.runFor(3000);
    assert.equal(await dur(page), '00:01');
  }, { clock: NOW }));

  it('restarts the one timer on a further connected snapshot', () => withPage(async (page) => {
    await page.evaluate((s) => render({ connected: true, since: s - 10 }), nowS);
    await page.clock.runFor(500);
    await page.evaluate((s) => render({ connected: true, since: s - 100, message: '配置已更新' }), nowS);
    assert.equal(await dur(page), '01:40', 'updated at once');
    // Only one timer runs: after 1 s the text has moved by exactly one second.
    await page.clock.runFor(1000);
    assert.equal(await dur(page), '01:41');
    assert.equal(await page.evaluate(() => window.__intervals.size), 1, 'one duration timer');
    await page.evaluate(() => render({ connecting: true }));
    assert.equal(await page.evaluate(() => window.__intervals.size), 0, 'no timer outside the connected view');
  }, { clock: NOW, setup: countIntervals }));
});

describe('sparkline reset on entering the connected view', () => {
  it('resets once per connection', () => withPage(async (page) => {
    await page.evaluate(() => {
      window.__resets = 0;
      const orig = resetSpark;
      // The page calls the global binding, so counting through it sees every reset.
      window.resetSpark = () => { window.__resets++; orig(); };
    });
    const resets = () => page.evaluate(() => window.__resets);
    await emit(page, 'status', { connected: true, since: 1 });
    await page.evaluate(() => onTraffic({ downBps: 50000 }));
    await emit(page, 'status', { connected: true, since: 1, message: '配置已更新' });
    assert.equal(await resets(), 1);
    assert.equal(await page.evaluate(() => histD[59]), 50000, 'a further connected snapshot keeps the samples');
    await emit(page, 'status', { message: '已断开', messageKind: 'disconnected' });
    await emit(page, 'status', { connecting: true });
    await emit(page, 'status', { connected: true, since: 2 });
    assert.equal(await resets(), 2);
    assert.equal(await page.evaluate(() => histD.every((v) => v === 0)), true);
  }));
});

describe('recovering the connection', () => {
  const NOW = Date.UTC(2024, 0, 1, 12, 0, 0);
  const nowS = NOW / 1000;
  const dur = (page) => page.evaluate(() => document.getElementById('dur').textContent);
  const resets = (page) => page.evaluate(() => window.__resets);
  const countResets = (page) => page.evaluate(() => {
    window.__resets = 0;
    const orig = resetSpark;
    window.resetSpark = () => { window.__resets++; orig(); };
  });

  it('shows the connecting view while the duration and the chart carry on', () => withPage(async (page) => {
    const since = nowS - 100;
    await countResets(page);
    await emit(page, 'status', { connected: true, since, message: '已连接' });
    await page.evaluate(() => onTraffic({ downBps: 50000 }));
    for (const message of ['隧道中断，正在自动恢复…', '网络异常，正在自动恢复…']) {
      await emit(page, 'status', { connecting: true, since, message });
      assert.deepEqual(await view(page), expectView('connecting', message));
      await page.clock.runFor(2000);
      await emit(page, 'status', { connected: true, since, message: '已连接' });
      assert.deepEqual(await view(page), expectView('connected', '已连接'));
    }
    assert.equal(await dur(page), '01:44', 'the duration ran on through both recoveries');
    assert.equal(await resets(page), 1, 'the chart was reset only when the connection began');
    assert.equal(await page.evaluate(() => histD[59]), 50000);
  }, { clock: NOW }));

  it('treats a connect that is not a recovery as before', () => withPage(async (page) => {
    await countResets(page);
    const cases = [
      // [status while connecting, why it is a new connection]
      [{ connecting: true, since: 0, message: '正在连接…' }, 'no start kept'],
      [{ connecting: true, since: nowS - 5, message: '正在连接…' }, 'another start'],
    ];
    for (const [connecting, why] of cases) {
      await emit(page, 'status', { connected: true, since: nowS - 100 });
      await emit(page, 'status', connecting);
      assert.equal(await page.evaluate(() => durTimer), null, why);
      await emit(page, 'status', { connected: true, since: nowS - 100 });
      await emit(page, 'status', { message: '已断开', messageKind: 'disconnected' });
    }
    assert.equal(await resets(page), 4, 'each connected view after a plain connect starts a fresh chart');
    // Failing after a recovery ends it: the next connection starts afresh.
    await emit(page, 'status', { connected: true, since: nowS - 100 });
    await emit(page, 'status', { connecting: true, since: nowS - 100, message: '隧道中断，正在自动恢复…' });
    await emit(page, 'status', { message: '连接已中断（隧道进程退出）', messageKind: 'failure' });
    assert.deepEqual(await view(page), expectView('failed', '连接已中断（隧道进程退出）'));
    assert.equal(await page.evaluate(() => durTimer), null);
    await emit(page, 'status', { connected: true, since: nowS - 100 });
    assert.equal(await resets(page), 6);
  }, { clock: NOW }));
});

describe('the note on programs opened before connecting', () => {
  const NOW = Date.UTC(2024, 0, 1, 12, 0, 0);
  const nowS = NOW / 1000;
  const noted = (page) => page.evaluate(() => {
    const el = document.getElementById('reconnectNote');
    return !el.classList.contains('hidden') && getComputedStyle(el).display !== 'none' ? el.textContent : '';
  });

  it('is said once a connection begins and stays with it, recoveries included', () => withPage(async (page) => {
    const note = '连接前已打开的程序（直播推流、通话等）需重新连接，才会经过隧道';
    const since = nowS - 100;
    const steps = [
      // [status, whether the note shows after it]
      [{ message: '已就绪，点击连接' }, false],
      [{ connecting: true, message: '正在连接…' }, false],
      [{ connected: true, since, message: '已连接' }, true],
      [{ connected: true, since, message: '配置已更新，正在应用…' }, true],
      [{ connecting: true, since, message: '隧道中断，正在自动恢复…' }, true],
      [{ connected: true, since, message: '已连接' }, true],
      [{ message: '已断开', messageKind: 'disconnected' }, false],
      [{ connecting: true, since: 0, message: '正在连接…' }, false],
      [{ connected: true, since: nowS, message: '已连接' }, true],
      [{ message: '连接已中断（隧道进程退出）', messageKind: 'failure' }, false],
    ];
    for (const [status, shown] of steps) {
      await emit(page, 'status', status);
      assert.equal(await noted(page), shown ? note : '', JSON.stringify(status));
    }
  }, { clock: NOW }));
});

describe('start-up binding', () => {
  it('retries every 120 ms until the bridge exists, then subscribes and asks once', () => withPage(async (page) => {
    await page.waitForTimeout(400);
    await page.evaluate(() => window.__installBridge());
    const t0 = Date.now();
    await page.waitForFunction(() => window.__bridge.calls.length === 3, null, { timeout: 2000 });
    assert.ok(Date.now() - t0 < 1000, 'the binding retried soon after the bridge appeared');
    await page.waitForTimeout(400);
    const names = (await calls(page)).map((c) => c.name).sort();
    assert.deepEqual(names, ['GetSavedCode', 'Status', 'Traffic'], 'each start-up call once');
    assert.deepEqual(await page.evaluate(() => window.__bridge.subscriptions.sort()), ['status', 'traffic']);
    assert.equal(await page.inputValue('#code'), 'SAVED');
    await emit(page, 'status', { connected: true, since: 1 });
    assert.equal((await view(page)).state, '已连接');
    await emit(page, 'traffic', { downBps: 2048 });
    assert.equal(await page.textContent('#dSpeed'), '2.0KB/s');
  }, { delayMs: -1, setup: () => { window.__bridge.replies.GetSavedCode = 'SAVED'; } }));

  it('renders the start-up replies and ignores failed ones', async () => {
    await withPage(async (page) => {
      assert.deepEqual(await view(page), expectView('connected', '已连接'));
      assert.equal(await page.textContent('#uSpeed'), '1.0KB/s');
    }, { setup: () => {
      window.__bridge.replies.Status = { connected: true, since: 1 };
      window.__bridge.replies.Traffic = { upBps: 1024 };
    } });
    await withPage(async (page) => {
      assert.deepEqual(await view(page), expectView('idle', '粘贴匹配码后点击连接'));
      assert.equal(await page.inputValue('#code'), '');
      assert.equal(await page.textContent('#dSpeed'), '0KB/s');
    }, { setup: () => { Object.assign(window.__bridge.fail, { Status: true, GetSavedCode: true, Traffic: true }); } });
  });
});

describe('replies and events in every order', () => {
  const hold = (page, ...names) => page.evaluate((ns) => { for (const n of ns) window.__bridge.hold[n] = true; }, names);
  const release = (page, name, value) => page.evaluate(([n, v]) => window.__bridge.release(n, v), [name, value]);

  it('drops a Redeem reply that an event overtook', () => withPage(async (page) => {
    await hold(page, 'Redeem');
    await page.fill('#code', 'ABC');
    await page.click('#btnConnect');
    await emit(page, 'status', { connecting: true, message: '正在兑换匹配码…' });
    await emit(page, 'status', { message: '匹配码无效', messageKind: 'failure' }); // the connect failed at once
    await release(page, 'Redeem', { connecting: true, message: '正在兑换匹配码…' });
    await settle(page);
    assert.deepEqual(await view(page), expectView('failed', '匹配码无效'));
  }));

  it('shows a reply that nothing overtook', () => withPage(async (page) => {
    await hold(page, 'Redeem');
    await emit(page, 'status', { message: '已就绪，点击连接' }); // before the call: older
    await page.fill('#code', 'ABC');
    await page.press('#code', 'Enter');
    await release(page, 'Redeem', { connecting: true, message: '正在兑换匹配码…' });
    await settle(page);
    assert.deepEqual(await view(page), expectView('connecting', '正在兑换匹配码…'));
  }));

  it('keeps the newer of two replies that arrive out of order', () => withPage(async (page) => {
    await hold(page, 'Redeem', 'Disconnect');
    await page.evaluate(() => render({ connected: true, since: 1 }));
    await page.click('#btnDisconnect');
    await page.evaluate(() => connect.call(null)); // no code: a page-made status, shown at once
    await page.fill('#code', 'ABC');
    await page.click('#btnConnect');
    await release(page, 'Redeem', { connecting: true, message: '正在连接…' });
    await settle(page);
    await release(page, 'Disconnect', { message: '已断开', messageKind: 'disconnected' });
    await settle(page);
    assert.deepEqual(await view(page), expectView('connecting', '正在连接…'));
  }));

  it('drops start-up Status and Traffic replies that events overtook', () => withPage(async (page) => {
    await emit(page, 'status', { connected: true, since: 1, message: '已连接到线路' });
    await emit(page, 'traffic', { downBps: 4096 });
    await release(page, 'Status', { message: '已就绪，点击连接' });
    await release(page, 'Traffic', { downBps: 0 });
    await settle(page);
    assert.deepEqual(await view(page), expectView('connected', '已连接到线路'));
    assert.equal(await page.textContent('#dSpeed'), '4.0KB/s');
    assert.equal(await page.evaluate(() => histD.slice(-2).join()), '0,4096');
  }, { setup: () => { window.__bridge.hold.Status = true; window.__bridge.hold.Traffic = true; } }));
});

describe('while the page cannot be seen', () => {
  const NOW = Date.UTC(2024, 0, 1, 12, 0, 0);
  const nowS = NOW / 1000;
  const ways = {
    'document hidden': (page, unseen) => page.evaluate((h) => {
      Object.defineProperty(document, 'hidden', { configurable: true, get: () => h });
      document.dispatchEvent(new Event('visibilitychange'));
    }, unseen),
    'window minimised': (page, unseen) => page.evaluate((v) =>
      window.dispatchEvent(new CustomEvent('kestrelon-visibility', { detail: { visible: v } })), !unseen),
  };
  // Every figure on screen: the tiles, the totals, the duration, the view, and
  // the chart's last drawn lines.
  const onScreen = (page) => page.evaluate(() => {
    const t = (id) => document.getElementById(id).textContent;
    const last = window.__spark.last;
    return {
      down: t('dSpeed'), up: t('uSpeed'), total: t('total'), totalSub: t('totalSub'), dur: t('dur'),
      state: t('stateText'), frames: window.__spark.frames,
      chart: last && last.strokes.map((s) => s.points),
    };
  });
  const sample = (i) => ({
    downBps: (i * 7919) % 300000, upBps: (i * 104729) % 50000,
    downTotal: 1.3e6 * i, upTotal: 2.1e5 * i,
  });

  it('does no drawing for traffic or time, and shows on return what a seen page shows', async () => {
    const cases = [
      // [way of being unseen, traffic events while unseen, a new connection among them]
      ['document hidden', 0, false],
      ['document hidden', 3, false],
      ['window minimised', 70, false],
      ['window minimised', 6, true],
    ];
    for (const [way, n, reconnect] of cases) {
      const what = `${way}, ${n} events${reconnect ? ', reconnected' : ''}`;
      const seen = await openPage(browser, { clock: NOW });
      const unseen = await openPage(browser, { clock: NOW });
      const both = [seen.page, unseen.page];
      try {
        for (const page of both) {
          await page.clock.runFor(0);
          await emit(page, 'status', { connected: true, since: nowS - 30 });
          for (let i = 1; i <= 2; i++) await emit(page, 'traffic', sample(i));
        }
        await ways[way](unseen.page, true);
        const before = await onScreen(unseen.page);
        for (let i = 3; i < 3 + n; i++) {
          if (reconnect && i === 5) {
            for (const page of both) {
              await emit(page, 'status', { message: '已断开', messageKind: 'disconnected' });
              await emit(page, 'status', { connected: true, since: nowS + 4 });
            }
          }
          for (const page of both) {
            await emit(page, 'traffic', sample(i));
            await page.clock.runFor(1000);
          }
        }
        for (const page of both) await page.clock.runFor(2500);
        const meanwhile = await onScreen(unseen.page);
        const figures = ({ frames, state, ...rest }) => rest;
        assert.deepEqual(figures(meanwhile), figures(before), `${what}: nothing drawn while unseen`);
        assert.equal(meanwhile.frames, before.frames, `${what}: no chart frame while unseen`);
        if (reconnect) assert.equal(meanwhile.state, '已连接', `${what}: status applies at once`);

        await ways[way](unseen.page, false);
        const expected = await onScreen(seen.page);
        const got = await onScreen(unseen.page);
        assert.notDeepEqual(figures(expected), figures(before), `${what}: the seen page moved on`);
        assert.deepEqual(figures(got), figures(expected), what);
        assert.equal(got.state, expected.state, what);
        assert.equal(got.frames, before.frames + 1, `${what}: one chart frame on return`);
        for (const { errors } of [seen, unseen]) assert.deepEqual(errors.map(String), [], what);
      } finally {
        await seen.context.close();
        await unseen.context.close();
      }
    }
  });
});
