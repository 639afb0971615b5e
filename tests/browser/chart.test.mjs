// The score history chart: canvas sized for the pixel ratio, grid, time labels, line and
// dots from a seeded history, "Not enough data yet", range buttons, resize and reload.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage } from './lib/browser.mjs';
import { startOrvane, skipReason, waitFor } from './lib/orvane.mjs';
import { localTime } from './lib/dashboard.mjs';

const skip = skipReason() || false;
const MIN = 60_000;

// Nineteen entries every ten minutes from 4 h 10 min to 1 h 10 min ago, and one 30 h
// ago. Entries 5 and 6 share a score, so the line between them is flat.
function seed(now) {
  const scores = [90, 85, 70, 55, 30, 80, 80, 65, 15, 50, 95, 88, 72, 60, 40, 22, 5, 66, 77];
  const level = (s) => (s >= 80 ? 'Excellent' : s >= 60 ? 'Good' : s >= 40 ? 'Fair' : s >= 20 ? 'Poor' : 'Offline');
  const entries = [{ ts: new Date(now - 30 * 60 * MIN).toISOString(), score: 50, level: 'Fair' }];
  scores.forEach((score, i) => {
    entries.push({ ts: new Date(now - (250 - 10 * i) * MIN).toISOString(), score, level: level(score) });
  });
  return entries;
}

// The chart's drawn texts and the canvas geometry.
function readChart(page) {
  return page.evaluate(() => {
    const c = document.getElementById('chart');
    const area = document.getElementById('chartArea');
    return {
      texts: window.__canvasTexts,
      width: c.width,
      height: c.height,
      cssWidth: c.style.width,
      cssHeight: c.style.height,
      boxWidth: area.clientWidth,
      boxHeight: area.clientHeight,
      entries: chartData.length,
    };
  });
}

// The colour of one device pixel at page-pixel position (x, y) of the chart.
function pixel(page, x, y) {
  return page.evaluate(([x, y]) => {
    const c = document.getElementById('chart');
    const dpr = c.width / c.clientWidth;
    const d = c.getContext('2d').getImageData(Math.round(x * dpr), Math.round(y * dpr), 1, 1).data;
    return [d[0], d[1], d[2], d[3]];
  }, [x, y]);
}

function near(actual, hex, tol = 6) {
  const n = parseInt(hex.slice(1), 16);
  const want = [(n >> 16) & 255, (n >> 8) & 255, n & 255];
  return want.every((v, i) => Math.abs(actual[i] - v) <= tol) && actual[3] === 255;
}

