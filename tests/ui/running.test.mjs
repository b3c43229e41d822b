// The page while a job runs: its panel in view at every window size, a fresh bar for each run,
// the stage text from the job's reports, the job kept across tab switches, and a result shown only
// beside the picture it was made from.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { inViewProblem } from './lib/dom.mjs';
import { pageSuite, skip } from './lib/suite.mjs';

const HOME = '/home/ada';
const IMAGE = '/home/ada/Bilder/katze.png';
const OTHER = '/home/ada/Bilder/maus.png';
const OUT = '/home/ada/Upscaled';
const FILES = ['/home/ada/a.png', '/home/ada/b.jpg', '/home/ada/c.webp'];
// The bar is checked through its panel: while it glides it can be thinner than a hit test's inset.
const RUN_PARTS = ['progress-panel', 'progress-text', 'cancel-btn'];

function ok(path, width = 2560, height = 1920) {
  return { success: true, output_path: path, width, height, error: null, mode: 'gpu' };
}

async function startSingle(ui) {
  const now = await ui.now();
  await ui.click('#upscale-btn');
  return { tmp: `${HOME}/.vm_upscaler_tmp_${now}.jpg`, job: await ui.jobId('upscale_image') };
}

async function startBatch(ui, paths = FILES) {
  await ui.click('#tab-batch');
  await ui.setAnswer('open_files_dialog', { value: paths });
  await ui.click('#open-btn');
  await ui.setAnswer('open_folder_dialog', { value: OUT });
  await ui.click('#choose-outdir-btn');
  await ui.click('#upscale-btn');
  return { job: await ui.jobId('upscale_batch') };
}

// What is wrong with the run's panel as the page shows it once its layout has settled.
async function runPanelProblems(ui) {
  await ui.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const problems = [];
  for (const id of RUN_PARTS) {
    const problem = await ui.page.evaluate(inViewProblem, id);
    if (problem) problems.push(problem);
  }
  return problems;
}

const removed = async (ui) => (await ui.commands('remove_temp_output')).map((c) => JSON.parse(c.json).path);
const cancelState = (ui) => ui.page.$eval('#cancel-btn', (b) => ({ shown: b.getClientRects().length > 0, disabled: b.disabled }));
const bar = async (ui) => {
  const s = await ui.snapshot();
  return [parseFloat(s.progressWidth), s.progressText];
};

