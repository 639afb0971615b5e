// The score history chart: canvas sized for the pixel ratio, grid, time labels, line and
// dots from a seeded history, "Not enough data yet", range buttons, resize and reload.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage } from './lib/browser.mjs';
import { startOrvane, skipReason, waitFor } from './lib/orvane.mjs';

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

    const w = c.boxWidth;
    const h = c.boxHeight;
    const ph = h - 10 - 28;
    const pw = w - 36 - 10;
    const grid = c.texts.filter((t) => t.fill === '#555555');
    assert.deepEqual(grid.map((t) => t.text), ['100', '75', '50', '25', '0']);
    for (const t of grid) {
      assert.equal(t.font, '10px sans-serif');
      assert.equal(t.x, 30);
      assert.ok(Math.abs(t.y - (10 + ph * (1 - Number(t.text) / 100) + 3)) < 1e-9, `grid label ${t.text} at y ${t.y}`);
    }

    // 20 entries: every third one gets a time label, seven in all.
    const times = c.texts.filter((t) => t.fill === '#444444');
    assert.equal(times.length, 7);
    const shown = await page.evaluate(() => chartData.filter((_, i) => i % 3 === 0).map((e) => {
      const d = new Date(e.ts);
      return `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`;
    }));
    assert.deepEqual(times.map((t) => t.text), shown);
    assert.equal(times[0].x, 36, 'the first entry sits at the left edge of the plot');
    for (const t of times) {
      assert.equal(t.y, h - 4);
      assert.equal(t.font, '10px sans-serif');
    }
    assert.ok(times.every((t, i) => i === 0 || t.x > times[i - 1].x));
    assert.equal(c.texts.some((t) => t.text === 'Not enough data yet'), false);

    // Positions of the entries in page pixels, as the axes define them.
    const pos = await page.evaluate(([pw, ph]) => {
      const t0 = Date.parse(chartData[0].ts);
      const span = Date.parse(chartData[chartData.length - 1].ts) - t0;
      return chartData.map((e) => ({ x: 36 + ((Date.parse(e.ts) - t0) / span) * pw, y: 10 + ph - (e.score / 100) * ph, level: e.level }));
    }, [pw, ph]);
    // A dot takes its level's colour: entry 4 is Poor, entry 8 Offline.
    assert.ok(near(await pixel(page, pos[4].x, pos[4].y), '#e67e22'), `Poor dot: ${await pixel(page, pos[4].x, pos[4].y)}`);
    assert.ok(near(await pixel(page, pos[8].x, pos[8].y), '#e74c3c'), `Offline dot: ${await pixel(page, pos[8].x, pos[8].y)}`);
    // Halfway along the flat stretch between entries 5 and 6 lies the green line.
    const mid = await pixel(page, (pos[5].x + pos[6].x) / 2, pos[5].y);
    assert.ok(near(mid, '#2ecc71'), `line: ${mid}`);
    // Below the line, inside the plot, the faint gradient; above it, nothing.
    const under = await pixel(page, (pos[5].x + pos[6].x) / 2, pos[5].y + 10);
    assert.ok(under[3] > 0 && under[1] > under[0], `area fill: ${under}`);
    const above = await pixel(page, (pos[5].x + pos[6].x) / 2, 12);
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
