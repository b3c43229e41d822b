// Batch mode over catalogues: folders dropped or added, a stopped batch resumed, 10,000 rows.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { pageSuite, skip, baseName } from './lib/suite.mjs';

const OUT = '/home/ada/Upscaled';
const CAT = '/home/ada/Katalog';
const TREE = [CAT + '/cover.png', CAT + '/a/x.png', CAT + '/b/x.png', CAT + '/b/y.jpg'];
const SUBDIRS = ['', 'a', 'b', 'b'];

function ok(width = 8, height = 8) {
  return { success: true, output_path: OUT + '/x.jpg', width, height, error: null, mode: 'gpu' };
}
const failed = { success: false, output_path: '', width: 0, height: 0, error: 'Bild laden fehlgeschlagen: kaputt', mode: null };

const rows = (ui) => ui.page.evaluate(() => Array.from(document.querySelectorAll('#batch-list .batch-item'), (r) => ({
  id: r.id,
  name: r.querySelector('.name').textContent,
  status: r.querySelector('.status').textContent,
})));
const statuses = async (ui) => (await rows(ui)).map((r) => r.status);
const info = (ui) => ui.page.evaluate(() => document.getElementById('img-info').innerText);
const resumeShown = (ui) => ui.page.evaluate(() => !document.getElementById('batch-resume-btn').hidden);
const batchCalls = async (ui) => (await ui.commands('upscale_batch')).map((c) => JSON.parse(c.json));

async function chooseOut(ui) {
  await ui.setAnswer('open_folder_dialog', { value: OUT });
  await ui.click('#choose-outdir-btn');
}

