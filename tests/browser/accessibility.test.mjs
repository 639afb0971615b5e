// The page checked by axe-core in each of its main states, against the real program:
// no serious or critical finding. Each state is also kept as a screenshot.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { artifactsDir, openPage, settle } from './lib/browser.mjs';
import { skipReason } from './lib/orvane.mjs';
import { withOrvaneAndBrowser } from './lib/suite.mjs';
import { seriousViolations } from './lib/axe.mjs';

const skip = skipReason() || false;

const now = new Date().toISOString();
const RECORDS = [
  { id: 1, label: 'on-poor', command: 'notify "down"', output: 'sent\n', success: true, duration: '12ms', started: now },
  { id: 2, label: 'on-recover', command: 'false', output: '', success: false, duration: '3ms', error: 'exit status 1', started: now },
];

const json = (body) => (route) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(body) });

// Each state: how to reach it once the first report is shown.
const STATES = [
  { name: 'loaded', reach: async () => {} },
  {
    name: 'commands',
    routes: { '**/api/commands': json(RECORDS) },
    reach: async (page) => {
      await page.waitForFunction(() => document.querySelectorAll('#cmdLog .cmd-entry').length === 2);
      await page.click('#cmdLog .cmd-entry >> nth=0');
    },
  },
  {
    name: 'settings-saved',
    reach: async (page) => {
      await page.click('#settingsBtn');
      await page.click('#saveBtn');
      await page.waitForFunction(() => document.getElementById('saveMsg').textContent === 'Settings saved');
    },
  },
  {
    name: 'check-failed',
    routes: { '**/api/check': (route) => route.fulfill({ status: 500, contentType: 'text/plain', body: 'check broke\n' }) },
    reach: async (page) => {
      await page.click('#checkBtn');
      await page.waitForFunction(() => document.getElementById('checkMsg').textContent.startsWith('Check failed'));
    },
  },
  {
    name: 'connection-lost',
    reach: async (page) => {
      await page.route('**/api/{stream,quality}', (route) => route.abort('connectionrefused'));
      await page.evaluate(() => openStream());
      await page.waitForFunction(() => document.getElementById('status').textContent === 'Connection lost, retrying\u2026');
    },
  },
];

describe('dashboard accessibility', { skip }, () => {
  const env = withOrvaneAndBrowser();
  const shots = artifactsDir();

  for (const { name, routes = {}, reach } of STATES) {
    test(`${name}: no serious or critical axe finding`, async () => {
      const { page, context } = await openPage(env.browser, null);
      for (const [pattern, handler] of Object.entries(routes)) await page.route(pattern, handler);
      await page.goto(env.orv.url);
      await page.waitForFunction(() => /^\u{1F7E2} /u.test(document.getElementById('status').textContent));
      await reach(page);
      await settle(page);
      await page.screenshot({ path: path.join(shots, `a11y-${name}.png`), fullPage: true });
      assert.deepEqual(await seriousViolations(page), [], name);
      await context.close();
    });
  }

  test('the score ring is named with the score and level it shows', async () => {
    const { page, context } = await openPage(env.browser, null);
    await page.route('**/api/{stream,quality}', () => {});
    await page.goto(env.orv.url);
    assert.equal(await page.getAttribute('#ring', 'aria-label'), 'Score not known yet');
    await page.evaluate(() => update({ Level: 'Good', Score: 72.4, Connected: true }));
    assert.equal(await page.getByRole('img', { name: 'Score 72 of 100, Good' }).count(), 1);
    await page.evaluate(() => update({ Connected: false }));
    assert.equal(await page.getByRole('img', { name: 'Score 0 of 100, Unknown' }).count(), 1);
    await context.close();
  });
});
