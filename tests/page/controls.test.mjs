// What the user can do: connect, paste, disconnect, quit, and the settings sheet.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { calls, emit, expectView, launchBrowser, openPage, settle, view } from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(() => browser?.close());

async function withPage(fn, opts) {
  const { page, context, errors } = await openPage(browser, opts);
  try {
    if (opts?.clock === undefined) await settle(page);
    else await page.clock.runFor(0);
    await fn(page);
    assert.deepEqual(errors.map(String), [], 'the page script threw');
  } finally {
    await context.close();
  }
}

const set = (page, path, value) => page.evaluate(([p, v]) => {
  const keys = p.split('.');
  const last = keys.pop();
  keys.reduce((o, k) => o[k], window.__bridge)[last] = v;
}, [path, value]);
const argsOf = async (page, name) => (await calls(page, name)).map((c) => c.args);
const focused = (page) => page.evaluate(() => {
  const el = document.activeElement;
  return el && el !== document.body ? el.id : null;
});

describe('connect', () => {
  it('sends the trimmed code and keeps the input as typed', () => withPage(async (page) => {
    await page.fill('#code', '  AB-12 \t');
    await page.click('#btnConnect');
    await settle(page);
    assert.deepEqual(await argsOf(page, 'Redeem'), [['AB-12']]);
    assert.equal(await page.inputValue('#code'), '  AB-12 \t');
    assert.deepEqual(await view(page), expectView('connecting', '正在兑换匹配码…'));
    // Enter sends it again; the page disables nothing while a call runs.
    await emit(page, 'status', { message: '匹配码无效', messageKind: 'failure' });
    await page.press('#code', 'Enter');
    await settle(page);
    assert.deepEqual(await argsOf(page, 'Redeem'), [['AB-12'], ['AB-12']]);
  }));

  it('catches an empty code on the page without calling the backend', () => withPage(async (page) => {
    for (const typed of ['', '   ', '\t \t']) {
      await emit(page, 'status', { message: '连接已中断（隧道进程退出）', messageKind: 'failure' });
      await page.fill('#code', typed);
      await page.press('#code', 'Enter');
      await page.click('#btnConnect');
      assert.deepEqual(await view(page), expectView('idle', '请输入匹配码'), JSON.stringify(typed));
    }
    assert.deepEqual(await calls(page, 'Redeem'), []);
  }));

  it('disconnects and renders the reply; a failed call changes nothing', () => withPage(async (page) => {
    await emit(page, 'status', { connected: true, since: 1 });
    await page.click('#btnDisconnect');
    await settle(page);
    assert.deepEqual(await view(page), expectView('failed', '已断开'));

    await emit(page, 'status', { connected: true, since: 1 });
    await set(page, 'fail.Disconnect', true);
    await page.click('#btnDisconnect');
    await settle(page);
    assert.deepEqual(await view(page), expectView('connected', '已连接'));
    assert.equal((await calls(page, 'Disconnect')).length, 2);
  }));
});

