// Single-image mode: loading, the run with its progress display, the result and Save.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { DEFAULT_SETTINGS, pageSuite, skip, withoutJob } from './lib/suite.mjs';

const HOME = '/home/ada';
const IMAGE = '/home/ada/Bilder/sonnenuntergang.png';

function upscaleResult(outputPath, width = 12000, height = 8000) {
  return { value: { success: true, output_path: outputPath, width, height, error: null, mode: 'gpu' } };
}

// The JSON the page must send for one run: defaults, overridden key by key in the record's order.
function requestJson(inputPath, outputPath, over = {}) {
  return JSON.stringify({
    request: {
      input_path: inputPath,
      output_path: outputPath,
      ...DEFAULT_SETTINGS,
      ...over,
    },
  });
}

async function choose(ui, c) {
  if (c.model !== undefined) await ui.select('#model', c.model);
  if (c.scale !== undefined) await ui.click(`.seg-btn[data-val="${c.scale}"]`);
  if (c.fit !== undefined) await ui.select('#fit-mode', c.fit);
  if (c.target !== undefined) await ui.select('#target-size', c.target);
  if (c.format !== undefined) await ui.select('#output-format', c.format);
  if (c.quality !== undefined) await ui.click(`.seg-btn[data-q="${c.quality}"]`);
  if (c.engine !== undefined) await ui.select('#engine-select', c.engine);
}

// Starts a run and returns the temporary output path it must name.
async function start(ui, format = 'jpg') {
  const now = await ui.now();
  await ui.click('#upscale-btn');
  return `${HOME}/.vm_upscaler_tmp_${now}.${format}`;
}

// A finished run whose result is shown; returns the result's output path.
async function finishedRun(ui, { path = IMAGE, format = 'jpg', output } = {}) {
  await ui.loadImage(path);
  const tmp = await start(ui, format);
  const written = output || tmp;
  await ui.settle('upscale_image', upscaleResult(written));
  await ui.tick(400);
  assert.notEqual((await ui.snapshot()).result, null, 'result shown');
  return written;
}

