// Runs one browser test file under node's test runner and tells ctest what happened:
// node exits 0 for a file whose suites were all skipped, so a skip would pass for a
// pass. Here a file with a skipped suite or test exits 77 (ctest's skip status), or
// fails when the test command asks for every test to run (ORVANE_TESTS_REQUIRE=all);
// the skip reasons are printed either way.
//
//   node tests/browser/lib/run.mjs tests/browser/chart.test.mjs
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const SKIP_STATUS = 77;
const required = process.env.ORVANE_TESTS_REQUIRE === 'all';

function cannotRun(reasons) {
  for (const r of reasons) {
    console.log(required ? `FAIL: cannot run: ${r} (ORVANE_TESTS_REQUIRE=all: every test must run)` : `SKIP: ${r}`);
  }
  process.exit(required ? 1 : SKIP_STATUS);
}

const file = process.argv[2];
if (!file || process.argv.length !== 3) {
  console.error('usage: node run.mjs FILE.test.mjs');
  process.exit(2);
}

// The browser driver comes from npm (tests/browser/package.json), not from Debian.
try {
  await import('playwright-core');
} catch {
  cannotRun(['playwright-core is not installed: run npm install in tests/browser']);
}

// TAP twice: on standard output as it comes, for the log (and for a file that hangs
// until ctest ends it), and in a file, whose skip directives say which tests were
// skipped.
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'orvane-node-test-'));
const tap = path.join(dir, 'results.tap');
let result;
let lines = [];
try {
  result = spawnSync(process.execPath, ['--test', '--test-reporter=tap', '--test-reporter-destination=stdout',
    '--test-reporter=tap', `--test-reporter-destination=${tap}`, file], { stdio: 'inherit' });
  if (fs.existsSync(tap)) lines = fs.readFileSync(tap, 'utf8').split('\n');
} finally {
  fs.rmSync(dir, { recursive: true, force: true });
}
if (result.error) throw result.error;
if (result.status !== 0) process.exit(result.status ?? 1);

// "ok 3 - name # SKIP reason", at any depth; TAP escapes a "#" in the text as "\#".
const skipped = [];
for (const line of lines) {
  const m = /^\s*ok \d+ - (.*?) # SKIP(?: (.*))?$/.exec(line);
  if (m) skipped.push(`${m[1]}: ${m[2] || 'skipped'}`.replaceAll('\\#', '#'));
}
if (skipped.length) cannotRun(skipped);
