// A page from another origin, in a real browser, against the running program: it may
// read the measurements and nothing more. It cannot change the settings, run a
// check, or read the settings, the command log or the event stream.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { launchBrowser, openPage } from './lib/browser.mjs';
import { startOrvane, skipReason } from './lib/orvane.mjs';

const skip = skipReason() || false;

describe('another origin', { skip }, () => {
  let orv;
  let other;
  let browser;

  before(async () => {
    // An hour between cycles: any cycle after the first would come from a request.
    orv = await startOrvane({ configToml: 'notifications = true\ninterval_seconds = 3600\n' });
    await orv.waitForLog(/\[quality\] /, 15000);
    other = http.createServer((req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end('<!doctype html><title>elsewhere</title>');
    });
    await new Promise((resolve) => other.listen(0, '127.0.0.1', resolve));
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    other?.close();
    await orv?.stop();
  });

  test('reads the report and the history, and is refused everything else', async () => {
    const settings = await orv.getJSON('/api/config');
    const cycles = () => orv.log.filter((l) => l.includes('[scheduler] check complete')).length;
    const cyclesBefore = cycles();

    const { page, context } = await openPage(browser, `http://127.0.0.1:${other.address().port}/`);
    const outcome = await page.evaluate(async (base) => {
      const attempt = async (route, init) => {
        try {
          const res = await fetch(base + route, init);
          return { status: res.status, body: await res.text() };
        } catch (e) {
          return { blocked: e.name };
        }
      };
      const stream = await new Promise((resolve) => {
        const es = new EventSource(base + '/api/stream');
        es.addEventListener('quality', () => { es.close(); resolve('read'); });
        es.onerror = () => { es.close(); resolve('blocked'); };
      });
      const zeroed = JSON.stringify({
        IntervalSeconds: 60,
        Checks: { Ping: false, DNS: false, HTTP: false },
        Weights: { Latency: 0, Jitter: 0, PacketLoss: 0, DNS: 0, TTFB: 0 },
      });
      return {
        quality: await attempt('/api/quality'),
        history: await attempt('/api/history'),
        config: await attempt('/api/config'),
        commands: await attempt('/api/commands'),
        stream,
        put: await attempt('/api/config', { method: 'PUT', headers: { 'Content-Type': 'application/json' }, body: zeroed }),
        // A POST without a body type needs no preflight: the browser sends it as it is.
        check: await attempt('/api/check', { method: 'POST' }),
      };
    }, orv.url);
    await context.close();

    assert.equal(outcome.quality.status, 200);
    assert.equal(typeof JSON.parse(outcome.quality.body).Score, 'number');
    assert.equal(outcome.history.status, 200);
    for (const what of ['config', 'commands', 'put', 'check']) {
      assert.deepEqual(outcome[what], { blocked: 'TypeError' }, what);
    }
    assert.equal(outcome.stream, 'blocked');

    // Nothing changed behind the refusals.
    assert.deepEqual(await orv.getJSON('/api/config'), settings);
    assert.equal(cycles(), cyclesBefore);
  });
});
