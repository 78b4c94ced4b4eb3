// What every page shares: templates the PC can copy as 8-bit text, and a
// guard page in place of a listing at every folder of the web tree.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startRun, screenshot, PDATA, ORIGIN } from './harness.mjs';

test('the templates are plain ASCII, so the copy through the PC\'s 8-bit text keeps every character', () => {
  for (const name of ['uindex.dat', 'dindex.dat', 'dfilelist.dat', 'mindex.dat']) {
    const bytes = fs.readFileSync(path.join(PDATA, name));
    const at = bytes.findIndex((b) => b > 0x7e || (b < 0x20 && b !== 0x0a && b !== 0x0d && b !== 0x09));
    assert.equal(at, -1, `${name} holds byte 0x${bytes[at]?.toString(16)} at offset ${at}`);
  }
});

test('every folder of the web tree shows the guard page, never a listing', async () => {
  const run = await startRun();
  try {
    const { page } = run;
    for (const folder of ['/', '/u/', '/d/', '/d/dfiles/']) {
      const response = await page.goto(ORIGIN + folder);
      assert.equal(response.status(), 200, folder);
      assert.equal(await page.locator('h1').textContent(), 'Scan the QR code', folder);
      assert.equal(await page.locator('a').count(), 0, `${folder} lists something`);
    }
    // Uploads wait in this folder until the PC moves them: nothing of it is served.
    const uploads = await page.goto(ORIGIN + '/u/ufiles/');
    assert.equal(uploads.status(), 404);
    assert.equal(await page.locator('a').count(), 0, '/u/ufiles/ lists something');
    await screenshot(page, 'guard');
  } finally {
    await run.stop();
  }
});

test('the pages of the run load nothing from outside the PC', async () => {
  const run = await startRun();
  try {
    const { page } = run;
    const requested = [];
    page.on('request', (r) => requested.push(r.url()));
    for (const url of [run.uploadUrl, run.downloadUrl]) {
      await page.goto(url);
      await page.waitForLoadState('networkidle');
    }
    const outside = requested.filter((u) => !u.startsWith(ORIGIN + '/') && !u.startsWith('data:'));
    assert.deepEqual(outside, []);
  } finally {
    await run.stop();
  }
});
