// The command log: records from "/api/commands" and the event stream, listed once each,
// shown as text whatever they hold, output folded until clicked, at most 50 from events.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage } from './lib/browser.mjs';
import { setEchoIgnored, startOrvane, skipReason, waitFor } from './lib/orvane.mjs';
import { localTime, readCommandLog, rgb } from './lib/dashboard.mjs';

const skip = skipReason() || false;

const MARKUP = '<b>bold</b><img src=x onerror=alert(1)>';
const ON_POOR = `echo "${MARKUP}"; echo second line`;
const ON_RECOVER = 'echo recovered';

// Holds requests to `pattern` until release() lets them through.
async function hold(page, pattern) {
  let release;
  const gate = new Promise((r) => (release = r));
  await page.route(pattern, async (route) => {
    await gate;
    await route.continue();
  });
  return { release };
}

// Resolves once the stream has delivered (and the page has handled) a command frame.
function waitForReplay(page) {
  return page.waitForFunction(() => window.__sseEvents.some((e) => e.type === 'command'));
}

describe('dashboard command log', { skip }, () => {
  let orv;
  let browser;
  let first; // the on-poor record as the server keeps it

  before(async () => {
    // No echo replies: the first cycle is offline and runs the on-poor command.
    setEchoIgnored(true);
    orv = await startOrvane({ onPoor: ON_POOR, onRecover: ON_RECOVER });
    [first] = await waitFor(async () => {
      const list = await orv.getJSON('/api/commands');
      return list.length > 0 && list;
    }, { timeoutMs: 30000, what: 'the on-poor command record' });
    browser = await launchBrowser();
  });

  after(async () => {
    setEchoIgnored(false);
    await browser?.close();
    await orv?.stop();
  });

  test('a record with markup is shown as text, once, with its output folded until clicked', async () => {
    const { page, context } = await openPage(browser, null);
    const dialogs = [];
    page.on('dialog', (d) => {
      dialogs.push(d.message());
      d.dismiss();
    });
    const listed = page.waitForResponse((r) => r.url().endsWith('/api/commands'));
    await page.goto(orv.url);
    await listed;
    await waitForReplay(page);
    await page.waitForSelector('#cmdLog .cmd-entry');

    const log = await readCommandLog(page);
    assert.equal(log.length, 1, JSON.stringify(log));
    const [e] = log;
    assert.equal(first.label, 'on-poor');
    assert.equal(e.label, 'on-poor');
    assert.equal(e.labelShown, 'ON-POOR');
    assert.equal(e.labelColor, rgb('#e67e22'));
    assert.equal(e.command, `$ ${ON_POOR}`);
    assert.equal(e.status, 'Success');
    assert.equal(e.statusColor, rgb('#2ecc71'));
    assert.equal(e.duration, first.duration);
    assert.equal(e.error, null);
    assert.equal(e.output, `${MARKUP}\nsecond line\n`);
    assert.equal(e.outputVisible, false);
    assert.equal(e.time, localTime(first.started, { date: true }));

    // Nothing from the record became an element.
    assert.equal(await page.locator('#cmdLog img, #cmdLog b').count(), 0);

    await page.click('#cmdLog .cmd-entry');
    let [open] = await readCommandLog(page);
    assert.equal(open.outputVisible, true);
    const outBox = await page.$eval('#cmdLog .cmd-output', (o) => {
      const s = getComputedStyle(o);
      return { bg: s.backgroundColor, ws: s.whiteSpace, maxH: s.maxHeight, overflowY: s.overflowY, text: o.innerText };
    });
    assert.deepEqual(
      { bg: outBox.bg, maxH: outBox.maxH, lines: outBox.text.split('\n').filter(Boolean) },
      { bg: rgb('#0d1117'), maxH: '300px', lines: [MARKUP, 'second line'] });
    assert.match(outBox.ws, /^pre/);
    assert.equal(outBox.overflowY, 'auto');

    await page.click('#cmdLog .cmd-head');
    [open] = await readCommandLog(page);
    assert.equal(open.outputVisible, false);

    // The keyboard toggles it too.
    await page.focus('#cmdLog .cmd-entry');
    await page.keyboard.press('Enter');
    [open] = await readCommandLog(page);
    assert.equal(open.outputVisible, true);

    assert.deepEqual(dialogs, []);
    await context.close();
  });

  test('the list reply and the stream replay give one entry in either order', async () => {
    // The list answers first: its records are listed, the replayed copies skipped.
    {
      const { page, context } = await openPage(browser, null);
      const stream = await hold(page, '**/api/stream');
      await page.goto(orv.url);
      await page.waitForSelector('#cmdLog .cmd-entry');
      stream.release();
      await waitForReplay(page);
      assert.deepEqual((await readCommandLog(page)).map((e) => e.label), ['on-poor']);
      await context.close();
    }
    // The replay comes first: the list adds nothing.
    {
      const { page, context } = await openPage(browser, null);
      const list = await hold(page, '**/api/commands');
      await page.goto(orv.url);
      await waitForReplay(page);
      await page.waitForSelector('#cmdLog .cmd-entry');
      const redrawn = page.evaluate(() => new Promise((resolve) => {
        new MutationObserver(resolve).observe(document.getElementById('cmdLog'), { childList: true });
      }));
      list.release();
      await redrawn;
      assert.deepEqual((await readCommandLog(page)).map((e) => e.label), ['on-poor']);
      await context.close();
    }
  });

  test('a record arriving through the stream goes on top', async () => {
    const { page, context } = await openPage(browser, orv.url);
    await page.waitForSelector('#cmdLog .cmd-entry');
    setEchoIgnored(false);
    // The recovered check runs the on-recover command, announced on the stream.
    const res = await fetch(`${orv.url}/api/check`, { method: 'POST' });
    assert.equal(res.status, 200);
    await page.waitForFunction(() => document.querySelectorAll('#cmdLog .cmd-entry').length === 2, null, { timeout: 20000 });
    const log = await readCommandLog(page);
    assert.deepEqual(log.map((e) => [e.label, e.command, e.output]), [
      ['on-recover', `$ ${ON_RECOVER}`, 'recovered\n'],
      ['on-poor', `$ ${ON_POOR}`, `${MARKUP}\nsecond line\n`],
    ]);
    assert.equal(log[0].labelColor, rgb('#2ecc71'));
    await context.close();
  });

  test('events keep at most 50 entries, skip known ids and accept capitalised keys', async () => {
    const { page, context } = await openPage(browser, null);
    await page.route('**/api/stream', () => {});
    await page.route('**/api/commands', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: '[]' }));
    await page.goto(orv.url);
    await page.waitForResponse((r) => r.url().endsWith('/api/commands'));

    const after = await page.evaluate(() => {
      const rec = (id) => ({ id, label: 'on-poor', command: `cmd ${id}`, output: '', success: true, duration: '1ms', started: '2025-03-01T10:15:30Z' });
      for (let id = 1; id <= 50; id++) addCommand(rec(id));
      const at50 = document.querySelectorAll('#cmdLog .cmd-entry').length;
      addCommand(rec(51));
      addCommand(rec(30)); // already listed
      return { at50, ids: cmdHistory.map((c) => c.id) };
    });
    assert.equal(after.at50, 50);
    assert.equal(after.ids.length, 50);
    assert.equal(after.ids[0], 51);
    assert.equal(after.ids[49], 2, 'the 51st record pushed out the bottom entry');

    await page.evaluate(() => {
      cmdHistory = [];
      addCommand({ id: 7, Label: 'on-recover', Command: 'x --y', Output: 'out', Success: false, Duration: '2.5s', Error: 'exit status 3', Started: '2025-03-01T10:15:30Z' });
      addCommand({ id: 8, command: 'no label', success: true, duration: '0s', output: '' });
    });
    const log = await readCommandLog(page);
    assert.deepEqual(log.map((e) => [e.label, e.command, e.status, e.duration, e.error, e.output]), [
      ['unknown', '$ no label', 'Success', '0s', null, null],
      ['on-recover', '$ x --y', 'Failed', '2.5s', 'exit status 3', 'out'],
    ]);
    assert.equal(log[1].statusColor, rgb('#ff6b5b'));

    // Redrawing folds every opened output again.
    await page.click('#cmdLog .cmd-entry >> nth=1');
    assert.equal((await readCommandLog(page))[1].outputVisible, true);
    await page.evaluate(() => addCommand({ id: 9, label: 'on-poor', command: 'z', success: true, duration: '1ms', output: '' }));
    assert.equal((await readCommandLog(page))[2].outputVisible, false);

    await page.evaluate(() => {
      cmdHistory = [];
      renderCommands();
    });
    assert.equal(await page.textContent('#cmdLog'), 'No commands executed yet');
    await context.close();
  });
});
