// The line saying where the trouble is, as the page shows what the program's metrics give.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { artifactsDir, openPage, settle } from './lib/browser.mjs';
import { skipReason } from './lib/orvane.mjs';
import { withOrvaneAndBrowser } from './lib/suite.mjs';
import { seriousViolations } from './lib/axe.mjs';

const skip = skipReason() || false;

// Opens the page with the routes given answered by the test.
async function openWith(browser, url, routes) {
  const opened = await openPage(browser, null);
  for (const [pattern, handler] of Object.entries(routes)) await opened.page.route(pattern, handler);
  await opened.page.goto(url);
  await opened.page.waitForFunction(() => document.getElementById('status').textContent !== 'Connecting...');
  return opened;
}

describe('dashboard diagnosis', { skip }, () => {
  const env = withOrvaneAndBrowser();
  const shots = artifactsDir();

  test('one line under the score says where the trouble is, and none while there is none', async () => {
    let where = null;
    const { page, context } = await openWith(env.browser, env.orv.url, {
      '**/metrics': (route) => route.fulfill({
        status: 200,
        contentType: 'text/plain; version=0.0.4',
        body: '# TYPE orvane_diagnosis gauge\n' + ['none', 'dns', 'http', 'local', 'unknown', 'upstream']
          .map((w) => `orvane_diagnosis{where="${w}"} ${w === where ? 1 : 0}\n`).join('') + 'orvane_connected 1\n',
      }),
    });
    const cases = [
      ['local', 'Trouble in your network: this machine does not reach its router'],
      ['upstream', 'Trouble with your provider: the router answers, the internet past it does not'],
      ['dns', 'Trouble with DNS: names do not resolve'],
      ['http', 'Trouble with the web check: the test page does not answer'],
      ['unknown', 'Trouble, but where is unknown: the router cannot be checked'],
      ['none', null],
      // A program without the series: no line.
      [null, null],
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
