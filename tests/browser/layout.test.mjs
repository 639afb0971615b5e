// The page at a desktop and at phone widths: nothing wider than the window, the
// settings panel within it, and screenshots of each for a person to look at.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { artifactsDir, launchBrowser, openPage } from './lib/browser.mjs';
import { setEchoIgnored, startOrvane, skipReason, waitFor } from './lib/orvane.mjs';

const skip = skipReason() || false;

// Three hours of scores, one every five minutes, wandering between levels.
function seed(now) {
  const level = (s) => (s >= 80 ? 'Excellent' : s >= 60 ? 'Good' : s >= 40 ? 'Fair' : s >= 20 ? 'Poor' : 'Offline');
  return Array.from({ length: 36 }, (_, i) => {
    const score = Math.round(Math.max(0, Math.min(100, 72 + 22 * Math.sin(i / 4) - (i === 20 ? 60 : 0))) * 10) / 10;
    return { ts: new Date(now - (36 - i) * 5 * 60_000).toISOString(), score, level: level(score) };
  });
}

describe('dashboard layout', { skip }, () => {
  let orv;
  let browser;
  const shots = artifactsDir();

  before(async () => {
    // One drop and one recovery, so the log holds a record of each kind.
    setEchoIgnored(true);
    orv = await startOrvane({
      history: seed(Date.now()),
      onPoor: 'echo "quality dropped, paging the on-call phone"; sleep 0.2; echo done',
      onRecover: 'echo recovered',
    });
    await waitFor(async () => (await orv.getJSON('/api/commands')).length === 1, { timeoutMs: 30000, what: 'the on-poor record' });
    setEchoIgnored(false);
    await fetch(`${orv.url}/api/check`, { method: 'POST' });
    await waitFor(async () => (await orv.getJSON('/api/commands')).length === 2, { timeoutMs: 30000, what: 'the on-recover record' });
    browser = await launchBrowser();
  });

  after(async () => {
    setEchoIgnored(false);
    await browser?.close();
    await orv?.stop();
  });

  const widths = [
    { name: 'desktop', width: 1280, height: 900 },
    { name: 'phone', width: 390, height: 844 },
    { name: 'narrow-phone', width: 375, height: 667 },
  ];
  for (const { name, width, height } of widths) {
    test(`${width} px wide: nothing overflows and every control stays reachable`, async () => {
      const { page, context, consoleErrors } = await openPage(browser, orv.url, { width, height, deviceScaleFactor: 2 });
      await page.waitForFunction(() => document.querySelectorAll('#cmdLog .cmd-entry').length === 2);
      await page.waitForFunction(() => window.__canvasTexts.some((t) => t.text === '100'));
      // Let the bars and the ring finish their transitions before the picture.
      await page.evaluate(() => Promise.all(document.getAnimations().map((a) => a.finished)));

      const fit = await page.evaluate(() => ({
        scroll: document.documentElement.scrollWidth,
        inner: innerWidth,
        column: document.querySelector('main').getBoundingClientRect().width,
      }));
      assert.ok(fit.scroll <= fit.inner, `page is ${fit.scroll} px wide in a ${fit.inner} px window`);
      assert.ok(fit.column <= 800, `column ${fit.column} px`);
      for (const id of ['#settingsBtn', '#checkBtn', '#range1h', '#range3d']) {
        const r = await page.$eval(id, (e) => e.getBoundingClientRect().toJSON());
        assert.ok(r.left >= 0 && r.right <= fit.inner, `${id} within the window: ${JSON.stringify(r)}`);
      }
      await page.screenshot({ path: path.join(shots, `dashboard-${name}.png`), fullPage: true });

      await page.click('#cmdLog .cmd-entry >> nth=1');
      await page.click('#settingsBtn');
      const panel = await page.$eval('#settingsPanel', (p) => p.getBoundingClientRect().toJSON());
      assert.ok(panel.left >= 0 && panel.right <= fit.inner, `panel within the window: ${JSON.stringify(panel)}`);
      await page.screenshot({ path: path.join(shots, `dashboard-${name}-settings.png`) });
      assert.deepEqual(consoleErrors, []);
      await context.close();
    });
  }
});
