// kestrix-view in a real browser against the simulated card: the page shows the twelve
// inputs at their known levels, S0A's raw waveform is its square wave, "no card" appears
// when the card is stopped and clears when it is back; foreign requests are refused.
// Prints the page's update time, the program's CPU and memory. Exit 77: skipped (why is printed).
//
// Usage: node browser-test.mjs KESTRIX-SIM KESTRIX-VIEW KESTRIX NODE-MODULES OUTPUT-FOLDER
import { spawn, spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';

const [simBin, viewBin, kestrixBin, nodeModules, outDir] = process.argv.slice(2);
const SKIP = 77;
const soakSeconds = Number(process.env.KESTRIX_VIEW_SOAK_SECONDS || 62);
const children = [];
let failures = 0;

function check(ok, what) {
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${what}`);
  if (!ok) failures++;
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Starts a program and resolves with the first match of `pattern` on its standard output.
function start(cmd, args, env, pattern) {
  const child = spawn(cmd, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  children.push(child);
  let out = '';
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${path.basename(cmd)} printed no ${pattern}: ${out}`)), 20000);
    const look = (chunk) => {
      out += chunk;
      const m = out.match(pattern);
      if (m) { clearTimeout(timer); resolve({ child, match: m }); }
    };
    child.stdout.on('data', look);
    child.stderr.on('data', look);
    child.on('exit', (code) => reject(new Error(`${path.basename(cmd)} ended (${code}): ${out}`)));
  }).then((r) => { r.child.removeAllListeners('exit'); return r; });
}

function stop(child) {
  return new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) return resolve();
    child.once('exit', resolve);
    child.kill('SIGTERM');
  });
}

function request(url, { method = 'GET', headers = {} } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request(url, { method, headers: { 'Content-Length': 0, ...headers } }, (res) => {
      let body = '';
      res.on('data', (c) => { body += c; });
      res.on('end', () => resolve({ status: res.statusCode, body }));
    });
    req.on('error', reject);
    req.end();
  });
}

// Follows the page's event stream until `done` holds for a status message; resolves with it.
function statusUntil(base, done, what) {
  return new Promise((resolve, reject) => {
    let last = null;
    const req = http.get(`${base}events?window=0`, (res) => {
      let pending = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => {
        pending += chunk;
        let end;
        while ((end = pending.indexOf('\n\n')) >= 0) {
          const event = pending.slice(0, end);
          pending = pending.slice(end + 2);
          const m = event.match(/^event: status\ndata: (.*)$/m);
          if (!m) continue;
          last = JSON.parse(m[1]);
          if (done(last)) { clearTimeout(timer); req.destroy(); resolve(last); }
        }
      });
    });
    const timer = setTimeout(() => { req.destroy(); reject(new Error(`${what}: last status ${JSON.stringify(last)}`)); }, 20000);
    req.on('error', () => {});
  });
}

const simPattern = /KESTRIX_IP=(\S+) KESTRIX_CTRL_PORT=(\d+) KESTRIX_DATA_PORT=(\d+) KESTRIX_PORT=(\S+)/;
const urlPattern = /http:\/\/127\.0\.0\.1:(\d+)\/\S*/;

async function startSim(ctrl = 0, data = 0) {
  const { child, match } = await start(simBin, ['--ctrl-port', String(ctrl), '--data-port', String(data)], {}, simPattern);
  return { child, ip: match[1], ctrl: Number(match[2]), data: Number(match[3]), serial: match[4] };
}

function cpuTicks(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return Number(fields[11]) + Number(fields[12]);  // utime + stime
}
// CPU ticks of the browser's processes (children of this test, their children and so on):
// unlike the time an update takes, it does not grow when other programs share the machine.
function browserTicks() {
  const parent = new Map();
  const ticks = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (!stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')')).startsWith('chrom')) continue;
      parent.set(Number(entry), Number(fields[1]));
      ticks.set(Number(entry), Number(fields[11]) + Number(fields[12]));
    } catch { /* ended meanwhile */ }
  }
  const ours = (pid) => {
    for (let p = pid; p > 1; p = parent.get(p) ?? 0) if (parent.get(p) === process.pid) return true;
    return false;
  };
  let sum = 0;
  for (const [pid, t] of ticks) if (ours(pid)) sum += t;
  return sum;
}
const rssKiB = (pid) => Number(fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmRSS:\s+(\d+)/)[1]);