describe('code field focus', () => {
  // [status at start, whether the code field has the focus]
  const cases = [
    [{}, true],
    [{ message: '连接已被停用', messageKind: 'failure' }, true],
    [{ connected: true, since: 1 }, false],
    [{ connecting: true, message: '正在连接…' }, false],
  ];
  for (const [status, want] of cases) {
    it(`at start with ${JSON.stringify(status)}`, () => withPage(async (page) => {
      await settle(page);
      assert.equal(await focused(page), want ? 'code' : null);
    }, { setup: `window.__bridge.replies.Status = ${JSON.stringify(status)};` }));
  }

  it('lets the focus rest after 10 s without input, and the next key brings it back with that key', () => withPage(async (page) => {
    const resting = () => page.evaluate(() => document.getElementById('code').classList.contains('resting'));
    await page.keyboard.type('AB');
    await page.clock.runFor(9000);
    assert.equal(await focused(page), 'code', 'typing keeps the field awake');
    await page.clock.runFor(1500);
    assert.equal(await focused(page), null);
    assert.equal(await resting(page), true);
    await page.keyboard.press('C');
    assert.equal(await focused(page), 'code');
    assert.equal(await page.inputValue('#code'), 'ABC');
    assert.equal(await resting(page), false);
    // A click elsewhere while it rests leaves the focus where the click put it.
    await page.clock.runFor(10500);
    await page.click('#gear');
    await page.click('#btnCloseSettings');
    await page.keyboard.press('D');
    assert.equal(await page.inputValue('#code'), 'ABC');
  }, { clock: Date.UTC(2027, 0, 1) }));

  it('comes back when a connection ends, but not from under the sheet or another field', () => withPage(async (page) => {
    await emit(page, 'status', { connected: true, since: 1 });
    assert.equal(await focused(page), null);
    await emit(page, 'status', { message: '连接已中断（隧道进程退出）', messageKind: 'failure' });
    assert.equal(await focused(page), 'code');
    await emit(page, 'status', { connected: true, since: 1 });
    await page.click('#gear');
    await settle(page);
    await page.focus('#optPanelUrl');
    await emit(page, 'status', { message: '已断开', messageKind: 'disconnected' });
    assert.equal(await focused(page), 'optPanelUrl');
  }));
});

describe('a new configuration held for the stream', () => {
  it('offers to apply it only while connected with one held, and sends the request', () => withPage(async (page) => {
    const shown = () => page.isVisible('#btnApplyNow');
    const cases = [
      [{ connected: true, since: 1, held: true, message: '新配置已就绪，推流间隙自动应用' }, true],
      [{ connected: true, since: 1, held: false }, false],
      [{ connected: true, since: 1 }, false],
      [{ connected: false, connecting: true, since: 1, held: true }, false],
      [{ connected: false, held: true, message: '连接已被停用', messageKind: 'failure' }, false],
      [{ connected: true, since: 1, held: 'yes' }, false],
    ];
    for (const [status, want] of cases) {
      await emit(page, 'status', status);
      assert.equal(await shown(), want, JSON.stringify(status));
    }

    await emit(page, 'status', cases[0][0]);
    await page.click('#btnApplyNow');
    await settle(page);
    assert.deepEqual(await argsOf(page, 'ApplyConfigNow'), [[]]);
    // The reply is rendered: the backend is applying it, nothing is held.
    assert.deepEqual(await view(page), expectView('connected', '配置已更新，正在应用…'));
    assert.equal(await shown(), false);
  }));
});

describe('paste', () => {
  const cases = [
    // [clipboard, fails, input before, input after, focused after]
    ['  CODE-7 \n', false, 'old', 'CODE-7', 'code'],
    ['\nX\r\n', false, '', 'X', 'code'],
    ['', false, 'old', 'old', null],
    ['ignored', true, 'old', 'old', 'code'],
  ];
  for (const [clip, fails, beforeText, afterText, focus] of cases) {
    it(`clipboard ${JSON.stringify(clip)}${fails ? ' (unreadable)' : ''}`, () => withPage(async (page) => {
      await set(page, 'clipboard', { text: clip, fail: fails });
      await page.fill('#code', beforeText);
      await page.evaluate(() => document.activeElement.blur());
      await page.click('#pasteBtn');
      await settle(page);
      assert.equal(await page.inputValue('#code'), afterText);
      assert.equal(await focused(page), focus);
      assert.deepEqual(await calls(page, 'Redeem'), [], 'pasting never connects');
    }));
  }

  it('right-click pastes into the code input; no context menu anywhere', () => withPage(async (page) => {
    await page.evaluate(() => {
      window.__menus = [];
      window.addEventListener('contextmenu', (e) => window.__menus.push([e.target.id || e.target.tagName, e.defaultPrevented]));
    });
    await set(page, 'clipboard', { text: ' RIGHT ', fail: false });
    await page.click('#code', { button: 'right' });
    await settle(page);
    assert.equal(await page.inputValue('#code'), 'RIGHT');
    await page.fill('#code', '');
    for (const sel of ['#stateSub', '#btnConnect', '.foot', '#gear', '.brand-name']) {
      await page.click(sel, { button: 'right', force: true });
    }
    await settle(page);
    assert.equal(await page.inputValue('#code'), '', 'only the code input pastes');
    const menus = await page.evaluate(() => window.__menus);
    assert.equal(menus.length, 6);
    assert.ok(menus.every(([, prevented]) => prevented), JSON.stringify(menus));
  }));
});

