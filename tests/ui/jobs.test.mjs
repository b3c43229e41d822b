// Running jobs: job ids, progress reports, batch file events, cancel, failure reasons and the
// removal of temporary outputs.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { pageSuite, skip } from './lib/suite.mjs';

const HOME = '/home/ada';
const IMAGE = '/home/ada/Bilder/katze.png';
const OUT = '/home/ada/Upscaled';
const FIVE = ['/home/ada/a.png', '/home/ada/b.jpg', '/home/ada/c.webp', '/home/ada/d.png', '/home/ada/e.jpeg'];

function ok(path, width = 2560, height = 1600) {
  return { success: true, output_path: path, width, height, error: null, mode: 'gpu' };
}
function failed(error) {
  return { success: false, output_path: '', width: 0, height: 0, error, mode: null };
}

// Starts a single run; returns its temporary output path and job id.
async function start(ui, format = 'jpg') {
  const now = await ui.now();
  await ui.click('#upscale-btn');
  return { tmp: `${HOME}/.vm_upscaler_tmp_${now}.${format}`, job: await ui.jobId('upscale_image') };
}

async function finish(ui, tmp) {
  await ui.settle('upscale_image', { value: ok(tmp) });
  await ui.tick(400);
}

async function batchWith(ui, paths) {
  await ui.click('#tab-batch');
  await ui.setAnswer('open_files_dialog', { value: paths });
  await ui.click('#open-btn');
  await ui.setAnswer('open_folder_dialog', { value: OUT });
  await ui.click('#choose-outdir-btn');
}

const bar = async (ui) => {
  const s = await ui.snapshot();
  return [parseFloat(s.progressWidth), s.progressText];
};
const removed = async (ui) => (await ui.commands('remove_temp_output')).map((c) => JSON.parse(c.json).path);
const cancelButton = (ui) => ui.page.$eval('#cancel-btn', (b) => ({
  shown: b.getClientRects().length > 0, disabled: b.disabled, text: b.textContent,
}));

