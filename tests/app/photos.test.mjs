// Photos in the real window: a portrait phone photo (stored on its side, EXIF Orientation 6)
// comes out upright, and "Vorher / Nachher" lays the upright original exactly over the result.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {
  answerDialog, engineMissing, geometry, makeUserFolders, missingPrerequisite, scratchDir, shipWithEngine, startDesktop, startProgram, waitFor, which,
} from './lib/desktop.mjs';

const skip = missingPrerequisite();
if (skip) console.log(`# photo tests skipped: ${skip}`);
const engineSkip = skip || engineMissing() || false;
if (engineSkip && !skip) console.log(`# photo tests with the real engine skipped: ${engineSkip}`);
const artifacts = process.env.VELMORA_ARTIFACTS_DIR || scratchDir('velmora-artifacts-');

// Stored 400 × 200 in four coloured quarters; a viewer turns it a quarter clockwise, so the
// stored top left lands top right, and so on round.
// Mid tones: the engine's models wash out fully saturated flat colours.
const RED = [200, 60, 60], BLUE = [60, 60, 200], GREEN = [60, 160, 60], YELLOW = [200, 200, 60], BLACK = [0, 0, 0];
const STORED = { width: 400, height: 200 };
const UPRIGHT = [[GREEN, RED], [YELLOW, BLUE]];  // rows of the picture as shown: top, bottom

// An APP1 Exif segment whose IFD0 holds Orientation = 6, right after the JPEG's start marker.
function withOrientation6(jpeg) {
  const exif = Buffer.from([
    0xff, 0xe1, 0x00, 0x22, ...Buffer.from('Exif\0\0', 'latin1'),
    0x4d, 0x4d, 0x00, 0x2a, 0x00, 0x00, 0x00, 0x08, 0x00, 0x01,
    0x01, 0x12, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
  ]);
  return Buffer.concat([jpeg.subarray(0, 2), exif, jpeg.subarray(2)]);
}

function phonePhoto(file) {
  const im = which('convert-im6.q16') || which('convert');
  const half = `${STORED.width / 2}x${STORED.height / 2}`;
  const colour = (c) => `xc:rgb(${c.join(',')})`;
  const plain = `${file}.plain.jpg`;
  execFileSync(im, [
    '(', '-size', half, colour(RED), colour(BLUE), '+append', ')',
    '(', '-size', half, colour(GREEN), colour(YELLOW), '+append', ')',
    '-append', '-quality', '95', '-sampling-factor', '1x1', plain,
  ]);
  fs.writeFileSync(file, withOrientation6(fs.readFileSync(plain)));
  fs.rmSync(plain);
}

const near = (got, want) => got.every((c, i) => Math.abs(c - want[i]) <= 40);

async function launch(prefix, { engine = false } = {}) {
  const desktop = await startDesktop();
  const folders = makeUserFolders(scratchDir(prefix));
  const program = await startProgram(desktop, folders, engine ? { appDir: shipWithEngine(folders.root) } : {});
  const { page } = program;
  await page.waitForSelector('#lang-overlay.visible');
  await page.click('[data-set-lang="de"]');
  await page.waitForFunction(() => document.getElementById('gpu-badge').textContent !== 'Detecting GPU...');
  const id = await program.windowId();
  desktop.x('xdotool', ['windowsize', id, '900', '700']);
  await page.waitForFunction(() => window.innerWidth === 900 && window.innerHeight === 700, { timeout: 5000 });
  const input = path.join(folders.home, 'in');
  fs.mkdirSync(input);
  phonePhoto(path.join(input, 'portrait.jpg'));
  return { desktop, folders, program, page, input };
}

