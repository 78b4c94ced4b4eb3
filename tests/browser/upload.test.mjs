// The upload page as a phone uses it: pick files, watch them go, read the outcome.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startRun, scratchFile, screenshot, throttleUpload } from './harness.mjs';

const batches = (page) => page.locator('#transfers .batch');

function assertArrived(run, files) {
  for (const file of files) {
    const stored = path.join(run.dirs.ufiles, path.basename(file));
    assert.ok(fs.existsSync(stored), `${path.basename(file)} did not arrive`);
    assert.ok(fs.readFileSync(stored).equals(fs.readFileSync(file)), `${path.basename(file)} differs`);
  }
}

// Records every state the batch cards go through, to see the progress move.
async function watchProgress(page) {
  await page.evaluate(() => {
    window.seen = [];
    new MutationObserver(() => {
      for (const card of document.querySelectorAll('.batch')) {
        window.seen.push({
          state: card.dataset.state,
          percent: Number(card.querySelector('.bar').getAttribute('aria-valuenow')),
          bytes: card.querySelector('.bytes').textContent,
          speed: card.querySelector('.speed').textContent,
        });
      }
    }).observe(document.getElementById('transfers'), { subtree: true, childList: true, characterData: true, attributes: true });
  });
}

test('three files go up with progress shown and arrive byte-identical; a second pick waits its turn', async () => {
  const run = await startRun();
  try {
    const src = path.join(run.scratch, 'phone');
    const first = [
      scratchFile(src, 'IMG_2041.jpg', 3 * 1024 * 1024),
      scratchFile(src, 'Résumé 2024.pdf', 150 * 1024),
      scratchFile(src, 'empty.txt', 0),
    ];
    const second = [scratchFile(src, 'VID_0007.mp4', 512 * 1024)];
    const { page } = run;
    await page.goto(run.uploadUrl);
    await page.locator('#conn', { hasText: 'PC connected' }).waitFor();
    await screenshot(page, 'upload-start');

    await throttleUpload(page, 1024 * 1024);
    await watchProgress(page);
    await page.setInputFiles('#ufiles', first);
    await page.locator('.batch[data-state="sending"] .speed', { hasText: '/s' }).waitFor();
    await page.setInputFiles('#ufiles', second);
    assert.equal(await batches(page).first().getAttribute('data-state'), 'queued');
    await screenshot(page, 'upload-progress');

    await page.locator('.batch[data-state="done"]').nth(1).waitFor();
    const seen = await page.evaluate(() => window.seen);
    const sending = seen.filter((s) => s.state === 'sending');
    assert.ok(sending.some((s) => s.percent > 0 && s.percent < 100), 'no progress between 0 and 100 %');
    assert.ok(sending.some((s) => /^[\d.]+ (B|KB|MB)\/s/.test(s.speed)), 'no speed shown');
    assert.ok(sending.some((s) => / of 3\.1 MB$/.test(s.bytes)), 'no byte count shown');

    const cards = batches(page);
    assert.equal(await cards.count(), 2);
    assert.match(await cards.nth(1).locator('.msg').textContent(), /All 3 files are on your PC/);
    assert.match(await cards.nth(0).locator('.msg').textContent(), /The file is on your PC/);
    assert.equal(await cards.nth(1).locator('.files li.sent').count(), 3);
    assertArrived(run, [...first, ...second]);
    await screenshot(page, 'upload-done');
  } finally {
    await run.stop();
  }
});

test('a batch of only empty files ends Done at 100 % with a full bar', async () => {
  const run = await startRun();
  try {
    const src = path.join(run.scratch, 'phone');
    const files = [scratchFile(src, 'empty-a.txt', 0), scratchFile(src, 'empty-b.log', 0)];
    const { page } = run;
    await page.goto(run.uploadUrl);
    await page.setInputFiles('#ufiles', files);
    const card = page.locator('.batch[data-state="done"]');
    await card.waitFor();
    assert.equal(await card.locator('.bar').getAttribute('aria-valuenow'), '100');
    assert.equal(await card.locator('.pct').textContent(), '100%');
    assert.equal(await card.locator('.bar > span').evaluate((fill) => fill.style.width), '100%');
    assert.equal(await card.locator('.files li.sent').count(), 2);
    assertArrived(run, files);
  } finally {
    await run.stop();
  }
});