describe('jobs', { skip }, () => {
  const withPage = pageSuite();

  test('every run sends its own job id beside the request', () => withPage({}, async (ui) => {
    await ui.loadImage(IMAGE);
    const first = await start(ui);
    await finish(ui, first.tmp);
    await ui.tick(1234);
    const second = await start(ui);
    await ui.click('#tab-batch');
    await ui.drop(['/home/ada/x.png']);
    await ui.setAnswer('open_folder_dialog', { value: OUT });
    await ui.click('#choose-outdir-btn');
    const now = await ui.now();
    await ui.click('#upscale-btn');
    const sent = [...await ui.commands('upscale_image'), ...await ui.commands('upscale_batch')].map((c) => JSON.parse(c.json));
    assert.deepEqual(sent.map((a) => Object.keys(a)), [['request', 'job_id'], ['request', 'job_id'], ['request', 'job_id']]);
    assert.equal(sent[0].job_id, `job-1-${first.tmp.match(/_(\d+)\./)[1]}`);
    assert.equal(sent[1].job_id, `job-2-${second.tmp.match(/_(\d+)\./)[1]}`);
    assert.equal(sent[2].job_id, `job-3-${now}`);
  }));

  test('single run: reports take over from the ticker and never move the bar back', () => withPage({}, async (ui) => {
    await ui.loadImage(IMAGE);
    const { job } = await start(ui);
    await ui.tick(5 * 800);
    assert.deepEqual(await bar(ui), [10, 'Loading model...'], 'the ticker runs until the first report');
    // Reports of other jobs and reports without a usable fraction change nothing.
    for (const e of [{ job_id: 'job-9-1', stage: 'upscale', fraction: 0.8 }, { job_id: job, stage: 'engine' },
      { job_id: job, fraction: 'half' }, { job_id: job, fraction: null }, { job_id: job, index: 0, count: 1, result: ok('/x') }]) {
      await ui.emit(e);
    }
    await ui.tick(800);
    assert.deepEqual(await bar(ui), [11, 'Loading model...']);

    const steps = [
      [0, 11, 'Upscaling...'],               // below the bar: it stays
      [0.26, 29.44, 'Upscaling...'],
      [0.2, 29.44, 'Upscaling...'],          // backwards: ignored
      [0.64, 65.16, 'Upscaling...'],
      [0.99, 98.06, 'Upscaling...'],
      [7, 99, 'Upscaling...'],               // out of range: clamped
    ];
    for (const [fraction, width, label] of steps) {
      await ui.emit({ job_id: job, stage: 'upscale', done: 1, total: 4, fraction });
      const [w, text] = await bar(ui);
      assert.ok(Math.abs(w - width) < 1e-9, `fraction ${fraction}: ${w}`);
      assert.equal(text, label, `fraction ${fraction}`);
      if (fraction === 0) {
        await ui.tick(20 * 800);
        assert.equal((await bar(ui))[0], 11, 'the first report stopped the ticker');
      }
    }
    await ui.settle('upscale_image', { value: ok('/home/ada/.vm_upscaler_tmp_1.jpg') });
    await ui.emit({ job_id: job, stage: 'encode', fraction: 0.2 });
    assert.deepEqual(await bar(ui), [100, 'Done!'], 'reports after the reply are ignored');
  }));

  test('a bridge without progress events: the ticker exactly as before', () => withPage({ omit: ['onProgress'] }, async (ui) => {
    await ui.loadImage(IMAGE);
    await start(ui);
    const ticks = [[24, 29, 'Loading model...'], [25, 30, 'Upscaling...'], [60, 65, 'Finalizing...'], [200, 88, 'Finalizing...']];
    let done = 0;
    for (const [n, width, label] of ticks) {
      await ui.tick((n - done) * 800);
      done = n;
      assert.deepEqual(await bar(ui), [width, label], `after ${n} ticks`);
    }
  }));

  test('batch: rows marked as files finish, "k / N" live, failure reasons on hover and click', () => withPage({}, async (ui) => {
    await batchWith(ui, FIVE.slice(0, 3));
    await ui.click('#upscale-btn');
    const job = await ui.jobId('upscale_batch');
    assert.deepEqual(await bar(ui), [2, '0 / 3']);
    await ui.emit({ job_id: job, stage: 'upscale', index: 0, count: 3, fraction: 0.5 });
    assert.deepEqual(await bar(ui), [18, '0 / 3']);
    await ui.emit({ job_id: job, index: 0, count: 3, result: ok(OUT + '/a_3000.jpg', 3000, 3000) });
    assert.deepEqual(await bar(ui), [34, '1 / 3']);
    await ui.emit({ job_id: job, stage: 'upscale', index: 1, count: 3, fraction: 0 });
    await ui.emit({ job_id: job, index: 1, count: 3, result: failed('Bild laden fehlgeschlagen: unexpected end of file') });
    await ui.emit({ job_id: job, index: 7, count: 3, result: ok('/x') });
    assert.deepEqual(await bar(ui), [66, '2 / 3']);
    let s = await ui.snapshot();
    assert.deepEqual(s.rows.map((r) => [r.status, r.classes]), [['✓ 3000×3000', ['done']], ['✗', ['error']], ['⏳', []]]);
    assert.deepEqual(await ui.page.$$eval('.batch-item', (els) => els.map((e) => e.title)),
      [FIVE[0], 'Bild laden fehlgeschlagen: unexpected end of file', FIVE[2]]);

    await ui.click('#bi-1');
    assert.equal((await ui.snapshot()).error, '⚠ Bild laden fehlgeschlagen: unexpected end of file');
    assert.deepEqual(await ui.commands('open_files_dialog'), [{ fn: 'call', name: 'open_files_dialog', json: '{}' }],
      'a click on a failed row opens no dialog');
    await ui.click('#bi-0');
    assert.equal((await ui.commands('open_files_dialog')).length, 2, 'other rows still open it');

    // The reply's marks are final: its record for row 1 has no reason, row 2 failed too.
    await ui.settle('upscale_batch', { value: { total: 3, success: 1, failed: 2, results: [ok('/o/a.jpg', 3000, 3000), failed(null), failed('Post-Processing: zu groß')] } });
    await ui.tick(400);
    s = await ui.snapshot();
    assert.deepEqual(s.rows.map((r) => [r.status, r.classes]), [['✓ 3000×3000', ['done']], ['✗', ['error']], ['✗', ['error']]]);
    assert.deepEqual(await ui.page.$$eval('.batch-item', (els) => els.map((e) => e.title)), [FIVE[0], 'Upscaling failed', 'Post-Processing: zu groß']);
    assert.equal(s.result, `✓ 1 / 3 · ${OUT}`);
    await ui.click('#bi-2');
    assert.equal((await ui.snapshot()).error, '⚠ Post-Processing: zu groß');
  }));

  test('a second batch over the same list: its first report puts the earlier marks back to waiting', () => withPage({}, async (ui) => {
    await batchWith(ui, FIVE.slice(0, 2));
    await ui.click('#upscale-btn');
    await ui.settle('upscale_batch', { value: { total: 2, success: 1, failed: 1, results: [ok('/o/a.jpg', 8, 8), failed('Kein Output')] } });
    await ui.tick(400);
    await ui.click('#upscale-btn');
    const job = await ui.jobId('upscale_batch');
    let s = await ui.snapshot();
    assert.deepEqual(s.rows.map((r) => r.status), ['✓ 8×8', '✗'], 'until the core reports, the rows stay as they were');
    await ui.emit({ job_id: job, stage: 'upscale', index: 0, count: 2, fraction: 0.1 });
    s = await ui.snapshot();
    assert.deepEqual(s.rows.map((r) => [r.status, r.classes]), [['⏳', []], ['⏳', []]]);
    assert.deepEqual(await ui.page.$$eval('.batch-item', (els) => els.map((e) => e.title)), FIVE.slice(0, 2));
    await ui.emit({ job_id: job, index: 0, count: 2, result: failed('Kein Output') });
    s = await ui.snapshot();
    assert.deepEqual(s.rows.map((r) => [r.status, r.classes]), [['✗', ['error']], ['⏳', []]]);
  }));

  test('a batch without file events marks its rows from the reply alone, with reasons', () => withPage({}, async (ui) => {
    await batchWith(ui, FIVE.slice(0, 2));
    await ui.click('#upscale-btn');
    await ui.settle('upscale_batch', { value: { total: 2, success: 1, failed: 1, results: [failed('Kein Output'), ok('/o/b.jpg', 10, 20)] } });
    assert.deepEqual(await ui.page.$$eval('.batch-item', (els) => els.map((e) => [e.title, e.querySelector('.status').textContent])),
      [['Kein Output', '✗'], [FIVE[1], '✓ 10×20']]);
  }));

  test('the cancel button shows while a run is under way', () => withPage({}, async (ui) => {
    assert.deepEqual(await cancelButton(ui), { shown: false, disabled: false, text: '✕ Abbrechen' });
    await ui.loadImage(IMAGE);
    const { tmp, job } = await start(ui);
    assert.deepEqual(await cancelButton(ui), { shown: true, disabled: false, text: '✕ Abbrechen' });
    await ui.setAnswer('cancel_job', 'defer');
    await ui.click('#cancel-btn');
    assert.deepEqual(await ui.commands('cancel_job'), [{ fn: 'call', name: 'cancel_job', json: JSON.stringify({ job_id: job }) }]);
    assert.equal((await cancelButton(ui)).disabled, true, 'once asked, until the core answers');
    await ui.settle('cancel_job', { value: { cancelled: false } });
    assert.equal((await cancelButton(ui)).disabled, false, 'not found: may be asked again');
    await ui.setAnswer('cancel_job', { error: 'command cancel_job not found' });
    await ui.click('#cancel-btn');
    const s = await ui.snapshot();
    assert.deepEqual([s.error, s.progress, (await cancelButton(ui)).disabled], ['⚠ Cancel: command cancel_job not found', true, false]);
    await ui.settle('upscale_image', { value: ok(tmp) });
    assert.deepEqual([(await cancelButton(ui)).shown, (await ui.snapshot()).progressText], [false, 'Done!']);
  }));

  test('a cancelled single run goes back to the state before Start, with "Abgebrochen"', async (t) => {
    const cases = [
      ['nothing run before', false, 'error'],
      ['a result shown before', true, 'error'],
      ['the core answers success false', true, 'record'],
    ];
    for (const [name, resultBefore, how] of cases) {
      await t.test(name, () => withPage({ answers: { save_file_dialog: { value: '/home/ada/x.jpg' }, copy_file: { value: null } } }, async (ui) => {
        await ui.loadImage(IMAGE);
        let first = null;
        if (resultBefore) {
          first = await start(ui);
          await finish(ui, first.tmp);
          await ui.click('#save-btn');
        }
        const before = await ui.snapshot();
        await ui.tick(5);
        const run = await start(ui);
        await ui.tick(3 * 800);
        if (how === 'record') await ui.settle('upscale_image', { value: failed('Abgebrochen') });
        else await ui.click('#cancel-btn');
        const s = await ui.snapshot();
        assert.deepEqual(s, { ...before, error: '⚠ Abgebrochen', progressText: s.progressText, progressWidth: s.progressWidth });
        assert.equal(await ui.page.evaluate(() => window.__fakeClock.pending()), 0, 'the ticker stopped');
        assert.equal((await cancelButton(ui)).shown, false);
        assert.ok(!(await removed(ui)).includes(first && first.tmp), 'the earlier result is kept');
        if (resultBefore) {
          assert.equal(await ui.page.$eval('#view-tabs', (el) => el.hidden), false, 'its views are offered again');
          await ui.click('#save-btn');
          assert.equal(JSON.parse((await ui.commands('copy_file')).at(-1).json).src, first.tmp, 'Save copies the earlier result');
        }
        assert.ok(run.job);
      }));
    }
  });

  test('overlapping runs: the result a cancel gives back stays on disk while another run ends', () => withPage({
    answers: { save_file_dialog: { value: '/home/ada/x.jpg' }, copy_file: { value: null } },
  }, async (ui) => {
    await ui.loadImage(IMAGE);
    const x = await start(ui);
    await ui.drop([IMAGE]);
    await ui.waitForRead(IMAGE, 2);
    await ui.tick(5);
    const a = await start(ui);
    const [runX, runA] = (await ui.pending()).filter((p) => p.label === 'upscale_image');
    await ui.settleIndex(runX.index, { value: ok(x.tmp) });
    await ui.tick(400);
    const b = await start(ui);
    await ui.settleIndex(runA.index, { error: 'CPU Upscale: kaputt' });
    await ui.settle('upscale_image', { error: 'Abgebrochen' });
    assert.deepEqual((await removed(ui)).sort(), [a.tmp, b.tmp].sort());
    assert.equal((await ui.snapshot()).result, '✓ 2560 × 1600 px · JPG');
    await ui.click('#save-btn');
    assert.equal(JSON.parse((await ui.commands('copy_file'))[0].json).src, x.tmp);
  }));

  test('a cancelled batch keeps the finished rows, marks the rest "–" and says how many were done', () => withPage({}, async (ui) => {
    await batchWith(ui, FIVE);
    await ui.click('#upscale-btn');
    const job = await ui.jobId('upscale_batch');
    await ui.emit({ job_id: job, index: 0, count: 5, result: ok(OUT + '/a.jpg', 100, 100) });
    await ui.emit({ job_id: job, index: 1, count: 5, result: failed('Kein Output') });
    await ui.emit({ job_id: job, stage: 'upscale', index: 2, count: 5, fraction: 0.4 });
    // Files added during the run rebuild the list; the finished rows still end with their marks.
    await ui.drop(['/home/ada/f.png']);
    await ui.click('#cancel-btn');
    assert.deepEqual(await ui.commands('cancel_job'), [{ fn: 'call', name: 'cancel_job', json: JSON.stringify({ job_id: job }) }]);
    const s = await ui.snapshot();
    assert.deepEqual(s.rows.map((r) => [r.status, r.classes]),
      [['✓ 100×100', ['done']], ['✗', ['error']], ['–', []], ['–', []], ['–', []], ['⏳', []]]);
    assert.deepEqual([s.error, s.progress, s.result, s.startDisabled], ['⚠ Abgebrochen · 2 / 5', false, null, false]);
    assert.equal(await ui.page.$eval('#bi-1', (el) => el.title), 'Kein Output');
  }));

  test('temporary outputs are removed once nothing can reach them', async (t) => {
    const cases = {
      'a second run succeeds': async (ui, first) => {
        const second = await start(ui);
        assert.deepEqual(await removed(ui), [], 'kept while the new run may be cancelled');
        await finish(ui, second.tmp);
        return [first.tmp];
      },
      'a second run fails': async (ui, first) => {
        const second = await start(ui);
        await ui.settle('upscale_image', { error: 'CPU Upscale: kaputt' });
        return [first.tmp, second.tmp];
      },
      '↺ Neues Bild': async (ui, first) => {
        await ui.click('#reset-btn');
        return [first.tmp];
      },
      'a tab': async (ui, first) => {
        await ui.click('#tab-batch');
        return [first.tmp];
      },
      'another image': async (ui, first) => {
        await ui.loadImage('/home/ada/hund.png');
        return [first.tmp];
      },
      'a new image during a run, then a cancel': async (ui, first) => {
        const second = await start(ui);
        await ui.loadImage('/home/ada/hund.png');
        assert.deepEqual(await removed(ui), [first.tmp]);
        await ui.click('#cancel-btn');
        assert.equal((await ui.snapshot()).result, null, 'the earlier result is gone, not given back');
        return [first.tmp, second.tmp];
      },
      'the window closes during a run': async (ui, first) => {
        const second = await start(ui);
        await ui.page.evaluate(() => window.dispatchEvent(new PageTransitionEvent('pagehide')));
        await ui.page.evaluate(() => window.dispatchEvent(new Event('beforeunload')));
        assert.deepEqual(await ui.commands('cancel_job'), [{ fn: 'call', name: 'cancel_job', json: JSON.stringify({ job_id: second.job }) }]);
        return [first.tmp, second.tmp];
      },
    };
    for (const [name, act] of Object.entries(cases)) {
      await t.test(name, () => withPage({ answers: { save_file_dialog: { value: '/home/ada/x.jpg' }, copy_file: { value: null } } }, async (ui) => {
        await ui.loadImage(IMAGE);
        const first = await start(ui);
        await finish(ui, first.tmp);
        await ui.click('#save-btn');
        await ui.tick(5);
        const want = await act(ui, first);
        assert.deepEqual((await removed(ui)).sort(), want.sort());
        const calls = (await ui.commands()).map((c) => c.name);
        assert.ok(calls.indexOf('copy_file') < calls.indexOf('remove_temp_output'), 'Save copied first');
      }));
    }
  });

  test('only files named like the page\'s own are removed; a refused removal stays silent', () => withPage({
    answers: { remove_temp_output: { error: 'Keine temporäre Ausgabedatei: /home/ada/.vm_upscaler_tmp_1.jpg' } },
  }, async (ui) => {
    await ui.loadImage(IMAGE);
    const first = await start(ui);
    await ui.settle('upscale_image', { value: ok('/home/ada/Bilder/anders.jpg') });
    await ui.tick(400);
    await ui.click('#reset-btn');
    assert.deepEqual(await removed(ui), [first.tmp], 'the name it asked for, never the file written elsewhere');
    await ui.loadImage(IMAGE);
    await ui.tick(5);
    const second = await start(ui);
    await finish(ui, second.tmp);
    await ui.click('#reset-btn');
    assert.deepEqual(await removed(ui), [first.tmp, second.tmp]);
    assert.equal((await ui.snapshot()).error, null);
  }));
});
