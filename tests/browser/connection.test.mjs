// The page and a server that goes away: it says the connection is lost, how old the
// reading it still shows is, that the controls failed and why, and when the server
// is back. Against the real program, stopped and started again or frozen.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { artifactsDir, openPage, settle } from './lib/browser.mjs';
import { skipReason } from './lib/orvane.mjs';
import { withOrvaneAndBrowser } from './lib/suite.mjs';
import { readReport } from './lib/dashboard.mjs';

const skip = skipReason() || false;
const LOST = 'Connection lost, retrying\u2026';

function readLink(page) {
  return page.evaluate(() => ({
    status: document.getElementById('status').textContent,
    note: document.getElementById('connNote').textContent,
    stale: document.getElementById('readings').classList.contains('stale'),
  }));
}

// Seconds in "Last report N s ago" (or "M min N s ago", "M min ago"), or NaN. The
// report shown may already be old when the server goes quiet, so a minute is possible.
function ageOf(note) {
  const m = /^Last report (?:(\d+) min)? ?(?:(\d+) s)? ago$/.exec(note);
  return m && (m[1] || m[2]) ? Number(m[1] || 0) * 60 + Number(m[2] || 0) : NaN;
}

describe('dashboard and a lost server', { skip }, () => {
  const env = withOrvaneAndBrowser();
  const shots = artifactsDir();

  test('a stopped server: lost with the age of the last report, failed controls say so, then back', async () => {
    const { page, context } = await openPage(env.browser, env.orv.url);
    await page.waitForFunction(() => /^\u{1F7E2} /u.test(document.getElementById('status').textContent));
    const shown = await readReport(page);
    assert.deepEqual(await readLink(page), { status: shown.status, note: '', stale: false });

    await env.orv.kill();
    await page.waitForFunction((lost) => document.getElementById('status').textContent === lost, LOST);
    let link = await readLink(page);
    assert.equal(link.stale, true);
    const age = ageOf(link.note);
    assert.ok(age >= 0, `note: ${link.note}`);
    // The age goes on counting while the server is away.
    await page.waitForFunction((a) => {
      const m = /^Last report (\d+) s ago$/.exec(document.getElementById('connNote').textContent);
      return m && Number(m[1]) > a;
    }, age);
    // The last reading stays on the page, figures unchanged.
    const kept = await readReport(page);
    assert.deepEqual({ ...kept, status: shown.status }, shown);

    await page.click('#checkBtn');
    await page.waitForFunction(() => !document.getElementById('checkBtn').disabled);
    assert.equal(await page.textContent('#checkMsg'), 'Check failed: the server did not answer');
    await page.click('#settingsBtn');
    await page.click('#saveBtn');
    await page.waitForFunction(() => document.getElementById('saveMsg').textContent.startsWith('Not saved'));
    assert.equal(await page.textContent('#saveMsg'), 'Not saved: the server did not answer');
    await page.click('#closeSettings');
    await settle(page);
    await page.screenshot({ path: path.join(shots, 'connection-lost.png'), fullPage: true });
    assert.equal((await readLink(page)).status, LOST, 'a failed request does not end the lost state');

    await env.orv.start();
    await page.waitForFunction(() => document.getElementById('connNote').textContent === 'Connection restored', null, { timeout: 15000 });
    link = await readLink(page);
    assert.equal(link.stale, false);
    // The new run's first report may come before its first cycle: not connected yet.
    assert.match(link.status, /^(\u{1F7E2}|\u{1F534}) (Excellent|Good|Fair|Poor|Offline)$/u);
    await settle(page);
    await page.screenshot({ path: path.join(shots, 'connection-restored.png'), fullPage: true });

    await page.click('#checkBtn');
    await page.waitForFunction(() => document.getElementById('checkMsg').textContent.startsWith('Check complete'), null, { timeout: 30000 });
    const r = await readReport(page);
    assert.equal(await page.textContent('#checkMsg'), `Check complete: ${r.level}, score ${r.score}`);
    await context.close();
  });

  test('a frozen server, whose stream stays open and silent, is noticed after a quiet spell', async () => {
    const { page, context } = await openPage(env.browser, null);
    await page.clock.install();
    await page.goto(env.orv.url);
    await page.waitForFunction(() => /^\u{1F7E2} /u.test(document.getElementById('status').textContent));
    env.orv.freeze(true);
    try {
      // Half a minute of silence, then the question that gets no answer in time.
      await page.clock.fastForward(31_000);
      await page.clock.fastForward(6_000);
      await page.waitForFunction((lost) => document.getElementById('status').textContent === lost, LOST);
      const age = ageOf((await readLink(page)).note);
      assert.ok(age >= 36, `age ${age}`);
    } finally {
      env.orv.freeze(false);
    }
    // Thawed, the server answers the stream the page opened again.
    await page.waitForFunction(() => document.getElementById('connNote').textContent === 'Connection restored', null, { timeout: 15000 });
    assert.equal((await readLink(page)).stale, false);
    await context.close();
  });
});
