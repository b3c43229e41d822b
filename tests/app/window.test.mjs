// The real program in a real window under Xvfb with a window manager, driven through its
// remote debugging port: geometry, the bridge to the real dispatch, the page's walls, closing.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import {
  answerDialog, dialogWindows, engineMissing, frameGeometry, geometry, installStandin, makeUserFolders,
  missingPrerequisite, scratchDir, shipWithEngine, sleep, startDesktop, startProgram, waitFor,
} from './lib/desktop.mjs';
import { gradientPng, pngSize } from './lib/png.mjs';
import { PAGE_FILE, policyFor } from '../ui/lib/page_server.mjs';

const skip = missingPrerequisite();
if (skip) console.log(`# window tests skipped: ${skip}`);
const artifacts = process.env.VELMORA_ARTIFACTS_DIR || scratchDir('velmora-artifacts-');
const dropSkip = process.env.VELMORA_XDND_DROP ? false : 'the drag source xdnd_drop was not built (libx11-dev missing)';

// Runs `fn` in the page and returns what it resolves to, a rejection as {rejected: value}.
function inPage(page, fn, ...args) {
  return page.evaluate(async (source, args) => {
    // eslint-disable-next-line no-new-func
    const body = eval(`(${source})`);
    try { return { value: await body(...args) }; } catch (e) { return { rejected: e, type: typeof e }; }
  }, fn.toString(), args);
}

