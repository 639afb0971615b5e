// Availability, the table of outages, the CSV link and the line saying where the
// trouble is, as the page shows what the program's routes and metrics give: first
// from crafted replies, then from a real outage of the program.
import { describe, test, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { artifactsDir, openPage, settle } from './lib/browser.mjs';
import fs from 'node:fs';
import { setEchoIgnored, skipReason } from './lib/orvane.mjs';
import { withOrvaneAndBrowser } from './lib/suite.mjs';
import { seriousViolations } from './lib/axe.mjs';
import { localTime } from './lib/dashboard.mjs';

const skip = skipReason() || false;

const json = (body, status = 200) => (route) =>
  route.fulfill({ status, contentType: 'application/json', body: typeof body === 'string' ? body : JSON.stringify(body) });

const UPTIME = {
  '24h': { monitored: 86400, down: 420, available: 0.9951, outages: 2 },
  '7d': { monitored: 604800, down: 0, available: 1, outages: 0 },
  '30d': { monitored: 0, down: 0, available: null, outages: 0 },
};

function outage(start, seconds, worst, where, end = new Date(Date.parse(start) + seconds * 1000).toISOString()) {
  return { start, end, seconds, worst, lowest: 3, where, cycles: Math.max(1, Math.round(seconds / 30)) };
}

// Newest first, as the route gives them; the first still lasts.
const OUTAGES = [
  outage('2026-03-02T09:00:00Z', 95, 'Offline', 'local', null),
  outage('2026-03-01T22:10:05Z', 450, 'Offline', 'upstream'),
  outage('2026-03-01T14:02:10Z', 30, 'Poor', 'dns'),
  outage('2026-02-28T08:00:00Z', 7500, 'Poor', 'http'),
  outage('2026-02-27T08:00:00Z', 60, 'Offline', 'unknown'),
];

function readAvailability(page) {
  return page.evaluate(() => ['24h', '7d', '30d'].map((k) => [
    document.getElementById('avail' + k).textContent,
    document.getElementById('avail' + k + 'Sub').textContent,
  ]));
}

function readOutages(page) {
  return page.evaluate(() => ({
    caption: document.getElementById('outageCaption').textContent,
    rows: [...document.querySelectorAll('#outageRows tr')].map((tr) => [...tr.cells].map((c) => c.textContent)),
  }));
}

// Metrics of a program that keeps outages, with the latest cycle's diagnosis `where`.
function metrics(where) {
  return '# TYPE orvane_diagnosis gauge\n' + ['none', 'dns', 'http', 'local', 'unknown', 'upstream']
    .map((w) => `orvane_diagnosis{where="${w}"} ${w === where ? 1 : 0}\n`).join('') +
    'orvane_outage_seconds_total 420\norvane_connected 1\n';
}

const metricsRoute = (where) => (route) =>
  route.fulfill({ status: 200, contentType: 'text/plain; version=0.0.4', body: metrics(where) });

// Opens the page with the routes given answered by the test, and metrics that show
// outages kept unless the routes answer them too.
async function openWith(browser, url, routes, size) {
  const opened = await openPage(browser, null, size);
  for (const [pattern, handler] of Object.entries({ '**/metrics': metricsRoute('none'), ...routes })) {
    await opened.page.route(pattern, handler);
  }
  await opened.page.goto(url);
  await opened.page.waitForFunction(() => document.getElementById('status').textContent !== 'Connecting...');
  return opened;
}

function tableLoaded(page) {
  return page.waitForFunction(() => !document.getElementById('outageRows').textContent.includes('Loading'));
}

describe('dashboard availability and outages', { skip }, () => {
  const env = withOrvaneAndBrowser();
  const shots = artifactsDir();

  test('availability per window, outages newest first in words, and the CSV link', async () => {
    const { page, context } = await openWith(env.browser, env.orv.url, {
      '**/api/uptime': json(UPTIME),
      '**/api/outages?days=30': json(OUTAGES),
    });
    await page.waitForFunction(() => document.getElementById('avail24h').textContent !== '--');
    assert.deepEqual(await readAvailability(page), [
      ['99.51%', '2 outages, 7 min down'],
      ['100%', 'No outages'],
      ['--', 'Nothing monitored yet'],
    ]);
    // Starts in the page's zone, +05:30: the second began on the next day there.
    assert.deepEqual(await readOutages(page), {
      caption: 'Outages in the last 30 days',
      rows: [
        ['02/03/2026, 14:30:00', '1 min 35 s, ongoing', 'Offline', 'your network'],
        ['02/03/2026, 03:40:05', '7 min 30 s', 'Offline', 'your provider'],
        ['01/03/2026, 19:32:10', '30 s', 'Poor', 'DNS'],
        ['28/02/2026, 13:30:00', '2 h 5 min', 'Poor', 'the web check'],
        ['27/02/2026, 13:30:00', '1 min', 'Offline', 'unknown'],
      ],
    });
    const link = await page.$eval('#csvLink', (a) => ({ href: a.getAttribute('href'), download: a.hasAttribute('download'), text: a.textContent }));
    assert.deepEqual(link, { href: '/api/outages.csv?days=30', download: true, text: 'Outages of the last 30 days as CSV' });

    await settle(page);
    await page.screenshot({ path: path.join(shots, 'outages-table.png'), fullPage: true });
    assert.deepEqual(await seriousViolations(page), []);

    await context.close();

    // On a phone the table scrolls in its box; the page itself stays within the window.
    const phone = await openWith(env.browser, env.orv.url, {
      '**/api/uptime': json(UPTIME),
      '**/api/outages?days=30': json(OUTAGES),
    }, { width: 375, height: 667 });
    await phone.page.waitForFunction(() => document.getElementById('avail24h').textContent !== '--');
    const fit = await phone.page.evaluate(() => [document.documentElement.scrollWidth, innerWidth]);
    assert.ok(fit[0] <= fit[1], `page ${fit[0]} px wide in a ${fit[1]} px window`);
    await settle(phone.page);
    await phone.page.screenshot({ path: path.join(shots, 'outages-table-phone.png'), fullPage: true });
    await phone.context.close();
  });

  test('a program whose metrics show no outages kept: no availability section, its routes not asked', async () => {
    const asked = [];
    const { page, context } = await openWith(env.browser, env.orv.url, {
      '**/metrics': (route) => route.fulfill({ status: 200, contentType: 'text/plain', body: metrics('none').replace(/^orvane_outage.*\n/m, '') }),
      '**/api/{uptime,outages}*': (route) => {
        asked.push(route.request().url());
        return route.abort();
      },
    });
    // A report after the first one's request: its metrics come after those of the first.
    const answered = page.waitForResponse((r) => r.url().endsWith('/metrics'));
    await page.evaluate(() => update({ Level: 'Offline', Connected: false }));
    await (await answered).finished();
    assert.equal(await page.isHidden('#availability'), true);
    assert.deepEqual(asked, []);
    await context.close();
  });

  test('availability never rounds a loss up to 100 %', async () => {
    const { page, context } = await openWith(env.browser, env.orv.url, {});
    const shown = await page.evaluate(() => [0.99999, 0.5, 0, 1, -0.1].map(fmtAvailable));
    assert.deepEqual(shown, ['99.99%', '50.00%', '0.00%', '100%', '0.00%']);
    await context.close();
  });

  // Each row: what the outages route answers, the caption and the rows shown.
  const many = Array.from({ length: 25 }, (_, i) => outage(new Date(Date.UTC(2026, 1, 25 - i)).toISOString(), 60, 'Poor', 'dns'));
  const lists = [
    ['no outage', json([]), 'Outages in the last 30 days', [['None']]],
    ['more outages than rows', json(many), 'Latest 20 of 25 outages in the last 30 days', 20],
    ['a reply that is not a list', json({ outages: [] }), 'Outages in the last 30 days', [['Not available: the reply was not a list']]],
    ['an error reply', json('{"error":"days must be 1 to 400"}', 400), 'Outages in the last 30 days',
      [['Not available: HTTP 400: days must be 1 to 400']]],
  ];
  for (const [name, handler, caption, rows] of lists) {
    test(`outage table: ${name}`, async () => {
      const { page, context } = await openWith(env.browser, env.orv.url, { '**/api/outages?days=30': handler });
      await tableLoaded(page);
      const shown = await readOutages(page);
      assert.equal(shown.caption, caption, name);
      if (typeof rows === 'number') assert.equal(shown.rows.length, rows, name);
      else assert.deepEqual(shown.rows, rows, name);
      await context.close();
    });
  }

  test('one line under the score says where the trouble is, and none while there is none', async () => {
    let where = null;
    const { page, context } = await openWith(env.browser, env.orv.url, {
      '**/metrics': (route) => (where === undefined
        ? route.fulfill({ status: 200, contentType: 'text/plain; version=0.0.4', body: 'orvane_connected 1\n' })
        : metricsRoute(where)(route)),
    });
    const cases = [
      ['local', 'Trouble in your network: this machine does not reach its router'],
      ['upstream', 'Trouble with your provider: the router answers, the internet past it does not'],
      ['dns', 'Trouble with DNS: names do not resolve'],
      ['http', 'Trouble with the web check: the test page does not answer'],
      ['unknown', 'Trouble, but where is unknown: the router cannot be checked'],
      ['none', null],
      // A program without the series: no line.
      [undefined, null],
    ];
    for (const [value, line] of cases) {
      where = value;
      const answered = page.waitForResponse((r) => r.url().endsWith('/metrics'));
      await page.evaluate(() => update({ Level: 'Poor', Score: 30, Connected: true }));
      await (await answered).finished();
      await page.waitForFunction((want) => {
        const l = document.getElementById('whereLine');
        return want === null ? l.hidden : !l.hidden && l.textContent === want;
      }, line);
      if (value === 'upstream') {
        await settle(page);
        await page.screenshot({ path: path.join(shots, 'where-line.png') });
        assert.deepEqual(await seriousViolations(page), []);
      }
    }
    await context.close();
  });
});

describe('dashboard and a real outage', { skip }, () => {
  // An hour between cycles: every cycle here is one the test asks for.
  const env = withOrvaneAndBrowser({ configToml: 'notifications = true\ninterval_seconds = 3600\n' });
  const shots = artifactsDir();
  const check = () => fetch(`${env.orv.url}/api/check`, { method: 'POST' }).then((r) => r.json());

  after(() => setEchoIgnored(false));

  test('an outage of two cycles without echoes: the line under the score while it lasts, then the table, the sums and the CSV', async (t) => {
    if ((await fetch(`${env.orv.url}/api/uptime`)).status === 404) {
      t.skip('this build keeps no outages (no /api/uptime)');
      return;
    }
    const { page, context } = await openPage(env.browser, env.orv.url);
    await page.waitForFunction(() => /^\u{1F7E2} /u.test(document.getElementById('status').textContent));
    assert.equal(await page.isHidden('#whereLine'), true);

    setEchoIgnored(true);
    // The DNS and web fixtures still answer, so the level drops to Poor rather than
    // Offline; either is an outage.
    const levels = [];
    for (let i = 0; i < 2; i++) levels.push((await check()).Level);
    for (const level of levels) assert.ok(['Poor', 'Offline'].includes(level), `level ${level}`);
    await page.waitForFunction(() => !document.getElementById('whereLine').hidden);
    const line = await page.textContent('#whereLine');
    await settle(page);
    await page.screenshot({ path: path.join(shots, 'outage-lasting.png'), fullPage: true });
    await page.waitForFunction(() => /ongoing/.test(document.getElementById('outageRows').textContent));

    setEchoIgnored(false);
    assert.notEqual((await check()).Level, 'Offline');
    await page.waitForFunction(() => document.getElementById('whereLine').hidden);
    await page.waitForFunction(() => !/ongoing|None/.test(document.getElementById('outageRows').textContent));

    const [row] = (await readOutages(page)).rows;
    const [stored] = await env.orv.getJSON('/api/outages?days=30');
    const started = localTime(stored.start, { date: true });
    const where = { local: 'your network', upstream: 'your provider', dns: 'DNS', http: 'the web check', unknown: 'unknown' }[stored.where];
    assert.equal(stored.worst, levels.includes('Offline') ? 'Offline' : 'Poor');
    assert.deepEqual(row.slice(0, 1).concat(row.slice(2)), [started, stored.worst, where]);
    assert.ok(line.length > 0 && where, `line "${line}", where ${stored.where}`);
    const [day] = await readAvailability(page);
    assert.match(day[0], /^\d+\.\d\d%$/);
    assert.match(day[1], /^1 outage, /);

    const download = page.waitForEvent('download');
    await page.click('#csvLink');
    const csv = fs.readFileSync(await (await download).path(), 'utf8').split('\n');
    assert.equal(csv[0], 'start,end,seconds,worst,lowest,where,cycles');
    assert.match(csv[1], new RegExp(`^${stored.start},${stored.end},`));
    await page.evaluate(() => document.getElementById('availTitle').scrollIntoView());
    await settle(page);
    await page.screenshot({ path: path.join(shots, 'outage-over.png'), fullPage: true });
    await context.close();
  });
});
