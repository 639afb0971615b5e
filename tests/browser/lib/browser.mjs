// Headless Debian Chromium with nothing of its own going out: no background
// networking, component updates, sync or QUIC. Playwright gives it a fresh profile.
import fs from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';

export const CHROMIUM = '/usr/bin/chromium';

export function launchBrowser() {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

// A page that records what the chart canvas writes, which stream events arrived
// (window.__sseEvents, each seen before the page's own handlers run) and what the
// console reports. It shows times as a British reader in India would (LOCALE, ZONE:
// half an hour off whole hours, no summer time), whatever the machine's own settings,
// so that times on the page can be expected as literal texts.
export const LOCALE = 'en-GB';
export const ZONE = 'Asia/Kolkata';

export async function openPage(browser, url, { width = 1280, height = 900, deviceScaleFactor = 1 } = {}) {
  const context = await browser.newContext({ viewport: { width, height }, deviceScaleFactor, locale: LOCALE, timezoneId: ZONE });
  await context.addInitScript(() => {
    window.__sseEvents = [];
    const NativeEventSource = window.EventSource;
    window.EventSource = class extends NativeEventSource {
      constructor(...args) {
        super(...args);
        for (const type of ['quality', 'command']) {
          this.addEventListener(type, (e) => window.__sseEvents.push({ type, id: e.lastEventId, data: e.data }));
        }
      }
    };
    window.__canvasTexts = [];
    const fillText = CanvasRenderingContext2D.prototype.fillText;
    CanvasRenderingContext2D.prototype.fillText = function (text, x, y, ...rest) {
      if (this.canvas.id === 'chart') {
        window.__canvasTexts.push({ text: String(text), x, y, fill: String(this.fillStyle), font: this.font });
      }
      return fillText.call(this, text, x, y, ...rest);
    };
    const clearRect = CanvasRenderingContext2D.prototype.clearRect;
    CanvasRenderingContext2D.prototype.clearRect = function (...args) {
      // A redraw starts with a clear; keep only the texts of the latest drawing.
      if (this.canvas.id === 'chart') window.__canvasTexts = [];
      return clearRect.apply(this, args);
    };
  });
  const page = await context.newPage();
  const consoleErrors = [];
  page.on('console', (m) => {
    if (m.type() === 'error') consoleErrors.push(m.text());
  });
  page.on('pageerror', (e) => consoleErrors.push(String(e)));
  if (url) await page.goto(url);
  return { page, context, consoleErrors };
}

export function artifactsDir() {
  const dir = process.env.ORVANE_ARTIFACTS || path.resolve(process.cwd(), 'artifacts');
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

// Resolves once the running transitions have ended; one cut short by a newer value
// counts as ended.
export async function settle(page) {
  await page.evaluate(() => Promise.all(document.getAnimations().map((a) => a.finished.catch(() => {}))));
}
