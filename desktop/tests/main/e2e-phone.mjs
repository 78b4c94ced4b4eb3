// The phone in the end-to-end tests: headless Chromium opens a page of the run
// and either uploads batches of files or reads the offered list.
//
//   node e2e-phone.mjs <repository> '<job as JSON>'
//   upload:   {"mode":"upload","url":...,"batches":[[paths...],...]}
//             prints {"replies":[ms per batch],"percents":[texts seen]}
//   download: {"mode":"download","url":...,"expected":n}
//             prints {"files":[{"address","popup","status","size","sha256","name"}]}
import { createRequire } from 'node:module';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const [, , repository, jobText] = process.argv;
const job = JSON.parse(jobText);
const require = createRequire(path.join(repository, 'tests/browser/package.json'));
const { chromium } = require('playwright-core');

const home = fs.mkdtempSync(path.join(os.tmpdir(), 'phone-'));
// No time limits of the phone's own (0): a busy machine can stall the browser
// and the engine for many seconds; the test's time-out ends a run that hangs.
const browser = await chromium.launch({
  timeout: 0,
  executablePath: '/usr/bin/chromium',
  args: ['--no-sandbox', '--headless', '--disable-gpu', '--disable-background-networking',
         '--disable-component-update', '--disable-sync', '--no-first-run'],
  env: { ...process.env, HOME: home },
});

async function upload(page) {
  await page.goto(job.url);
  // Every progress text the page shows, to see that progress is reported.
  await page.evaluate(() => {
    window.seenPercents = new Set();
    new MutationObserver(() => {
      document.querySelectorAll('.pct').forEach((e) => window.seenPercents.add(e.textContent));
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
  const replies = [];
  for (let i = 0; i < job.batches.length; i++) {
    await page.setInputFiles('#ufiles', job.batches[i]);
    await page.waitForFunction((n) => document.querySelectorAll('[data-state=done], [data-state=failed]').length >= n,
                               i + 1, { polling: 5 });
    replies.push(Date.now());
    const failed = await page.$$eval('[data-state=failed]', (els) => els.map((e) => e.textContent));
    if (failed.length) throw new Error('upload failed: ' + failed.join(' | '));
  }
  const percents = await page.evaluate(() => [...window.seenPercents]);
  return { replies, percents };
}

// A new tab starts out on about:blank (or no address at all) and takes the
// address it was opened with a moment later, even after its load events.
async function openedAddress(popup) {
  for (;;) {
    const url = popup.url();
    if (url && url !== 'about:blank') return url;
    await new Promise((r) => setTimeout(r, 10));
  }
}

async function download(page) {
  await page.goto(job.url);
  await page.waitForFunction((n) => document.querySelectorAll('#list .cbutton').length === n,
                             job.expected);
  const buttons = await page.$$('#list .cbutton');
  const files = [];
  for (const button of buttons) {
    const onclick = await button.getAttribute('onclick');
    const name = await button.evaluate((b) => b.closest('table').rows[1].textContent.trim());
    const address = new URL(/window\.open\('([^']*)'/.exec(onclick)[1], page.url()).href;
    // The button itself opens the copy in a new tab.
    const [popup] = await Promise.all([page.waitForEvent('popup'), button.click()]);
    const popupUrl = await openedAddress(popup);
    await popup.waitForLoadState('domcontentloaded');
    await popup.close();
    const reply = await page.request.get(address);
    const body = await reply.body();
    files.push({ address, popup: popupUrl, status: reply.status(), size: body.length,
                 sha256: crypto.createHash('sha256').update(body).digest('hex'), name });
  }
  return { files };
}

try {
  const page = await browser.newPage();
  page.context().setDefaultTimeout(0);
  const result = job.mode === 'upload' ? await upload(page) : await download(page);
  console.log(JSON.stringify(result));
} finally {
  await browser.close();
  fs.rmSync(home, { recursive: true, force: true });
}