describe('settings sheet', () => {
  const sheet = (page) => page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    return {
      open: !$('settingsOverlay').classList.contains('hidden'),
      autoStart: $('optAutoStart').checked,
      minimize: $('optMinimize').checked,
      url: $('optPanelUrl').value,
      hint: [$('panelHint').textContent, ['ok', 'err'].filter((c) => $('panelHint').classList.contains(c)).join()],
      current: $('panelCurrent').textContent,
    };
  });
  const open = async (page) => { await page.click('#gear'); await settle(page); };

  it('fills the switches, the address and the current-address line when opened', () => withPage(async (page) => {
    const cases = [
      // [settings, in use, built in, input, current line]
      [{}, 'https://a.example', 'https://a.example', '', '当前使用：https://a.example（默认）'],
      [{ autoStart: true, panelUrl: 'https://b.example' }, 'https://b.example', 'https://a.example',
        'https://b.example', '当前使用：https://b.example（自定义）'],
      [{ minimizeOnClose: true, panelUrl: 'https://a.example' }, 'https://a.example', 'https://a.example',
        'https://a.example', '当前使用：https://a.example（默认）'],
      [{ panelUrl: '<i>x</i>' }, '<i>x</i>', 'https://a.example', '<i>x</i>', '当前使用：<i>x</i>（自定义）'],
    ];
    for (const [settings, inUse, builtIn, url, current] of cases) {
      await set(page, 'replies.GetSettings', settings);
      await set(page, 'replies.GetPanelURL', inUse);
      await set(page, 'replies.GetDefaultPanelURL', builtIn);
      await open(page);
      assert.deepEqual(await sheet(page), {
        open: true, autoStart: settings.autoStart === true, minimize: settings.minimizeOnClose === true,
        url, hint: ['', ''], current,
      }, JSON.stringify(settings));
      assert.equal(await page.evaluate(() => document.querySelectorAll('#panelCurrent *').length), 0);
      await page.click('#btnCloseSettings');
      assert.equal((await sheet(page)).open, false);
    }
    const order = (await calls(page)).map((c) => c.name).filter((n) => /Settings|PanelURL/.test(n));
    assert.deepEqual(order.slice(0, 3), ['GetSettings', 'GetPanelURL', 'GetDefaultPanelURL']);
  }));

  it('opens even when its calls fail, keeping what it showed before', () => withPage(async (page) => {
    await set(page, 'replies.GetSettings', { autoStart: true, panelUrl: 'https://b.example' });
    await open(page);
    await page.fill('#optPanelUrl', 'ftp://typed');
    await page.click('#btnSavePanel');
    await set(page, 'replies.SetPanelURL', '地址需以 http:// 或 https:// 开头');
    await page.click('#btnSavePanel');
    await settle(page);
    await page.click('#btnCloseSettings');
    const shown = await sheet(page);

    // The address calls fail: the rest is refreshed, the current line is kept.
    await set(page, 'fail.GetDefaultPanelURL', true);
    await set(page, 'replies.GetSettings', { panelUrl: 'https://c.example' });
    await open(page);
    assert.deepEqual(await sheet(page), { ...shown, open: true, autoStart: false, url: 'https://c.example', hint: ['', ''] });

    // GetSettings fails: nothing is refreshed, not even the typed address.
    await page.fill('#optPanelUrl', 'kept');
    await page.click('#btnSavePanel');
    await settle(page);
    await page.click('#btnCloseSettings');
    const kept = await sheet(page);
    await set(page, 'fail.GetDefaultPanelURL', false);
    await set(page, 'fail.GetSettings', true);
    await open(page);
    assert.deepEqual(await sheet(page), { ...kept, open: true });
    assert.equal(kept.url, 'kept');
    assert.equal(kept.current, shown.current);
    assert.equal((await calls(page, 'GetPanelURL')).length, 2, 'no address calls without settings');
  }));

  it('saves the address and tells how it went', () => withPage(async (page) => {
    await set(page, 'replies.GetSettings', { panelUrl: '' });
    await open(page);
    const current = (await sheet(page)).current;
    const cases = [
      // [typed, reply or null for a failed call, hint]
      ['  ', '', ['已恢复内置线路', 'ok']],
      [' https://new.example ', '', ['已保存，下次连接生效', 'ok']],
      ['panel.example', '地址需以 http:// 或 https:// 开头', ['地址需以 http:// 或 https:// 开头', 'err']],
      ['https://x.example', null, ['保存失败', 'err']],
      ['', '', ['已恢复内置线路', 'ok']],
      ['<b>bad</b>', '<b>bad</b> 无效', ['<b>bad</b> 无效', 'err']],
    ];
    for (const [typed, reply, hint] of cases) {
      await set(page, 'fail.SetPanelURL', reply === null);
      await set(page, 'replies.SetPanelURL', reply ?? '');
      await page.fill('#optPanelUrl', typed);
      await page.click('#btnSavePanel');
      await settle(page);
      const s = await sheet(page);
      assert.deepEqual(s.hint, hint, JSON.stringify(typed));
      assert.equal(s.current, current, 'a save does not refresh the current-address line');
    }
    assert.deepEqual((await argsOf(page, 'SetPanelURL')).map((a) => a[0]),
      cases.map(([typed]) => typed), 'the address is sent exactly as typed');
    assert.equal(await page.evaluate(() => document.querySelectorAll('#panelHint *').length), 0);

    // Enter in the address input does nothing.
    await page.press('#optPanelUrl', 'Enter');
    await settle(page);
    assert.equal((await calls(page, 'SetPanelURL')).length, cases.length);
  }));

  it('lets the start-at-logon switch spring back when the backend refuses', () => withPage(async (page) => {
    await open(page);
    const toggle = async (id) => { await page.click(`label:has(#${id})`); await settle(page); };
    const checked = (id) => page.isChecked(`#${id}`);

    await toggle('optAutoStart'); // accepted
    assert.equal(await checked('optAutoStart'), true);
    await set(page, 'replies.SetAutoStart', { autoStart: true }); // removing the task fails
    await toggle('optAutoStart');
    assert.equal(await checked('optAutoStart'), true);
    await set(page, 'fail.SetAutoStart', true); // the call itself fails: stays where put
    await toggle('optAutoStart');
    assert.equal(await checked('optAutoStart'), false);
    assert.deepEqual(await argsOf(page, 'SetAutoStart'), [[true], [false], [false]]);

    await set(page, 'fail.SetMinimizeOnClose', true);
    await toggle('optMinimize');
    await toggle('optMinimize');
    assert.deepEqual(await argsOf(page, 'SetMinimizeOnClose'), [[true], [false]]);
    assert.equal(await checked('optMinimize'), false);
  }));

  it('shows and sends the two recovery switches', () => withPage(async (page) => {
    const checked = (id) => page.isChecked(`#${id}`);
    const cases = [
      // [settings, recovery switch, auto-connect switch]
      [{}, true, false], // a reply without the keys: recovery is on, as in the file
      [{ autoRecover: false, autoConnect: true }, false, true],
      [{ autoRecover: true, autoConnect: false }, true, false],
    ];
    for (const [settings, recover, autoConnect] of cases) {
      await set(page, 'replies.GetSettings', settings);
      await open(page);
      assert.equal(await checked('optAutoRecover'), recover, JSON.stringify(settings));
      assert.equal(await checked('optAutoConnect'), autoConnect, JSON.stringify(settings));
      await page.click('#btnCloseSettings');
    }
    await open(page);
    const toggle = async (id) => { await page.click(`label:has(#${id})`); await settle(page); };
    await toggle('optAutoRecover');
    await toggle('optAutoConnect');
    await set(page, 'fail.SetAutoRecover', true); // a failed call leaves the switch where put
    await toggle('optAutoRecover');
    assert.deepEqual(await argsOf(page, 'SetAutoRecover'), [[false], [true]]);
    assert.deepEqual(await argsOf(page, 'SetAutoConnect'), [[true]]);
    assert.equal(await checked('optAutoRecover'), true);
    assert.equal(await checked('optAutoConnect'), true);
  }));

  it('shows and sends the notification switch', () => withPage(async (page) => {
    for (const [settings, want] of [[{}, true], [{ notify: false }, false], [{ notify: true }, true]]) {
      await set(page, 'replies.GetSettings', settings);
      await open(page);
      assert.equal(await page.isChecked('#optNotify'), want, JSON.stringify(settings));
      await page.click('#btnCloseSettings');
    }
    await open(page);
    await page.click('label:has(#optNotify)');
    await settle(page);
    assert.deepEqual(await argsOf(page, 'SetNotify'), [[false]]);
  }));

  it('copies the diagnostics report exactly as the backend gave it, and says when it could not', () => withPage(async (page) => {
    const report = 'Kestrelon 诊断信息\n状态：{"code":"<code>1234"}\n---- singbox.log ----\nline <ip>\n';
    await set(page, 'replies.Diagnostics', report);
    await open(page);
    const hint = () => page.evaluate(() => {
      const h = document.getElementById('diagHint');
      return [h.textContent, ['ok', 'err'].filter((c) => h.classList.contains(c)).join()];
    });
    assert.deepEqual(await hint(), ['', '']);
    await page.click('#btnDiagnostics');
    await settle(page);
    assert.equal(await page.evaluate(() => window.__bridge.clipboard.written), report);
    assert.deepEqual(await hint(), ['已复制，可直接粘贴给客服', 'ok']);
    for (const [path, value] of [['fail.Diagnostics', true], ['clipboard', { writeFail: true }], ['replies.Diagnostics', '']]) {
      await set(page, 'fail.Diagnostics', false);
      await set(page, 'clipboard', {});
      await set(page, 'replies.Diagnostics', report);
      await set(page, path, value);
      await page.click('#btnDiagnostics');
      await settle(page);
      assert.deepEqual(await hint(), ['复制失败', 'err'], path);
      assert.equal(await page.evaluate(() => window.__bridge.clipboard.written), undefined, path);
    }
    // Opening the sheet again clears the line.
    await page.click('#btnCloseSettings');
    await open(page);
    assert.deepEqual(await hint(), ['', '']);
  }));

  it('settles quick switch flips on the last one, whatever order the replies take', () => withPage(async (page) => {
    await open(page);
    await set(page, 'hold.SetAutoStart', true);
    await page.click('label:has(#optAutoStart)');
    await page.click('label:has(#optAutoStart)');
    await page.evaluate(() => {
      const [on, off] = window.__bridge.held;
      off.resolve({ autoStart: false });
      setTimeout(() => on.resolve({ autoStart: true }), 10);
    });
    await page.waitForTimeout(50);
    assert.equal(await page.isChecked('#optAutoStart'), false);
  }));

  it('closes on the backdrop only and follows status events while open', () => withPage(async (page) => {
    await open(page);
    for (const sel of ['.sheet h2', '.sheet .desc', '.sheet', '#panelHint']) {
      await page.click(sel);
      assert.equal((await sheet(page)).open, true, sel);
    }
    await page.keyboard.press('Escape');
    assert.equal((await sheet(page)).open, true, 'no key closes the sheet');
    await emit(page, 'status', { connected: true, since: 1 });
    assert.equal((await view(page)).state, '已连接');
    await page.mouse.click(10, 620); // the dark area around the sheet
    assert.equal((await sheet(page)).open, false);
  }));

  // The blur is the page's own filter (the desktop window draws no backdrop
  // filters): on everything behind the sheet, never on the sheet, and gone
  // however the sheet was closed.
  it('blurs the page behind it only while it is open', () => withPage(async (page) => {
    const filters = () => page.evaluate(() => [...document.body.children]
      .filter((el) => el.tagName !== 'SCRIPT')
      .map((el) => `${el.id || el.className.split(' ')[0] || el.tagName}: ${getComputedStyle(el).filter}`));
    const shut = await filters();
    for (const close of [() => page.click('#btnCloseSettings'), () => page.mouse.click(10, 620)]) {
      await open(page);
      const opened = await filters();
      assert.ok(opened.includes('settingsOverlay: none'), opened.join('; '));
      assert.ok(opened.filter((f) => f.endsWith('blur(3px)')).length >= 3, opened.join('; '));
      assert.equal(opened.filter((f) => !f.endsWith('blur(3px)')).length, 1, opened.join('; '));
      await close();
      assert.deepEqual(await filters(), shut);
    }
  }));
});