describe('the window', { skip: skip || false }, () => {
  let desktop, folders, program;

  before(async () => {
    desktop = await startDesktop();
    folders = makeUserFolders(scratchDir('velmora-window-'));
    installStandin(folders.bin, 'nvidia-smi', 'stdout=Test GPU 9000, 8192\\n');
    program = await startProgram(desktop, folders);
  });

  after(async () => {
    if (program) program.kill();
    if (desktop) await desktop.stop();
  });

  test('opens centred at 900 × 700, cannot be made smaller than 720 × 560, can be made larger', async () => {
    const id = await program.windowId();
    const start = geometry(desktop, id);
    assert.deepEqual([start.width, start.height], [900, 700]);
    // The whole window as the window manager draws it, title bar included, is centred.
    const frame = frameGeometry(desktop, id);
    assert.ok(frame.height > start.height, 'the window has a title bar');
    assert.ok(Math.abs(frame.x + frame.width / 2 - desktop.width / 2) <= 1, `frame x ${frame.x}, width ${frame.width}`);
    assert.ok(Math.abs(frame.y + frame.height / 2 - desktop.height / 2) <= 1, `frame y ${frame.y}, height ${frame.height}`);

    const shoot = (g, name) => desktop.x('import', ['-window', 'root', '-crop', `${g.width}x${g.height}+${g.x}+${g.y}`, path.join(artifacts, name)]);
    // Asks for a size and waits until the window has changed from `before`.
    const resize = async (width, height, before) => {
      desktop.x('xdotool', ['windowsize', id, String(width), String(height)]);
      return waitFor('the resize', async () => {
        await sleep(100);
        const g = geometry(desktop, id);
        return g.width !== before.width || g.height !== before.height ? g : null;
      }, 5000);
    };
    await sleep(500);  // let the first frames settle before the picture
    shoot(start, 'window-900x700.png');

    const small = await resize(400, 300, start);
    assert.deepEqual([small.width, small.height], [720, 560]);
    await sleep(300);
    shoot(small, 'window-720x560.png');

    const large = await resize(1000, 800, small);
    assert.deepEqual([large.width, large.height], [1000, 800]);
    desktop.x('xdotool', ['windowsize', id, '900', '700']);
  });

  test('the page gets its security policy first in <head> and the bridge object before its script runs', async () => {
    const head = await program.page.evaluate(() => document.head.firstElementChild.outerHTML);
    assert.equal(head, `<meta http-equiv="Content-Security-Policy" content="${policyFor(fs.readFileSync(PAGE_FILE, 'utf8'))}">`);
    assert.match(head, / script-src 'sha256-[A-Za-z0-9+/=]{44}';/);
    assert.equal(await program.page.evaluate(() => typeof window.velmora.call), 'function');
    assert.equal(await program.page.evaluate(() => document.title), 'Velmora Upscaler — AI Image Enhancement');
  });

  test('commands reach the real dispatch and answer', async () => {
    const gpu = await inPage(program.page, () => window.velmora.call('detect_gpu', {}));
    assert.equal(gpu.value.has_cuda, true);
    assert.equal(gpu.value.gpu_name, 'Test GPU 9000');
    assert.equal(gpu.value.vram_mb, 8192);

    const input = path.join(folders.home, 'fixture.png');
    fs.writeFileSync(input, gradientPng(24, 16));
    const output = path.join(folders.home, 'out.png');
    const request = {
      input_path: input, output_path: output, model: 'realesrgan-x4plus', scale: 2, target_size: null,
      fit_mode: null, output_format: 'png', jpg_quality: 95, force_cpu: true,
    };
    const result = await inPage(program.page, (r) => window.velmora.call('upscale_image', { request: r }), request);
    assert.deepEqual(result.value, { success: true, output_path: output, width: 48, height: 32, error: null, mode: 'cpu' });
    assert.deepEqual(pngSize(fs.readFileSync(output)), { width: 48, height: 32 });
  });

  test('a failing call is rejected with the error text as a string', async () => {
    const cases = [
      ['Copy_file', { src: 'a', dst: 'b' }, 'command Copy_file not found'],
      ['copy_file', { dst: 'b' }, 'invalid args `src` for command `copy_file`: command copy_file missing required key src'],
      ['upscale_image', {}, 'invalid args `request` for command `upscale_image`: command upscale_image missing required key request'],
      // The system would read the name only up to the NUL.
      ['copy_file', { src: '/x.png\0/../y.png', dst: '/z.png' }, 'Pfad enthält ein NUL-Zeichen: /x.png\\0/../y.png'],
    ];
    for (const [name, args, text] of cases) {
      const answer = await inPage(program.page, (n, a) => window.velmora.call(n, a), name, args);
      assert.deepEqual(answer, { rejected: text, type: 'string' }, name);
    }
  });

  test('eight background calls at once each get their own answer', async () => {
    const requests = [];
    for (let i = 0; i < 8; i++) {
      const input = path.join(folders.home, `many-${i}.png`);
      fs.writeFileSync(input, gradientPng(40 - i * 3, 10 + i));
      requests.push({
        input_path: input, output_path: path.join(folders.home, `many-${i}-out.png`), model: 'realesrgan-x4plus',
        scale: i % 2 ? 4 : 2, target_size: null, fit_mode: null, output_format: 'png', jpg_quality: 95, force_cpu: true,
      });
    }
    const results = await inPage(program.page,
      (rs) => Promise.all(rs.map((r) => window.velmora.call('upscale_image', { request: r }))), requests);
    results.value.forEach((result, i) => {
      const r = requests[i];
      assert.equal(result.output_path, r.output_path);
      assert.deepEqual([result.width, result.height], [(40 - i * 3) * r.scale, (10 + i) * r.scale]);
    });
  });

  test('an inline script without its hash, files of the scope as scripts and a connection to another origin are refused', async () => {
    // The temporary folder is in the scope and open to every local user.
    const planted = path.join(folders.tmp, 'planted.js');
    fs.writeFileSync(planted, 'window.__planted = (window.__planted || 0) + 1;');
    for (const src of [`/__file?path=${encodeURIComponent(planted)}`, `velmora-asset://${planted}`]) {
      const ran = await inPage(program.page, (u) => new Promise((resolve) => {
        const s = document.createElement('script');
        s.onload = () => resolve(window.__planted === 1);
        s.onerror = () => resolve(window.__planted === 1);
        s.src = u;
        document.body.appendChild(s);
      }), src);
      assert.deepEqual(ran, { value: false }, src);
    }
    let requests = 0;
    const server = http.createServer((req, res) => { requests++; res.end('reached'); });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    const url = `http://127.0.0.1:${server.address().port}/`;
    try {
      const injected = await program.page.evaluate(() => {
        const s = document.createElement('script');
        s.textContent = 'window.__injected = true';
        document.body.appendChild(s);
        return window.__injected === true;
      });
      assert.equal(injected, false);
      for (const connect of [(u) => fetch(u).then((r) => r.text()), (u) => new Promise((resolve, reject) => {
        const xhr = new XMLHttpRequest();
        xhr.open('GET', u);
        xhr.onload = () => resolve(xhr.responseText);
        xhr.onerror = () => reject(new Error('refused'));
        xhr.send();
      })]) {
        const answer = await inPage(program.page, connect, url);
        assert.ok('rejected' in answer, `a connection reached ${url}`);
      }
      const image = await inPage(program.page, (u) => new Promise((resolve, reject) => {
        const img = new Image();
        img.onload = () => resolve('loaded');
        img.onerror = () => reject(new Error('refused'));
        img.src = u;
      }), url);
      assert.ok('rejected' in image);
      assert.equal(requests, 0);
    } finally {
      server.close();
    }
  });

  test('files are read only inside the scope folders', async () => {
    const inside = path.join(folders.home, 'inside.bin');
    const bytes = Buffer.from(Array.from({ length: 70000 }, (_, i) => (i * 31) & 0xff));
    fs.writeFileSync(inside, bytes);
    fs.mkdirSync(path.join(folders.home, 'Ordner mit Ümlaut'), { recursive: true });
    const named = path.join(folders.home, 'Ordner mit Ümlaut', 'bild #1 + 50%.png');
    fs.writeFileSync(named, gradientPng(3, 3));
    const temp = path.join(folders.tmp, 'in-temp.png');
    fs.writeFileSync(temp, gradientPng(2, 2));
    const outside = path.join(folders.outside, 'secret.txt');
    fs.writeFileSync(outside, 'secret');
    const link = path.join(folders.home, 'link-out.txt');
    fs.symlinkSync(outside, link);

    const read = (p) => inPage(program.page, async (file) => Array.from(await window.velmora.readFile(file)), p);
    assert.deepEqual(Buffer.from((await read(inside)).value), bytes);
    assert.deepEqual(Buffer.from((await read(named)).value), gradientPng(3, 3));
    assert.deepEqual(Buffer.from((await read(temp)).value), gradientPng(2, 2));
    for (const refused of [outside, path.join(folders.home, '..', 'outside', 'secret.txt'), link, '/etc/passwd',
      'relative.txt', path.join(folders.home, 'missing.png'), folders.home]) {
      const answer = await read(refused);
      assert.equal(answer.type, 'string', `${refused} was read`);
      assert.ok(answer.rejected.length > 0);
    }
    const denied = await read(outside);
    assert.match(denied.rejected, /außerhalb der erlaubten Ordner/);
    // Read up to its NUL, this text would name the file inside.
    assert.deepEqual(await read(`${inside}\0/../../outside/secret.txt`),
      { rejected: `Pfad enthält ein NUL-Zeichen: ${inside}\\0/../../outside/secret.txt`, type: 'string' });

    // The asset scheme for images keeps to the same scope.
    const image = (p) => inPage(program.page, (u) => new Promise((resolve, reject) => {
      const img = new Image();
      img.onload = () => resolve(`${img.naturalWidth}x${img.naturalHeight}`);
      img.onerror = () => reject(new Error('refused'));
      img.src = u;
    }), 'velmora-asset://' + p);
    assert.deepEqual(await image(named.split('/').map(encodeURIComponent).join('/')), { value: '3x3' });
    assert.ok('rejected' in await image(outside));
  });

  test('files dropped on the window reach the page as absolute paths; hover and cancel too', { skip: dropSkip }, async () => {
    await program.page.evaluate(() => {
      window.__drag = [];
      window.velmora.onFileDrop((paths) => window.__drag.push(['drop', paths]));
      window.velmora.onDragHover(() => window.__drag.push(['hover']));
      window.velmora.onDragCancel(() => window.__drag.push(['cancel']));
    });
    const files = [path.join(folders.home, 'Bild #1 Ünï 100%.png'), path.join(folders.home, 'zwei.jpg')];
    for (const file of files) fs.writeFileSync(file, gradientPng(2, 2));
    const id = await program.windowId();
    const drop = (...args) => execFileSync(process.env.VELMORA_XDND_DROP, ['--window', id, ...args], { env: desktop.env }).toString();
    // Anywhere in the window counts, the sidebar as much as the drop zone.
    drop('--x', '200', '--y', '300', ...files);
    await waitFor('the drop', () => program.page.evaluate(() => window.__drag.length >= 2));
    drop('--cancel', '--x', '800', '--y', '600', files[0]);
    await waitFor('the cancel', () => program.page.evaluate(() => window.__drag.length >= 4));
    assert.deepEqual(await program.page.evaluate(() => window.__drag), [['hover'], ['drop', files], ['hover'], ['cancel']]);
    assert.equal(program.page.url(), 'velmora://app/index.html');
  });

  test('the page cannot navigate away or open windows', async () => {
    await program.page.evaluate(() => { window.__same = true; });
    await program.page.evaluate(() => { window.location.href = 'https://example.invalid/'; });
    await sleep(500);
    assert.equal(program.page.url(), 'velmora://app/index.html');
    // Forms, even to the start page itself: only the start page by GET may be loaded.
    for (const [method, action] of [['post', 'velmora://app/index.html'], ['post', 'velmora://app/'], ['get', 'velmora://app/__file']]) {
      await program.page.evaluate((m, a) => {
        const form = document.createElement('form');
        form.method = m;
        form.action = a;
        document.body.appendChild(form);
        form.submit();
      }, method, action);
      await sleep(500);
      const still = await program.page.evaluate(() => window.__same === true && typeof window.velmora.call === 'function' &&
        document.getElementById('gpu-badge') !== null);
      assert.equal(still, true, `${method} ${action}`);
    }
    // Opening a window can leave a debugging connection waiting; look through a fresh one.
    await program.page.evaluate(() => {
      setTimeout(() => {
        window.__opened = [window.open('velmora://app/index.html'), window.open('https://example.invalid/')]
          .map((w) => w === null || w.closed !== false);
      }, 10);
    });
    await sleep(800);
    const page = await program.reconnect();
    const targets = program.browser.targets().filter((t) => t.type() === 'page');
    assert.equal(targets.length, 1);
    assert.equal(page.url(), 'velmora://app/index.html');
    assert.equal(desktop.windows(program.child.pid).length, 1);
  });
});