// The simulated card's inputs on the ±10 V range (637 codes a volt): DC level, sine and
// square amplitudes and noise, in volts.
const CODES = 637;
const INPUTS = {
  S0A: { dc: 0, sq: 4, noise: 0.004 }, S0B: { dc: 0.5, sine: 2, noise: 0.004 }, S0C: { dc: 1, noise: 0.002 },
  S0D: { dc: -1, noise: 0.02 }, S1A: { dc: 2.5, sine: 0.5 }, S1B: { dc: -2.5, noise: 0.01 },
  S1C: { dc: 0.25, sine: 5, noise: 0.004 }, S1D: { dc: 0.125, noise: 0.05 }, S2A: { dc: 3.3, noise: 0.003 },
  S2B: { dc: -0.75, sine: 1.25 }, S2C: { dc: 5, sq: 0.5, noise: 0.002 }, S2D: { dc: -4, noise: 0.001 },
};
function expected(w) {
  const swing = (w.sine || 0) + (w.sq || 0) + (w.noise || 0);
  const rms = Math.sqrt((w.sine || 0) ** 2 / 2 + (w.sq || 0) ** 2 + (w.noise || 0) ** 2 / 3) * CODES;  // noise: uniform
  const tol = 0.04 * swing * CODES + 3;  // the statistics sample the signal; the noise adds its part
  return { mean: w.dc * CODES, rms, min: (w.dc - swing) * CODES, max: (w.dc + swing) * CODES, tol };
}

