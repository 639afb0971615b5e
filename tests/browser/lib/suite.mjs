// The usual set-up of a test file: one program (started as startOrvane takes it, and
// past its first cycle) and one browser for all the tests of the file.
import { before, after } from 'node:test';
import { launchBrowser } from './browser.mjs';
import { startOrvane } from './orvane.mjs';

// Returns an object whose `orv` and `browser` are set once the file's tests start.
export function withOrvaneAndBrowser(options) {
  const env = { orv: null, browser: null };
  before(async () => {
    env.orv = await startOrvane(options);
    await env.orv.waitForLog(/\[quality\] /, 15000);
    env.browser = await launchBrowser();
  });
  after(async () => {
    await env.browser?.close();
    await env.orv?.stop();
  });
  return env;
}
