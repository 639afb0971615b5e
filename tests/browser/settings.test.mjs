// The settings panel: opened and closed, filled from the program's settings, shares
// recomputed as switches and sliders move, "Save" sending exactly the expected body,
// "Reset Defaults" sending nothing.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { launchBrowser, openPage } from './lib/browser.mjs';
import { startOrvane, skipReason } from './lib/orvane.mjs';
import { readSettings } from './lib/dashboard.mjs';

const skip = skipReason() || false;

const CONFIG = `notifications = true
interval_seconds = 45

[checks]
ping = true
dns = true
http = false

[weights]
latency = 20.0
jitter = 10.0
packet_loss = 40.0
dns = 10.0
ttfb = 20.0
`;

// Sets a range input as a user dragging it would.
function slide(page, id, value) {
  return page.fill(`#${id}`, String(value));
}

// Opens the page and waits until the settings have been loaded into the panel.
async function openLoaded(browser, url, options) {
  const opened = await openPage(browser, null, options);
  const loaded = opened.page.waitForResponse((r) => r.url().endsWith('/api/config'));
  await opened.page.goto(url);
  await (await loaded).finished();
  await opened.page.waitForFunction(() => document.getElementById('intervalValue').textContent !== '30s');
  return opened;
}

describe('dashboard settings panel', { skip }, () => {
  let orv;
  let browser;

  before(async () => {
    orv = await startOrvane({ configToml: CONFIG });
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await orv?.stop();
  });

  test('the gear opens the panel, the close button and Escape hide it', async () => {
    const { page, context } = await openPage(browser, orv.url, { width: 1280, height: 800 });
    let s = await readSettings(page);
    assert.equal(s.open, false);
    assert.equal(s.gearShown, true);

    await page.getByRole('button', { name: 'Configuration' }).click();
    s = await readSettings(page);
    assert.equal(s.open, true);
    assert.equal(s.gearShown, false, 'the gear hides while the panel is open');
    const box = await page.$eval('#settingsPanel', (p) => {
      const r = p.getBoundingClientRect();
      return { top: r.top, right: r.right, width: r.width, vw: innerWidth, title: p.querySelector('h2').textContent };
    });
    assert.deepEqual(box, { top: 0, right: box.vw, width: 340, vw: box.vw, title: 'Configuration' });

    await page.click('#closeSettings');
    s = await readSettings(page);
    assert.equal(s.open, false);
    assert.equal(s.gearShown, true);

    await page.click('#settingsBtn');
    await page.keyboard.press('Escape');
    assert.equal((await readSettings(page)).open, false);
    await context.close();
  });

  test('the panel shows the stored settings and recomputes the shares as checks and weights change', async () => {
    const { page, context } = await openLoaded(browser, orv.url);
    await page.click('#settingsBtn');
    let s = await readSettings(page);
    assert.deepEqual(s.checks, { Ping: true, DNS: true, HTTP: false });
    assert.equal(s.interval, '45');
    assert.equal(s.intervalShown, '45s');
    assert.deepEqual(Object.values(s.weights).map((w) => w.shown), ['20', '10', '40', '10', '20']);

    // Each row: a change, then the five shares it must give.
    const steps = [
      ['as loaded: TTFB off, 20+10+40+10 counted', null, ['25%', '13%', '50%', '13%', '0%']],
      ['HTTP back on: total 100', () => page.getByLabel('HTTP Check').check(), ['20%', '10%', '40%', '10%', '20%']],
      ['Ping off: DNS and TTFB share it all', () => page.getByLabel('Ping Check').uncheck(), ['0%', '0%', '0%', '33%', '67%']],
      ['DNS weight 0', () => slide(page, 'wDNS', 0), ['0%', '0%', '0%', '0%', '100%']],
      ['HTTP off too: nothing counts', () => page.getByLabel('HTTP Check').uncheck(), ['0%', '0%', '0%', '0%', '0%']],
      ['Ping on again with a new latency weight', async () => {
        await page.getByLabel('Ping Check').check();
        await slide(page, 'wLatency', 50);
      }, ['50%', '10%', '40%', '0%', '0%']],
    ];
    for (const [name, act, shares] of steps) {
      if (act) await act();
      s = await readSettings(page);
      assert.deepEqual(s.shares, shares, name);
    }
    assert.equal(s.weights.wLatency.shown, '50');
    assert.equal(s.weights.wDNS.shown, '0');

    await slide(page, 'interval', 300);
    assert.equal((await readSettings(page)).intervalShown, '300s');
    const limits = await page.$$eval('input[type=range]', (rs) => rs.map((r) => [r.id, r.min, r.max, r.step || '1']));
    assert.deepEqual(limits, [
      ['interval', '5', '300', '1'],
      ['wLatency', '0', '100', '1'], ['wJitter', '0', '100', '1'], ['wPacketLoss', '0', '100', '1'],
      ['wDNS', '0', '100', '1'], ['wTTFB', '0', '100', '1'],
    ]);
    await context.close();
  });

  test('"Save" sends exactly the form as JSON and the program keeps it; "Reset Defaults" sends nothing', async () => {
    const { page, context, consoleErrors } = await openLoaded(browser, orv.url);
    const configRequests = [];
    page.on('request', (r) => {
      if (r.url().endsWith('/api/config')) configRequests.push(r.method());
    });
    await page.click('#settingsBtn');
    await page.getByLabel('Ping Check').uncheck();
    await page.getByLabel('HTTP Check').check();
    await slide(page, 'wLatency', 55);
    await slide(page, 'wTTFB', 0);
    await slide(page, 'interval', 5);

    const put = page.waitForRequest((r) => r.url().endsWith('/api/config') && r.method() === 'PUT');
    const reply = page.waitForResponse((r) => r.url().endsWith('/api/config') && r.request().method() === 'PUT');
    await page.click('#saveBtn');
    const req = await put;
    assert.equal(req.headers()['content-type'], 'application/json');
    assert.equal(req.postData(),
      '{"IntervalSeconds":5,"Checks":{"Ping":false,"DNS":true,"HTTP":true},' +
      '"Weights":{"Latency":55,"Jitter":10,"PacketLoss":40,"DNS":10,"TTFB":0}}');
    const res = await reply;
    assert.equal(res.status(), 200);
    await res.finished();

    // The program took the interval of 5 and kept notifications as they were.
    assert.deepEqual(await orv.getJSON('/api/config'), {
      Notifications: true, IntervalSeconds: 5, Checks: { Ping: false, DNS: true, HTTP: true },
      Weights: { Latency: 55, Jitter: 10, PacketLoss: 40, DNS: 10, TTFB: 0 },
    });
    const toml = fs.readFileSync(orv.configFile, 'utf8');
    assert.match(toml, /^interval_seconds = 5$/m);
    assert.match(toml, /^ping = false$/m);
    assert.match(toml, /^latency = 55\.0$/m);
    // The panel stays open, unchanged, and confirms the save.
    let s = await readSettings(page);
    assert.equal(s.open, true);
    assert.equal(await page.textContent('#saveMsg'), 'Settings saved');
    assert.deepEqual(s.shares, ['0%', '0%', '0%', '100%', '0%']);

    await page.click('#resetBtn');
    s = await readSettings(page);
    assert.deepEqual(s.checks, { Ping: true, DNS: true, HTTP: true });
    assert.deepEqual(Object.values(s.weights).map((w) => w.value), ['30', '15', '30', '10', '15']);
    assert.deepEqual(s.shares, ['30%', '15%', '30%', '10%', '15%']);
    assert.equal(s.interval, '30');
    assert.equal(s.intervalShown, '30s');
    // A request made after the click arrives after anything the click sent.
    await page.evaluate(() => fetch('/api/quality'));
    assert.deepEqual(configRequests, ['PUT']);
    assert.equal((await orv.getJSON('/api/config')).IntervalSeconds, 5);
    assert.deepEqual(consoleErrors, []);
    await context.close();
  });

  test('a failed save says why in the panel and keeps the form as it was', async () => {
    const { page, context } = await openLoaded(browser, orv.url);
    await page.click('#settingsBtn');
    await slide(page, 'wJitter', 77);
    const before = await readSettings(page);
    const stored = await orv.getJSON('/api/config');
    const failures = [
      ['connection refused', (route) => route.abort('connectionrefused'), 'the server did not answer'],
      ['refused with a JSON error', (route) => route.fulfill({ status: 400, contentType: 'application/json', body: '{"error":"bad weights"}' }),
        'HTTP 400: bad weights'],
      ['plain-text error', (route) => route.fulfill({ status: 500, contentType: 'text/plain', body: 'disk full\n' }), 'HTTP 500: disk full'],
    ];
    for (const [name, handler, reason] of failures) {
      await page.route('**/api/config', handler);
      await page.click('#saveBtn');
      await page.waitForFunction(() => document.getElementById('saveMsg').textContent.startsWith('Not saved'));
      assert.equal(await page.textContent('#saveMsg'), `Not saved: ${reason}`, name);
      assert.deepEqual(await readSettings(page), before, name);
      await page.unroute('**/api/config');
    }
    assert.deepEqual(await orv.getJSON('/api/config'), stored);
    await context.close();
  });

  test('an interval above the slider\'s range survives a save unchanged', async () => {
    const body = {
      IntervalSeconds: 900, Checks: { Ping: true, DNS: true, HTTP: true },
      Weights: { Latency: 30, Jitter: 15, PacketLoss: 30, DNS: 10, TTFB: 15 },
    };
    const set = await fetch(`${orv.url}/api/config`, {
      method: 'PUT', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
    });
    assert.equal(set.status, 200);
    const { page, context } = await openLoaded(browser, orv.url);
    assert.equal((await readSettings(page)).intervalShown, '900s');
    await page.click('#settingsBtn');
    const put = page.waitForRequest((r) => r.url().endsWith('/api/config') && r.method() === 'PUT');
    await page.click('#saveBtn');
    assert.equal(JSON.parse((await put).postData()).IntervalSeconds, 900);
    await context.close();
  });
});
