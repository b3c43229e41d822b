// Jobs in the real window against the real core: the progress bar following the job's reports,
// cancel in the engine, on the processor and in a batch, failure reasons, the result views, the
// page's temporary results, closing while a job runs, and the panels at both window sizes.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  answerDialog, childProcesses, engineMissing, geometry, makeUserFolders, missingPrerequisite, processRuns, scratchDir, shipWithEngine, sleep, startDesktop, startProgram, waitFor,
} from './lib/desktop.mjs';
import { gradientPng } from './lib/png.mjs';
import { inViewProblem as inView } from '../ui/lib/dom.mjs';

const skip = missingPrerequisite();
if (skip) console.log(`# job tests skipped: ${skip}`);
const engineSkip = skip || engineMissing() || false;
if (engineSkip && !skip) console.log(`# job tests with the real engine skipped: ${engineSkip}`);
const artifacts = process.env.VELMORA_ARTIFACTS_DIR || scratchDir('velmora-artifacts-');
const ENGINE = 'realesrgan-ncnn-vulkan';

const text = (page, selector) => page.$eval(selector, (e) => e.textContent);
const shown = (page, selector) => page.$eval(selector, (e) => !e.hidden && getComputedStyle(e).display !== 'none');
const temporaries = (dir) => fs.readdirSync(dir).filter((n) => n.startsWith('.vm_upscaler_tmp_')).sort();
// The pipeline's own folders in the system temporary folder.
const jobFolders = (dir) => fs.readdirSync(dir).filter((n) => n.startsWith('vm_tmp_'));

// One program on its own desktop with its own folders; the page's language chosen.
async function launch(prefix, { engine = false, oneProcessor = false } = {}) {
  const desktop = await startDesktop();
  const folders = makeUserFolders(scratchDir(prefix));
  const program = await startProgram(desktop, folders, { oneProcessor, ...(engine ? { appDir: shipWithEngine(folders.root) } : {}) });
  const { page } = program;
  await page.waitForSelector('#lang-overlay.visible');
  await page.click('[data-set-lang="de"]');
  await page.waitForFunction(() => document.getElementById('gpu-badge').textContent !== 'Detecting GPU...');
  // What the page shows of each job: every report as it handles it, and every change of the bar.
  await page.evaluate(() => {
    window.__events = [];
    window.__bars = [];
    const fill = document.getElementById('progress-fill');
    const status = (i) => { const row = document.getElementById('bi-' + i); return row ? row.querySelector('.status').textContent : null; };
    window.velmora.onProgress((ev) => window.__events.push({
      ev, at: performance.now(), bar: parseFloat(fill.style.width), text: document.getElementById('progress-text').textContent,
      row: ev.result ? status(ev.index) : null,
    }));
    new MutationObserver(() => window.__bars.push({
      at: performance.now(), bar: parseFloat(fill.style.width), text: document.getElementById('progress-text').textContent,
    })).observe(fill, { attributes: true, attributeFilter: ['style'] });
  });
  return { desktop, folders, program, page };
}

// Loads files through the open dialog, as a user does.
async function openFiles(session, dir, ...names) {
  await session.page.click('#open-btn');
  await answerDialog(session.desktop, session.program, dir, names.map((n) => `"${n}"`).join(' '));
}

async function settings(page, { engine, model, scale, target, format }) {
  if (engine) await page.select('#engine-select', engine);
  if (model) await page.select('#model', model);
  if (scale) await page.click(`.seg-btn[data-val="${scale}"]`);
  if (target !== undefined) await page.select('#target-size', target);
  if (format) await page.select('#output-format', format);
}

const startRecording = (page) => page.evaluate(() => { window.__events = []; window.__bars = []; });
const recorded = (page) => page.evaluate(() => ({ events: window.__events, bars: window.__bars }));
const waitForEvent = (page, what, predicate, timeout = 60000) => waitFor(what, () => page.evaluate(
  (source) => window.__events.find(eval(source)) || null, predicate.toString()), timeout);

// The engine on the processor's Vulkan driver takes about 20 s for the largest job here, and
// several times that on a machine loaded by the other tests.
async function waitForResult(page) {
  await page.waitForFunction(() => !document.getElementById('result-panel').hidden &&
    document.getElementById('progress-panel').hidden, { timeout: 180000 });
}

