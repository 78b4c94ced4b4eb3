// The download page as a phone uses it: the PC's list beside it, kept fresh.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startRun, scratchFile, screenshot, waitFor } from './harness.mjs';

// One entry of the list page in the form the desktop program writes it.
function row(name, ext, size, date) {
  const url = 'dfiles/' + Array.from(Buffer.from(name, 'utf8'), (b) =>
    /[A-Za-z0-9\-._~]/.test(String.fromCharCode(b)) ? String.fromCharCode(b) : '%' + b.toString(16).toUpperCase().padStart(2, '0')).join('');
  const cell = 'text-align:left; padding-bottom:4px;';
  return [
    '',
    '<table width="80%" border="0" cellspacing="0" cellpadding="5" bgcolor="#EEEEEE" style="border-radius:6px;; box-shadow: 3px 3px 3px #999;">',
    `<tr><td colspan="2" bgcolor="#1D96B2" style="color:#FFFFFF; font-size: 14px; ${cell}">&nbsp;&nbsp;${ext}</td></tr>`,
    `<tr><td colspan="2" style="color:#000000; font-size: 14px; ${cell}">&nbsp;&nbsp;${name}</td></tr>`,
    `<tr><td width="35%" style="color:#000000; font-size: 12px; ${cell}">&nbsp;&nbsp;Size: ${size}</td><td style="color:#000000; font-size: 12px; ${cell}">&nbsp;&nbsp;Date: ${date}</td></tr>`,
    `<tr><td colspan="2" align="center"><button class="cbutton" onclick="window.open('${url}', '_blank', '');">Open</button><br><br></td></tr>`,
    '</table><br><br>',
  ].join('\r\n') + '\r\n';
}

// Offers files the way a batch does: copies in dfiles/, then the list page.
function offer(run, files) {
  const rows = files.map(({ name, size }) => {
    scratchFile(run.dirs.dfiles, name, size);
    const ext = path.extname(name).slice(1).toUpperCase();
    return row(name, ext, `${(size / 1024).toFixed(2).replace(/\.?0+$/, '')} KB`, '14.12.2026 10:42:07') + '\r\n';
  });
  fs.writeFileSync(listPage(run), rows.join(''));
}

const listPage = (run) => path.join(run.dirs.d, `filelist-${run.code}.html`);
const entries = (page) => page.locator('#list .cbutton');

test('shows the list page beside it, follows each new batch by itself, and the Refresh button at once', async () => {
  const run = await startRun();
  try {
    const { page } = run;
    // The automatic refresh waits for the test's word from the start: a clock
    // stopped only after the page is up lets a slow start slip a poll in.
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 1000);
    await page.goto(run.downloadUrl);
    await page.locator('#list .empty-title', { hasText: 'No files yet' }).waitFor();
    assert.match(await page.locator('#status').textContent(), /^Updated \d\d:\d\d:\d\d$/);
    await screenshot(page, 'download-empty');

    // While nothing changes, each poll asks only for the list's headers.
    const asked = [];
    page.on('request', (r) => { if (r.url().includes('/filelist-')) asked.push(r.method()); });
    for (let i = 0; i < 3; i++) {
      await page.clock.runFor(3100);
      await page.waitForLoadState('networkidle');
    }
    assert.deepEqual(asked, ['HEAD', 'HEAD', 'HEAD']);

    offer(run, [{ name: "my photo's #1.jpg", size: 300000 }, { name: 'Quarterly report.pdf', size: 52000 }]);
    assert.equal(await entries(page).count(), 0);
    await page.clock.runFor(3100);
    await assert.doesNotReject(entries(page).nth(1).waitFor());
    assert.equal(await entries(page).count(), 2);
    assert.match(await page.locator('#status').textContent(), /^2 files · updated/);
    await screenshot(page, 'download-list');

    // The entry's button opens the copy through the engine, byte for byte.
    const copy = fs.readFileSync(path.join(run.dirs.dfiles, "my photo's #1.jpg"));
    const fetched = [];
    run.context.on('response', (r) => { if (r.url().includes('/dfiles/')) fetched.push(r); });
    const [popup] = await Promise.all([page.waitForEvent('popup'), entries(page).first().click()]);
    const response = await waitFor(() => fetched[0], 'the copy to be fetched');
    assert.match(response.url(), /\/d\/dfiles\/my%20photo%27s%20%231\.jpg$/);
    assert.equal(response.status(), 200);
    // The tab may turn the file into a download and close, so the bytes are fetched again here.
    assert.ok(Buffer.from(await (await fetch(response.url())).arrayBuffer()).equals(copy));
    await popup.close().catch(() => {});

    // A new batch replaces the list; between batches it may be missing.
    fs.rmSync(listPage(run));
    await page.clock.runFor(3100);
    await page.locator('#list .empty-title', { hasText: 'No files right now' }).waitFor();

    offer(run, [{ name: 'IMG_0100.png', size: 2048 }]);
    await page.getByRole('button', { name: 'Refresh' }).click();
    await page.locator('#list', { hasText: 'IMG_0100.png' }).waitFor();
    assert.equal(await entries(page).count(), 1);
    assert.match(await page.locator('#status').textContent(), /^1 file · updated/);
  } finally {
    await run.stop();
  }
});

test('tells the phone when the PC cannot be reached and keeps the last list on screen', async () => {
  const run = await startRun();
  try {
    const { page } = run;
    await page.goto(run.downloadUrl);
    await page.locator('#list .empty').waitFor();
    await run.stopEngine();
    await page.getByRole('button', { name: 'Refresh' }).click();
    await page.locator('#status.down', { hasText: 'Cannot reach the PC' }).waitFor();
    assert.equal(await page.locator('#list .empty').count(), 1, 'the last list stays on screen');
  } finally {
    await run.stop();
  }
});

test('the list stays readable in the dark scheme', async () => {
  const run = await startRun({ colorScheme: 'dark' });
  try {
    const { page } = run;
    offer(run, [{ name: 'holiday.mov', size: 900000 }, { name: 'notes', size: 120 }]);
    await page.goto(run.downloadUrl);
    await entries(page).nth(1).waitFor();
    const [text, background] = await page.locator('#list td:not([bgcolor])').first().evaluate((td) => {
      const s = getComputedStyle(td);
      return [s.color, getComputedStyle(td.closest('table')).backgroundColor];
    });
    assert.notEqual(text, 'rgb(0, 0, 0)');
    assert.notEqual(background, 'rgb(238, 238, 238)');
    await screenshot(page, 'download-dark');
  } finally {
    await run.stop();
  }
});
