// Reading the dashboard's state the way a user sees it, for assertions.

// An instant (any RFC 3339 text) as the page's zone (lib/browser.mjs, +05:30 since
// 1945) and locale write it: "14:45:30", or with the date "01/03/2025, 14:45:30". Worked
// out from the UTC fields, apart from the browser's own formatting.
export function localTime(instant, { date = false } = {}) {
  const t = new Date(Date.parse(instant) + 330 * 60_000);
  const two = (n) => String(n).padStart(2, '0');
  const time = `${two(t.getUTCHours())}:${two(t.getUTCMinutes())}:${two(t.getUTCSeconds())}`;
  return date ? `${two(t.getUTCDate())}/${two(t.getUTCMonth() + 1)}/${t.getUTCFullYear()}, ${time}` : time;
}

export const LEVEL_COLORS = {
  Excellent: '#2ecc71',
  Good: '#3498db',
  Fair: '#f1c40f',
  Poor: '#e67e22',
  Offline: '#e74c3c',
};

// "#3498db" -> "rgb(52, 152, 219)", the form the browser reports colours in.
export function rgb(hex) {
  const n = parseInt(hex.slice(1), 16);
  return `rgb(${(n >> 16) & 255}, ${(n >> 8) & 255}, ${n & 255})`;
}

const CARDS = ['latency', 'jitter', 'loss', 'dns', 'ttfb', 'score'];

// Texts, bar widths (percent, as set) and ring state of the report part of the page.
export function readReport(page) {
  return page.evaluate((cards) => {
    const $ = (id) => document.getElementById(id);
    const rgbOf = (hex) => {
      const n = parseInt(hex.slice(1), 16);
      return `rgb(${(n >> 16) & 255}, ${(n >> 8) & 255}, ${n & 255})`;
    };
    const arc = $('ringArc');
    const out = {
      status: $('status').textContent,
      score: $('scoreValue').textContent,
      level: $('levelText').textContent,
      lastUpdate: $('lastUpdate').textContent,
      // The values set, not the computed ones, which lag behind during the transition.
      ringOffset: parseFloat(arc.style.strokeDashoffset || arc.getAttribute('stroke-dashoffset')),
      ringDash: parseFloat(arc.getAttribute('stroke-dasharray')),
      ringColor: arc.style.stroke || rgbOf(arc.getAttribute('stroke')),
      values: {},
      bars: {},
      scoreBarColor: $('scoreBar').style.backgroundColor,
    };
    for (const c of cards) {
      out.values[c] = $(c === 'score' ? 'scoreCardValue' : c + 'Value').textContent;
      out.bars[c] = parseFloat($(c + 'Bar').style.width || '0');
    }
    return out;
  }, CARDS);
}

// The command log as shown: one object per entry, top first.
export function readCommandLog(page) {
  return page.evaluate(() =>
    [...document.querySelectorAll('#cmdLog .cmd-entry')].map((e) => {
      const out = e.querySelector('.cmd-output');
      const label = e.querySelector('.cmd-label');
      return {
        label: label.textContent,
        labelShown: label.innerText,
        labelColor: getComputedStyle(label).color,
        time: e.querySelector('.cmd-time').textContent,
        command: e.querySelector('.cmd-line').textContent,
        status: e.querySelector('.cmd-status').textContent,
        statusColor: getComputedStyle(e.querySelector('.cmd-status')).color,
        duration: e.querySelector('.dur').textContent,
        error: e.querySelector('.cmd-error')?.textContent ?? null,
        output: out ? out.textContent : null,
        outputVisible: out ? out.getBoundingClientRect().height > 0 : false,
      };
    }),
  );
}

// Shares, raw values, switches and the interval of the settings panel.
export function readSettings(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const w = {};
    for (const id of ['wLatency', 'wJitter', 'wPacketLoss', 'wDNS', 'wTTFB']) {
      w[id] = { value: $(id).value, shown: $(id + 'Value').textContent, share: $(id + 'Share').textContent };
    }
    return {
      open: !$('settingsPanel').hidden,
      gearShown: $('settingsBtn').getBoundingClientRect().width > 0,
      checks: { Ping: $('chkPing').checked, DNS: $('chkDNS').checked, HTTP: $('chkHTTP').checked },
      interval: $('interval').value,
      intervalShown: $('intervalValue').textContent,
      shares: Object.values(w).map((x) => x.share),
      weights: w,
    };
  });
}
