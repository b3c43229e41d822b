// Batch mode: the list, the output folder, the batch run and switching between the modes.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { DEFAULT_SETTINGS, pageSuite, skip, baseName, withoutJob } from './lib/suite.mjs';

const OUT = '/home/ada/Upscaled';
const FIVE = ['/home/ada/a.png', '/home/ada/b.jpg', '/home/ada/c.webp', 'C:\\Bilder\\d.png', '/home/ada/e.jpeg'];

function rowsOf(paths, status = '⏳', classes = []) {
  return paths.map((p, i) => ({ id: 'bi-' + i, name: baseName(p), status, classes }));
}

function batchJson(paths, over = {}) {
  return JSON.stringify({
    request: {
      input_paths: paths,
      output_dir: OUT,
      ...DEFAULT_SETTINGS,
      ...over,
    },
  });
}

function record(ok, w = 3000, h = 3000) {
  return ok
    ? { success: true, output_path: OUT + '/x_3000.jpg', width: w, height: h, error: null, mode: 'gpu' }
    : { success: false, output_path: '', width: 0, height: 0, error: 'Bild laden fehlgeschlagen: kaputt', mode: null };
}

function batchResult(oks) {
  const n = oks.filter(Boolean).length;
  return { value: { total: oks.length, success: n, failed: oks.length - n, results: oks.map((ok, i) => record(ok, 1000 + i, 800 + i)) } };
}

// Batch mode with these files listed and, unless folder is null, the output folder chosen.
async function batchWith(ui, paths, folder = OUT) {
  await ui.click('#tab-batch');
  await ui.setAnswer('open_files_dialog', { value: paths });
  await ui.click('#open-btn');
  if (folder !== null) {
    await ui.setAnswer('open_folder_dialog', { value: folder });
    await ui.click('#choose-outdir-btn');
  }
}