async function waitForLine(page, line, timeout = 30000) {
  let seen = null;
  try {
    await waitFor(`the line "${line}"`, async () => {
      seen = await page.$eval('#error-msg', (e) => (e.hidden ? null : e.textContent));
      return seen === line;
    }, timeout);
  } catch (error) {
    const { events } = await recorded(page);
    throw new Error(`${error.message}; the line reads ${JSON.stringify(seen)}; last report ${JSON.stringify(events.at(-1))}`);
  }
}

// The colour of one pixel of the screen as [r, g, b].
function screenPixel(desktop, x, y) {
  const line = desktop.x('import', ['-window', 'root', '-crop', `1x1+${Math.round(x)}+${Math.round(y)}`, '-depth', '8', 'txt:-']);
  return /\((\d+),(\d+),(\d+)/.exec(line).slice(1, 4).map(Number);
}

// Sets the window's size and waits until the page has it.
async function resizeWindow(session, width, height) {
  const id = await session.program.windowId();
  session.desktop.x('xdotool', ['windowsize', id, String(width), String(height)]);
  await session.page.waitForFunction((w, h) => window.innerWidth === w && window.innerHeight === h, { timeout: 5000 }, width, height);
}

// What is wrong with the run's panel once the page has laid itself out (inView below); the bar is
// judged through its panel, as it can be thinner than the look's inset while it glides.
async function runPanelProblems(page) {
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const problems = [];
  for (const id of ['progress-panel', 'progress-text', 'cancel-btn']) {
    const problem = await page.evaluate(inView, id);
    if (problem) problems.push(problem);
  }
  return problems;
}

// The stage names of the events in order, each once per run of equal names.
const stageRuns = (events) => events.map((e) => e.ev.stage).filter((s, i, all) => s && s !== all[i - 1]);

describe('jobs through the real engine', { skip: engineSkip }, () => {
  let session, page, input;

  before(async () => {
    session = await launch('velmora-jobs-engine-', { engine: true });
    page = session.page;
    input = path.join(session.folders.home, 'in');
    fs.mkdirSync(input);
    // About 100 × 100 pixels per engine tile: six tiles, a few seconds.
    fs.writeFileSync(path.join(input, 'tiles.png'), gradientPng(300, 200));
    for (let i = 1; i <= 4; i++) fs.writeFileSync(path.join(input, `b${i}.png`), gradientPng(120, 100));
    await settings(page, { engine: 'gpu', model: 'realesr-animevideov3-x4', scale: '4', target: '', format: 'png' });
  });

  after(async () => {
    if (session) {
      session.program.kill();
      await session.desktop.stop();
    }
  });

  test('the bar follows the engine\'s reports and moves before the job returns; the result offers before/after', async () => {
    await openFiles(session, input, 'tiles.png');
    await page.waitForFunction(() => document.getElementById('img-info').textContent.includes('300 × 200'));
    await startRecording(page);
    await page.click('#upscale-btn');
    await waitForResult(page);
    assert.equal(await text(page, '#result-info'), '✓ 1200 × 800 px · PNG');

    const { events, bars } = await recorded(page);
    const jobId = events[0].ev.job_id;
    assert.match(jobId, /^job-\d+-\d+$/);
    assert.ok(events.every((e) => e.ev.job_id === jobId));
    const order = ['start', 'engine', 'upscale', 'fit', 'encode'];
    const stages = stageRuns(events);
    assert.deepEqual(stages, order.filter((s) => stages.includes(s)), `stages ${stages}`);
    assert.ok(stages.includes('engine') && stages.includes('upscale'), `stages ${stages}`);
    const tiles = events.filter((e) => e.ev.stage === 'upscale');
    assert.ok(tiles.length >= 3, `${tiles.length} tile reports`);
    tiles.slice(1).forEach((e, i) => assert.ok(e.ev.done > tiles[i].ev.done, 'tiles count up'));
    assert.ok(tiles.at(-1).ev.total >= 3 && tiles.at(-1).ev.done <= tiles.at(-1).ev.total);
    events.slice(1).forEach((e, i) => assert.ok(e.ev.fraction >= events[i].ev.fraction, 'the fraction never falls'));
    assert.ok(events.every((e) => e.ev.fraction >= 0 && e.ev.fraction < 1));

    // The bar: never back, at least 5 + 94 × fraction once a report is in, the ticker's texts.
    for (const e of events) assert.ok(e.bar >= 5 + 94 * e.ev.fraction - 1e-6, `bar ${e.bar} at fraction ${e.ev.fraction}`);
    const done = bars.findIndex((b) => b.text === 'Done!');
    assert.ok(done > 0, 'the run ended with "Done!"');
    const running = bars.slice(0, done);
    running.slice(1).forEach((b, i) => assert.ok(b.bar >= running[i].bar, `the bar fell from ${running[i].bar} to ${b.bar}`));
    // The text names the stage of the report the page has just handled.
    const stageText = { start: 'Engine startet...', engine: 'Loading model...', upscale: 'Upscaling...', fit: 'Finalizing...', encode: 'Finalizing...' };
    for (const e of events) assert.equal(e.text, stageText[e.ev.stage], `after a report of ${e.ev.stage}`);
    // The ticker alone stays far below this before the job returns.
    const lastTile = tiles.at(-1);
    assert.ok(lastTile.at <= bars[done].at);  // the page's clock is coarse: one instant may stamp both
    assert.ok(lastTile.bar >= 50, `the bar stood at ${lastTile.bar} after the engine's last tile`);

    // The result: before/after and 1:1 from the job's file, which is the one temporary result.
    assert.equal(await shown(page, '#view-tabs'), true);
    await page.click('.view-btn[data-view="compare"]');
    const sizes = await page.waitForFunction(() => {
      const images = [...document.querySelectorAll('#compare-view img')];
      return !document.getElementById('compare-view').hidden && images.length === 2 && images.every((i) => i.complete && i.naturalWidth > 0)
        && images.map((i) => `${i.naturalWidth}x${i.naturalHeight}`).sort();
    }, { timeout: 10000 });
    assert.deepEqual(await sizes.jsonValue(), ['1200x800', '300x200']);
    assert.equal(await shown(page, '#preview-img'), false);
    // On the screen: the result's colours right of the divide, the original's left of it.
    const frame = await page.$eval('#compare-frame', (f) => { const r = f.getBoundingClientRect(); return { x: r.left, y: r.top, w: r.width, h: r.height }; });
    const g = geometry(session.desktop, await session.program.windowId());
    const at = (fx, fy) => screenPixel(session.desktop, g.x + frame.x + frame.w * fx, g.y + frame.y + frame.h * fy);
    await waitFor('the result on the screen', () => at(0.75, 0.6).some((c) => c > 60), 5000);
    assert.ok(at(0.25, 0.6).some((c) => c > 60), 'the original is shown left of the divide');
    session.desktop.x('import', ['-window', 'root', path.join(artifacts, 'jobs-before-after.png')]);
    await page.click('.view-btn[data-view="pixel"]');
    await page.waitForFunction(() => {
      const img = document.querySelector('#pixel-stage img');
      return !document.getElementById('pixel-view').hidden && img && img.complete && img.naturalWidth === 1200;
    }, { timeout: 10000 });
    await page.click('.view-btn[data-view="original"]');
    assert.equal(await shown(page, '#preview-img'), true);
    assert.equal(temporaries(session.folders.home).length, 1);
  });

  test('cancel while the engine runs ends its process, writes nothing and goes back to the state before Start', async () => {
    const home = session.folders.home;
    const before = temporaries(home);
    await startRecording(page);
    await page.click('#upscale-btn');
    await waitForEvent(page, 'a tile of the engine', (e) => e.ev.stage === 'upscale');
    const engines = childProcesses(session.program.child.pid, ENGINE);
    assert.equal(engines.length, 1, 'one engine runs');
    assert.equal(await text(page, '#cancel-btn'), '✕ Abbrechen');
    await page.click('#cancel-btn');
    await waitForLine(page, '⚠ Abgebrochen');
    assert.equal(processRuns(engines[0]), false, `engine ${engines[0]} still runs`);
    assert.deepEqual(childProcesses(session.program.child.pid, ENGINE), []);
    const { events } = await recorded(page);
    assert.notEqual(events.at(-1).ev.stage, 'encode');
    // The earlier result is offered again; nothing new was written or left behind.
    assert.equal(await shown(page, '#progress-panel'), false);
    assert.equal(await shown(page, '#cancel-btn'), false);
    assert.equal(await page.$eval('#upscale-btn', (b) => b.disabled), false);
    assert.equal(await text(page, '#result-info'), '✓ 1200 × 800 px · PNG');
    assert.equal(await shown(page, '#view-tabs'), true);
    assert.deepEqual(temporaries(home), before);
    assert.deepEqual(jobFolders(session.folders.tmp), []);
  });

  test('a batch cancelled in the middle keeps the files written, marks the rest "–" and leaves nothing partial', async () => {
    const out = path.join(session.folders.home, 'batch-out');
    fs.mkdirSync(out);
    await settings(page, { engine: 'gpu', format: 'png' });
    await page.click('#tab-batch');
    await openFiles(session, input, 'b1.png', 'b2.png', 'b3.png', 'b4.png');
    await page.waitForSelector('#bi-3');
    // The rows in the order the dialog gave the files.
    const names = await page.$$eval('.batch-item .name', (n) => n.map((e) => e.textContent));
    const written = `${path.parse(names[0]).name}_upscaled.png`;
    await page.click('#choose-outdir-btn');
    await answerDialog(session.desktop, session.program, out);
    await page.waitForFunction((o) => document.getElementById('batch-outdir-label').textContent === o, {}, out);

    await startRecording(page);
    await page.click('#upscale-btn');
    const first = await waitForEvent(page, 'the first file', (e) => e.ev.result !== undefined);
    // The row is marked when its file is done, not at the batch's end.
    assert.equal(first.ev.index, 0);
    assert.equal(first.row, '✓ 480×400');
    assert.deepEqual(first.ev.result, { success: true, output_path: path.join(out, written), width: 480, height: 400, error: null, mode: 'gpu' });
    // One engine process for the whole batch, now at work on the second file.
    await waitForEvent(page, 'the engine on the second file', (e) => e.ev.index === 1 && e.ev.result === undefined);
    const engines = await waitFor('the engine', () => {
      const ids = childProcesses(session.program.child.pid, ENGINE);
      return ids.length ? ids : null;
    });
    assert.equal(engines.length, 1);
    await page.click('#cancel-btn');
    // The engine may finish a second file just before the cancel reaches it.
    await waitFor('the cancelled line', () => page.$eval('#error-msg', (e) => !e.hidden && /^⚠ Abgebrochen · [12] \/ 4$/.test(e.textContent)));
    const done = Number((await text(page, '#error-msg')).match(/· (\d)/)[1]);
    const marks = ['✓ 480×400', '✓ 480×400', '–', '–'];
    if (done === 1) marks[1] = '–';
    assert.deepEqual(await page.$$eval('.batch-item .status', (s) => s.map((e) => e.textContent)), marks);
    assert.deepEqual(await page.$$eval('.batch-item', (rows) => rows.map((r) => r.className)),
      marks.map((m) => (m === '–' ? 'batch-item' : 'batch-item done')));
    assert.equal(await shown(page, '#batch-resume-btn'), true, 'the rest is offered');
    assert.equal(processRuns(engines[0]), false, `engine ${engines[0]} still runs`);
    assert.deepEqual(fs.readdirSync(out).sort(), names.slice(0, done).map((n) => `${path.parse(n).name}_upscaled.png`).sort());
    assert.deepEqual(jobFolders(session.folders.tmp), []);
    assert.equal(await shown(page, '#progress-panel'), false);
  });

  test('a window shrunk to its minimum while a job runs keeps the Processing panel and its cancel button in view', async () => {
    const problems = [];
    const cases = [
      ['batch', () => page.waitForSelector('#bi-3')],
      ['single', async () => {
        await page.click('#tab-single');
        await openFiles(session, input, 'tiles.png');
        await page.waitForFunction(() => document.getElementById('img-info').textContent.includes('300 × 200'));
      }],
    ];
    for (const [name, prepare] of cases) {
      await prepare();
      await resizeWindow(session, 900, 700);
      await startRecording(page);
      await page.click('#upscale-btn');
      await waitForEvent(page, 'the engine', (e) => e.ev.stage === 'engine');
      await resizeWindow(session, 720, 560);
      for (const p of await runPanelProblems(page)) problems.push(`${name}: ${p}`);
      const g = geometry(session.desktop, await session.program.windowId());
      session.desktop.x('import', ['-window', 'root', '-crop', `${g.width}x${g.height}+${g.x}+${g.y}`, path.join(artifacts, `jobs-shrunk-while-running-${name}.png`)]);
      // Stopped from the page, so that a covered button does not leave the job running.
      await page.evaluate(() => document.getElementById('cancel-btn').click());
      await waitFor('the job to stop', () => page.$eval('#error-msg', (e) => !e.hidden && e.textContent.startsWith('⚠ Abgebrochen')), 30000);
    }
    await resizeWindow(session, 900, 700);
    assert.deepEqual(problems, []);
  });

  test('closing the window while the engine runs ends the engine and the job\'s files before the program ends', async () => {
    await page.click('#tab-single');
    await openFiles(session, input, 'tiles.png');
    await page.waitForFunction(() => document.getElementById('img-info').textContent.includes('300 × 200'));
    await startRecording(page);
    await page.click('#upscale-btn');
    await waitForEvent(page, 'a tile of the engine', (e) => e.ev.stage === 'upscale');
    const engines = childProcesses(session.program.child.pid, ENGINE);
    assert.equal(engines.length, 1);
    assert.deepEqual(await session.program.close(), { code: 0, signal: null });
    assert.equal(processRuns(engines[0]), false, `engine ${engines[0]} outlived the program`);
    assert.deepEqual(jobFolders(session.folders.tmp), []);
    assert.deepEqual(temporaries(session.folders.home), []);
  });
});

describe('jobs on the processor', { skip: skip || false }, () => {
  let session, page, input;

  before(async () => {
    // On one processor the jobs of the 2000 × 2000 picture (an 8000 × 8000 canvas) take about a second.
    session = await launch('velmora-jobs-cpu-', { oneProcessor: true });
    page = session.page;
    input = path.join(session.folders.home, 'in');
    fs.mkdirSync(input);
    fs.writeFileSync(path.join(input, 'large.png'), gradientPng(2000, 2000));
    fs.writeFileSync(path.join(input, 'small.png'), gradientPng(60, 40));
    fs.writeFileSync(path.join(input, 'broken.png'), 'not a picture');
    await settings(page, { engine: 'cpu', scale: '4', target: '', format: 'jpg' });
  });

  after(async () => {
    if (session) {
      session.program.kill();
      await session.desktop.stop();
    }
  });

  test('cancel while the processor works stops it between bands and writes nothing', async () => {
    const home = session.folders.home;
    await openFiles(session, input, 'large.png');
    await page.waitForFunction(() => document.getElementById('img-info').textContent.includes('2000 × 2000'));
    // Clicked in the page as the upscale stage begins: a round trip through the test, or a page
    // slowed by a loaded machine, could come after the last band, so quick is the processor even
    // alone. A PNG result keeps the stage longer at work: its bands are compressed as they are made.
    await settings(page, { format: 'png' });
    await page.evaluate(() => {
      let clicked = false;
      window.velmora.onProgress((ev) => {
        if (clicked || ev.stage !== 'upscale') return;
        clicked = true;
        document.getElementById('cancel-btn').click();
      });
    });
    await startRecording(page);
    await page.click('#upscale-btn');
    await waitForLine(page, '⚠ Abgebrochen');
    const { events } = await recorded(page);
    const last = events.at(-1).ev;
    assert.equal(last.stage, 'upscale', 'the cancel came while the processor worked');
    assert.ok(last.done < last.total, `band ${last.done} of ${last.total}`);
    assert.deepEqual(childProcesses(session.program.child.pid, ENGINE), []);
    assert.equal(await shown(page, '#result-panel'), false);
    assert.deepEqual(temporaries(home), []);
    assert.deepEqual(jobFolders(session.folders.tmp), []);
    await settings(page, { format: 'jpg' });
  });

  test('at 900 × 700 and 720 × 560 the Processing panel with its cancel button, the result and the folder button are in view', async () => {
    const id = await session.program.windowId();
    const problems = [];
    const check = async (size, when, ids) => {
      for (const element of ids) {
        const problem = await page.evaluate(inView, element);
        if (problem) problems.push(`${size}, ${when}: ${problem}`);
      }
    };
    const shoot = async (name, settle = 450) => {
      await sleep(settle);  // the bar's transition and the panels settle
      const g = geometry(session.desktop, id);
      session.desktop.x('import', ['-window', 'root', '-crop', `${g.width}x${g.height}+${g.x}+${g.y}`, path.join(artifacts, name)]);
    };
    const resize = (width, height) => resizeWindow(session, width, height);
    // A run looked at while it works, then cancelled (or over by then). The elements are looked at
    // from inside the page at the run's first band report, which comes before its reply: a job on
    // a fast machine may be over before a check sent from here arrives. The bar is judged through
    // its panel: a run's bar starts empty and may still be gliding then.
    await page.evaluate(`window.__inView = ${inView.toString()}`);
    const whileRunning = async (size, when, ids, name) => {
      await startRecording(page);
      await page.evaluate((ids) => {
        window.__viewProblems = null;
        let looked = false;
        window.velmora.onProgress((ev) => {
          if (looked || ev.stage !== 'upscale') return;
          looked = true;
          window.__viewProblems = ids.map((id) => window.__inView(id)).filter(Boolean);
        });
      }, ids);
      await page.click('#upscale-btn');
      await waitForEvent(page, 'a band of the processor', (e) => e.ev.stage === 'upscale');
      await page.waitForFunction(() => window.__viewProblems !== null, { timeout: 30000 });
      for (const problem of await page.evaluate(() => window.__viewProblems)) problems.push(`${size}, ${when}: ${problem}`);
      await shoot(name, 100);
      // The run may be over by now (the screenshot takes a while on a loaded machine): then there
      // is no button left to press.
      await page.evaluate(() => {
        const button = document.getElementById('cancel-btn');
        if (!document.getElementById('progress-panel').hidden && button.offsetParent) button.click();
      });
      await page.waitForFunction(() => document.getElementById('progress-panel').hidden, { timeout: 30000 });
    };
    const toEnd = async (size, when, ids, name) => {
      await startRecording(page);
      await page.click('#upscale-btn');
      await waitFor('the end of the run', () => page.evaluate(() => window.__bars.some((b) => b.text === 'Done!')), 60000);
      await waitForResult(page);
      await check(size, when, ids);
      await shoot(name);
    };
    const sizes = [[900, 700], [720, 560]];

    await page.click('#tab-single');
    await openFiles(session, input, 'large.png');
    await page.waitForFunction(() => document.getElementById('img-info').textContent.includes('2000 × 2000'));
    for (const [w, h] of sizes) {
      await resize(w, h);
      await whileRunning(`${w} × ${h}`, 'single run', ['progress-panel', 'progress-text', 'cancel-btn'], `jobs-processing-${w}x${h}.png`);
      await toEnd(`${w} × ${h}`, 'single result', ['result-panel', 'save-btn', 'reset-btn'], `jobs-result-${w}x${h}.png`);
    }

    await page.click('#tab-batch');
    await openFiles(session, input, 'large.png', 'small.png');
    await page.waitForSelector('#bi-1');
    for (const [w, h] of sizes) {
      await resize(w, h);
      await page.click('#upscale-btn');
      await waitForLine(page, '⚠ Bitte zuerst einen Output-Ordner wählen!');
      await check(`${w} × ${h}`, 'no folder', ['error-msg', 'choose-outdir-btn']);
      await shoot(`jobs-no-folder-${w}x${h}.png`);
    }
    const out = path.join(session.folders.home, 'out-layout');
    fs.mkdirSync(out);
    await page.click('#choose-outdir-btn');
    await answerDialog(session.desktop, session.program, out);
    await page.waitForFunction((o) => document.getElementById('batch-outdir-label').textContent === o, {}, out);
    for (const [w, h] of sizes) {
      await resize(w, h);
      await whileRunning(`${w} × ${h}`, 'batch run', ['progress-panel', 'progress-text', 'cancel-btn'], `jobs-batch-processing-${w}x${h}.png`);
      await toEnd(`${w} × ${h}`, 'batch result', ['result-panel', 'result-info'], `jobs-batch-result-${w}x${h}.png`);
    }
    await resize(900, 700);
    assert.deepEqual(problems, []);
  });

  test('a failed row carries its reason as its title and shows it on the error line when clicked', async () => {
    const out = path.join(session.folders.home, 'out-failed');
    fs.mkdirSync(out);
    await page.click('#tab-batch');
    await openFiles(session, input, 'small.png', 'broken.png');
    await page.waitForSelector('#bi-1');
    // The rows in the order the dialog gave the files.
    const names = await page.$$eval('.batch-item .name', (n) => n.map((e) => e.textContent));
    const bad = names.indexOf('broken.png');
    const good = names.indexOf('small.png');
    assert.deepEqual([bad, good].sort(), [0, 1]);
    await page.click('#choose-outdir-btn');
    await answerDialog(session.desktop, session.program, out);
    await page.waitForFunction((o) => document.getElementById('batch-outdir-label').textContent === o, {}, out);
    await startRecording(page);
    await page.click('#upscale-btn');
    await waitForResult(page);
    assert.equal(await text(page, '#result-info'), `✓ 1 / 2 · ${out}`);
    const reason = 'CPU Upscale: Bild laden fehlgeschlagen: The image format could not be determined';
    const { events } = await recorded(page);
    const failed = events.find((e) => e.ev.result && e.ev.index === bad);
    assert.equal(failed.ev.result.error, reason);
    assert.equal(failed.row, '✗', 'the row is marked when its file fails');
    // Every file's report reached the page before the batch's reply (or in the same tick of its coarse clock).
    const done = (await recorded(page)).bars.find((b) => b.text === 'Done!');
    assert.ok(events.filter((e) => e.ev.result).every((e) => e.at <= done.at), JSON.stringify({ done, events }));
    const statuses = await page.$$eval('.batch-item .status', (s) => s.map((e) => e.textContent));
    assert.deepEqual([statuses[good], statuses[bad]], ['✓ 240×160', '✗']);
    assert.deepEqual(await page.$eval(`#bi-${bad}`, (r) => [r.className, r.title]), ['batch-item error', reason]);
    assert.equal(await shown(page, '#error-msg'), false);
    await page.click(`#bi-${bad}`);
    await waitForLine(page, `⚠ ${reason}`);
    assert.equal(await page.$eval(`#bi-${good}`, (r) => r.title), path.join(input, 'small.png'));
    // The click showed the reason only: no dialog opened.
    await sleep(500);
    assert.equal(session.desktop.windows(session.program.child.pid).length, 1);
  });

  test('no temporary result is left in the home folder after a new run, a reset and a close', async () => {
    const home = session.folders.home;
    const run = async () => {
      await startRecording(page);
      await page.click('#upscale-btn');
      await waitFor('the end of the run', () => page.evaluate(() => window.__bars.some((b) => b.text === 'Done!')), 60000);
      await waitForResult(page);
      return waitFor('one temporary result', () => {
        const names = temporaries(home);
        return names.length === 1 ? names[0] : null;
      }, 5000);
    };
    await page.click('#tab-single');
    await openFiles(session, input, 'small.png');
    await page.waitForFunction(() => document.getElementById('img-info').textContent.includes('60 × 40'));
    const first = await run();
    assert.match(first, /^\.vm_upscaler_tmp_\d+\.jpg$/);
    assert.equal(await shown(page, '#view-tabs'), true, 'the result views are offered');
    const second = await run();
    assert.notEqual(second, first);
    await page.click('#reset-btn');
    await waitFor('the reset to remove the result', () => temporaries(home).length === 0, 5000);
    await openFiles(session, input, 'small.png');
    await page.waitForFunction(() => document.getElementById('img-info').textContent.includes('60 × 40'));
    await run();
    assert.deepEqual(await session.program.close(), { code: 0, signal: null });
    assert.deepEqual(temporaries(home), []);
  });
});