test("a failed post shows the engine's own error text, and Try again sends it once the PC can take it", async () => {
  const run = await startRun();
  try {
    const file = scratchFile(path.join(run.scratch, 'phone'), 'IMG_2042.jpg', 64 * 1024);
    const { page } = run;
    await page.goto(run.uploadUrl);
    const parked = `${run.dirs.ufiles}.away`;
    fs.renameSync(run.dirs.ufiles, parked);

    const reply = page.waitForResponse((r) => r.url().endsWith('/upload'));
    await page.setInputFiles('#ufiles', file);
    const response = await reply;
    assert.equal(response.status(), 500);
    const engineText = (await response.text()).trim();
    assert.ok(engineText.length > 0);
    const card = batches(page).first();
    await page.locator('.batch[data-state="failed"]').waitFor();
    assert.equal(await card.locator('.msg code').textContent(), engineText);
    assert.equal(await card.locator('.batch-state').textContent(), 'Failed');
    await screenshot(page, 'upload-failed');

    fs.renameSync(parked, run.dirs.ufiles);
    await card.getByRole('button', { name: 'Try again' }).click();
    await page.locator('.batch[data-state="done"]').waitFor();
    assert.equal(await batches(page).count(), 1, 'the retry reuses its card');
    assertArrived(run, [file]);
  } finally {
    await run.stop();
  }
});

test('Cancel stops a transfer, leaves no half file on the PC, and Try again sends it whole', async () => {
  const run = await startRun();
  try {
    const file = scratchFile(path.join(run.scratch, 'phone'), 'VID_0100.mp4', 2 * 1024 * 1024);
    const { page } = run;
    await page.goto(run.uploadUrl);
    const cdp = await throttleUpload(page, 256 * 1024);
    await page.setInputFiles('#ufiles', file);
    await page.locator('.batch[data-state="sending"] .speed', { hasText: '/s' }).waitFor();
    await page.getByRole('button', { name: 'Cancel' }).click();
    await page.locator('.batch[data-state="cancelled"]').waitFor();
    assert.deepEqual(fs.readdirSync(run.dirs.ufiles).filter((n) => n !== 'index.html'), []);

    await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });
    await page.getByRole('button', { name: 'Try again' }).click();
    await page.locator('.batch[data-state="done"]').waitFor();
    assertArrived(run, [file]);
  } finally {
    await run.stop();
  }
});

// A whole camera roll: more files than the PC takes in one request.
function cameraRoll(run, count) {
  const src = path.join(run.scratch, 'roll');
  return Array.from({ length: count }, (_, i) =>
    scratchFile(src, `IMG_${String(i + 1).padStart(4, '0')}.jpg`, 1 + (i % 13)));
}

function storedNames(run) {
  return fs.readdirSync(run.dirs.ufiles).filter((n) => n !== 'index.html').sort();
}

// Exactly these files lie in the upload folder, no more, no fewer.
function assertStoredExactly(run, files) {
  const names = files.map((f) => path.basename(f)).sort();
  const stored = storedNames(run);
  assert.equal(stored.length, names.length, 'number of files in the upload folder');
  assert.deepEqual(stored, names);
}

function countUploads(page) {
  const posts = [];
  page.on('request', (r) => { if (r.method() === 'POST' && r.url().endsWith('/upload')) posts.push(r); });
  return posts;
}

const settled = (page) => page.locator('.batch[data-state="done"], .batch[data-state="failed"]').first().waitFor();

test('a pick of 1500 files goes up in requests the PC takes, on one card with one bar, and every file arrives', async () => {
  const run = await startRun();
  try {
    const files = cameraRoll(run, 1500);
    const { page } = run;
    await page.goto(run.uploadUrl);
    const posts = countUploads(page);
    await watchProgress(page);
    await page.setInputFiles('#ufiles', files);
    await settled(page);

    const card = batches(page).first();
    assert.equal(await card.getAttribute('data-state'), 'done', await card.locator('.msg').textContent());
    assert.equal(await batches(page).count(), 1);
    assert.match(await card.locator('.batch-title').textContent(), /^1500 files · /);
    assert.match(await card.locator('.msg').textContent(), /All 1500 files are on your PC/);
    assert.equal(posts.length, 2);
    const seen = (await page.evaluate(() => window.seen)).filter((s) => s.state === 'sending');
    const total = seen[0].bytes.replace(/^.* of /, '');
    for (let i = 1; i < seen.length; i++) {
      assert.ok(seen[i].percent >= seen[i - 1].percent, `the bar went back from ${seen[i - 1].percent} to ${seen[i].percent} %`);
      assert.ok(seen[i].bytes.endsWith(` of ${total}`), `the total changed: ${seen[i].bytes}`);
    }
    assertStoredExactly(run, files);
    assertArrived(run, files);
  } finally {
    await run.stop();
  }
});

