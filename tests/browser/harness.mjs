// Shared set-up of the browser tests: a scratch base folder laid out like the
// desktop program's, the real engine serving it on loopback port 8016, and
// Debian's headless Chromium posing as the phone.
import { chromium } from 'playwright-core';
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

export const ORIGIN = 'http://127.0.0.1:8016';
const BIN = process.env.VELMORA_BIN;                 // <build>/bin
const SHOTS = process.env.VELMORA_SCREENSHOTS;       // <build>/screenshots
export const PDATA = path.join(BIN ?? '', 'pdata');
export const PHONE = { width: 390, height: 844 };

if (!BIN) throw new Error('VELMORA_BIN must name the folder that holds VelmoraEngine and pdata/');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The desktop writes the two pages of the run as text lines ending in CR LF,
// with every "##PCNAME##" removed, and copies the rest byte for byte.
function markedCopy(template, target) {
  const text = fs.readFileSync(template, 'latin1').split('##PCNAME##').join('');
  const lines = text.split(/\r?\n/);
  if (lines[lines.length - 1] === '') lines.pop();
  fs.writeFileSync(target, lines.map((l) => l + '\r\n').join(''), 'latin1');
}

export function makeWebFolder(base, code) {
  const wdoc = path.join(base, 'wdoc');
  const dirs = {
    wdoc,
    u: path.join(wdoc, 'u'),
    ufiles: path.join(wdoc, 'u', 'ufiles'),
    d: path.join(wdoc, 'd'),
    dfiles: path.join(wdoc, 'd', 'dfiles'),
  };
  for (const dir of Object.values(dirs)) fs.mkdirSync(dir, { recursive: true });
  markedCopy(path.join(PDATA, 'uindex.dat'), path.join(dirs.u, `${code}.html`));
  markedCopy(path.join(PDATA, 'dindex.dat'), path.join(dirs.d, `${code}.html`));
  fs.copyFileSync(path.join(PDATA, 'dfilelist.dat'), path.join(dirs.d, `filelist-${code}.html`));
  for (const dir of [dirs.u, dirs.d, dirs.ufiles, dirs.dfiles, dirs.wdoc])
    fs.copyFileSync(path.join(PDATA, 'mindex.dat'), path.join(dir, 'index.html'));
  return dirs;
}

async function engineAnswers() {
  try {
    const r = await fetch(`${ORIGIN}/status`);
    return (await r.text()) === 'VelmoraHQ_Status_OK';
  } catch {
    return false;
  }
}

// One run: scratch folders, web folder, engine, browser. stop() undoes all.
export async function startRun({ javaScript = true, colorScheme = 'light' } = {}) {
  // Another run on this machine may still be letting go of the port.
  // An engine that is not this run's is caught below: it does not serve the run's page.
  // No time limits of the harness's own here or below: a busy machine can stall
  // the engine and the browser for many seconds; the test's time-out ends a run that hangs.
  while (await engineAnswers()) await sleep(100);
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-pages-'));
  const base = path.join(scratch, 'Velmora');
  const code = Array.from(crypto.randomBytes(6), (b) => String.fromCharCode(97 + (b % 26))).join('');
  const dirs = makeWebFolder(base, code);

  const log = [];
  const engine = spawn(path.join(BIN, 'VelmoraEngine'), [code, './wdoc'], {
    cwd: base, stdio: ['ignore', 'ignore', 'pipe'],
  });
  engine.stderr.on('data', (d) => log.push(String(d)));
  let exited = false;
  engine.on('exit', () => { exited = true; });
  // Serving this run's page proves it is this run's engine that answers.
  const servesRun = async () => !exited && (await engineAnswers())
    && (await fetch(`${ORIGIN}/u/${code}.html`).then((r) => r.ok, () => false));
  while (!exited && !(await servesRun())) await sleep(50);
  if (!(await servesRun())) {
    engine.kill('SIGKILL');
    fs.rmSync(scratch, { recursive: true, force: true });
    throw new Error(`the engine ${exited ? 'ended at start' : 'does not serve the run'}:\n${log.join('')}`);
  }

  const home = path.join(scratch, 'home');
  fs.mkdirSync(home);
  const browser = await chromium.launch({
    timeout: 0,
    executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--headless', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run'],
    env: { ...process.env, HOME: home },
  });
  const context = await browser.newContext({
    viewport: PHONE, deviceScaleFactor: 2, isMobile: true, hasTouch: true,
    javaScriptEnabled: javaScript, colorScheme,
  });
  context.setDefaultTimeout(0);
  const page = await context.newPage();

  return {
    code, dirs, base, scratch, page, context, browser, engine, log,
    uploadUrl: `${ORIGIN}/u/${code}.html`,
    downloadUrl: `${ORIGIN}/d/${code}.html`,
    async stopEngine() {
      if (!exited) {
        const gone = new Promise((r) => engine.once('exit', r));
        engine.kill('SIGTERM');
        await gone;
      }
    },
    async stop() {
      await browser.close().catch(() => {});
      await this.stopEngine();
      fs.rmSync(scratch, { recursive: true, force: true });
    },
  };
}

export function scratchFile(dir, name, size, seed = name) {
  const data = Buffer.alloc(size);
  let x = crypto.createHash('sha256').update(seed).digest().readUInt32LE(0) || 1;
  for (let i = 0; i < size; i++) {
    x ^= x << 13; x ^= x >>> 17; x ^= x << 5;
    data[i] = x & 0xff;
  }
  const file = path.join(dir, name);
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(file, data);
  return file;
}

export async function screenshot(page, name) {
  if (!SHOTS) return;
  fs.mkdirSync(SHOTS, { recursive: true });
  // Headless Chromium now and then fails a capture under load; the picture
  // is for people to look at, so a lost one is reported, not failed.
  for (let attempt = 1; ; attempt++) {
    try {
      await page.screenshot({ path: path.join(SHOTS, `phone-${name}.png`), fullPage: true, animations: 'disabled' });
      return;
    } catch (e) {
      if (attempt === 3) return console.warn(`screenshot ${name} not taken: ${e.message}`);
      await sleep(200);
    }
  }
}

// Limits the page's upload speed so that progress can be watched on loopback.
export async function throttleUpload(page, bytesPerSecond) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Network.enable');
  await cdp.send('Network.emulateNetworkConditions', {
    offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: bytesPerSecond,
  });
  return cdp;
}

export async function waitFor(check, what, timeoutMs = Infinity) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}
