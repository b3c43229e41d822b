// The page's batch list at catalogue size, in Chromium with the stand-in bridge of the page tests:
//   list:   time from a drop of N files to the first frame showing their N rows;
//   events: the time the page takes for one batch event (progress or a file's result) with its
//           style and layout, over 1,000 events spread across the list: median and worst;
//   frames: with twenty results a frame, the layout each frame still has to do (the bar's text);
//   memory: JS heap (after a garbage collection) and DOM nodes with the list, and again after
//           10,000 events, which must not add to it.
// Targets: the list under 1 s at 10,000 rows, every event and every frame's layout under 16 ms.
//   node bench/batch_list.mjs [N ...]        (default: 1000 10000)
import { launchBrowser } from '../tests/ui/lib/browser.mjs';
import { startPageServer } from '../tests/ui/lib/page_server.mjs';
import { openPage } from '../tests/ui/lib/page_harness.mjs';

const sizes = process.argv.slice(2).map(Number).filter((n) => n > 0);
if (sizes.length === 0) sizes.push(1000, 10000);

async function heap(ui) {
  const cdp = await ui.page.createCDPSession();
  await cdp.send('HeapProfiler.collectGarbage');
  await cdp.send('Performance.enable');
  const { metrics } = await cdp.send('Performance.getMetrics');
  await cdp.detach();
  const m = Object.fromEntries(metrics.map((x) => [x.name, x.value]));
  return { heapKiB: Math.round(m.JSHeapUsedSize / 1024), nodes: m.Nodes };
}

const browser = await launchBrowser();
const server = await startPageServer();
console.log('rows     list ms  event median ms  event max ms  frame layout max ms  heap KiB  nodes  heap KiB after 10k events  nodes');
try {
  for (const n of sizes) {
    const ui = await openPage(browser, server, {});
    await ui.click('#tab-batch');
    const paths = Array.from({ length: n }, (_, i) => '/home/ada/Katalog/' + String(i).padStart(6, '0') + '.png');
    const listMs = await ui.page.evaluate(async (p) => {
      const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
      const t0 = performance.now();
      window.__standin.drop(p);
      while (document.querySelectorAll('#batch-list .batch-item').length < p.length) await Promise.resolve();
      await frame();
      await frame();
      return performance.now() - t0;
    }, paths);
    await ui.setAnswer('open_folder_dialog', { value: '/home/ada/Upscaled' });
    await ui.click('#choose-outdir-btn');
    await ui.click('#upscale-btn');
    const job = await ui.jobId('upscale_batch');
    const before = await heap(ui);
    const times = await ui.page.evaluate((count, id, total) => {
      const out = [];
      for (let k = 0; k < total; k++) {
        const i = Math.floor((k * 7919) % count);
        const ev = k % 2
          ? { job_id: id, index: i, count, result: { success: true, output_path: '/x.jpg', width: 8, height: 8, error: null, mode: 'gpu' } }
          : { job_id: id, stage: 'upscale', index: i, count, done: 1, total: 2, fraction: 0.5 };
        const t0 = performance.now();
        window.__standin.emit(ev);
        void document.getElementById('batch-list').offsetHeight;  // its style and layout too
        out.push(performance.now() - t0);
      }
      return out;
    }, n, job, 1000);
    // Twenty results a frame for fifty frames: the layout each frame then takes.
    const frames = await ui.page.evaluate(async (count, id) => {
      const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
      const out = [];
      for (let f = 0; f < 50; f++) {
        for (let k = 0; k < 20; k++) {
          const i = (f * 20 + k) * 13 % count;
          window.__standin.emit({ job_id: id, index: i, count, result: { success: true, output_path: '/x.jpg', width: 8, height: 8, error: null, mode: 'gpu' } });
        }
        await frame();
        const t0 = performance.now();
        void document.getElementById('batch-list').offsetHeight;
        out.push(performance.now() - t0);
      }
      return out;
    }, n, job);
    frames.sort((a, b) => a - b);
    await ui.page.evaluate((count, id) => {
      for (let k = 0; k < 9000; k++) {
        window.__standin.emit({ job_id: id, stage: 'upscale', index: k % count, count, done: 1, total: 2, fraction: 0.5 });
      }
    }, n, job);
    const after = await heap(ui);
    times.sort((a, b) => a - b);
    const median = times[Math.floor(times.length / 2)];
    console.log([String(n).padEnd(7), listMs.toFixed(0).padStart(8), median.toFixed(2).padStart(16),
      times.at(-1).toFixed(2).padStart(13), frames.at(-1).toFixed(2).padStart(20), String(before.heapKiB).padStart(9), String(before.nodes).padStart(6),
      String(after.heapKiB).padStart(26), String(after.nodes).padStart(6)].join(' '));
    await ui.close();
  }
} finally {
  await browser.close();
  await server.close();
}