describe('the page while a job runs', { skip }, () => {
  const withPage = pageSuite();

  test('the panel and its cancel button stay in view and uncovered as the window shrinks and grows', async (t) => {
    const sizes = [[900, 700], [820, 640], [760, 600], [720, 560], [1000, 760], [720, 560]];
    for (const mode of ['single', 'batch']) {
      await t.test(mode, () => withPage({}, async (ui) => {
        if (mode === 'single') {
          await ui.loadImage(IMAGE);
          await startSingle(ui);
        } else {
          await startBatch(ui);
        }
        const problems = [];
        for (const [width, height] of sizes) {
          await ui.page.setViewport({ width, height });
          for (const p of await runPanelProblems(ui)) problems.push(`${width} × ${height}: ${p}`);
        }
        assert.deepEqual(problems, []);
      }));
    }
  });

  test('a new run starts from an empty bar with its start text, at once', async (t) => {
    const cases = {
      'after a finished run': async (ui) => {
        await ui.loadImage(IMAGE);
        const { tmp } = await startSingle(ui);
        await ui.settle('upscale_image', { value: ok(tmp) });
        await ui.tick(400);
        return ['Engine startet...', 5];
      },
      'after a cancelled run': async (ui) => {
        await ui.loadImage(IMAGE);
        await startSingle(ui);
        await ui.tick(15 * 800);
        await ui.click('#cancel-btn');
        return ['Engine startet...', 5];
      },
      'a batch after a finished batch': async (ui) => {
        await startBatch(ui);
        await ui.settle('upscale_batch', { value: { total: 3, success: 3, failed: 0, results: FILES.map((p) => ok(p, 8, 8)) } });
        await ui.tick(400);
        return ['0 / 3', 2];
      },
    };
    for (const [name, before] of Object.entries(cases)) {
      await t.test(name, () => withPage({}, async (ui) => {
        const [startText, firstStep] = await before(ui);
        await ui.tick(5);
        // Looked at in the same task as the click, and again once the run has sent its request.
        const look = (click) => {
          if (click) document.getElementById('upscale-btn').click();
          const fill = document.getElementById('progress-fill');
          return {
            shown: (fill.getBoundingClientRect().width / fill.parentElement.getBoundingClientRect().width) * 100,
            text: document.getElementById('progress-text').textContent,
          };
        };
        const atClick = await ui.page.evaluate(look, true);
        assert.deepEqual(atClick, { shown: 0, text: startText });
        await ui.flush();
        const sent = await ui.page.evaluate(look, false);
        assert.deepEqual(await bar(ui), [firstStep, startText]);
        assert.ok(sent.shown >= 0 && sent.shown <= firstStep + 1e-6, `the bar shows ${sent.shown} %`);
        assert.equal(await ui.page.$eval('#progress-fill', (f) => getComputedStyle(f).transitionDuration), '0.4s',
          'later steps glide again');
      }));
    }
  });

  test('once reports arrive, the text names the stage the job reports', () => withPage({}, async (ui) => {
    await ui.loadImage(IMAGE);
    const { job } = await startSingle(ui);
    assert.deepEqual(await bar(ui), [5, 'Engine startet...']);
    const tile = (done) => ({ stage: 'upscale', done, total: 35, fraction: 0.9 * done / 35 });
    const steps = [
      [{ stage: 'start', done: 0, total: 0, fraction: 0 }, 'Engine startet...'],
      [{ stage: 'engine', done: 0, total: 0, fraction: 0 }, 'Loading model...'],
      [tile(1), 'Upscaling...'],
      [tile(25), 'Upscaling...'],
      [tile(34), 'Upscaling...'],
      [{ stage: 'fit', done: 0, total: 1, fraction: 0.92 }, 'Finalizing...'],
      [{ stage: 'encode', done: 1, total: 4, fraction: 0.96 }, 'Finalizing...'],
      [{ stage: 'something new', done: 0, total: 0, fraction: 0.97 }, 'Finalizing...'],
      [{ stage: 'toString', done: 0, total: 0, fraction: 0.97 }, 'Finalizing...'],
    ];
    for (const [report, text] of steps) {
      await ui.emit({ job_id: job, ...report });
      assert.equal((await bar(ui))[1], text, `${report.stage} ${report.done} / ${report.total}`);
      if (report.stage === 'start') {
        await ui.tick(10 * 800);
        assert.deepEqual(await bar(ui), [5, 'Engine startet...'], 'readable until the job moves on');
      }
    }
  }));

  test('a tab switch keeps the running job in view, stoppable, and ends it without a stray result', async (t) => {
    const cases = [
      // [name, start, tabs clicked during the run, how it ends, what the page shows afterwards]
      ['single run, then Batch, finished', 'single', ['#tab-batch'], 'finish', { result: null, startDisabled: true, info: 'No image loaded' }],
      ['single run, Batch and back, cancelled', 'single', ['#tab-batch', '#tab-single'], 'cancel', { result: null, startDisabled: true, error: '⚠ Abgebrochen' }],
      ['batch run, then Single Image, cancelled', 'batch', ['#tab-single'], 'cancel', { result: null, startDisabled: true, error: '⚠ Abgebrochen · 1 / 3' }],
      ['batch run, then Single Image, finished', 'batch', ['#tab-single'], 'finish', { result: `✓ 3 / 3 · ${OUT}`, startDisabled: true }],
    ];
    for (const [name, mode, tabs, end, after] of cases) {
      await t.test(name, () => withPage({}, async (ui) => {
        let run;
        if (mode === 'single') {
          await ui.loadImage(IMAGE);
          run = await startSingle(ui);
        } else {
          run = await startBatch(ui);
          await ui.emit({ job_id: run.job, index: 0, count: 3, result: ok(OUT + '/a.jpg', 8, 8) });
        }
        for (const tab of tabs) await ui.click(tab);
        assert.deepEqual(await runPanelProblems(ui), [], 'the panel is still there');
        assert.deepEqual(await cancelState(ui), { shown: true, disabled: false });
        const report = mode === 'single'
          ? { job_id: run.job, stage: 'upscale', done: 1, total: 2, fraction: 0.5 }
          : { job_id: run.job, stage: 'upscale', index: 1, count: 3, fraction: 0.5 };
        await ui.emit(report);
        assert.deepEqual(await bar(ui), mode === 'single' ? [52, 'Upscaling...'] : [50, '1 / 3'], 'it still follows the job');

        if (end === 'cancel') {
          await ui.click('#cancel-btn');
          assert.deepEqual(await ui.commands('cancel_job'), [{ fn: 'call', name: 'cancel_job', json: JSON.stringify({ job_id: run.job }) }]);
        } else if (mode === 'single') {
          await ui.settle('upscale_image', { value: ok(run.tmp) });
        } else {
          await ui.settle('upscale_batch', { value: { total: 3, success: 3, failed: 0, results: FILES.map((p) => ok(p, 8, 8)) } });
        }
        await ui.tick(400);
        const s = await ui.snapshot();
        assert.equal(s.progress, false);
        assert.deepEqual(s.rows, [], 'no row of the run comes back');
        for (const [key, value] of Object.entries(after)) assert.equal(s[key], value, key);
        if (mode === 'single') assert.deepEqual(await removed(ui), [run.tmp], 'the result nobody can reach is removed');
      }));
    }
  });

  test('a run\'s result is shown only beside the picture it was made from', async (t) => {
    const cases = [
      // [name, picture loaded during the run, result shown when the run ends]
      ['another picture dropped', OTHER, null],
      ['the same picture loaded again', IMAGE, '✓ 2560 × 1920 px · JPG'],
    ];
    for (const [name, during, shown] of cases) {
      await t.test(name, () => withPage({ files: { [OTHER]: { width: 64, height: 48 } } }, async (ui) => {
        await ui.loadImage(IMAGE);
        const run = await startSingle(ui);
        await ui.drop([during]);
        await ui.waitForRead(during, during === IMAGE ? 2 : 1);
        assert.equal((await ui.snapshot()).startDisabled, false);
        await ui.settle('upscale_image', { value: ok(run.tmp) });
        await ui.tick(400);
        const s = await ui.snapshot();
        assert.deepEqual([s.result, s.startDisabled, s.progress], [shown, false, false]);
        assert.equal(await ui.page.$eval('#view-tabs', (el) => el.hidden), shown === null);
        assert.deepEqual(await removed(ui), shown === null ? [run.tmp] : []);
      }));
    }
  });

  test('overlapping runs: the panel stays with the run still under way, each result with its own picture', () => withPage({
    files: { [OTHER]: { width: 64, height: 48 } },
  }, async (ui) => {
    await ui.loadImage(IMAGE);
    const first = await startSingle(ui);
    await ui.drop([OTHER]);
    await ui.waitForInfo(OTHER);
    await ui.tick(5);
    const second = await startSingle(ui);
    await ui.emit({ job_id: second.job, stage: 'upscale', done: 1, total: 4, fraction: 0.25 });
    await ui.emit({ job_id: first.job, stage: 'fit', done: 0, total: 1, fraction: 0.92 });
    assert.deepEqual(await bar(ui), [28.5, 'Upscaling...'], 'the bar shows the newest run');
    const [a, b] = (await ui.pending()).filter((p) => p.label === 'upscale_image');
    await ui.settleIndex(a.index, { value: ok(first.tmp) });
    await ui.tick(400);
    let s = await ui.snapshot();
    assert.deepEqual([s.progress, s.progressText, s.result], [true, 'Upscaling...', null]);
    assert.deepEqual(await cancelState(ui), { shown: true, disabled: false });
    await ui.settleIndex(b.index, { value: ok(second.tmp, 256, 192) });
    await ui.tick(400);
    s = await ui.snapshot();
    assert.deepEqual([s.progress, s.result], [false, '✓ 256 × 192 px · JPG']);
    assert.deepEqual(await removed(ui), [first.tmp]);
  }));
});
