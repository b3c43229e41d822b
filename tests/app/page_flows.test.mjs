// The page inside the real window against the real core: start-up, one image from the open
// dialog through a processor run to Save, and a batch into a chosen folder.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {
  answerDialog, geometry, makeUserFolders, missingPrerequisite, scratchDir, sleep, startDesktop, startProgram,
} from './lib/desktop.mjs';
import { gradientPng } from './lib/png.mjs';

const skip = missingPrerequisite();
if (skip) console.log(`# page flow tests skipped: ${skip}`);
const artifacts = process.env.VELMORA_ARTIFACTS_DIR || scratchDir('velmora-artifacts-');
const dropSkip = process.env.VELMORA_XDND_DROP ? false : 'the drag source xdnd_drop was not built (libx11-dev missing)';

const text = (page, selector) => page.$eval(selector, (e) => e.textContent);
const shown = (page, selector) => page.$eval(selector, (e) => getComputedStyle(e).display !== 'none' && !e.hidden);

describe('the page in the real window', { skip: skip || false }, () => {
  let desktop, folders, program, page;

  before(async () => {
    desktop = await startDesktop();
    folders = makeUserFolders(scratchDir('velmora-flows-'));
    program = await startProgram(desktop, folders);
    page = program.page;
  });

  after(async () => {
    if (program) program.kill();
    if (desktop) await desktop.stop();
  });

  test('start-up: the language screen until chosen, the badge from the real detection', async () => {
    await page.waitForSelector('#lang-overlay.visible');
    await page.click('[data-set-lang="de"]');
    assert.equal(await page.$('#lang-overlay.visible'), null);
    assert.equal(await page.evaluate(() => localStorage.getItem('vm_lang')), 'de');
    await page.waitForFunction(() => document.getElementById('gpu-badge').textContent !== 'Detecting GPU...');
    assert.match(await text(page, '#gpu-badge'), /^(◆ Vulkan|○ CPU Mode|⚡ .+)$/);
    assert.equal(await shown(page, '#error-msg'), false);
  });

  test('single image: open, run on the processor, save a JPEG copy', async () => {
    const input = path.join(folders.home, 'Foto mit Leerzeichen.png');
    fs.writeFileSync(input, gradientPng(60, 40));
    await page.select('#engine-select', 'cpu');
    await page.select('#target-size', '');
    await page.click('.seg-btn[data-val="2"]');
    await page.click('#open-btn');
    await answerDialog(desktop, program, folders.home, 'Foto mit Leerzeichen.png');
    await page.waitForFunction(() => document.getElementById('img-info').textContent.includes('60 × 40'));
    assert.match(await text(page, '#img-info'), /Datei: Foto mit Leerzeichen\.png/);
    assert.equal(await page.$eval('#upscale-btn', (b) => b.disabled), false);

    await page.click('#upscale-btn');
    await page.waitForFunction(() => getComputedStyle(document.getElementById('result-panel')).display !== 'none', { timeout: 30000 });
    assert.equal(await text(page, '#result-info'), '✓ 120 × 80 px · JPG');
    assert.equal(await shown(page, '#progress-panel'), false);
    const temporary = fs.readdirSync(folders.home).filter((n) => n.startsWith('.vm_upscaler_tmp_') && n.endsWith('.jpg'));
    assert.equal(temporary.length, 1);
    desktop.x('import', ['-window', 'root', path.join(artifacts, 'window-finished-job.png')]);

    const saved = path.join(folders.home, 'gespeichert.jpg');
    await page.click('#save-btn');
    await answerDialog(desktop, program, saved);
    await page.waitForFunction(() => document.getElementById('result-info').textContent.endsWith(' · Saved ✓'));
    const bytes = fs.readFileSync(saved);
    assert.deepEqual([...bytes.subarray(0, 3)], [0xff, 0xd8, 0xff]);
  });

  test('batch: two images into a chosen folder', async () => {
    const names = ['eins.png', 'zwei <img src=x onerror=alert(1)>.png'];
    for (const [i, name] of names.entries()) fs.writeFileSync(path.join(folders.home, name), gradientPng(20 + i, 10));
    const out = path.join(folders.home, 'ausgabe');
    fs.mkdirSync(out);
    await page.click('#tab-batch');
    await page.click('#open-btn');
    await answerDialog(desktop, program, folders.home, names.map((n) => `"${n}"`).join(' '));
    await page.waitForSelector('#bi-1');
    assert.equal(await text(page, '#bi-1 .name'), names[1]);
    await page.click('#choose-outdir-btn');
    await answerDialog(desktop, program, out);
    await page.waitForFunction((o) => document.getElementById('batch-outdir-label').textContent === o, {}, out);

    await page.click('#upscale-btn');
    await page.waitForFunction(() => getComputedStyle(document.getElementById('result-panel')).display !== 'none', { timeout: 30000 });
    assert.equal(await text(page, '#result-info'), `✓ 2 / 2 · ${out}`);
    assert.deepEqual(await page.$$eval('.batch-item .status', (s) => s.map((e) => e.textContent)), ['✓ 40×20', '✓ 42×20']);
    assert.deepEqual(fs.readdirSync(out).sort(), ['eins_upscaled.jpg', 'zwei <img src=x onerror=alert(1)>_upscaled.jpg'].sort());
  });

  test('drops: batch mode adds every file, single mode loads the first', { skip: dropSkip }, async () => {
    const files = ['drei.png', 'vier.png'].map((n, i) => {
      const file = path.join(folders.home, n);
      fs.writeFileSync(file, gradientPng(30 + i, 20));
      return file;
    });
    const id = await program.windowId();
    const drop = (...paths) => execFileSync(process.env.VELMORA_XDND_DROP, ['--window', id, '--x', '300', '--y', '300', ...paths], { env: desktop.env });

    // Still in batch mode from the run before: the list grows by the new files only.
    drop(files[0], path.join(folders.home, 'eins.png'), files[1]);
    await page.waitForSelector('#bi-3');
    assert.deepEqual(await page.$$eval('.batch-item .name', (n) => n.map((e) => e.textContent)),
      ['eins.png', 'zwei <img src=x onerror=alert(1)>.png', 'drei.png', 'vier.png']);
    assert.equal(await text(page, '#img-info'), 'Bilder: 4 geladen');

    await page.click('#tab-single');
    drop(...files);
    await page.waitForFunction(() => document.getElementById('img-info').textContent.includes('30 × 20'));
    assert.match(await text(page, '#img-info'), /Datei: drei\.png/);
    assert.equal(await page.$eval('#dropzone', (z) => z.classList.contains('drag-over')), false);
    desktop.x('import', ['-window', 'root', path.join(artifacts, 'window-loaded-image.png')]);
    // The same at the smallest size the window allows.
    desktop.x('xdotool', ['windowsize', id, '720', '560']);
    await sleep(800);
    const g = geometry(desktop, id);
    desktop.x('import', ['-window', 'root', '-crop', `${g.width}x${g.height}+${g.x}+${g.y}`, path.join(artifacts, 'window-loaded-720x560.png')]);
  });

  test('a folder dropped in batch mode lists the images below it; the results mirror its tree', { skip: dropSkip }, async () => {
    const cat = path.join(folders.home, 'Katalog');
    for (const sub of ['a', 'b']) fs.mkdirSync(path.join(cat, sub), { recursive: true });
    fs.writeFileSync(path.join(cat, 'a', 'x.png'), gradientPng(10, 8));
    fs.writeFileSync(path.join(cat, 'b', 'x.png'), gradientPng(12, 8));
    fs.writeFileSync(path.join(cat, '.versteckt.png'), gradientPng(4, 4));
    fs.writeFileSync(path.join(cat, 'notiz.png'), 'kein Bild');
    fs.symlinkSync(path.join(folders.home, 'eins.png'), path.join(cat, 'raus.png'));
    const id = await program.windowId();
    await page.click('#tab-batch');
    execFileSync(process.env.VELMORA_XDND_DROP, ['--window', id, '--x', '300', '--y', '300', cat], { env: desktop.env });
    await page.waitForFunction(() => document.getElementById('bi-1') || !document.getElementById('error-msg').hidden);
    assert.equal(await shown(page, '#error-msg') ? await text(page, '#error-msg') : '', '');
    assert.deepEqual(await page.$$eval('.batch-item', (r) => r.map((e) => [e.title, e.querySelector('.name').textContent])),
      [[path.join(cat, 'a', 'x.png'), 'x.png'], [path.join(cat, 'b', 'x.png'), 'x.png']]);
    assert.equal(await page.$eval('#img-info', (e) => e.innerText), 'Bilder: 2 geladen\nÜbersprungen: 3');

    const out = path.join(folders.home, 'ausgabe');  // chosen in the batch test, kept across the tabs
    await page.click('#upscale-btn');
    await page.waitForFunction(() => getComputedStyle(document.getElementById('result-panel')).display !== 'none', { timeout: 30000 });
    assert.equal(await text(page, '#result-info'), `✓ 2 / 2 · ${out}`);
    for (const sub of ['a', 'b']) assert.ok(fs.existsSync(path.join(out, sub, 'x_upscaled.jpg')), sub);
  });
});
