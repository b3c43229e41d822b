// The result in the drop zone after a single run: the original first, before/after with a divide
// the user moves, and 1:1 that pans.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { pageSuite, skip } from './lib/suite.mjs';

const HOME = '/home/ada';
const IMAGE = '/home/ada/Bilder/katze.png';

// A finished run of IMAGE (640 × 400) whose result file is width × height; returns its path.
async function finishedRun(ui, { width = 2560, height = 1600, file = { width, height, variant: 'result' } } = {}) {
  await ui.loadImage(IMAGE);
  const now = await ui.now();
  await ui.click('#upscale-btn');
  const tmp = `${HOME}/.vm_upscaler_tmp_${now}.jpg`;
  await ui.setFile(tmp, file);
  await ui.settle('upscale_image', { value: { success: true, output_path: tmp, width, height, error: null, mode: 'gpu' } });
  await ui.tick(400);
  return tmp;
}

function views() {
  const shown = (el) => el.getClientRects().length > 0;
  const $ = (id) => document.getElementById(id);
  return {
    tabs: shown($('view-tabs')),
    active: Array.from(document.querySelectorAll('.view-btn.active')).map((b) => b.dataset.view),
    preview: shown($('preview-img')),
    compare: shown($('compare-view')),
    pixel: shown($('pixel-view')),
  };
}

const resultReads = async (ui, path) => (await ui.log()).filter((e) => e.fn === 'readFile' && e.path === path).length;
const viewsLoaded = (ui) => ui.waitFor(() => Array.from(document.querySelectorAll('#compare-frame img, #pixel-stage img'))
  .filter((i) => i.complete && i.naturalWidth > 0).length === 3, { message: 'result views loaded' });