describe('single image', { skip }, () => {
  const withPage = pageSuite();

  test('a dialog choice loads its first path: preview, name and size, start enabled', () => withPage({
    answers: { open_files_dialog: { value: ['/home/ada/Bilder/katze.png', '/home/ada/b.png', '/home/ada/c.png'] } },
    files: { '/home/ada/Bilder/katze.png': { width: 1024, height: 683 } },
  }, async (ui) => {
    await ui.click('#open-btn');
    await ui.waitForInfo('katze.png');
    const s = await ui.snapshot();
    assert.equal(s.info, 'Datei: katze.png\nGröße: 1024 × 683 px');
    assert.deepEqual([s.preview, s.placeholder, s.hasImage, s.startDisabled, s.result, s.error],
      [true, false, true, false, null, null]);
    assert.deepEqual((await ui.log()).filter((e) => e.fn === 'readFile'), [{ fn: 'readFile', path: '/home/ada/Bilder/katze.png' }]);
    assert.deepEqual(await ui.page.$eval('#img-info', (el) =>
      Array.from(el.querySelectorAll('.k, .v')).map((x) => [x.className, getComputedStyle(x).color])), [
      ['k', 'rgb(90, 112, 144)'], ['v', 'rgb(200, 216, 240)'], ['k', 'rgb(90, 112, 144)'], ['v', 'rgb(200, 216, 240)']]);
  }));

  test('the preview type follows the extension, and each new preview releases the old URL', () => withPage({}, async (ui) => {
    const cases = [
      ['/home/ada/a.png', 'image/png'],
      ['/home/ada/b.PNG', 'image/png'],
      ['C:\\Users\\Ada\\Pictures\\c.WEBP', 'image/webp'],
      ['/home/ada/d.webp', 'image/webp'],
      ['/home/ada/e.jpg', 'image/jpeg'],
      ['/home/ada/f.bmp', 'image/jpeg'],
      ['/home/ada/noextension', 'image/jpeg'],
      ['/home/ada/foto.v2/scan', 'image/jpeg'],
    ];
    for (const [path, type] of cases) {
      await ui.drop([path]);
      await ui.waitForInfo(path);
      const blobs = await ui.blobs();
      assert.equal(blobs.created.at(-1).type, type, path);
      assert.deepEqual(blobs.live, [await ui.page.$eval('#preview-img', (el) => el.src)], 'only the shown preview is kept');
    }
    await ui.click('#tab-single');
    assert.deepEqual((await ui.blobs()).live, [], 'a reset releases the preview');
    assert.equal(await ui.page.$eval('#preview-img', (el) => el.hasAttribute('src')), false);
  }));

  test('names are the last path component and are shown as text', () => withPage({}, async (ui) => {
    for (const path of ['C:\\Users\\Ada\\Urlaub 2023\\strand.webp', '/home/ada/<img src=x onerror=alert(1)>.png', '/home/ada/a&amp;b <b>c</b>.jpg']) {
      await ui.drop([path]);
      const name = path.slice(Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\')) + 1);
      await ui.waitForInfo(path);
      assert.equal((await ui.snapshot()).info, `Datei: ${name}\nGröße: 640 × 400 px`);
    }
    assert.equal(await ui.page.$$eval('img', (els) => els.length), 1, 'no markup from a name');
    assert.equal(await ui.page.$$eval('#img-info *', (els) => els.filter((e) => !['DIV', 'SPAN'].includes(e.tagName)).length), 0);
  }));

  test('the drop zone opens the dialog only while nothing is loaded; the open button always does', () => withPage({
    answers: { open_files_dialog: { value: [IMAGE] } },
  }, async (ui) => {
    await ui.click('#dropzone');
    await ui.waitForInfo(IMAGE);
    assert.equal((await ui.commands('open_files_dialog')).length, 1);
    await ui.click('#dropzone');
    await ui.click('#preview-img');
    assert.equal((await ui.commands('open_files_dialog')).length, 1, 'clicks on the loaded preview');
    await ui.click('#open-btn');
    assert.equal((await ui.commands('open_files_dialog')).length, 2);
  }));

  test('after a failed first load the chosen path counts: the drop zone stays inert, the open button works', () => withPage({
    files: { '/home/ada/weg.png': { error: 'No such file or directory (os error 2)' } },
    answers: { open_files_dialog: { value: [] } },
  }, async (ui) => {
    await ui.drop(['/home/ada/weg.png']);
    assert.equal((await ui.snapshot()).error, '⚠ Load failed: No such file or directory (os error 2)');
    await ui.click('#dropzone');
    assert.equal((await ui.commands('open_files_dialog')).length, 0);
    await ui.click('#open-btn');
    assert.equal((await ui.commands('open_files_dialog')).length, 1);
  }));

  test('dialog cancelled or failing', async (t) => {
    const cases = [
      [{ value: [] }, null],
      [{ value: null }, null],
      [{ error: 'dialog thread gone' }, '⚠ Open failed: dialog thread gone'],
    ];
    for (const [answer, error] of cases) {
      await t.test(JSON.stringify(answer), () => withPage({ files: { '/home/ada/kaputt.png': { error: 'not allowed' } } }, async (ui) => {
        await ui.loadImage(IMAGE);
        // An earlier error line, hidden when the dialog opens, stays hidden on cancel.
        await ui.drop(['/home/ada/kaputt.png']);
        assert.equal((await ui.snapshot()).error, '⚠ Load failed: not allowed');
        const before = await ui.snapshot();
        await ui.setAnswer('open_files_dialog', answer);
        await ui.click('#open-btn');
        assert.deepEqual(await ui.snapshot(), { ...before, error });
      }));
    }
  });

  test('a file that cannot be read leaves the preview, but the start button runs the new path', () => withPage({
    files: { '/home/ada/gesperrt.jpg': { error: 'path not in scope: /home/ada/gesperrt.jpg' } },
  }, async (ui) => {
    await ui.drop(['/home/ada/gesperrt.jpg']);
    let s = await ui.snapshot();
    assert.equal(s.error, '⚠ Load failed: path not in scope: /home/ada/gesperrt.jpg');
    assert.deepEqual([s.preview, s.startDisabled, s.info], [false, true, 'No image loaded']);

    await ui.loadImage(IMAGE);
    const src = await ui.page.$eval('#preview-img', (el) => el.src);
    await ui.drop(['/home/ada/gesperrt.jpg']);
    s = await ui.snapshot();
    assert.equal(s.error, '⚠ Load failed: path not in scope: /home/ada/gesperrt.jpg');
    assert.deepEqual([s.preview, s.startDisabled, s.info], [true, false, 'Datei: sonnenuntergang.png\nGröße: 640 × 400 px']);
    assert.equal(await ui.page.$eval('#preview-img', (el) => el.src), src);

    const tmp = await start(ui);
    assert.deepEqual((await ui.commands('upscale_image')).map((c) => withoutJob(c.json)), [requestJson('/home/ada/gesperrt.jpg', tmp)]);
  }));

  test('a file the preview cannot decode leaves the info area and still enables start', () => withPage({
    files: { '/home/ada/defekt.png': { garbage: true } },
  }, async (ui) => {
    await ui.drop(['/home/ada/defekt.png']);
    await ui.waitFor(() => document.getElementById('preview-img').complete);
    const s = await ui.snapshot();
    assert.deepEqual([s.info, s.startDisabled, s.error], ['No image loaded', false, null]);
  }));

  test('a slow read that is overtaken by a newer load is dropped', () => withPage({
    files: { '/home/ada/langsam.png': { defer: true, width: 300, height: 300 } },
  }, async (ui) => {
    await ui.drop(['/home/ada/langsam.png']);
    await ui.loadImage('/home/ada/schnell.png');
    await ui.settle('readFile /home/ada/langsam.png', null);
    await ui.waitFor(() => window.__standin.log.some((e) => e.fn === 'readFile done' && e.path === '/home/ada/langsam.png'));
    await ui.flush();
    assert.equal((await ui.snapshot()).info, 'Datei: schnell.png\nGröße: 640 × 400 px');
    assert.equal((await ui.blobs()).created.length, 1);
  }));

  test('a run: request, temporary file, ticker, Done! and the result 400 ms later', () => withPage({}, async (ui) => {
    await ui.loadImage(IMAGE);
    const tmp = await start(ui);
    let s = await ui.snapshot();
    assert.deepEqual([s.progress, s.progressText, s.progressWidth, s.startDisabled, s.result, s.error],
      [true, 'Engine startet...', '5%', true, null, null]);
    assert.deepEqual((await ui.log()).filter((e) => e.fn !== 'readFile').slice(-3)
      .map((e) => (e.fn === 'call' ? { ...e, json: withoutJob(e.json) } : e)), [
      { fn: 'homeDir' },
      { fn: 'join', json: JSON.stringify([HOME, tmp.slice(HOME.length + 1)]) },
      { fn: 'call', name: 'upscale_image', json: requestJson(IMAGE, tmp) },
    ]);
    assert.match(tmp, /\/\.vm_upscaler_tmp_\d{13}\.jpg$/);

    // Math.random is 0.5 here: one point per 800 ms tick.
    const ticks = [[1, '6%', 'Loading model...'], [24, '29%', 'Loading model...'], [25, '30%', 'Upscaling...'],
      [59, '64%', 'Upscaling...'], [60, '65%', 'Finalizing...'], [83, '88%', 'Finalizing...'], [200, '88%', 'Finalizing...']];
    let done = 0;
    for (const [n, width, label] of ticks) {
      await ui.tick((n - done) * 800);
      done = n;
      s = await ui.snapshot();
      assert.deepEqual([s.progressWidth, s.progressText], [width, label], `after ${n} ticks`);
    }

    await ui.settle('upscale_image', upscaleResult('/home/ada/.vm_upscaler_tmp_1.jpg'));
    s = await ui.snapshot();
    assert.deepEqual([s.progress, s.progressText, s.progressWidth, s.result, s.startDisabled], [true, 'Done!', '100%', null, true]);
    await ui.tick(399);
    assert.equal((await ui.snapshot()).progress, true);
    await ui.tick(1);
    s = await ui.snapshot();
    assert.deepEqual([s.progress, s.result, s.startDisabled, s.error], [false, '✓ 12000 × 8000 px · JPG', false, null]);
    assert.equal(await ui.page.evaluate(() => window.__fakeClock.pending()), 0, 'the ticker stopped');
  }));

  test('the ticker keeps its fraction and stops below 90', () => withPage({ random: 0.9999 }, async (ui) => {
    await ui.loadImage(IMAGE);
    await start(ui);
    await ui.tick(800 * 200);
    const { progressWidth, progressText } = await ui.snapshot();
    const pct = parseFloat(progressWidth);
    assert.ok(pct >= 88 && pct < 90 && pct !== Math.round(pct), progressWidth);
    assert.equal(progressText, 'Finalizing...');
  }));

  test('every choice of the controls reaches the request', () => withPage({}, async (ui) => {
    const cases = [
      [{}, {}],
      [{ model: 'realesrgan-x4plus-anime', scale: 2, fit: 'crop_center', target: '4000', format: 'png', quality: 80, engine: 'cpu' },
        { model: 'realesrgan-x4plus-anime', scale: 2, target_size: 4000, fit_mode: 'crop_center', output_format: 'png', jpg_quality: 80, force_cpu: true }],
      [{ model: 'realesr-animevideov3-x4', scale: 4, fit: 'stretch', target: '7000', format: 'jpg', quality: 100, engine: 'gpu' },
        { model: 'realesr-animevideov3-x4', target_size: 7000, fit_mode: 'stretch', jpg_quality: 100 }],
      [{ model: 'realesrgan-x4plus', fit: 'none', target: '9500', quality: 95 }, { target_size: 9500, fit_mode: null }],
      [{ fit: 'fill_black', target: '' }, { target_size: null }],
      [{ fit: 'none', target: '', format: 'png', quality: 100 }, { target_size: null, fit_mode: null, output_format: 'png', jpg_quality: 100 }],
      [{ engine: 'cpu', target: '3000' }, { force_cpu: true }],
    ];
    const defaults = { model: 'realesrgan-x4plus', scale: 4, fit: 'fill_black', target: '3000', format: 'jpg', quality: 95, engine: 'gpu' };
    await ui.loadImage(IMAGE);
    for (const [controls, sent] of cases) {
      await choose(ui, { ...defaults, ...controls });
      const format = sent.output_format || 'jpg';
      const tmp = await start(ui, format);
      assert.equal(withoutJob((await ui.commands('upscale_image')).at(-1).json), requestJson(IMAGE, tmp, sent), JSON.stringify(controls));
      await ui.settle('upscale_image', upscaleResult(tmp.replace(/\.\w+$/, '.' + format)));
      await ui.tick(400);
      assert.equal((await ui.snapshot()).result, '✓ 12000 × 8000 px · ' + format.toUpperCase());
    }
  }));

  test('the temporary path comes from the path service, or from the home folder when joining fails', async (t) => {
    const cases = [
      ['/home/ada', 'slash', '/home/ada/'],
      ['C:\\Users\\Ada', 'backslash', 'C:\\Users\\Ada\\'],
      ['/home/ada/', { error: 'join failed' }, '/home/ada/'],
      ['/home/ada//', { error: 'join failed' }, '/home/ada//'],
      ['C:\\Users\\Ada', { error: 'join failed' }, 'C:\\Users\\Ada/'],
    ];
    for (const [home, join, prefix] of cases) {
      await t.test(JSON.stringify([home, join]), () => withPage({ home, join }, async (ui) => {
        await ui.loadImage(IMAGE);
        const now = await ui.now();
        await ui.click('#upscale-btn');
        const sent = JSON.parse((await ui.commands('upscale_image'))[0].json);
        assert.equal(sent.request.output_path, `${prefix}.vm_upscaler_tmp_${now}.jpg`);
        assert.equal((await ui.snapshot()).error, null);
      }));
    }
  });

  test('failed runs: the error line, Processing hidden, start enabled; the next run works without reloading', async (t) => {
    const cases = [
      ['success false with error', {}, { value: { success: false, output_path: '', width: 0, height: 0, error: 'Kein Output', mode: 'cpu' } }, '⚠ Kein Output'],
      ['success false, error null', {}, { value: { success: false, output_path: '', width: 0, height: 0, error: null, mode: 'gpu' } }, '⚠ Upscaling failed'],
      ['success false, error empty', {}, { value: { success: false, error: '' } }, '⚠ Upscaling failed'],
      ['the call fails', {}, { error: 'CPU Upscale: Bild zu groß' }, '⚠ Error: CPU Upscale: Bild zu groß'],
      ['no home folder', { home: { error: 'home folder not found' } }, null, '⚠ Error: home folder not found'],
    ];
    for (const [name, opts, answer, error] of cases) {
      await t.test(name, () => withPage(opts, async (ui) => {
        await ui.loadImage(IMAGE);
        await start(ui);
        if (answer) await ui.settle('upscale_image', answer);
        else assert.deepEqual(await ui.commands('upscale_image'), []);
        let s = await ui.snapshot();
        assert.deepEqual([s.error, s.progress, s.result, s.startDisabled], [error, false, null, false]);
        assert.equal(await ui.page.evaluate(() => window.__fakeClock.pending()), 0, 'the ticker stopped');
        if (!answer) return;

        await choose(ui, { scale: 2, format: 'png' });
        const tmp = await start(ui, 'png');
        assert.equal((await ui.snapshot()).error, null, 'a new run hides the error line');
        assert.equal(withoutJob((await ui.commands('upscale_image')).at(-1).json),
          requestJson(IMAGE, tmp, { scale: 2, output_format: 'png' }));
        await ui.settle('upscale_image', upscaleResult(tmp, 2048, 2048));
        await ui.tick(400);
        s = await ui.snapshot();
        assert.deepEqual([s.error, s.result], [null, '✓ 2048 × 2048 px · PNG']);
      }));
    }
  });

  test('Save: the dialog with a suggested name, then copy_file; cancelled, failing, repeated', async (t) => {
    const OUT = '/home/ada/.vm_upscaler_tmp_1714564800000.jpg';
    const cases = [
      { name: 'cancelled', dialog: [{ value: null }], copy: [], clicks: 1, saved: 0, error: null },
      { name: 'cancelled with an empty path', dialog: [{ value: '' }], copy: [], clicks: 1, saved: 0, error: null },
      { name: 'saved twice', dialog: [{ value: '/home/ada/Desktop/cover.jpg' }], copy: [{ value: null }], clicks: 2, saved: 2, error: null },
      { name: 'dialog fails', dialog: [{ error: 'no display' }], copy: [], clicks: 1, saved: 0, error: '⚠ Save: no display' },
      { name: 'copy fails, then works', dialog: [{ value: '/media/usb/cover.jpg' }], copy: [{ error: 'Permission denied (os error 13)' }, { value: null }],
        clicks: 2, saved: 1, error: null, firstError: '⚠ Save: Permission denied (os error 13)' },
    ];
    for (const c of cases) {
      await t.test(c.name, () => withPage({ answers: { save_file_dialog: c.dialog, copy_file: c.copy } }, async (ui) => {
        await finishedRun(ui, { output: OUT });
        const expectedCopies = [];
        for (let i = 0; i < c.clicks; i++) {
          const now = await ui.now();
          await ui.click('#save-btn');
          assert.deepEqual((await ui.commands('save_file_dialog')).at(-1).json, JSON.stringify({ filename: `upscaled_${now}.jpg` }));
          if (c.copy.length) expectedCopies.push({ fn: 'call', name: 'copy_file', json: JSON.stringify({ src: OUT, dst: c.dialog[0].value }) });
          if (i === 0 && c.firstError) assert.equal((await ui.snapshot()).error, c.firstError);
          await ui.tick(1);
        }
        assert.deepEqual(await ui.commands('copy_file'), expectedCopies);
        const s = await ui.snapshot();
        assert.equal(s.result, '✓ 12000 × 8000 px · JPG' + ' · Saved ✓'.repeat(c.saved));
        assert.equal(s.error, c.error);
      }));
    }
  });

  test('Save suggests the format chosen now but copies the file the run wrote', () => withPage({
    answers: { save_file_dialog: { value: '/home/ada/out.png' }, copy_file: { value: null } },
  }, async (ui) => {
    const out = await finishedRun(ui);
    await ui.select('#output-format', 'png');
    const now = await ui.now();
    await ui.click('#save-btn');
    assert.deepEqual((await ui.commands()).slice(-2).map((c) => c.json), [
      JSON.stringify({ filename: `upscaled_${now}.png` }),
      JSON.stringify({ src: out, dst: '/home/ada/out.png' }),
    ]);
    assert.match(out, /\.jpg$/);
  }));

  test('two overlapping runs on two pictures: only the loaded picture\'s result is shown and saved', () => withPage({
    answers: { save_file_dialog: { value: '/home/ada/keep.jpg' }, copy_file: { value: null } },
  }, async (ui) => {
    await ui.loadImage('/home/ada/erste.png');
    await start(ui);
    assert.equal((await ui.snapshot()).startDisabled, true);
    await ui.loadImage('/home/ada/zweite.png');
    assert.equal((await ui.snapshot()).startDisabled, false, 'loading again enables start during a run');
    await ui.tick(5);
    await start(ui);
    const runs = (await ui.pending()).filter((p) => p.label === 'upscale_image');
    assert.equal(runs.length, 2);
    assert.deepEqual((await ui.commands('upscale_image')).map((c) => JSON.parse(c.json).request.input_path),
      ['/home/ada/erste.png', '/home/ada/zweite.png']);

    await ui.settleIndex(runs[1].index, upscaleResult('/home/ada/zweite_out.jpg', 200, 200));
    await ui.tick(400);
    assert.equal((await ui.snapshot()).result, '✓ 200 × 200 px · JPG');
    await ui.settleIndex(runs[0].index, upscaleResult('/home/ada/erste_out.jpg', 100, 100));
    await ui.tick(400);
    assert.equal((await ui.snapshot()).result, '✓ 200 × 200 px · JPG', 'the first picture is no longer loaded');
    await ui.click('#save-btn');
    assert.equal(JSON.parse((await ui.commands('copy_file'))[0].json).src, '/home/ada/zweite_out.jpg');
    assert.equal(await ui.page.evaluate(() => window.__fakeClock.pending()), 0, 'both tickers stopped');
  }));

  test('loading another image after a run hides the result', () => withPage({}, async (ui) => {
    await finishedRun(ui);
    await ui.drop(['/home/ada/neu.png']);
    await ui.waitForInfo('/home/ada/neu.png');
    const s = await ui.snapshot();
    assert.deepEqual([s.result, s.progress, s.startDisabled, s.preview], [null, false, false, true]);
  }));

  test('"↺ Neues Bild" clears the image and the result but keeps the settings', () => withPage({}, async (ui) => {
    await choose(ui, { scale: 2, quality: 80, format: 'png', engine: 'cpu', model: 'realesrgan-x4plus-anime' });
    await finishedRun(ui, { format: 'png' });
    await ui.click('#reset-btn');
    let s = await ui.snapshot();
    assert.deepEqual(
      [s.info, s.preview, s.placeholder, s.hasImage, s.result, s.progress, s.startDisabled, s.error],
      ['No image loaded', false, true, false, null, false, true, null]);
    assert.deepEqual((await ui.blobs()).live, []);
    await ui.click('#dropzone');
    assert.equal((await ui.commands('open_files_dialog')).length, 2, 'the empty zone opens the dialog again');

    await ui.drop(['/home/ada/neu.png']);
    await ui.waitForInfo('/home/ada/neu.png');
    const tmp = await start(ui, 'png');
    assert.equal(withoutJob((await ui.commands('upscale_image')).at(-1).json), requestJson('/home/ada/neu.png', tmp,
      { model: 'realesrgan-x4plus-anime', scale: 2, output_format: 'png', jpg_quality: 80, force_cpu: true }));
  }));

  test('window drops: the first path loads, hover and cancel mark the zone, an empty drop does nothing', () => withPage({ lang: null }, async (ui) => {
    await ui.hover();
    assert.deepEqual(await ui.page.$eval('#dropzone', (el) => Array.from(el.classList)), ['drag-over']);
    await ui.cancelDrag();
    assert.deepEqual(await ui.page.$eval('#dropzone', (el) => Array.from(el.classList)), []);
    await ui.hover();
    await ui.drop([]);
    assert.equal((await ui.snapshot()).info, 'No image loaded');
    // Behind the language screen.
    await ui.drop(['/home/ada/eins.png', '/home/ada/zwei.png', '/home/ada/drei.png']);
    await ui.waitForInfo('/home/ada/eins.png');
    const s = await ui.snapshot();
    assert.deepEqual([s.overlay, s.preview, s.startDisabled], [true, true, false]);
    assert.deepEqual(await ui.page.$eval('#dropzone', (el) => Array.from(el.classList)), ['has-image']);
    assert.deepEqual((await ui.log()).filter((e) => e.fn === 'readFile').map((e) => e.path), ['/home/ada/eins.png']);
  }));
});
