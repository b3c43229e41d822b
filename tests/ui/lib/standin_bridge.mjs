// A stand-in for the window shell's `window.velmora` (contract in ui/bridge.js), defined before
// the page's script runs. It records every use with its exact JSON and answers as configured:
//
//   answers: { command: answer | [answer, ...] }   a list is used in order, its last entry repeats
//     answer = { value: json } | { error: 'text' } | 'defer' (stays pending until settled)
//     commands without an answer stay pending, except the two the core answers at once:
//     cancel_job settles the open upscale_image or upscale_batch call of that job_id with the error
//     "Abgebrochen" and answers { cancelled: true } (false when there is none, as the core does);
//     remove_temp_output answers null
//   files:   { path: { width, height, variant? } | { error: 'text' } | { garbage: true } | { defer: true, ... } }
//     (variant 'result' draws a grid over the picture)
//     readFile of an unlisted path gives a 640 × 400 image
//   home:    home folder text, or { error } ; join: 'slash' | 'backslash' | { error }
//   install: 'now' | 'later' (window.__standin.install()) | 'never'
//   omit:    bridge members to leave out, e.g. ['call'] or ['onFileDrop', 'onDragHover', 'onDragCancel']
//
// window.__standin.emit(event) hands a job report (progress or batch file finished) to the page's
// onProgress listeners.

function standinInit(cfg) {
  const log = [];
  const pending = [];
  const listeners = { drop: [], hover: [], cancel: [], progress: [] };
  const answers = Object.assign({}, cfg.answers || {});
  const files = Object.assign({}, cfg.files || {});
  const used = {};

  function nextAnswer(name) {
    const a = answers[name];
    if (!Array.isArray(a)) return a;
    const i = Math.min(used[name] || 0, a.length - 1);
    used[name] = (used[name] || 0) + 1;
    return a[i];
  }

  function promiseOf(answer) {
    if (answer && Object.prototype.hasOwnProperty.call(answer, 'error')) return Promise.reject(answer.error);
    return Promise.resolve(answer ? structuredClone(answer.value) : undefined);
  }

  function defer(label, args) {
    return new Promise((resolve, reject) => {
      pending.push({ label, args, resolve, reject, done: false });
    });
  }

  // What the core does when no answer is configured for these.
  const atOnce = {
    cancel_job(args) {
      const job = pending.find((p) => !p.done && (p.label === 'upscale_image' || p.label === 'upscale_batch') &&
        p.args && p.args.job_id === args.job_id);
      if (job) {
        job.done = true;
        job.reject('Abgebrochen');
      }
      return { value: { cancelled: !!job } };
    },
    remove_temp_output() { return { value: null }; },
    // Paths that are files stand for themselves.
    expand_batch_inputs(args) {
      const paths = Array.isArray(args && args.paths) ? args.paths : [];
      return { value: { files: paths, subdirs: paths.map(() => ''), skipped: 0 } };
    },
  };

  async function imageBytes(file) {
    if (file.garbage) return new TextEncoder().encode('not an image at all');
    const w = file.width || 640;
    const h = file.height || 400;
    const canvas = new OffscreenCanvas(w, h);
    const g = canvas.getContext('2d');
    const sky = g.createLinearGradient(0, 0, w, h);
    sky.addColorStop(0, '#1b0f3a');
    sky.addColorStop(0.55, '#6a2bb8');
    sky.addColorStop(1, '#ff8a5c');
    g.fillStyle = sky;
    g.fillRect(0, 0, w, h);
    g.fillStyle = 'rgba(255,225,170,.9)';
    g.beginPath();
    g.arc(w * 0.68, h * 0.42, Math.min(w, h) * 0.16, 0, Math.PI * 2);
    g.fill();
    g.fillStyle = '#120a26';
    g.beginPath();
    g.moveTo(0, h);
    for (let x = 0; x <= w; x += w / 8) g.lineTo(x, h * (0.7 + 0.12 * Math.sin(x / w * 9)));
    g.lineTo(w, h);
    g.fill();
    if (file.variant === 'result') {
      // A fine grid, so that a result tells itself apart from its original on screen.
      g.strokeStyle = 'rgba(0,240,255,.35)';
      g.lineWidth = 1;
      for (let x = 0.5; x < w; x += 12) { g.beginPath(); g.moveTo(x, 0); g.lineTo(x, h); g.stroke(); }
      for (let y = 0.5; y < h; y += 12) { g.beginPath(); g.moveTo(0, y); g.lineTo(w, y); g.stroke(); }
    }
    const blob = await canvas.convertToBlob({ type: 'image/png' });
    return new Uint8Array(await blob.arrayBuffer());
  }

  async function readFile(path) {
    log.push({ fn: 'readFile', path });
    const file = files[path] || {};
    if (file.defer) await defer('readFile ' + path);
    if (file.error !== undefined) throw file.error;
    const bytes = await imageBytes(file);
    // Handed over in a later task than the page's own continuation can run in, so a test can
    // wait for this entry and then one flush to see what the page made of the bytes.
    log.push({ fn: 'readFile done', path });
    return bytes;
  }

  const bridge = {
    call(name, args) {
      log.push({ fn: 'call', name, json: JSON.stringify(args) });
      let answer = nextAnswer(name);
      if (answer === undefined && atOnce[name]) answer = atOnce[name](args || {});
      if (answer === undefined || answer === 'defer') return defer(name, structuredClone(args));
      return promiseOf(answer);
    },
    readFile,
    homeDir() {
      log.push({ fn: 'homeDir' });
      const home = cfg.home === undefined ? '/home/ada' : cfg.home;
      return home && typeof home === 'object' ? Promise.reject(home.error) : Promise.resolve(home);
    },
    join(dir, name) {
      log.push({ fn: 'join', json: JSON.stringify([dir, name]) });
      const join = cfg.join || 'slash';
      if (typeof join === 'object') return Promise.reject(join.error);
      return Promise.resolve(dir + (join === 'backslash' ? '\\' : '/') + name);
    },
    onFileDrop(fn) { log.push({ fn: 'onFileDrop' }); listeners.drop.push(fn); },
    onDragHover(fn) { log.push({ fn: 'onDragHover' }); listeners.hover.push(fn); },
    onDragCancel(fn) { log.push({ fn: 'onDragCancel' }); listeners.cancel.push(fn); },
    onProgress(fn) { listeners.progress.push(fn); },
  };
  for (const key of cfg.omit || []) delete bridge[key];

  window.__standin = {
    log,
    pending: () => pending.map((p, i) => ({ index: i, label: p.label, done: p.done })),
    settle(index, answer) {
      const p = pending[index];
      if (!p || p.done) throw new Error('no open call #' + index);
      p.done = true;
      if (answer && Object.prototype.hasOwnProperty.call(answer, 'error')) p.reject(answer.error);
      else p.resolve(answer ? structuredClone(answer.value) : undefined);
    },
    setAnswer(name, answer) { answers[name] = answer; used[name] = 0; },
    setFile(path, file) { files[path] = file; },
    drop(paths) { listeners.drop.forEach((fn) => fn(paths)); },
    hover() { listeners.hover.forEach((fn) => fn()); },
    cancel() { listeners.cancel.forEach((fn) => fn()); },
    emit(event) { listeners.progress.forEach((fn) => fn(structuredClone(event))); },
    install() { window.velmora = Object.freeze(bridge); },
  };
  if ((cfg.install || 'now') === 'now') window.__standin.install();
}

export async function installStandin(page, config = {}) {
  await page.evaluateOnNewDocument(standinInit, config);
}