describe('catalogue', { skip }, () => {
  const withPage = pageSuite();

  test('a folder, dropped or added, lists the images below it and runs each into its subfolder', async (t) => {
    const listing = { value: { files: TREE, subdirs: SUBDIRS, skipped: 3 } };
    const ways = [
      ['dropped on the window', async (ui) => ui.drop([CAT])],
      ['added with the folder button', async (ui) => {
        await ui.setAnswer('open_folder_dialog', { value: CAT });
        await ui.click('#add-folder-btn');
      }],
    ];
    for (const [name, add] of ways) {
      await t.test(name, () => withPage({ answers: { expand_batch_inputs: listing } }, async (ui) => {
        await ui.click('#tab-batch');
        await add(ui);
        await ui.flush();
        assert.deepEqual((await ui.commands('expand_batch_inputs')).map((c) => JSON.parse(c.json)), [{ paths: [CAT] }]);
        assert.deepEqual(await rows(ui), TREE.map((p, i) => ({ id: 'bi-' + i, name: baseName(p), status: '⏳' })));
        assert.equal(await info(ui), 'Bilder: 4 geladen\nÜbersprungen: 3');
        await chooseOut(ui);
        await ui.click('#upscale-btn');
        const [call] = await batchCalls(ui);
        assert.deepEqual(call.request.input_paths, TREE);
        assert.deepEqual(call.output_subdirs, SUBDIRS);
      }));
    }
  });

  test('plain files are sent without subfolders, as before', () => withPage({}, async (ui) => {
    await ui.click('#tab-batch');
    await ui.drop(['/home/ada/a.png', '/home/ada/b.png']);
    await chooseOut(ui);
    await ui.click('#upscale-btn');
    const [call] = await batchCalls(ui);
    assert.equal('output_subdirs' in call, false);
  }));

  test('"⚠ Abgebrochen · k / N" offers to run the rows not yet done, and only those', () => withPage(
    { answers: { expand_batch_inputs: { value: { files: TREE, subdirs: SUBDIRS, skipped: 0 } } } }, async (ui) => {
      await ui.click('#tab-batch');
      await ui.drop([CAT]);
      await chooseOut(ui);
      assert.equal(await resumeShown(ui), false);
      await ui.click('#upscale-btn');
      const first = await ui.jobId('upscale_batch');
      await ui.emit({ job_id: first, index: 0, count: 4, result: ok(10, 10) });
      await ui.emit({ job_id: first, index: 2, count: 4, result: failed });
      await ui.click('#cancel-btn');
      assert.equal(await ui.page.evaluate(() => document.getElementById('error-msg').textContent), '⚠ Abgebrochen · 2 / 4');
      assert.deepEqual(await statuses(ui), ['✓ 10×10', '–', '✗', '–']);
      assert.equal(await resumeShown(ui), true);

      await ui.click('#batch-resume-btn');
      const calls = await batchCalls(ui);
      assert.equal(calls.length, 2);
      assert.deepEqual(calls[1].request.input_paths, [TREE[1], TREE[3]]);
      assert.deepEqual(calls[1].output_subdirs, ['a', 'b']);
      assert.equal(await resumeShown(ui), false, 'the offer goes with the run that takes it');
      // File j of the resumed call is its row, not row j.
      const second = await ui.jobId('upscale_batch');
      await ui.emit({ job_id: second, index: 1, count: 2, result: ok(20, 20) });
      assert.deepEqual(await statuses(ui), ['✓ 10×10', '⏳', '✗', '✓ 20×20']);
      await ui.settle('upscale_batch', { value: { total: 2, success: 2, failed: 0, results: [ok(30, 30), ok(20, 20)] } });
      assert.deepEqual(await statuses(ui), ['✓ 10×10', '✓ 30×30', '✗', '✓ 20×20']);
    }));

  test('a changed list takes the offer back', () => withPage({}, async (ui) => {
    await ui.click('#tab-batch');
    await ui.drop(['/home/ada/a.png', '/home/ada/b.png']);
    await chooseOut(ui);
    await ui.click('#upscale-btn');
    await ui.click('#cancel-btn');
    assert.equal(await resumeShown(ui), true);
    await ui.drop(['/home/ada/c.png']);
    assert.equal(await resumeShown(ui), false);
  }));

  test('10,000 files make 10,000 rows, and the batch events mark the right ones', () => withPage({}, async (ui) => {
    const paths = Array.from({ length: 10000 }, (_, i) => '/home/ada/shop/p' + String(i).padStart(5, '0') + '.png');
    await ui.click('#tab-batch');
    await ui.drop(paths);
    await ui.drop(paths.slice(0, 50));  // already listed: no new rows
    const listed = await ui.page.evaluate(() => {
      const all = document.querySelectorAll('#batch-list .batch-item');
      return { count: all.length, last: all[all.length - 1].id, lastName: all[all.length - 1].querySelector('.name').textContent };
    });
    assert.deepEqual(listed, { count: 10000, last: 'bi-9999', lastName: 'p09999.png' });
    assert.equal(await info(ui), 'Bilder: 10000 geladen');
    await chooseOut(ui);
    await ui.click('#upscale-btn');
    const job = await ui.jobId('upscale_batch');
    await ui.emit({ job_id: job, stage: 'upscale', index: 9998, count: 10000, fraction: 0.5 });
    await ui.emit({ job_id: job, index: 9999, count: 10000, result: ok(12, 12) });
    // At this length the bar follows once a frame.
    await ui.waitFor(() => document.getElementById('progress-text').textContent === '1 / 10000', { message: 'the count' });
    const marked = await ui.page.evaluate(() => ({
      last: document.getElementById('bi-9999').querySelector('.status').textContent,
      before: document.getElementById('bi-9998').querySelector('.status').textContent,
      text: document.getElementById('progress-text').textContent,
      inView: (() => {
        const list = document.getElementById('batch-list');
        const row = document.getElementById('bi-9999');
        return row.offsetTop + row.offsetHeight <= list.scrollTop + list.clientHeight + 1 && row.offsetTop >= list.scrollTop;
      })(),
    }));
    assert.deepEqual(marked, { last: '✓ 12×12', before: '⏳', text: '1 / 10000', inView: true });
  }));
});
