// Starts the real program for a browser test: headless, listening on loopback, its
// probes aimed at loopback fixtures, its settings and history in a private home.
// Only meant to run inside tests/support/netns-run.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const BIN = process.env.ORVANE_BIN || '';
const SOURCE = process.env.ORVANE_SOURCE || path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');

// Why the tests cannot run here, or '' when they can.
export function skipReason() {
  if (process.env.ORVANE_IN_NETNS !== '1') return 'not inside a private network namespace (run through tests/support/netns-run)';
  if (!BIN) return 'ORVANE_BIN is not set';
  try {
    fs.accessSync(BIN, fs.constants.X_OK);
  } catch {
    return `ORVANE_BIN ${BIN} is not executable`;
  }
  if (!fs.existsSync('/usr/bin/chromium')) return '/usr/bin/chromium is missing';
  return '';
}

// Resolves once `predicate` holds, polling; rejects after `timeoutMs` with `what`.
export async function waitFor(predicate, { timeoutMs = 15000, intervalMs = 50, what = 'condition' } = {}) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await predicate();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
    await new Promise((r) => setTimeout(r, intervalMs));
  }
}

// A process whose output lines are kept (appended to `lines`), with a wait for a line
// of this process matching a pattern.
function watch(child, lines = []) {
  const first = lines.length;
  const waiters = new Set();
  const onLine = (line) => {
    lines.push(line);
    for (const w of waiters) if (w.re.test(line)) w.done(null, line);
  };
  readline.createInterface({ input: child.stdout }).on('line', onLine);
  readline.createInterface({ input: child.stderr }).on('line', onLine);
  // 'close' comes after the last output line has been read.
  const exited = new Promise((resolve) => child.once('close', (code, signal) => resolve({ code, signal })));
  return {
    lines,
    exited,
    waitForLine(re, timeoutMs = 15000) {
      return new Promise((resolve, reject) => {
        const seen = lines.slice(first).find((l) => re.test(l));
        if (seen) return resolve(seen);
        const w = {
          re,
          done(err, line) {
            clearTimeout(timer);
            waiters.delete(w);
            if (err) reject(err);
            else resolve(line);
          },
        };
        const timer = setTimeout(
          () => w.done(new Error(`no line matching ${re} within ${timeoutMs} ms; output:\n${lines.join('\n')}`)),
          timeoutMs);
        waiters.add(w);
        exited.then(({ code, signal }) => {
          if (waiters.has(w)) {
            w.done(new Error(`process ended (${code ?? signal}) before a line matching ${re}; output:\n${lines.join('\n')}`));
          }
        });
      });
    },
  };
}

async function stopProcess(child, exited) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), 8000);
  await exited;
  clearTimeout(timer);
}

// One network peer from tests/support/fixtures.py ("dns", "http", or "port": a port held
// for the program, which takes its port as an option and refuses port 0); `control` is a
// file whose "key=value" words change its settings for later requests.
export async function startFixture(kind, args = []) {
  const child = spawn('python3', [path.join(SOURCE, 'tests/support/fixtures.py'), kind, ...args], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const w = watch(child);
  const line = await w.waitForLine(/^PORT \d+$/, 10000);
  return {
    port: Number(line.split(' ')[1]),
    stop: () => stopProcess(child, w.exited),
  };
}

// Ping gets no replies while this is on, so the quality drops to Offline.
export function setEchoIgnored(on) {
  execFileSync('sysctl', ['-qw', `net.ipv4.icmp_echo_ignore_all=${on ? 1 : 0}`]);
}

// Gives this private namespace one more address of its own, so a client can reach the
// program from an address that is not loopback. It goes on the namespace's loopback
// interface (dummy and veth links need kernel modules a container may lack); traffic
// to it stays inside the namespace.
export function addLocalAddress(address) {
  execFileSync('ip', ['addr', 'add', `${address}/32`, 'dev', 'lo']);
}

// Starts build/orvane. Options:
//   history:   score entries written to the history file before start
//   configToml: text of the settings file written before start
//   onPoor, onRecover: hook commands
//   httpDelayMs, dnsDelayMs: delays of the fixtures
//   listen: the address to listen on (default 127.0.0.1), also the host of `url`
//           (127.0.0.1 for 0.0.0.0)
export async function startOrvane({ history, configToml, onPoor, onRecover, httpDelayMs = 0, dnsDelayMs = 0, listen = '127.0.0.1' } = {}) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'orvane-browser-'));
  const configDir = path.join(home, '.config');
  const dataDir = path.join(home, '.local/share/orvane');
  fs.mkdirSync(dataDir, { recursive: true });
  if (history) fs.writeFileSync(path.join(dataDir, 'score_history.json'), JSON.stringify(history));
  if (configToml) {
    fs.mkdirSync(path.join(configDir, 'orvane'), { recursive: true });
    fs.writeFileSync(path.join(configDir, 'orvane/config.toml'), configToml);
  }

  const httpControl = path.join(home, 'http-fixture.ctl');
  const dns = await startFixture('dns', ['--delay-ms', String(dnsDelayMs)]);
  const web = await startFixture('http', ['--status', '204', '--delay-ms', String(httpDelayMs), '--control', httpControl]);
  // Held for the whole run, so that no other socket takes it between restarts either.
  const held = await startFixture('port');
  const port = held.port;
  const args = [
    '-no-gui',
    '-addr', `${listen}:${port}`,
    '-ping-target', '127.0.0.1',
    '-dns-server', `127.0.0.1:${dns.port}`,
    '-dns-domain', 'example.test',
    '-probe-url', `http://127.0.0.1:${web.port}/generate_204`,
  ];
  if (onPoor) args.push('-on-poor', onPoor);
  if (onRecover) args.push('-on-recover', onRecover);

  const env = { ...process.env, HOME: home, XDG_CONFIG_HOME: configDir };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  delete env.SUDO_USER;
  const url = `http://${listen === '0.0.0.0' ? '127.0.0.1' : listen}:${port}`;
  // The program's output over all its runs.
  const log = [];
  let child;
  let w;

  const launch = async () => {
    child = spawn(BIN, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    w = watch(child, log);
    await w.waitForLine(/\[api\] Listening on http:\/\//, 15000);
    await waitFor(async () => {
      try {
        return (await fetch(`${url}/api/quality`)).ok;
      } catch {
        return false;
      }
    }, { what: `${url}/api/quality to answer` });
  };
  const stopAll = async () => {
    if (child) await stopProcess(child, w.exited);
    await Promise.all([dns.stop(), web.stop(), held.stop()]);
    fs.rmSync(home, { recursive: true, force: true });
  };
  try {
    await launch();
  } catch (err) {
    await stopAll();
    throw err;
  }

  return {
    url,
    home,
    configFile: path.join(configDir, 'orvane/config.toml'),
    log,
    waitForLog: (re, timeoutMs) => w.waitForLine(re, timeoutMs),
    // Ends the program, keeping its files, fixtures and port for start().
    async kill() {
      await stopProcess(child, w.exited);
    },
    // Starts it again as before, on the same address and files.
    start: launch,
    // Freezes and thaws the running program: its sockets stay open but nothing answers.
    freeze(on) {
      child.kill(on ? 'SIGSTOP' : 'SIGCONT');
    },
    // Changes the HTTP fixture's delay for the requests that follow.
    setHttpDelay(ms) {
      fs.writeFileSync(httpControl, `delay_ms=${ms}\n`);
    },
    async getJSON(route) {
      const res = await fetch(url + route);
      if (!res.ok) throw new Error(`${route}: HTTP ${res.status}`);
      return res.json();
    },
    stop: stopAll,
  };
}