// The screen's colours of `frame` (a box in the page) at fractions of its width and height.
function frameColours(session, frame, points) {
  const g = geometry(session.desktop, session.windowId);
  return points.map(([fx, fy]) => {
    const x = Math.round(g.x + frame.x + frame.w * fx), y = Math.round(g.y + frame.y + frame.h * fy);
    const line = session.desktop.x('import', ['-window', 'root', '-crop', `1x1+${x}+${y}`, '-depth', '8', 'txt:-']);
    return /\((\d+),(\d+),(\d+)/.exec(line).slice(1, 4).map(Number);
  });
}

// Runs the photo with `target` ('' for none) and checks every result view against the upright
// picture. `fitted` is the result's reported size; `content` the part of it the picture fills,
// as fractions [x0, y0, x1, y1] (the rest black borders).
async function runAndCheck(session, { engine, target, fitted, content, shot }) {
  const { page } = session;
  await page.click('#tab-single');
  await page.select('#engine-select', engine);
  if (engine === 'gpu') await page.select('#model', 'realesr-animevideov3-x4');
  await page.click('.seg-btn[data-val="4"]');
  await page.select('#target-size', target);
  await page.select('#output-format', 'png');
  await page.click('#open-btn');
  await answerDialog(session.desktop, session.program, session.input, '"portrait.jpg"');
  // The page's own preview already shows it upright: the web engine applies the orientation.
  await page.waitForFunction(() => document.getElementById('img-info').textContent.includes('200 × 400'));
  await page.click('#upscale-btn');
  await page.waitForFunction(() => !document.getElementById('result-panel').hidden &&
    document.getElementById('progress-panel').hidden, { timeout: 180000 });
  assert.equal(await page.$eval('#error-msg', (e) => (e.hidden ? '' : e.textContent)), '');
  assert.equal(await page.$eval('#result-info', (e) => e.textContent), `✓ ${fitted.width} × ${fitted.height} px · PNG`);

  await page.click('.view-btn[data-view="compare"]');
  const images = await (await page.waitForFunction(() => {
    const all = [...document.querySelectorAll('#compare-view img')];
    return !document.getElementById('compare-view').hidden && all.length === 2 && all.every((i) => i.complete && i.naturalWidth > 0) &&
      all.map((i) => {
        const r = i.getBoundingClientRect();
        return { before: !!i.closest('#compare-before'), natural: [i.naturalWidth, i.naturalHeight], box: [r.left, r.top, r.width, r.height] };
      });
  }, { timeout: 10000 })).jsonValue();
  const before = images.find((i) => i.before), result = images.find((i) => !i.before);
  assert.deepEqual(result.natural, [fitted.width, fitted.height]);
  assert.deepEqual(before.natural, [200, 400]);
  assert.deepEqual(before.box, result.box, 'the before and after pictures take the same box');
  assert.ok(Math.abs(result.box[2] / result.box[3] - fitted.width / fitted.height) < 0.01, `the box ${result.box} has the result's shape`);

  // On the screen, with the divide at either end: the whole result, then the whole original,
  // each upright in the same place, black only where the result has borders.
  const frame = await page.$eval('#compare-frame', (f) => { const r = f.getBoundingClientRect(); return { x: r.left, y: r.top, w: r.width, h: r.height }; });
  const [x0, y0, x1, y1] = content;
  const points = [], want = [];
  for (const [row, fy] of [[0, 0.25], [1, 0.75]]) {
    for (const [col, fx] of [[0, 0.25], [1, 0.75]]) {
      points.push([x0 + (x1 - x0) * fx, y0 + (y1 - y0) * fy]);
      want.push(UPRIGHT[row][col]);
    }
  }
  if (x0 > 0) { points.push([x0 / 2, 0.5], [1 - x0 / 2, 0.5]); want.push(BLACK, BLACK); }
  session.windowId = await session.program.windowId();
  const seen = {};
  for (const [side, key] of [['after', 'Home'], ['before', 'End']]) {
    await page.focus('#compare-frame');
    await page.keyboard.press(key);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    // Given a moment to be drawn; what is then on the screen is judged below.
    await waitFor(`the ${side} picture on the screen`, () => {
      seen[side] = frameColours(session, frame, points);
      return seen[side].every((c, i) => near(c, want[i]));
    }, 5000).catch(() => {});
    const g = geometry(session.desktop, session.windowId);
    session.desktop.x('import', ['-window', 'root', '-crop', `${g.width}x${g.height}+${g.x}+${g.y}`, path.join(artifacts, `photos-${shot}-${side}.png`)]);
  }
  for (const side of ['after', 'before']) {
    seen[side].forEach((c, i) => assert.ok(near(c, want[i]), `${side}: at ${points[i]} ${c} where ${want[i]} belongs`));
  }

  // 1:1 shows the result's own pixels, upright as well.
  await page.click('.view-btn[data-view="pixel"]');
  const pixel = await (await page.waitForFunction(() => {
    const img = document.querySelector('#pixel-stage img');
    return !document.getElementById('pixel-view').hidden && img && img.complete && img.naturalWidth > 0 && [img.naturalWidth, img.naturalHeight];
  }, { timeout: 10000 })).jsonValue();
  assert.deepEqual(pixel, [fitted.width, fitted.height]);
  await page.click('.view-btn[data-view="original"]');
}

const cases = [
  { name: 'no target', target: '', fitted: { width: 800, height: 1600 }, content: [0, 0, 1, 1] },
  // Fitted as a portrait into the square, with black borders left and right.
  { name: 'into 3000', target: '3000', fitted: { width: 3000, height: 3000 }, content: [0.25, 0, 0.75, 1] },
];

describe('a portrait phone photo on the processor', { skip: skip || false }, () => {
  let session;
  before(async () => { session = await launch('velmora-photos-cpu-'); });
  after(async () => {
    if (session) {
      session.program.kill();
      await session.desktop.stop();
    }
  });
  for (const c of cases) {
    test(`${c.name}: the result views show it upright and "Vorher / Nachher" lines up`, () =>
      runAndCheck(session, { engine: 'cpu', ...c, shot: `cpu-${c.target || 'none'}` }));
  }
});

describe('a portrait phone photo through the real engine', { skip: engineSkip }, () => {
  let session;
  before(async () => { session = await launch('velmora-photos-engine-', { engine: true }); });
  after(async () => {
    if (session) {
      session.program.kill();
      await session.desktop.stop();
    }
  });
  test('the result views show it upright and "Vorher / Nachher" lines up', () =>
    runAndCheck(session, { engine: 'gpu', ...cases[0], shot: 'engine' }));
});