describe('batch', { skip }, () => {
  const withPage = pageSuite();

  test('switching to batch mode shows the folder panel and the plural label', () => withPage({}, async (ui) => {
    await ui.click('#tab-batch');
    const state = () => ui.page.evaluate(() => ({
      panel: document.getElementById('batch-panel').getClientRects().length > 0,
      label: document.getElementById('drop-label').textContent,
      tabs: Array.from(document.querySelectorAll('.mode-tab.active')).map((t) => t.id),
    }));
    assert.deepEqual(await state(), { panel: true, label: 'Bilder hier ablegen', tabs: ['tab-batch'] });
    await ui.click('#tab-single');
    assert.deepEqual(await state(), { panel: false, label: 'Bild hier ablegen', tabs: ['tab-single'] });
  }));

  test('adding files: in order, each path once, rows rebuilt, info and start', () => withPage({}, async (ui) => {
    await batchWith(ui, ['/home/ada/a.png', '/home/ada/b.png', '/home/ada/a.png', '/home/ada/c.png'], null);
    let s = await ui.snapshot();
    assert.deepEqual(s.rows, rowsOf(['a.png', 'b.png', 'c.png']));
    assert.deepEqual([s.list, s.placeholder, s.preview, s.hasImage, s.startDisabled, s.info],
      [true, false, false, true, false, 'Bilder: 3 geladen']);

    // Another letter case or slash is another path.
    await ui.drop(['/home/ada/c.png', '/home/ada/A.png', '/home/ada//b.png', 'C:\\x\\a.png']);
    s = await ui.snapshot();
    assert.deepEqual(s.rows, rowsOf(['a.png', 'b.png', 'c.png', 'A.png', 'b.png', 'a.png']));
    assert.equal(s.info, 'Bilder: 6 geladen');
    assert.deepEqual((await ui.log()).filter((e) => e.fn === 'readFile'), [], 'batch mode reads no previews');

    await ui.drop([]);
    assert.equal((await ui.snapshot()).rows.length, 6);
  }));

  test('names are inserted as text and ellipsised, full paths on hover', () => withPage({}, async (ui) => {
    const paths = ['/home/ada/<img src=x onerror=alert(1)>.png', '/home/ada/' + 'sehr_langer_dateiname_'.repeat(8) + '.png'];
    await batchWith(ui, paths, null);
    const rows = (await ui.snapshot()).rows;
    assert.deepEqual(rows.map((r) => r.name), paths.map(baseName));
    assert.equal(await ui.page.$$eval('img', (els) => els.length), 1);
    assert.deepEqual(await ui.page.$$eval('.batch-item', (els) => els.map((e) => e.title)), paths);
    const long = await ui.page.$eval('#bi-1 .name', (el) => ({ cut: el.scrollWidth > el.clientWidth, overflow: getComputedStyle(el).textOverflow }));
    assert.deepEqual(long, { cut: true, overflow: 'ellipsis' });
  }));

  test('the output folder: chosen, cancelled, failing', async (t) => {
    const cases = [
      [[{ value: 'D:\\Ausgabe\\Cover 2024' }], 'D:\\Ausgabe\\Cover 2024', null],
      [[{ value: OUT }, { value: null }], OUT, null],
      [[{ value: null }], 'No folder selected', null],
      [[{ value: OUT }, { error: 'portal not available' }], OUT, '⚠ Folder: portal not available'],
    ];
    for (const [answers, label, error] of cases) {
      await t.test(JSON.stringify(answers), () => withPage({ answers: { open_folder_dialog: answers } }, async (ui) => {
        await ui.click('#tab-batch');
        for (let i = 0; i < answers.length; i++) await ui.click('#choose-outdir-btn');
        assert.deepEqual((await ui.commands('open_folder_dialog')).map((c) => c.json), answers.map(() => '{}'));
        const shown = await ui.page.$eval('#batch-outdir-label', (el) => [el.textContent, getComputedStyle(el).color]);
        assert.deepEqual(shown, [label, label === 'No folder selected' ? 'rgb(90, 112, 144)' : 'rgb(200, 216, 240)']);
        assert.equal((await ui.snapshot()).error, error);
      }));
    }
  });

  test('starting without a folder sends nothing', () => withPage({}, async (ui) => {
    await batchWith(ui, FIVE, null);
    await ui.click('#upscale-btn');
    const s = await ui.snapshot();
    assert.deepEqual([s.error, s.progress, s.startDisabled, s.result], ['⚠ Bitte zuerst einen Output-Ordner wählen!', false, false, null]);
    assert.deepEqual(await ui.commands('upscale_batch'), []);
  }));

  test('a batch of five with two failures', () => withPage({}, async (ui) => {
    await batchWith(ui, FIVE);
    await ui.click('#upscale-btn');
    assert.deepEqual((await ui.commands('upscale_batch')).map((c) => withoutJob(c.json)), [batchJson(FIVE)]);
    let s = await ui.snapshot();
    assert.deepEqual([s.progress, s.progressWidth, s.progressText, s.startDisabled, s.result], [true, '2%', '0 / 5', true, null]);
    await ui.tick(60_000);
    s = await ui.snapshot();
    assert.deepEqual([s.progressWidth, s.progressText], ['2%', '0 / 5'], 'no progress during a batch');

    await ui.settle('upscale_batch', batchResult([true, false, true, true, false]));
    s = await ui.snapshot();
    assert.deepEqual([s.progressWidth, s.progressText, s.progress], ['100%', 'Done!', true]);
    assert.deepEqual(s.rows.map((r) => [r.status, r.classes]), [
      ['✓ 1000×800', ['done']], ['✗', ['error']], ['✓ 1002×802', ['done']], ['✓ 1003×803', ['done']], ['✗', ['error']]]);
    const colours = await ui.page.$$eval('.batch-item .status', (els) => els.map((e) => getComputedStyle(e).color));
    assert.deepEqual(colours, ['rgb(0, 255, 179)', 'rgb(255, 68, 85)', 'rgb(0, 255, 179)', 'rgb(0, 255, 179)', 'rgb(255, 68, 85)']);
    await ui.tick(400);
    s = await ui.snapshot();
    assert.deepEqual([s.progress, s.result, s.startDisabled, s.error], [false, `✓ 3 / 5 · ${OUT}`, false, null]);

    // Save only points to the folder, each click again.
    await ui.click('#save-btn');
    await ui.click('#save-btn');
    assert.equal((await ui.snapshot()).result, `✓ 3 / 5 · ${OUT} · Files in output folder · Files in output folder`);
    assert.deepEqual(await ui.commands('save_file_dialog'), []);
  }));

  test('every choice of the controls reaches the batch request', () => withPage({}, async (ui) => {
    await batchWith(ui, FIVE.slice(0, 2));
    await ui.select('#model', 'realesr-animevideov3-x4');
    await ui.click('.seg-btn[data-val="2"]');
    await ui.select('#fit-mode', 'none');
    await ui.select('#target-size', '');
    await ui.select('#output-format', 'png');
    await ui.click('.seg-btn[data-q="100"]');
    await ui.select('#engine-select', 'cpu');
    await ui.click('#upscale-btn');
    assert.equal(withoutJob((await ui.commands('upscale_batch'))[0].json), batchJson(FIVE.slice(0, 2), {
      model: 'realesr-animevideov3-x4', scale: 2, target_size: null, fit_mode: null, output_format: 'png', jpg_quality: 100, force_cpu: true }));
  }));

  test('a failing batch call leaves the rows as they were', () => withPage({ answers: { upscale_batch: { error: 'Output-Ordner Fehler: Permission denied (os error 13)' } } }, async (ui) => {
    await batchWith(ui, FIVE);
    await ui.click('#upscale-btn');
    const s = await ui.snapshot();
    assert.deepEqual([s.error, s.progress, s.startDisabled, s.result], ['⚠ Batch: Output-Ordner Fehler: Permission denied (os error 13)', false, false, null]);
    assert.deepEqual(s.rows, rowsOf(FIVE));
  }));

  test('after a run: adding files resets every row and keeps the result; a rerun marks rows anew', () => withPage({}, async (ui) => {
    await batchWith(ui, FIVE.slice(0, 3));
    await ui.click('#upscale-btn');
    await ui.settle('upscale_batch', batchResult([true, false, true]));
    await ui.tick(400);
    await ui.drop(['/home/ada/f.png']);
    let s = await ui.snapshot();
    assert.deepEqual(s.rows, rowsOf([...FIVE.slice(0, 3), 'f.png']));
    assert.equal(s.result, `✓ 2 / 3 · ${OUT}`);
    assert.equal(s.info, 'Bilder: 4 geladen');

    await ui.click('#upscale-btn');
    assert.equal(JSON.parse((await ui.commands('upscale_batch'))[1].json).request.input_paths.length, 4);
    await ui.settle('upscale_batch', batchResult([false, true, true, true]));
    await ui.tick(400);
    s = await ui.snapshot();
    assert.deepEqual(s.rows.map((r) => [r.status, r.classes]), [['✗', ['error']], ['✓ 1001×801', ['done']], ['✓ 1002×802', ['done']], ['✓ 1003×803', ['done']]]);
    assert.equal(s.result, `✓ 3 / 4 · ${OUT}`);
  }));

  test('results are matched to the rows by position; missing entries or rows are skipped', () => withPage({}, async (ui) => {
    await batchWith(ui, FIVE.slice(0, 3));
    await ui.click('#upscale-btn');
    await ui.settle('upscale_batch', { value: { total: 4, success: 1, failed: 3, results: [record(false), record(true, 10, 20)] } });
    await ui.tick(400);
    const s = await ui.snapshot();
    assert.deepEqual(s.rows.map((r) => r.status), ['✗', '✓ 10×20', '⏳']);
    assert.equal(s.result, `✓ 1 / 4 · ${OUT}`);
  }));

  test('clicking the zone in batch mode always opens the dialog, also on a full list', () => withPage({}, async (ui) => {
    await batchWith(ui, FIVE, null);
    await ui.setAnswer('open_files_dialog', { value: ['/home/ada/g.png'] });
    await ui.click('#dropzone');
    await ui.click('#bi-2');
    assert.equal((await ui.commands('open_files_dialog')).length, 3);
    assert.equal((await ui.snapshot()).rows.length, 6);
  }));

  test('tabs and "↺ Neues Bild" empty the list but keep the folder', async (t) => {
    const ways = {
      'the active tab': ['#tab-batch'],
      'the other tab and back': ['#tab-single', '#tab-batch'],
      '↺ Neues Bild': ['#reset-btn'],
    };
    for (const [name, clicks] of Object.entries(ways)) {
      await t.test(name, () => withPage({}, async (ui) => {
        await batchWith(ui, FIVE);
        await ui.click('#upscale-btn');
        await ui.settle('upscale_batch', batchResult([true, true, true, true, true]));
        await ui.tick(400);
        for (const c of clicks) await ui.click(c);
        const s = await ui.snapshot();
        assert.deepEqual([s.rows, s.list, s.placeholder, s.hasImage, s.result, s.startDisabled, s.info],
          [[], false, true, false, null, true, 'No image loaded']);
        assert.equal(await ui.page.$eval('#batch-outdir-label', (el) => el.textContent), OUT);
        await ui.drop(['/home/ada/neu.png']);
        await ui.click('#upscale-btn');
        assert.equal(JSON.parse((await ui.commands('upscale_batch')).at(-1).json).request.output_dir, OUT);
      }));
    }
  });

  test('leaving batch mode during a run: the result still shows, without rows', () => withPage({}, async (ui) => {
    await batchWith(ui, FIVE.slice(0, 2));
    await ui.click('#upscale-btn');
    await ui.click('#tab-single');
    await ui.settle('upscale_batch', batchResult([true, false]));
    await ui.tick(400);
    const s = await ui.snapshot();
    assert.deepEqual([s.rows, s.result, s.progress, s.info], [[], `✓ 1 / 2 · ${OUT}`, false, 'No image loaded']);
  }));

  test('drops in batch mode add every path and clear the drag mark, also behind the language screen', () => withPage({ lang: null }, async (ui) => {
    await ui.page.evaluate(() => document.getElementById('tab-batch').click());
    await ui.hover();
    await ui.drop(['/home/ada/x.png', '/home/ada/y.png']);
    const s = await ui.snapshot();
    assert.deepEqual([s.overlay, s.rows.map((r) => r.name)], [true, ['x.png', 'y.png']]);
    assert.deepEqual(await ui.page.$eval('#dropzone', (el) => Array.from(el.classList)), ['has-image']);
  }));
});