describe('dialogs', { skip: skip || false }, () => {
  test('open without blocking the window or each other and answer their cancellation', async () => {
    const desktop = await startDesktop();
    const folders = makeUserFolders(scratchDir('velmora-dialogs-'));
    try {
      const program = await startProgram(desktop, folders);
      const main = await program.windowId();
      await program.page.evaluate(() => {
        window.__answers = {};
        for (const [name, args] of [['open_files_dialog', { extra: 1 }], ['open_folder_dialog', {}], ['save_file_dialog', { filename: 'upscaled_1.png' }]]) {
          window.velmora.call(name, args).then((v) => { window.__answers[name] = v; }, (e) => { window.__answers[name] = 'rejected: ' + e; });
        }
      });
      const dialogs = await waitFor('three dialogs', () => {
        const ids = dialogWindows(desktop, program.child.pid, main);
        return ids.length === 3 ? ids : null;
      });
      // The window still answers while the dialogs are open.
      assert.equal(await program.page.evaluate(() => window.velmora.call('get_gpu_info', {}).then((v) => typeof v.available)), 'boolean');
      for (const id of dialogs) desktop.x('wmctrl', ['-i', '-c', id]);
      const answers = await waitFor('the answers', () => program.page.evaluate(() => (Object.keys(window.__answers).length === 3 ? window.__answers : null)));
      assert.deepEqual(answers, { open_files_dialog: [], open_folder_dialog: null, save_file_dialog: null });

      // Answered: the chosen paths come back as the dialog gives them.
      const a = path.join(folders.home, 'a.png');
      const b = path.join(folders.home, 'b c.png');
      for (const file of [a, b]) fs.writeFileSync(file, gradientPng(2, 2));
      const cases = [
        ['open_files_dialog', {}, [folders.home, '"b c.png" "a.png"'], [b, a]],
        ['open_folder_dialog', {}, [folders.home], folders.home],
        ['save_file_dialog', { filename: 'upscaled_2.png' }, [path.join(folders.home, 'saved.jpg')], path.join(folders.home, 'saved.jpg')],
      ];
      for (const [name, args, typed, expected] of cases) {
        const answer = program.page.evaluate((n, x) => window.velmora.call(n, x), name, args);
        await answerDialog(desktop, program, ...typed);
        // The order of several files is the dialog's own.
        const sorted = (v) => (Array.isArray(v) ? [...v].sort() : v);
        assert.deepEqual(sorted(await answer), sorted(expected), name);
      }
      assert.deepEqual(await program.close(), { code: 0, signal: null });
    } finally {
      await desktop.stop();
    }
  });
});

