// A stand-in for the program's HTTP interface, serving the page file itself and canned
// replies, for working on the page by hand when no build is at hand:
//   node tests/browser/lib/mock-server.mjs [PORT]     (loopback only)
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const pagePath = path.resolve(here, '../../../web/dashboard.html');

function sampleHistory(count) {
  const now = Date.now();
  const levels = [[80, 'Excellent'], [60, 'Good'], [40, 'Fair'], [20, 'Poor'], [-1, 'Offline']];
  return Array.from({ length: count }, (_, i) => {
    const score = Math.max(0, Math.min(100, 70 + 25 * Math.sin(i / 7) - (i % 23 === 0 ? 55 : 0)));
    return {
      ts: new Date(now - (count - 1 - i) * 60_000).toISOString(),
      score,
      level: levels.find(([min]) => score >= min)[1],
    };
  });
}

export function startMock({ port = 0 } = {}) {
  const state = {
    report: {
      Level: 'Good', Score: 72.4, Latency: 23_456_789, Jitter: 1_234_567, PacketLoss: 0,
      DNSTime: 12_345_678, TTFB: 145_000_000, Connected: true, Timestamp: new Date().toISOString(),
    },
    commands: [
      {
        id: 1, label: 'on-poor', command: 'notify-ops "link poor"', output: 'sent\n<b>not bold</b>\n',
        success: true, duration: '15ms', started: new Date().toISOString(), finished: new Date().toISOString(),
      },
      {
        id: 2, label: 'on-recover', command: 'false', output: '', success: false, duration: '3ms',
        error: 'exit status 1', started: new Date().toISOString(), finished: new Date().toISOString(),
      },
    ],
    config: {
      Notifications: true, IntervalSeconds: 30, Checks: { Ping: true, DNS: true, HTTP: true },
      Weights: { Latency: 30, Jitter: 15, PacketLoss: 30, DNS: 10, TTFB: 15 },
    },
    history: sampleHistory(180),
    where: 'upstream',
    uptime: {
      '24h': { monitored: 86400, down: 420, available: 0.9951, outages: 2 },
      '7d': { monitored: 604800, down: 4020, available: 0.99335, outages: 5 },
      '30d': { monitored: 2592000, down: 9000, available: 0.99653, outages: 11 },
    },
    outages: [
      { start: new Date(Date.now() - 3_600_000).toISOString(), end: null, seconds: 95, worst: 'Offline', lowest: 0, where: 'local', cycles: 4 },
      { start: new Date(Date.now() - 86_400_000).toISOString(), end: new Date(Date.now() - 86_000_000).toISOString(),
        seconds: 400, worst: 'Poor', lowest: 31, where: 'upstream', cycles: 14 },
    ],
    streams: new Set(),
    seq: 0,
  };

  const json = (res, v) => {
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(v) + '\n');
  };

  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    switch (url.pathname) {
      case '/':
        res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
        res.end(fs.readFileSync(pagePath));
        return;
      case '/api/quality':
        return json(res, state.report);
      case '/api/commands':
        return json(res, state.commands);
      case '/api/history': {
        const hours = Number(url.searchParams.get('hours')) || 24;
        const since = Date.now() - hours * 3_600_000;
        return json(res, state.history.filter((e) => Date.parse(e.ts) >= since));
      }
      case '/api/config':
        if (req.method === 'PUT') {
          let body = '';
          req.on('data', (c) => (body += c));
          req.on('end', () => {
            const v = JSON.parse(body);
            state.config = { ...state.config, Checks: v.Checks, Weights: v.Weights };
            if (v.IntervalSeconds >= 5) state.config.IntervalSeconds = v.IntervalSeconds;
            json(res, state.config);
          });
          return;
        }
        return json(res, state.config);
      case '/api/check':
        setTimeout(() => {
          state.report = { ...state.report, Timestamp: new Date().toISOString() };
          json(res, state.report);
        }, 800);
        return;
      case '/api/uptime':
        return json(res, state.uptime);
      case '/api/outages':
        return json(res, state.outages);
      case '/metrics':
        res.writeHead(200, { 'Content-Type': 'text/plain; version=0.0.4' });
        res.end(`orvane_diagnosis{where="${state.where}"} 1\n`);
        return;
      case '/api/stream': {
        res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
        res.write(`id: ${++state.seq}\nevent: quality\ndata: ${JSON.stringify(state.report)}\n\n`);
        for (const c of state.commands) res.write(`id: ${c.id}\nevent: command\ndata: ${JSON.stringify(c)}\n\n`);
        state.streams.add(res);
        req.on('close', () => state.streams.delete(res));
        return;
      }
      default:
        res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' });
        res.end('404 page not found\n');
    }
  });

  return new Promise((resolve) => {
    server.listen(port, '127.0.0.1', () => {
      resolve({
        state,
        url: `http://127.0.0.1:${server.address().port}`,
        push(event, data) {
          for (const res of state.streams) res.write(`id: ${++state.seq}\nevent: ${event}\ndata: ${JSON.stringify(data)}\n\n`);
        },
        close() {
          for (const res of state.streams) res.destroy();
          return new Promise((r) => server.close(r));
        },
      });
    });
  });
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const mock = await startMock({ port: Number(process.argv[2]) || 0 });
  console.log(`mock on ${mock.url}`);
}