test('Try again after a failed request of a large pick sends only the files that did not arrive', async () => {
  const run = await startRun();
  try {
    const files = cameraRoll(run, 1500);
    const { page } = run;
    await page.goto(run.uploadUrl);
    let routed = 0;
    await page.route('**/upload', (route) => (++routed === 2 ? route.abort('failed') : route.continue()));
    await page.setInputFiles('#ufiles', files);
    await settled(page);
    const card = batches(page).first();
    assert.equal(await card.getAttribute('data-state'), 'failed');
    assertStoredExactly(run, files.slice(0, 1000));
    // The PC moves what arrived into the receive folder.
    for (const name of storedNames(run)) fs.unlinkSync(path.join(run.dirs.ufiles, name));

    await card.getByRole('button', { name: 'Try again' }).click();
    await page.locator('.batch[data-state="done"]').waitFor();
    assert.equal(routed, 3);
    assert.match(await card.locator('.msg').textContent(), /All 1500 files are on your PC/);
    assert.equal(await card.locator('.pct').textContent(), '100%');
    assertStoredExactly(run, files.slice(1000));
    assertArrived(run, files.slice(1000));
  } finally {
    await run.stop();
  }
});

test('a PC that went away is reported as unreachable', async () => {
  const run = await startRun();
  try {
    const file = scratchFile(path.join(run.scratch, 'phone'), 'note.txt', 1000);
    const { page } = run;
    await page.goto(run.uploadUrl);
    await run.stopEngine();
    await page.setInputFiles('#ufiles', file);
    await page.locator('.batch[data-state="failed"]').waitFor();
    assert.match(await batches(page).first().locator('.msg').textContent(), /Could not reach the PC/);
    await page.locator('#conn.down', { hasText: 'PC not reachable' }).waitFor();
  } finally {
    await run.stop();
  }
});

test('without JavaScript the plain form posts the files to the engine', async () => {
  const run = await startRun({ javaScript: false });
  try {
    const src = path.join(run.scratch, 'phone');
    const files = [scratchFile(src, 'a.bin', 200 * 1024), scratchFile(src, 'b.bin', 10)];
    const { page } = run;
    await page.goto(run.uploadUrl);
    const send = page.getByRole('button', { name: 'Send to PC' });
    assert.ok(await send.isVisible(), 'the send button is hidden without scripts');
    assert.ok(await page.locator('#ufiles').isVisible(), 'the file input is hidden without scripts');
    assert.ok(await page.locator('.plain-hint').isVisible());
    assert.ok(!(await page.locator('#conn').isVisible()), 'a connection badge that nothing fills');
    await screenshot(page, 'upload-no-script');
    await page.setInputFiles('#ufiles', files);
    await Promise.all([page.waitForURL(/\/upload$/), send.click()]);
    assert.equal(await page.locator('body').textContent(), 'PC: File(s) Uploaded');
    assertArrived(run, files);
  } finally {
    await run.stop();
  }
});

test('the upload page in the dark scheme', async () => {
  const run = await startRun({ colorScheme: 'dark' });
  try {
    const { page } = run;
    await page.goto(run.uploadUrl);
    await page.setInputFiles('#ufiles', [scratchFile(path.join(run.scratch, 'phone'), 'IMG_3000.heic', 40000)]);
    await page.locator('.batch[data-state="done"]').waitFor();
    const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    assert.notEqual(bg, 'rgb(242, 245, 247)', 'the dark scheme keeps the light background');
    await screenshot(page, 'upload-dark');
  } finally {
    await run.stop();
  }
});
