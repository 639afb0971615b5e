// The page as another machine sees it: the server refuses it the settings, the checks
// and the command log with 403, and the page keeps the readings, drops those controls
// and says they are local only. First against each refusal on its own, then against
// the program reached from an address of this namespace that is not loopback.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { artifactsDir, launchBrowser, openPage, settle } from './lib/browser.mjs';
import { addLocalAddress, startOrvane, skipReason } from './lib/orvane.mjs';
import { withOrvaneAndBrowser } from './lib/suite.mjs';
import { readReport } from './lib/dashboard.mjs';
import { seriousViolations } from './lib/axe.mjs';

const skip = skipReason() || false;
const NOTE = 'Settings and checks are local only: open this page on the machine Orvane runs on to change settings or run a check.';

function refuse(route) {
  return route.fulfill({ status: 403, contentType: 'application/json', body: '{"error":"control is for this machine only"}' });
}

// What a viewer sees of the controls.
function readControls(page) {
  return page.evaluate(() => {
    const shown = (id) => document.getElementById(id).getBoundingClientRect().height > 0;
    return {
      note: shown('localNote') ? document.getElementById('localNote').textContent : null,
      gear: shown('settingsBtn'),
      panel: shown('settingsPanel'),
      check: shown('checkBtn'),
      checkMsg: document.getElementById('checkMsg').textContent,
      log: document.getElementById('cmdLog').textContent,
    };
  });
}

const LOCAL_ONLY = { note: NOTE, gear: false, panel: false, check: false, checkMsg: '', log: 'The command log is local only' };

describe('dashboard for another machine', { skip }, () => {
  const env = withOrvaneAndBrowser();
  const shots = artifactsDir();

  // Each row: the route refused, and what the viewer does that meets the refusal.
  const triggers = [
    ['GET /api/config at load', '**/api/config', async () => {}],
    ['GET /api/commands at load', '**/api/commands', async () => {}],
    ['POST /api/check', '**/api/check', async (page) => page.click('#checkBtn')],
    ['PUT /api/config', (url) => url.pathname === '/api/config', async (page) => {
      await page.click('#settingsBtn');
      await page.click('#saveBtn');
    }],
  ];
  for (const [name, pattern, act] of triggers) {
    test(`a 403 on ${name}: readings stay, controls go, the note says why`, async () => {
      const { page, context } = await openPage(env.browser, null);
      await page.route(pattern, (route) => (route.request().method() === name.split(' ')[0] ? refuse(route) : route.continue()));
      const loaded = page.waitForResponse((r) => r.url().endsWith('/api/commands'));
      await page.goto(env.orv.url);
      await (await loaded).finished();
      await page.waitForFunction(() => /^\u{1F7E2} /u.test(document.getElementById('status').textContent));
      await act(page);
      await page.waitForFunction(() => !document.getElementById('localNote').hidden);
      const controls = await readControls(page);
      // A log refused at load says so; one that loaded keeps what it showed.
      assert.deepEqual({ ...controls, log: LOCAL_ONLY.log }, LOCAL_ONLY, name);
      assert.equal(controls.log, name.includes('commands') ? LOCAL_ONLY.log : 'No commands executed yet', name);
      const r = await readReport(page);
      assert.match(r.values.score, /^\d+ \/ 100$/, name);
      // A control that vanished under the viewer's hand hands its focus to the note.
      const focus = await page.evaluate(() => document.activeElement.id);
      assert.equal(focus === 'localNote', !name.includes('at load'), `${name}: focus on ${focus}`);
      await context.close();
    });
  }

  test('with every control refused: the page reads well and passes axe', async () => {
    const { page, context } = await openPage(env.browser, null);
    await page.route('**/api/{config,commands,check}', refuse);
    await page.goto(env.orv.url);
    await page.waitForFunction(() => !document.getElementById('localNote').hidden);
    await page.waitForFunction(() => /^\u{1F7E2} /u.test(document.getElementById('status').textContent));
    assert.deepEqual(await readControls(page), LOCAL_ONLY);
    await settle(page);
    await page.screenshot({ path: path.join(shots, 'remote-local-only.png'), fullPage: true });
    assert.deepEqual(await seriousViolations(page), []);
    await context.close();
  });
});

// A documentation-range address, only ever on a dummy interface of the test's namespace.
const OTHER = '192.0.2.10';

describe('dashboard reached from an address that is not loopback', { skip }, () => {
  let orv;
  let browser;
  const shots = artifactsDir();

  before(async () => {
    addLocalAddress(OTHER);
    orv = await startOrvane({ listen: '0.0.0.0' });
    await orv.waitForLog(/\[quality\] /, 15000);
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await orv?.stop();
  });

  test('the page shows the readings and says settings and checks are local only; on loopback it keeps them', async () => {
    const other = `http://${OTHER}:${new URL(orv.url).port}`;
    const { page, context } = await openPage(browser, other);
    await page.waitForFunction(() => !document.getElementById('localNote').hidden);
    await page.waitForFunction(() => /^\u{1F7E2} /u.test(document.getElementById('status').textContent));
    assert.deepEqual(await readControls(page), LOCAL_ONLY);
    assert.match((await readReport(page)).values.score, /^\d+ \/ 100$/);
    // The server itself refuses a check from here, whatever the page shows.
    const check = await page.evaluate(async () => {
      const res = await fetch('/api/check', { method: 'POST' });
      return { status: res.status, error: typeof (await res.json()).error };
    });
    assert.deepEqual(check, { status: 403, error: 'string' });
    await settle(page);
    await page.screenshot({ path: path.join(shots, 'remote-other-address.png'), fullPage: true });
    assert.deepEqual(await seriousViolations(page), []);
    await context.close();

    const local = await openPage(browser, null);
    const loaded = local.page.waitForResponse((r) => r.url().endsWith('/api/config'));
    await local.page.goto(orv.url);
    assert.equal((await loaded).status(), 200);
    const controls = await readControls(local.page);
    assert.deepEqual([controls.note, controls.gear, controls.check], [null, true, true]);
    await local.context.close();
  });
});
