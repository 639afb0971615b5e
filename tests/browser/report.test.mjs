// The report part of the dashboard: the state at load, how a report is shown, and the
// "Check Now" button, against the real program.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage } from './lib/browser.mjs';
import { startOrvane, skipReason, waitFor } from './lib/orvane.mjs';
import { LEVEL_COLORS, localTime, rgb, readReport } from './lib/dashboard.mjs';

const skip = skipReason() || false;

// The length of the score ring, a circle of radius 85: its dash, and its offset when
// empty.
const RING = 534.07;

// Bars are compared with a little room for float rounding.
function assertBars(actual, expected, name) {
  for (const [bar, want] of Object.entries(expected)) {
    assert.ok(Math.abs(actual[bar] - want) < 0.01, `${name}: ${bar} bar is ${actual[bar]}%, want ${want}%`);
  }
}

// A page whose event stream stays open and silent, so live reports do not overwrite
// crafted ones; resolves once the report of "/api/quality" is shown.
async function openWithSilentStream(browser, url) {
  const opened = await openPage(browser, null);
  await opened.page.route('**/api/stream', () => {});
  await opened.page.goto(url);
  await opened.page.waitForFunction(() => document.getElementById('status').textContent !== 'Connecting...');
  return opened;
}

describe('dashboard report', { skip }, () => {
  let orv;
  let browser;

  before(async () => {
    orv = await startOrvane();
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await orv?.stop();
  });

  test('before the first reply the page shows its load state, then the requests it made are answered', async () => {
    const { page, context } = await openPage(browser, null);
    const held = [];
    await page.route('**/api/**', (route) => held.push(route));
    await page.goto(orv.url);
    await waitFor(() => held.length >= 5, { what: 'the five load requests' });

    const r = await readReport(page);
    assert.equal(r.status, 'Connecting...');
    assert.equal(r.score, '--');
    assert.equal(r.level, 'loading');
    assert.equal(await page.innerText('#levelText'), 'LOADING');
    assert.deepEqual(r.values, { latency: '--', jitter: '--', loss: '--', dns: '--', ttfb: '--', score: '--' });
    // The card labels read as written, not restyled into capitals.
    assert.deepEqual(await page.$$eval('.cards .card-label', (ls) => ls.map((l) => l.innerText)),
      ['Latency', 'Jitter', 'Packet Loss', 'DNS', 'HTTP TTFB', 'Score']);
    assertBars(r.bars, { latency: 0, jitter: 0, loss: 0, dns: 0, ttfb: 0, score: 0 }, 'load');
    assert.equal(r.lastUpdate, '');
    assert.ok(Math.abs(r.ringOffset - RING) < 0.01, `empty ring, offset ${r.ringOffset}`);
    assert.ok(Math.abs(r.ringDash - RING) < 0.01, `ring dash ${r.ringDash}`);
    assert.equal(r.ringColor, rgb('#2ecc71'));
    assert.equal(await page.textContent('#checkBtn'), 'Check Now');
    assert.equal(await page.isEnabled('#checkBtn'), true);
    assert.equal(await page.textContent('#cmdLog'), 'No commands executed yet');
    assert.equal(await page.isVisible('#settingsPanel'), false);
    assert.equal(await page.getAttribute('#settingsBtn', 'title'), 'Configuration');
    assert.equal(await page.title(), 'Orvane Monitor');
    assert.equal(await page.textContent('h1'), 'Orvane Monitor');
    assert.deepEqual(
      await page.$$eval('.range-btn', (bs) => bs.map((b) => [b.textContent, b.classList.contains('active')])),
      [['1h', false], ['6h', false], ['24h', true], ['3d', false]]);

    const requests = held.map((r) => `${r.request().method()} ${new URL(r.request().url()).pathname}${new URL(r.request().url()).search}`);
    assert.deepEqual(requests.sort(), [
      'GET /api/commands', 'GET /api/config', 'GET /api/history?hours=24', 'GET /api/quality', 'GET /api/stream',
    ]);

    for (const route of held) await route.continue();
    await page.waitForFunction(() => document.getElementById('status').textContent !== 'Connecting...');
    const shown = await readReport(page);
    // The loopback target answers, so the first real report is connected.
    assert.match(shown.status, /^\u{1F7E2} (Excellent|Good|Fair|Poor|Offline)$/u);
    assert.match(shown.lastUpdate, /^Last update: /);
    await context.close();
  });

  test('update() renders durations, bars, ring and status exactly', async () => {
    const { page, context, consoleErrors } = await openWithSilentStream(browser, orv.url);

    const cases = [
      {
        name: 'connected report with every figure',
        report: {
          Level: 'Good', Score: 72.4, Latency: 500_000, Jitter: 12_345_678, PacketLoss: 2.5,
          DNSTime: 12_345_678, TTFB: 250_000_000, Connected: true, Timestamp: '2025-03-01T10:15:30.123456789+01:00',
        },
        want: {
          status: '\u{1F7E2} Good', score: '72', level: 'Good', color: LEVEL_COLORS.Good,
          values: { latency: '500 µs', jitter: '12.3 ms', loss: '2.5%', dns: '12.3 ms', ttfb: '250.0 ms', score: '72 / 100' },
          // 12,345,678 ns is 12.345678 ms: 100 - t = 87.654322; jitter above 10 ms is empty.
          bars: { latency: 99.5, jitter: 0, loss: 97.5, dns: 87.654322, ttfb: 50, score: 72.4 },
          // 27.6% of the ring left undrawn.
          ring: 147.40,
        },
      },
      {
        name: 'offline report with the zero time of year 1',
        report: {
          Level: 'Offline', Score: 0, Latency: 0, Jitter: 0, PacketLoss: 100, DNSTime: 0, TTFB: 0,
          Connected: false, Timestamp: '0001-01-01T00:00:00Z',
        },
        want: {
          status: '\u{1F534} Offline', score: '0', level: 'Offline', color: LEVEL_COLORS.Offline,
          values: { latency: '--', jitter: '--', loss: '100.0%', dns: '--', ttfb: '--', score: '0 / 100' },
          bars: { latency: 0, jitter: 0, loss: 0, dns: 0, ttfb: 0, score: 0 },
          ring: RING,
        },
      },
      {
        name: 'level not in the table, jitter of exactly 10 ms, slow figures',
        report: { Level: 'Weird', Score: 55.5, Latency: 150_000_000, Jitter: 10_000_000, DNSTime: 999_999, TTFB: 600_000_000, Connected: true },
        want: {
          status: '\u{1F7E2} Weird', score: '56', level: 'Weird', color: '#e74c3c',
          values: { latency: '150.0 ms', jitter: '10.0 ms', loss: '0.0%', dns: '1000 µs', ttfb: '600.0 ms', score: '56 / 100' },
          // A missing loss counts as none: full bar.
          bars: { latency: 0, jitter: 0, loss: 100, dns: 99.000001, ttfb: 0, score: 55.5 },
          ring: 237.66,
        },
      },
      {
        name: 'level and score missing',
        report: { Connected: false, Latency: 999, Jitter: 500_000 },
        want: {
          status: '\u{1F534} Unknown', score: '0', level: 'Unknown', color: '#e74c3c',
          values: { latency: '1 µs', jitter: '500 µs', loss: '0.0%', dns: '--', ttfb: '--', score: '0 / 100' },
          bars: { latency: 99.999001, jitter: 95, loss: 100, dns: 0, ttfb: 0, score: 0 },
          ring: RING,
        },
      },
      {
        name: 'full score',
        report: { Level: 'Excellent', Score: 100, Latency: 1_000_000, Connected: true },
        want: {
          status: '\u{1F7E2} Excellent', score: '100', level: 'Excellent', color: LEVEL_COLORS.Excellent,
          values: { latency: '1.0 ms', jitter: '--', loss: '0.0%', dns: '--', ttfb: '--', score: '100 / 100' },
          bars: { latency: 99, jitter: 0, loss: 100, dns: 0, ttfb: 0, score: 100 },
          ring: 0,
        },
      },
    ];

    for (const { name, report, want } of cases) {
      await page.evaluate((r) => update(r), report);
      const r = await readReport(page);
      assert.equal(r.status, want.status, name);
      assert.equal(r.score, want.score, name);
      assert.equal(r.level, want.level, name);
      assert.deepEqual(r.values, want.values, name);
      assertBars(r.bars, want.bars, name);
      assert.ok(Math.abs(r.ringOffset - want.ring) < 0.01, `${name}: ring offset ${r.ringOffset}, want ${want.ring}`);
      assert.equal(r.ringColor, rgb(want.color), `${name}: ring colour`);
      assert.equal(r.scoreBarColor, rgb(want.color), `${name}: score bar colour`);
    }

    // The last-update line: the report's own instant in the page's time zone (+05:30;
    // in year 1, which is a real time, not a missing one, its local mean time of
    // +05:53:28), or now when the report has none.
    const lastUpdate = async (timestamp) => {
      await page.evaluate((ts) => update({ Level: 'Good', Timestamp: ts }), timestamp);
      return page.textContent('#lastUpdate');
    };
    assert.equal(await lastUpdate('0001-01-01T00:00:00Z'), 'Last update: 05:53:28');
    assert.equal(await lastUpdate('2025-03-01T10:15:30.123456789+01:00'), 'Last update: 14:45:30');
    await page.clock.setFixedTime(new Date('2025-06-01T23:59:59Z'));
    assert.equal(await lastUpdate(''), 'Last update: 05:29:59');

    assert.deepEqual(consoleErrors, []);
    await context.close();
  });

  test('"Check Now" is disabled while the check runs, then shows the new report and confirms it', async () => {
    const { page, context } = await openPage(browser, orv.url);
    await page.waitForFunction(() => document.getElementById('status').textContent !== 'Connecting...');
    orv.setHttpDelay(1500);
    try {
      const replied = page.waitForResponse((res) => res.url().endsWith('/api/check'), { timeout: 30000 });
      await page.click('#checkBtn');
      assert.equal(await page.textContent('#checkBtn'), 'Checking...');
      assert.equal(await page.isDisabled('#checkBtn'), true);
      const res = await replied;
      assert.equal(res.request().method(), 'POST');
      const report = await res.json();
      await page.waitForFunction(() => !document.getElementById('checkBtn').disabled);
      assert.equal(await page.textContent('#checkBtn'), 'Check Now');
      // The probe took at least the fixture's delay.
      assert.ok(report.TTFB >= 1_400_000_000, `TTFB ${report.TTFB}`);
      // The reply's figures as the page writes them: milliseconds to a tenth, the score
      // to the nearest whole, the time in the page's zone.
      const r = await readReport(page);
      const ttfb = /^(\d+\.\d) ms$/.exec(r.values.ttfb);
      assert.ok(ttfb && Math.abs(Number(ttfb[1]) - report.TTFB / 1e6) <= 0.05 + 1e-9, `TTFB ${r.values.ttfb} for ${report.TTFB} ns`);
      const score = /^(\d+) \/ 100$/.exec(r.values.score);
      assert.ok(score && Math.abs(Number(score[1]) - report.Score) <= 0.5, `score ${r.values.score} for ${report.Score}`);
      assert.equal(r.lastUpdate, `Last update: ${localTime(report.Timestamp)}`);
      assert.equal(await page.textContent('#checkMsg'), `Check complete: ${r.level}, score ${r.score}`);
    } finally {
      orv.setHttpDelay(0);
    }
    await context.close();
  });

  test('a failed check keeps the report shown, says why under the button and enables it again', async () => {
    const { page, context, consoleErrors } = await openWithSilentStream(browser, orv.url);
    const known = { Level: 'Fair', Score: 45, Latency: 2_000_000, Connected: true, Timestamp: '2025-03-01T10:15:30Z' };
    const failures = [
      ['connection refused', (route) => route.abort('connectionrefused'), 'the server did not answer'],
      ['error reply', (route) => route.fulfill({ status: 500, contentType: 'text/plain', body: 'boom\n' }), 'HTTP 500: boom'],
      ['reply that is not JSON', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: '{"Score":' }),
        'the reply was not valid JSON'],
      // An error reply whose body is itself JSON must not be taken for a report.
      ['405 with a JSON error body', (route) => route.fulfill({ status: 405, contentType: 'text/plain', body: '{"error":"method not allowed"}\n' }),
        'HTTP 405: method not allowed'],
    ];
    for (const [name, handler, reason] of failures) {
      await page.evaluate((r) => update(r), known);
      const before = await readReport(page);
      await page.route('**/api/check', handler);
      const errorsBefore = consoleErrors.length;
      await page.click('#checkBtn');
      await page.waitForFunction(() => !document.getElementById('checkBtn').disabled);
      assert.equal(await page.textContent('#checkBtn'), 'Check Now', name);
      assert.deepEqual(await readReport(page), before, name);
      assert.equal(await page.textContent('#checkMsg'), `Check failed: ${reason}`, name);
      assert.ok(consoleErrors.length > errorsBefore, `${name}: written to the console`);
      await page.unroute('**/api/check');
    }
    await context.close();
  });

  test('stream frames are shown as they come; a frame that is not JSON is skipped', async () => {
    const { page, context, consoleErrors } = await openPage(browser, null);
    const good = { Level: 'Poor', Score: 33.3, Latency: 80_000_000, PacketLoss: 25, Connected: true, Timestamp: '2025-03-01T10:15:30Z' };
    await page.route('**/api/quality', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: '{"Level":"Good","Score":90,"Connected":true}' }));
    await page.route('**/api/stream', (route) => route.fulfill({
      status: 200,
      headers: { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' },
      body: `id: 1\nevent: quality\ndata: {not json\n\nid: 2\nevent: quality\ndata: ${JSON.stringify(good)}\n\n`,
    }));
    await page.goto(orv.url);
    await page.waitForFunction(() => document.getElementById('levelText').textContent === 'Poor');
    const r = await readReport(page);
    assert.equal(r.status, '\u{1F7E2} Poor');
    assert.equal(r.values.latency, '80.0 ms');
    assert.equal(r.values.loss, '25.0%');
    assert.ok(consoleErrors.some((e) => /quality/.test(e)), `console: ${consoleErrors.join(' | ')}`);
    await context.close();
  });
});