const engineSkip = skip || engineMissing() || false;
if (engineSkip && !skip) console.log(`# real engine test skipped: ${engineSkip}`);

describe('the real engine', { skip: engineSkip }, () => {
  test('one job in the window runs through realesrgan-ncnn-vulkan on Vulkan', async () => {
    const desktop = await startDesktop();
    const folders = makeUserFolders(scratchDir('velmora-engine-'));
    const appDir = shipWithEngine(folders.root);
    try {
      const program = await startProgram(desktop, folders, { appDir });
      const gpu = await program.page.evaluate(() => window.velmora.call('detect_gpu', {}));
      assert.equal(gpu.has_vulkan, true);
      await program.page.waitForFunction(() => document.getElementById('gpu-badge').textContent === '◆ Vulkan');
      const input = path.join(folders.home, 'small.png');
      fs.writeFileSync(input, gradientPng(30, 20));
      const request = {
        input_path: input, output_path: path.join(folders.home, 'small-x4.png'), model: 'realesr-animevideov3-x4',
        scale: 4, target_size: null, fit_mode: null, output_format: 'png', jpg_quality: 95, force_cpu: false,
      };
      const result = await program.page.evaluate((r) => window.velmora.call('upscale_image', { request: r }), request);
      assert.deepEqual(result, { success: true, output_path: request.output_path, width: 120, height: 80, error: null, mode: 'gpu' });
      assert.deepEqual(pngSize(fs.readFileSync(request.output_path)), { width: 120, height: 80 });
      assert.deepEqual(await program.close(), { code: 0, signal: null });
    } finally {
      await desktop.stop();
    }
  });
});

