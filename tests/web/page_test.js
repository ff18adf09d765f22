// The board page in a real browser: Debian's chromium, headless, driven by playwright-core,
// against a running gateway-sim --web. What a user does on the page, checked against what the
// runner prints on standard output (the subscriber's telemetry and replies, the maintenance log).
//
// Environment: GW_SIM (the runner), GW_NODE_MODULES (where playwright-core is), GW_SCREENSHOT
// (optional: a PNG of the page is written there). Exit 77: a part is not installed (skipped).
'use strict';

const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const SKIP = 77;
const LIMIT = 90000;  // ms of wall clock for one step: the runner shares the machine

function which(prog) {
  for (const dir of (process.env.PATH || '').split(':')) {
    const p = path.join(dir, prog);
    try { fs.accessSync(p, fs.constants.X_OK); return p; } catch (_) { /* next */ }
  }
  return null;
}

const chromiumPath = which('chromium');
let playwright;
try {
  playwright = require(path.join(process.env.GW_NODE_MODULES || '', 'playwright-core'));
} catch (e) {
  console.log('skipped: playwright-core is not installed (make deps): ' + e.message);
  process.exit(SKIP);
}
if (!chromiumPath || !process.env.GW_SIM) {
  console.log('skipped: ' + (chromiumPath ? 'GW_SIM not set' : 'chromium is not installed (make deps)'));
  process.exit(SKIP);
}

// playwright-core speaks the DevTools protocol of its own Chromium release and of later ones:
// the chromium that apt gives must not be older.
function checkVersions() {
  const browsers = require(path.join(process.env.GW_NODE_MODULES, 'playwright-core', 'browsers.json'));
  const want = browsers.browsers.find((b) => b.name === 'chromium').browserVersion;
  const have = execFileSync(chromiumPath, ['--version'], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] })
    .match(/(\d+)\.\d+\.\d+\.\d+/);
  if (!have || Number(have[1]) < Number(want.split('.')[0])) {
    throw new Error(`chromium ${have ? have[0] : '?'} is older than playwright-core's ${want}`);
  }
  console.log(`chromium ${have[0]}, playwright-core built for ${want}`);
}

// --- the runner --------------------------------------------------------------------------------
class Runner {
  constructor() {
    this.lines = [];
    this.waiters = [];
    this.child = spawn(process.env.GW_SIM, ['--web', '0', '--fast', '--interval', '3000'],
                       { stdio: ['pipe', 'pipe', 'inherit'] });
    let partial = '';
    this.child.stdout.setEncoding('utf8');
    this.child.stdout.on('data', (chunk) => {
      partial += chunk;
      const parts = partial.split('\n');
      partial = parts.pop();
      for (const l of parts) {
        this.lines.push(l);
        this.waiters = this.waiters.filter((w) => !w(l));
      }
    });
    this.exited = new Promise((res) => this.child.on('exit', res));
  }
  // The first line from index `from` on that `pred` accepts.
  line(pred, what, from = 0) {
    const seen = this.lines.slice(from).find(pred);
    if (seen !== undefined) return Promise.resolve(seen);
    return new Promise((res, rej) => {
      const t = setTimeout(() => rej(new Error('no runner line: ' + what)), LIMIT);
      this.waiters.push((l) => { if (!pred(l)) return false; clearTimeout(t); res(l); return true; });
    });
  }
  type(line) { this.child.stdin.write(line + '\n'); }
  stop() { this.child.kill('SIGTERM'); return this.exited; }
}

// "[telemetry   22.224 s] {...}": the virtual time and the message.
function telemetryOf(line) {
  const m = line.match(/^\[telemetry +([\d.]+) s\] (.*)$/);
  return m ? { t: Number(m[1]), msg: JSON.parse(m[2]) } : null;
}
function reading(msg, device, point) {
  const e = msg.data.find((d) => d.deviceId === device && point in d);
  return e ? e[point] : undefined;
}