async function main() {
  fs.mkdirSync(outDir, { recursive: true });

  // `kestrix-sim -- kestrix-view` prints the address of the page, and the page is there.
  // With --allow-control the address carries the token, and a range is set only with it.
  {
    const { child, match } = await start(simBin,
      ['--ctrl-port', '0', '--data-port', '0', '--', viewBin, '--http-port', '0', '--allow-control'], {}, urlPattern);
    const res = await request(match[0]);
    check(res.status === 200 && res.body.includes('kestrix-view'), `kestrix-sim -- kestrix-view serves ${match[0]}`);
    const token = new URL(match[0]).searchParams.get('token');
    const base = `http://127.0.0.1:${match[1]}/`;
    const range = `${base}api/control/range?target=S0A&volts=5`;
    check(/^[0-9a-f]{32}$/.test(token || ''), 'with --allow-control the address carries a 128-bit token');
    check((await request(range, { method: 'POST' })).status === 403, 'setting a range without the token is refused');
    const set = await request(range, { method: 'POST', headers: { 'X-Kestrix-Token': token } });
    check(set.status === 200, `setting S0A to ±5 V with the token: ${set.status} ${set.body.trim()}`);
    const status = await statusUntil(base, (s) => s.ranges && s.ranges[0].volts === 5, 'the new range shown');
    check(status.ranges[1].volts === 10 && status.ranges[0].codes_per_volt === 1280,
      'the status shows S0A at ±5 V (1280 codes a volt), S0B still at ±10 V');
    await stop(child);
  }

  // A card whose optical side is silent while its serial port answers: "link down".
  {
    const silent = await start(simBin, ['--ctrl-port', '0', '--data-port', '0', '--silent'], {}, simPattern);
    const env = { KESTRIX_IP: silent.match[1], KESTRIX_CTRL_PORT: silent.match[2], KESTRIX_PORT: silent.match[4] };
    const { child, match } = await start(viewBin, ['--http-port', '0'], env, urlPattern);
    const status = await statusUntil(match[0], (s) => s.state === 'linkdown', 'state "link down"');
    check(status.message.startsWith('光口不通'), `"link down": ${status.message}`);
    await stop(child);
    await stop(silent.child);
  }

  // A card that rewrites its statistics during every read: the status says why none come.
  {
    const churn = await start(simBin, ['--ctrl-port', '0', '--data-port', '0', '--stats-churn'], {}, simPattern);
    const env = { KESTRIX_IP: churn.match[1], KESTRIX_CTRL_PORT: churn.match[2] };
    const { child, match } = await start(viewBin, ['--http-port', '0'], env, urlPattern);
    const status = await statusUntil(match[0], (s) => s.monitor_error, 'the failed statistics read in the status');
    check(status.state === 'ok' && status.monitor_error.includes('statistics record changed'),
      `statistics that cannot be read: ${status.monitor_error}`);
    await stop(child);
    await stop(churn.child);
  }

  // A page port already taken: said plainly, exit status 1.
  {
    const taken = net.createServer();
    await new Promise((r) => taken.listen(0, '127.0.0.1', r));
    const r = spawnSync(viewBin, ['--http-port', String(taken.address().port)], { encoding: 'utf8', timeout: 20000 });
    check(r.status === 1 && r.stderr.includes('端口被占用'), `page port taken: exit ${r.status}, ${r.stderr.trim()}`);
    taken.close();
  }

  let sim = await startSim();
  const viewEnv = { KESTRIX_IP: sim.ip, KESTRIX_CTRL_PORT: String(sim.ctrl), KESTRIX_PORT: sim.serial };
  const { child: view, match } = await start(viewBin, ['--http-port', '0'], viewEnv, urlPattern);
  const url = match[0];
  const port = match[1];

  // What a foreign page or a rebound name sends is refused; the page's own requests are not.
  const capture = `http://127.0.0.1:${port}/api/capture?dec=0`;
  check((await request(capture, { method: 'POST', headers: { Origin: 'http://attacker.example' } })).status === 403,
    'a POST with a foreign Origin is refused (403)');
  check((await request(url, { headers: { Host: `attacker.example:${port}` } })).status === 403,
    'a request for a rebound name is refused (403)');
  check((await request(`http://127.0.0.1:${port}/api/control/range?target=S0A&volts=5`,
    { method: 'POST', headers: { Origin: `http://127.0.0.1:${port}` } })).status === 403,
    'changing a range is refused without --allow-control');
  check((await request(capture, { method: 'POST', headers: { Origin: `http://127.0.0.1:${port}` } })).status === 202,
    'a same-origin capture request is taken (202)');

  const chromiumPath = process.env.CHROMIUM || '/usr/bin/chromium';
  if (!fs.existsSync(chromiumPath)) {
    console.log(`skipped: no Chromium at ${chromiumPath} (scripts/install-deps installs Debian's chromium)`);
    return failures ? 1 : SKIP;
  }
  let chromium;
  try {
    ({ chromium } = createRequire(path.resolve(nodeModules, 'x.js'))('playwright-core'));
  } catch (e) {
    console.log(`skipped: playwright-core is not in ${nodeModules} (scripts/install-deps runs npm there): ${e.message}`);
    return failures ? 1 : SKIP;
  }

  // A fresh profile of its own: Playwright gives every launch a new temporary one.
  const browser = await chromium.launch({
    executablePath: chromiumPath,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  try {
    const page = await browser.newPage({ viewport: { width: 1440, height: 1000 } });
    const pageErrors = [];
    page.on('pageerror', (e) => pageErrors.push(e.message));
    await page.goto(url);
    await page.waitForSelector('body[data-state="ok"]', { timeout: 15000 });
    await page.waitForFunction(() => document.querySelectorAll('.panel[data-mean]').length === 12, null, { timeout: 15000 });
    check(await page.locator('.panel').count() === 12, 'twelve panels');

    // Each input at the level the simulated card gives it.
    const values = await page.$$eval('.panel', (ps) => ps.map((p) => ({
      name: p.dataset.input, mean: Number(p.dataset.mean), rms: Number(p.dataset.rms),
      min: Number(p.dataset.min), max: Number(p.dataset.max), range: p.querySelector('.range').textContent,
      volts: p.querySelector('.volts').textContent })));
    for (const v of values) {
      const e = expected(INPUTS[v.name]);
      const near = (a, b) => Math.abs(a - b) <= e.tol;
      check(near(v.mean, e.mean) && near(v.rms, e.rms) && near(v.min, e.min) && near(v.max, e.max),
        `${v.name}: mean ${v.mean} rms ${v.rms} min ${v.min} max ${v.max} ≈ ` +
        `${e.mean.toFixed(0)} ${e.rms.toFixed(0)} ${e.min.toFixed(0)} ${e.max.toFixed(0)} (±${e.tol.toFixed(0)})`);
      const volts = parseFloat(v.volts);
      check(v.range === '±10 V' && Math.abs(volts - v.mean / CODES) < 0.002,
        `${v.name}: range ${v.range}, mean shown as ${v.volts}`);
    }

    // S0A's raw waveform: 1024 points 0.64 µs apart hold its 5 kHz ±4 V square wave, about
    // three periods: two levels, a change of level every 100 µs (156 points).
    await page.selectOption('#dec', '6');
    await page.click('#capture');
    await page.waitForFunction(() => window.kestrixView.raw && window.kestrixView.raw.dec === 6, null, { timeout: 15000 });
    const s0a = await page.evaluate(() => window.kestrixView.raw.s[0]);
    const level = 4 * CODES;
    const atLevel = s0a.every((v) => Math.abs(Math.abs(v) - level) <= 6);
    const edges = [];
    for (let i = 1; i < s0a.length; i++) if (Math.sign(s0a[i]) !== Math.sign(s0a[i - 1])) edges.push(i);
    const gaps = edges.slice(1).map((e, i) => e - edges[i]);
    check(s0a.length === 1024 && atLevel, `S0A raw: 1024 points, all at ±${level} codes`);
    check(edges.length >= 5 && gaps.every((g) => Math.abs(g - 156.25) <= 2),
      `S0A raw: level changes every 156 points (${gaps.join(', ')})`);
    check(await page.locator('.panel .raw canvas').count() === 12, 'twelve waveform plots');

    // Twelve strip charts of 600 points: the page's update time, the program's CPU and memory.
    const pid = view.pid;
    const ticks0 = cpuTicks(pid);
    const browser0 = browserTicks();
    const updates0 = await page.evaluate(() => window.kestrixView.updates);
    const rss = [rssKiB(pid)];
    const t0 = Date.now();
    for (let s = 0; s < soakSeconds; s += 10) {
      await sleep(10000);
      rss.push(rssKiB(pid));
    }
    const seconds = (Date.now() - t0) / 1000;
    const cpu = (cpuTicks(pid) - ticks0) / 100 / seconds * 100;
    const browserMs = (browserTicks() - browser0) * 10;
    const updates = await page.evaluate(() => window.kestrixView.updates) - updates0;
    const points = await page.evaluate(() => window.kestrixView.pointsShown());
    const times = await page.evaluate(() => window.kestrixView.updateTimes.slice(-100));
    times.sort((a, b) => a - b);
    check(points === 600, `strip charts hold ${points} points`);
    console.log(`figure: page update with 12 strip charts of ${points} points: median ${times[50].toFixed(2)} ms, ` +
      `95th percentile ${times[95].toFixed(2)} ms, max ${times[times.length - 1].toFixed(2)} ms (last 100 updates)`);
    console.log(`figure: the browser's processes used ${(browserMs / 10 / seconds).toFixed(1)} % of a core, ` +
      `${(browserMs / updates).toFixed(1)} ms of CPU per update (${updates} updates: script, layout, drawing, compositing)`);
    console.log(`figure: kestrix-view CPU ${cpu.toFixed(2)} % of a core over ${seconds.toFixed(0)} s, one page at 10 updates/s`);
    console.log(`figure: kestrix-view RSS every 10 s (KiB): ${rss.join(' ')}`);
    console.log(`figure: load average meanwhile: ${fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ')}`);
    const shot = path.join(outDir, 'view.png');
    await page.screenshot({ path: shot, fullPage: true });
    console.log(`screenshot: ${shot}`);

    // Another program runs an acquisition: the page says so, the statistics go on, no raw capture.
    const run = spawn(kestrixBin, ['acquire', '--rate', '1000', '-n', '4000', '-o', path.join(outDir, 'run.csv')],
      { env: { ...process.env, ...viewEnv, KESTRIX_DATA_PORT: String(sim.data), KESTRIX_HOST_PORT: '0' }, stdio: 'ignore' });
    children.push(run);
    await page.waitForSelector('body[data-state="busy"]', { timeout: 15000 });
    check((await page.textContent('#banner')).includes('另一个采集'), 'busy: the banner names the other run');
    const before = await page.evaluate(() => window.kestrixView.lastStats);
    await page.waitForFunction((t) => window.kestrixView.lastStats > t, before, { timeout: 5000 });
    check(await page.locator('.panel[data-mean]').count() === 12 && await page.isDisabled('#capture'),
      'busy: the statistics go on, the raw capture is off');
    await page.waitForSelector('body[data-state="ok"]', { timeout: 30000 });
    check(await new Promise((r) => (run.exitCode !== null ? r(run.exitCode) : run.once('exit', r))) === 0,
      'the other run ended well, and the page is back to ok');

    // The card stops: the page says so and shows no numbers; it comes back on the same ports.
    await stop(sim.child);
    await page.waitForSelector('body[data-state="nocard"]', { timeout: 15000 });
    check(await page.locator('.panel[data-mean]').count() === 0, '"no card": no panel shows numbers');
    const banner = await page.textContent('#banner');
    check(banner.includes('没有采集卡'), `"no card" banner: ${banner}`);
    await page.screenshot({ path: path.join(outDir, 'view-nocard.png') });
    sim = await startSim(sim.ctrl, sim.data);
    await page.waitForSelector('body[data-state="ok"]', { timeout: 15000 });
    await page.waitForFunction(() => document.querySelectorAll('.panel[data-mean]').length === 12, null, { timeout: 15000 });
    check(true, 'the card is back: state ok, twelve panels with numbers');

    // kestrix-view itself ends: the page says the connection is gone and shows no numbers.
    await stop(view);
    await page.waitForSelector('body[data-state="disconnected"]', { timeout: 15000 });
    await page.waitForFunction(() => document.querySelectorAll('.panel[data-mean]').length === 0, null, { timeout: 5000 });
    check((await page.textContent('#banner')).includes('连接断开'), 'kestrix-view gone: the page says so, no numbers');
    check(pageErrors.length === 0, `no script errors on the page ${pageErrors.join('; ')}`);
  } finally {
    await browser.close();
  }
  return failures ? 1 : 0;
}

let code = 1;
try {
  code = await main();
} catch (e) {
  console.log(`FAIL ${e.stack || e}`);
}
for (const c of children) await stop(c);
console.log(code === SKIP ? 'skipped' : code ? `failed (${failures} checks)` : 'all passed');
process.exit(code);