describe('the program', { skip: skip || false }, () => {
  test('closing the window ends the program cleanly and keeps the page storage', async () => {
    const desktop = await startDesktop();
    const folders = makeUserFolders(scratchDir('velmora-close-'));
    try {
      let program = await startProgram(desktop, folders);
      assert.equal(await program.page.evaluate(() => localStorage.getItem('vm_lang')), null);
      await program.page.evaluate(() => localStorage.setItem('vm_lang', 'en'));
      assert.deepEqual(await program.close(), { code: 0, signal: null });
      program = await startProgram(desktop, folders);
      assert.equal(await program.page.evaluate(() => localStorage.getItem('vm_lang')), 'en');
      assert.deepEqual(await program.close(), { code: 0, signal: null });
    } finally {
      await desktop.stop();
    }
  });

  test('closing the window while a job runs cancels it before the program ends', async () => {
    const desktop = await startDesktop();
    const folders = makeUserFolders(scratchDir('velmora-busy-'));
    try {
      // On one processor the job (an 11200 × 11200 canvas) runs for seconds.
      const program = await startProgram(desktop, folders, { oneProcessor: true });
      const input = path.join(folders.home, 'big.png');
      fs.writeFileSync(input, gradientPng(2800, 2800));
      const output = path.join(folders.home, 'big-out.png');
      await program.page.evaluate((request) => {
        window.__reports = [];
        window.velmora.onProgress((e) => window.__reports.push(e.stage));
        window.velmora.call('upscale_image', { request, job_id: 'closing' });
      }, {
        input_path: input, output_path: output, model: 'realesrgan-x4plus',
        scale: 4, target_size: null, fit_mode: null, output_format: 'png', jpg_quality: 95, force_cpu: true,
      });
      await waitFor('the job to upscale', () => program.page.evaluate(() => window.__reports.includes('upscale')));
      assert.deepEqual(await program.close(), { code: 0, signal: null });
      // Cancelled, not dropped: nothing written and the job's temporary folder removed.
      assert.equal(fs.existsSync(output), false);
      assert.deepEqual(fs.readdirSync(folders.tmp).filter((n) => n.startsWith('vm_tmp_')), []);
    } finally {
      await desktop.stop();
    }
  });

  test('without a desktop it says so and ends with status 1', async () => {
    // A display nobody serves: Xvfb picks the lowest free numbers, so one far above is free.
    let unused = 4000 + (process.pid % 1000);
    while (fs.existsSync(`/tmp/.X11-unix/X${unused}`)) unused++;
    const cases = [
      ['no DISPLAY', {}, /^Error running Velmora Upscaler: no desktop to show the window on \(DISPLAY is not set\)\n$/],
      ['a display that does not answer', { DISPLAY: `:${unused}` }, new RegExp(`^Error running Velmora Upscaler: no desktop to show the window on \\(could not connect to display :${unused}[^\\n]*\\)\\n$`)],
      ['a platform plugin that does not exist', { QT_QPA_PLATFORM: 'no-such-platform' }, /^Error running Velmora Upscaler: no desktop to show the window on \([^\n]*"no-such-platform"[^\n]*\)\n$/],
    ];
    for (const [name, extra, message] of cases) {
      const env = { ...process.env };
      delete env.DISPLAY;
      delete env.WAYLAND_DISPLAY;
      delete env.QT_QPA_PLATFORM;
      Object.assign(env, extra);
      const child = spawn(path.join(process.env.VELMORA_APP_DIR, 'velmora_upscaler'), [], { env });
      let stderr = '';
      child.stderr.on('data', (d) => { stderr += d; });
      const end = await new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
      assert.deepEqual(end, { code: 1, signal: null }, name);
      assert.match(stderr, message, name);
    }
  });
});