async function main() {
  checkVersions();
  const runner = new Runner();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'gw-page-'));
  let context;
  let page;
  const problems = [];
  let passed = 0;
  const step = async (name, fn) => {
    process.stdout.write(name + ' ... ');
    await fn();
    passed += 1;
    console.log('ok');
  };
  try {
    const url = (await runner.line((l) => l.startsWith('[web] '), 'the page address'))
      .match(/http:\/\/\S+/)[0];
    await runner.line((l) => l.includes('start-up complete'), 'start-up');
    // The console on a pipe: virtual time at twice the wall clock from here on.
    runner.type('time real 2');
    await runner.line((l) => l === '[console] 2 times real time', 'the console answer');

    const args = ['--disable-gpu', '--disable-quic', '--no-first-run',
                  '--disable-background-networking', '--disable-component-update', '--disable-sync'];
    if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
    context = await playwright.chromium.launchPersistentContext(dir, {
      executablePath: chromiumPath, headless: true, args: ['--headless', ...args],
      viewport: { width: 1280, height: 900 },
    });
    page = context.pages()[0] || await context.newPage();
    page.setDefaultTimeout(LIMIT);
    page.on('pageerror', (e) => problems.push(e.message));
    page.on('console', (m) => { if (m.type() === 'error') problems.push(m.text()); });

    await step('the page shows the gateway id', async () => {
      await page.goto(url);
      await page.waitForFunction(() => document.getElementById('gateway-id').textContent === 'GW-EC800M-0001');
      await page.waitForFunction(() => /^DT identifier DT\w{8}$/.test(document.getElementById('identifier').textContent));
    });

    await step('a live reading equals the published telemetry', async () => {
      const from = runner.lines.length;
      const line = await runner.line((l) => telemetryOf(l) !== null, 'telemetry', from);
      const { t, msg } = telemetryOf(line);
      const want = reading(msg, 'THC-ROOM1', 'temperature');
      const cell = page.locator('#readings tr[data-point="THC-ROOM1.temperature"] .value');
      // The page's cell for that message (the same virtual time) shows the same number.
      await page.waitForFunction((t) => {
        const c = document.querySelector('#readings tr[data-point="THC-ROOM1.temperature"] .value');
        return c && Math.abs(Number(c.dataset.t) - t) < 0.0005;
      }, t);
      const shown = Number(await cell.textContent());
      if (shown !== want) throw new Error(`page shows ${shown}, telemetry says ${want}`);
      await page.waitForFunction(() => document.querySelector('#plot .u-over') !== null);
    });

    await step('a click on the key restarts the gateway, and its log line shows', async () => {
      await page.click('#key');
      await page.waitForFunction(() => [...document.querySelectorAll('#log li')]
        .some((li) => li.textContent.includes('reset: software')));
      await page.waitForFunction(() => [...document.querySelectorAll('#log li')]
        .some((li) => li.textContent.includes('start-up after a software restart (key or firmware update)')));
      await runner.line((l) => l.includes('start-up after a software restart (key'), 'the log line');
    });

    await step('a silent device leaves the telemetry', async () => {
      await runner.line((l) => telemetryOf(l) !== null, 'telemetry after the restart', runner.lines.length);
      await page.selectOption('#faults select[data-device="THC-ROOM1"]', 'silent');
      await page.waitForFunction(() => document.getElementById('answer').textContent === 'THC-ROOM1 silent');
      // The cycle under way may have read it already; the next one has not.
      const first = runner.lines.length;
      await runner.line((l) => telemetryOf(l) !== null, 'a cycle', first);
      const line = await runner.line((l) => telemetryOf(l) !== null && !l.includes('"THC-ROOM1"'),
                                     'telemetry without THC-ROOM1', first);
      if (reading(telemetryOf(line).msg, 'VFD-PUMP2', 'runHours') === undefined) {
        throw new Error('the other devices left too: ' + line);
      }
      await page.waitForFunction(() => document.querySelector(
        '#readings tr[data-point="THC-ROOM1.temperature"] .value').textContent.includes('not in the last message'));
      await page.selectOption('#faults select[data-device="THC-ROOM1"]', 'none');
      await page.waitForFunction(() => document.getElementById('answer').textContent === 'THC-ROOM1 answers normally');
    });

    await step('a command sent from the composer gets its reply', async () => {
      await page.selectOption('#cmd-device', 'THC-ROOM1');
      await page.selectOption('#cmd-action', 'write');
      await page.selectOption('#cmd-point', 'setpoint');
      await page.fill('#cmd-value', '230');
      await page.click('#cmd-send');
      await page.waitForFunction(() => document.getElementById('cmd-reply').textContent.includes('"state":1'));
      const shown = await page.textContent('#cmd-reply');
      const id = JSON.parse(shown).messageId;
      await runner.line((l) => l.startsWith('[reply ') && l.includes(`"messageId":"${id}"`) &&
                               l.includes('"state":1'), 'the reply on the topic');
    });

    await step('an uploaded image ends in the restart', async () => {
      const image = Buffer.alloc(3000, 0);
      for (let i = 0; i < image.length; i++) image[i] = (i * 31 + 7) & 0xFF;
      await page.setInputFiles('#upload-file', { name: 'image.bin', mimeType: 'application/octet-stream', buffer: image });
      const resets = await page.locator('#log li', { hasText: 'reset: software' }).count();
      await page.click('#upload-send');
      await page.waitForFunction(() => document.getElementById('upload-status').textContent.startsWith('image sent (24 blocks)'));
      await page.waitForFunction((n) => [...document.querySelectorAll('#log li')]
        .filter((li) => li.textContent.includes('reset: software')).length > n, resets);
      await page.waitForFunction(() => document.getElementById('phase').textContent === 'running');
    });

    if (problems.length) throw new Error('the page threw: ' + problems.join('; '));
    if (process.env.GW_SCREENSHOT) {
      await page.waitForTimeout(4000);  // a few more points on the plot
      await page.screenshot({ path: process.env.GW_SCREENSHOT, fullPage: true });
      console.log('screenshot: ' + process.env.GW_SCREENSHOT);
    }
    console.log(`${passed} passed, 0 failed`);
  } catch (e) {
    console.log('FAILED');
    console.log(e.stack || String(e));
    if (problems.length) console.log('the page said: ' + problems.join('; '));
    if (page) {
      const text = await page.evaluate(() => document.body.innerText).catch(() => '?');
      console.log('--- the page (cut)\n' + text.slice(0, 1500));
    }
    console.log('--- runner output (last 12 lines, cut)');
    console.log(runner.lines.slice(-12).map((l) => l.slice(0, 160)).join('\n'));
    console.log(`${passed} passed, 1 failed`);
    process.exitCode = 1;
  } finally {
    if (context) await context.close();
    await runner.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main();