describe('dashboard chart', { skip }, () => {
  let orv;
  let browser;
  let history;

  before(async () => {
    history = seed(Date.now());
    // A long period keeps the program from adding entries while the tests run.
    orv = await startOrvane({ history, configToml: 'interval_seconds = 3600\n' });
    // The first cycle adds the entry of now.
    await waitFor(async () => (await orv.getJSON('/api/history?hours=1')).length === 1,
      { timeoutMs: 30000, what: 'the first cycle\'s history entry' });
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await orv?.stop();
  });

  test('the seeded history is drawn with grid, labels, line and dots on a canvas sized for the pixel ratio', async () => {
    const { page, context } = await openPage(browser, orv.url, { width: 1000, deviceScaleFactor: 2 });
    await page.waitForFunction(() => window.__canvasTexts.some((t) => t.text === '100'));
    const c = await readChart(page);
    // 19 recent entries and the one of the first cycle; the 30 h old one is outside 24 h.
    assert.equal(c.entries, 20);
    assert.equal(c.width, c.boxWidth * 2);
    assert.equal(c.height, 400);
    assert.equal(c.boxHeight, 200);
    assert.equal(c.cssWidth, `${c.boxWidth}px`);

    // The plot runs from y 10 (score 100) down to y 172 (score 0) of the 200 px box,
    // with the score labels right-aligned at x 30, 3 px below their lines.
    const grid = c.texts.filter((t) => t.fill === '#555555');
    assert.deepEqual(grid.map(({ text, x, y, font }) => ({ text, x, y, font })), [
      { text: '100', x: 30, y: 13, font: '10px sans-serif' },
      { text: '75', x: 30, y: 53.5, font: '10px sans-serif' },
      { text: '50', x: 30, y: 94, font: '10px sans-serif' },
      { text: '25', x: 30, y: 134.5, font: '10px sans-serif' },
      { text: '0', x: 30, y: 175, font: '10px sans-serif' },
    ]);

    // 20 entries: every third one gets a time label, seven in all, each the entry's
    // hour and minute in the page's zone.
    const times = c.texts.filter((t) => t.fill === '#444444');
    const stamps = await page.evaluate(() => chartData.map((e) => e.ts));
    assert.deepEqual(times.map((t) => t.text), [0, 3, 6, 9, 12, 15, 18].map((i) => localTime(stamps[i]).slice(0, 5)));
    assert.equal(times[0].x, 36, 'the first entry sits at the left edge of the plot');
    for (const t of times) {
      assert.equal(t.y, 196);
      assert.equal(t.font, '10px sans-serif');
    }
    // The labelled entries are 30 minutes apart, so their labels are evenly spaced.
    const step = times[1].x - times[0].x;
    assert.ok(step > 0);
    for (let i = 1; i < times.length; i++) {
      assert.ok(Math.abs(times[i].x - times[i - 1].x - step) < 1e-6, `label ${i} at x ${times[i].x}, step ${step}`);
    }
    assert.equal(c.texts.some((t) => t.text === 'Not enough data yet'), false);

    // Where the seeded entries lie: x under their time labels, ten minutes a third of
    // a label step; y from the plot's range, score 30 at 123.4, 15 at 147.7, 80 at 42.4.
    const xOf = (i) => 36 + (i * step) / 3;
    // A dot takes its level's colour: entry 4 (30) is Poor, entry 8 (15) Offline.
    const poor = await pixel(page, xOf(4), 123.4);
    assert.ok(near(poor, '#e67e22'), `Poor dot: ${poor}`);
    const offline = await pixel(page, xOf(8), 147.7);
    assert.ok(near(offline, '#e74c3c'), `Offline dot: ${offline}`);
    // Halfway along the flat stretch between entries 5 and 6, both 80, lies the green line.
    const mid = await pixel(page, xOf(5.5), 42.4);
    assert.ok(near(mid, '#2ecc71'), `line: ${mid}`);
    // Below the line, inside the plot, the faint gradient; above it, nothing.
    const under = await pixel(page, xOf(5.5), 52.4);
    assert.ok(under[3] > 0 && under[1] > under[0], `area fill: ${under}`);
    const above = await pixel(page, xOf(5.5), 12);
    assert.equal(above[3], 0, `nothing above the line: ${above}`);

    // A narrower window redraws the chart to the new width.
    await page.setViewportSize({ width: 420, height: 900 });
    await page.waitForFunction((old) => document.getElementById('chart').width !== old, c.width);
    const narrow = await readChart(page);
    assert.equal(narrow.width, narrow.boxWidth * 2);
    assert.ok(narrow.texts.some((t) => t.text === '100'));
    await context.close();
  });

  test('range buttons reload the chart for their hours; one entry is not enough', async () => {
    const { page, context } = await openPage(browser, orv.url);
    await page.waitForFunction(() => window.__canvasTexts.some((t) => t.text === '100'));

    const ranges = [
      // Only the first cycle's entry lies within the last hour.
      { button: '1h', hours: 1, entries: 1 },
      { button: '3d', hours: 72, entries: 21 },
      { button: '6h', hours: 6, entries: 20 },
    ];
    for (const r of ranges) {
      const reply = page.waitForResponse((res) => res.url().endsWith(`/api/history?hours=${r.hours}`));
      await page.click(`.range-btn:text-is("${r.button}")`);
      await reply;
      await page.waitForFunction((n) => chartData.length === n && window.__canvasTexts.length > 0, r.entries);
      assert.deepEqual(
        await page.$$eval('.range-btn.active', (bs) => bs.map((b) => b.textContent)), [r.button]);
      const c = await readChart(page);
      if (r.entries < 2) {
        assert.deepEqual(c.texts.map(({ text, fill, font, x, y }) => ({ text, fill, font, x, y })), [
          { text: 'Not enough data yet', fill: '#666666', font: '13px sans-serif', x: c.boxWidth / 2, y: c.boxHeight / 2 },
        ]);
      } else {
        assert.ok(c.texts.some((t) => t.text === '100'));
      }
    }
    await context.close();
  });

  test('the chart reloads every minute with the chosen hours', async () => {
    const { page, context } = await openPage(browser, null);
    await page.clock.install();
    await page.goto(orv.url);
    await page.waitForFunction(() => window.__canvasTexts.some((t) => t.text === '100'));
    const reply = page.waitForResponse((res) => res.url().endsWith('/api/history?hours=6'));
    await page.click('.range-btn:text-is("6h")');
    await reply;

    const urls = [];
    page.on('request', (req) => {
      if (req.url().includes('/api/history')) urls.push(new URL(req.url()).search);
    });
    const reload = page.waitForRequest((req) => req.url().includes('/api/history'));
    await page.clock.runFor(60_000);
    await reload;
    assert.deepEqual(urls, ['?hours=6']);
    await context.close();
  });
});