describe('result views', { skip }, () => {
  const withPage = pageSuite();

  test('the original stays first; before/after divides where the user drags; 1:1 pans', () => withPage({}, async (ui) => {
    await ui.select('#target-size', '');
    await ui.loadImage(IMAGE);
    assert.equal((await ui.page.evaluate(views)).tabs, false, 'nothing to compare before a run');
    const tmp = await finishedRun(ui);
    assert.deepEqual(await ui.page.evaluate(views), { tabs: true, active: ['original'], preview: true, compare: false, pixel: false });
    assert.equal(await resultReads(ui, tmp), 0, 'the result is read only when asked for');
    assert.deepEqual(await ui.page.$$eval('.view-btn', (bs) => bs.map((b) => b.textContent)), ['Original', 'Vorher / Nachher', '1:1']);

    await ui.click('.view-btn[data-view="compare"]');
    await viewsLoaded(ui);
    assert.deepEqual(await ui.page.evaluate(views), { tabs: true, active: ['compare'], preview: false, compare: true, pixel: false });
    const geo = await ui.page.evaluate(() => {
      const r = (id) => document.getElementById(id).getBoundingClientRect().toJSON();
      const before = document.querySelector('#compare-before img');
      return { frame: r('compare-frame'), box: r('compare-view'), fit: before.style.objectFit, src: before.src,
        preview: document.getElementById('preview-img').src };
    });
    assert.ok(Math.abs(geo.frame.width / geo.frame.height - 1.6) < 0.01, 'the result\'s shape');
    assert.ok(geo.frame.left >= geo.box.left && geo.frame.right <= geo.box.right + 0.5 && geo.frame.top >= geo.box.top && geo.frame.bottom <= geo.box.bottom + 0.5);
    assert.ok(Math.abs(geo.frame.width - geo.box.width) < 1 || Math.abs(geo.frame.height - geo.box.height) < 1, 'as large as the view allows');
    assert.deepEqual([geo.fit, geo.src], ['fill', geo.preview], 'the original, scaled onto the result');

    const handle = () => ui.page.evaluate(() => {
      const f = document.getElementById('compare-frame').getBoundingClientRect();
      const h = document.getElementById('compare-handle').getBoundingClientRect();
      return Math.round(((h.left + h.width / 2 - f.left) / f.width) * 100);
    });
    assert.equal(await handle(), 50);
    const { frame } = geo;
    const y = frame.top + frame.height / 2;
    await ui.page.mouse.move(frame.left + frame.width * 0.5, y);
    await ui.page.mouse.down();
    await ui.page.mouse.move(frame.left + frame.width * 0.75, y, { steps: 4 });
    await ui.page.mouse.up();
    assert.equal(await handle(), 75);
    await ui.page.mouse.move(frame.left + frame.width * 0.2, y);
    assert.equal(await handle(), 75, 'moving without the button pressed does nothing');
    await ui.page.mouse.click(frame.left + frame.width * 0.3, y);
    assert.equal(await handle(), 30);
    await ui.page.keyboard.press('ArrowLeft');
    assert.equal(await handle(), 28);
    await ui.page.keyboard.press('End');
    assert.equal(await handle(), 100);

    await ui.click('.view-btn[data-view="pixel"]');
    const pan = () => ui.page.evaluate(() => {
      const pv = document.getElementById('pixel-view');
      const img = pv.querySelector('img');
      return { width: img.getBoundingClientRect().width, height: img.getBoundingClientRect().height,
        left: pv.scrollLeft, top: pv.scrollTop, maxLeft: pv.scrollWidth - pv.clientWidth, maxTop: pv.scrollHeight - pv.clientHeight };
    });
    let p = await pan();
    assert.deepEqual([p.width, p.height], [2560, 1600], 'one image pixel per screen pixel');
    assert.ok(Math.abs(p.left - p.maxLeft / 2) <= 1 && Math.abs(p.top - p.maxTop / 2) <= 1, 'centred');
    const box = await ui.page.$eval('#pixel-view', (el) => el.getBoundingClientRect().toJSON());
    const cx = box.left + box.width / 2;
    const cy = box.top + box.height / 2;
    await ui.page.mouse.move(cx, cy);
    await ui.page.mouse.down();
    await ui.page.mouse.move(cx - 100, cy - 40, { steps: 5 });
    await ui.page.mouse.up();
    const q = await pan();
    assert.deepEqual([Math.round(q.left - p.left), Math.round(q.top - p.top)], [100, 40], 'dragging pans');

    await ui.click('.view-btn[data-view="original"]');
    assert.deepEqual(await ui.page.evaluate(views), { tabs: true, active: ['original'], preview: true, compare: false, pixel: false });
    await ui.click('.view-btn[data-view="pixel"]');
    p = await pan();
    assert.deepEqual([Math.round(p.left), Math.round(p.top)], [Math.round(q.left), Math.round(q.top)], 'the view keeps where it was');
    assert.equal(await resultReads(ui, tmp), 1);
  }));

  test('the original lies on the result as the fit to target placed it', async (t) => {
    const cases = [
      // fit mode, target, result size, object-fit, black borders
      ['fill_black', '3000', [3000, 3000], 'contain', true],
      ['crop_center', '3000', [3000, 3000], 'cover', false],
      ['stretch', '4000', [4000, 4000], 'fill', false],
      ['none', '3000', [3000, 3000], 'contain', true],
      ['fill_black', '', [2560, 1600], 'fill', false],
    ];
    for (const [fit, target, [width, height], objectFit, letterbox] of cases) {
      await t.test(`${fit} ${target}`, () => withPage({}, async (ui) => {
        await ui.select('#fit-mode', fit);
        await ui.select('#target-size', target);
        await finishedRun(ui, { width, height, file: { width: 300, height: 300 } });
        await ui.click('.view-btn[data-view="compare"]');
        await viewsLoaded(ui);
        const got = await ui.page.evaluate(() => {
          const f = document.getElementById('compare-frame').getBoundingClientRect();
          return [document.querySelector('#compare-before img').style.objectFit,
            document.getElementById('compare-before').classList.contains('letterbox'), Math.round((f.width / f.height) * 100) / 100];
        });
        assert.deepEqual(got, [objectFit, letterbox, Math.round((width / height) * 100) / 100]);
      }));
    }
  });

  test('a result that cannot be read: the error line, back to the original, tried again on the next click', () => withPage({}, async (ui) => {
    const tmp = await finishedRun(ui, { file: { error: 'path not in scope: ' + HOME + '/.vm_upscaler_tmp_x.jpg' } });
    await ui.click('.view-btn[data-view="pixel"]');
    await ui.waitFor(() => document.getElementById('error-msg').hidden === false, { message: 'error line' });
    assert.equal((await ui.snapshot()).error, `⚠ Load failed: path not in scope: ${HOME}/.vm_upscaler_tmp_x.jpg`);
    assert.deepEqual(await ui.page.evaluate(views), { tabs: true, active: ['original'], preview: true, compare: false, pixel: false });
    await ui.setFile(tmp, { width: 800, height: 500 });
    await ui.click('.view-btn[data-view="pixel"]');
    await viewsLoaded(ui);
    assert.equal(await resultReads(ui, tmp), 2);
    assert.equal((await ui.page.evaluate(views)).pixel, true);
  }));

  test('the views go with their result: reset, another image, a new run, batch mode', async (t) => {
    const ways = {
      '↺ Neues Bild': async (ui) => ui.click('#reset-btn'),
      'another image': async (ui) => ui.loadImage('/home/ada/hund.png'),
      'a new run': async (ui) => ui.click('#upscale-btn'),
      'batch mode': async (ui) => ui.click('#tab-batch'),
    };
    for (const [name, act] of Object.entries(ways)) {
      await t.test(name, () => withPage({}, async (ui) => {
        await finishedRun(ui);
        await ui.click('.view-btn[data-view="compare"]');
        await viewsLoaded(ui);
        await act(ui);
        const v = await ui.page.evaluate(views);
        assert.deepEqual([v.tabs, v.compare, v.pixel], [false, false, false]);
        assert.equal(v.preview, name !== '↺ Neues Bild' && name !== 'batch mode');
        assert.equal(await ui.page.$$eval('img', (els) => els.length), 1, 'the result\'s images are gone');
        const { live } = await ui.blobs();
        assert.deepEqual(live, v.preview ? [await ui.page.$eval('#preview-img', (el) => el.src)] : [], 'the result file is released');
      }));
    }
  });

  test('a run that ends after another image was loaded shows neither its result nor views of it', () => withPage({}, async (ui) => {
    await ui.loadImage(IMAGE);
    await ui.click('#upscale-btn');
    await ui.loadImage('/home/ada/hund.png');
    await ui.settle('upscale_image', { value: { success: true, output_path: HOME + '/.vm_upscaler_tmp_1.jpg', width: 10, height: 10, error: null, mode: 'cpu' } });
    await ui.tick(400);
    assert.equal((await ui.snapshot()).result, null);
    assert.equal((await ui.page.evaluate(views)).tabs, false);
  }));
});