describe('quit', () => {
  const exitButton = (page) => page.evaluate(() => {
    const b = document.getElementById('btnExit');
    return { text: b.textContent, quitting: b.classList.contains('quitting'), icon: !!b.querySelector('svg') };
  });
  const NORMAL = { text: '退出程序', quitting: false, icon: true };
  const QUITTING = { text: '正在退出…', quitting: true, icon: false };
  const CONFIRM = '当前正在连接中，退出会断开代理并恢复本机网络。确定退出吗？';

  // [status, answer to the dialog or null when none is expected, from, quits]
  const cases = [
    [{}, null, '#btnExit', true],
    [{ message: '已断开', messageKind: 'disconnected' }, null, '#btnExit', true],
    [{ connected: true }, 'accept', '#btnExit', true],
    [{ connecting: true }, 'dismiss', '#btnExit', false],
    [{ connected: true }, 'dismiss', '#btnQuit', false],
    [{ connecting: true }, 'accept', '#btnQuit', true],
    [null, null, '#btnExit', true], // Status fails: quit without asking
  ];
  for (const [status, answer, from, quits] of cases) {
    it(`${from} with status ${JSON.stringify(status)}${answer ? `, ${answer}ed` : ''}`, () => withPage(async (page) => {
      const dialogs = [];
      page.on('dialog', (d) => { dialogs.push([d.type(), d.message()]); d[answer ?? 'accept'](); });
      if (status) await set(page, 'replies.Status', status);
      else await set(page, 'fail.Status', true);
      if (from === '#btnQuit') await page.click('#gear');
      await page.click(from);
      await page.waitForTimeout(50);
      assert.deepEqual(dialogs, answer ? [['confirm', CONFIRM]] : []);
      assert.equal((await calls(page, 'QuitApp')).length, quits ? 1 : 0);
      assert.deepEqual(await exitButton(page), quits && from === '#btnExit' ? QUITTING : NORMAL);
      if (quits && from === '#btnExit') {
        await page.click('#btnExit', { force: true });
        await page.waitForTimeout(50);
        assert.equal((await calls(page, 'QuitApp')).length, 1, 'a quitting button ignores clicks');
      }
    }));
  }
});

describe('content area', () => {
  it('scrolls a view taller than the window, with no scrollbar drawn', async () => {
    const shown = await launchBrowser({ scrollbars: true });
    try {
      const { page, context, errors } = await openPage(shown);
      await page.setViewportSize({ width: 460, height: 480 });
      await settle(page);
      await emit(page, 'status', { connected: true, since: Date.now() / 1000 - 60 });
      const area = () => page.evaluate(() => {
        const b = document.querySelector('.body');
        return { overflow: b.scrollHeight - b.clientHeight, bar: b.offsetWidth - b.clientWidth, top: b.scrollTop };
      });
      const before = await area();
      assert.ok(before.overflow > 0, 'the view fits the short window: nothing to scroll');
      assert.equal(before.bar, 0, 'a scrollbar takes room');
      await page.mouse.move(230, 400);
      await page.mouse.wheel(0, 400);
      // Wheel scrolling may be animated: wait for it to reach the end.
      await page.waitForFunction((end) => document.querySelector('.body').scrollTop >= end, before.overflow,
        { timeout: 5000 });
      assert.deepEqual(errors.map(String), [], 'the page script threw');
      await context.close();
    } finally {
      await shown.close();
    }
  });
});
