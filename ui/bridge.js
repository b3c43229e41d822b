// The page's bridge to the program: defines `window.velmora` before the page's own script runs.
// The window shell injects this file, after Qt's qwebchannel.js, into the page at document
// creation; page tests define an object of the same shape themselves. This comment is the
// bridge's contract for both sides:
//
//   velmora.ready             Promise: resolves once the program's channel is up; rejects with a
//                                text when it is not up within the page's own wait for its bridge
//   velmora.call(name, args)  -> Promise: resolves with the command's JSON value (object, array,
//                                string or null); rejects with the error text (a string)
//   velmora.readFile(path)    -> Promise<Uint8Array>: the whole file; rejects with the error text.
//                                Only files below the page's scope folders can be read.
//   velmora.homeDir()         -> Promise<string>: the user's home folder; rejects when there is none
//   velmora.join(dir, name)   -> Promise<string>: dir and name joined with the platform's separator
//   velmora.paste()           -> Promise<string[]>: the clipboard's files, a picture on it first
//                                written as a PNG file; rejects with the error text
//   velmora.onFileDrop(fn)    fn(paths): files were dropped on the window; absolute paths, in order
//   velmora.onDragHover(fn)   fn(): files are being dragged over the window
//   velmora.onDragCancel(fn)  fn(): the drag left the window without a drop
//   velmora.onProgress(fn)    fn(event): a report of a running job started with a `job_id`, the
//                                parsed JSON object: progress {job_id, stage, done, total, fraction,
//                                and in a batch index, count} or a batch file finished {job_id,
//                                index, count, result}
//
// The shell's side is the web channel object "core" (src/app/bridge.h): call(id, name, argsJson)
// answered by the signal replied(id, ok, payload), where payload is the JSON text of the value or
// the error text; homeDir(); join(dir, name); the signals filesDropped(paths), dragHovered(),
// dragCancelled() and progressed(json); the object "desktop" (src/app/clipboard_paste.h):
// paste() answered with {paths} or {error}. Files are read from the page's own origin at FILE_ROUTE.
(function () {
  'use strict';
  if (window.velmora) return;

  const FILE_ROUTE = '/__file?path=';
  const ERROR_TYPE = 'application/x-velmora-error';

  // As long as the page waits for its bridge (201 further looks 50 ms apart).
  const CONNECT_WAIT_MS = 10050;
  const NOT_CONNECTED = 'Bridge fehlt: der Kanal zum Programm (Qt WebChannel) kam nicht zustande';

  let core = null;
  let desktop = null;            // the shell's clipboard side
  let failure = null;            // set when the channel did not come up in time
  const waiting = [];            // {ready, failed} run once the channel is up, or has failed
  const pending = new Map();     // call id -> {resolve, reject}
  const listeners = { drop: [], hover: [], cancel: [], progress: [] };
  let nextId = 1;

  function whenReady(fn, failed) {
    if (core) fn(core);
    else if (failure) failed(failure);
    else waiting.push({ ready: fn, failed: failed });
  }

  let readyResolve, readyReject;
  const ready = new Promise(function (resolve, reject) { readyResolve = resolve; readyReject = reject; });
  ready.catch(function () { /* the page learns of it through `ready` itself */ });

  const deadline = setTimeout(function () {
    failure = NOT_CONNECTED;
    readyReject(failure);
    waiting.splice(0).forEach(function (w) { w.failed(failure); });
  }, CONNECT_WAIT_MS);

  function connect() {
    if (failure) return;
    if (typeof QWebChannel !== 'function' || !window.qt || !window.qt.webChannelTransport) {
      setTimeout(connect, 5);
      return;
    }
    new QWebChannel(window.qt.webChannelTransport, function (channel) {
      if (failure) return;  // too late: the page has gone on without its bridge
      const c = channel.objects.core;
      c.replied.connect(function (id, ok, payload) {
        const p = pending.get(id);
        if (!p) return;
        pending.delete(id);
        if (!ok) { p.reject(String(payload)); return; }
        let value;
        try { value = JSON.parse(payload); } catch (e) { p.reject('invalid reply: ' + e.message); return; }
        p.resolve(value);
      });
      c.filesDropped.connect(function (paths) { listeners.drop.forEach(function (fn) { fn(Array.from(paths)); }); });
      c.dragHovered.connect(function () { listeners.hover.forEach(function (fn) { fn(); }); });
      c.dragCancelled.connect(function () { listeners.cancel.forEach(function (fn) { fn(); }); });
      if (c.progressed) {
        c.progressed.connect(function (json) {
          let event;
          try { event = JSON.parse(json); } catch (e) { return; }
          if (!event || typeof event !== 'object' || Array.isArray(event)) return;
          listeners.progress.forEach(function (fn) { fn(event); });
        });
      }
      desktop = channel.objects.desktop || null;
      core = c;
      clearTimeout(deadline);
      readyResolve();
      waiting.splice(0).forEach(function (w) { w.ready(c); });
    });
  }

  function invoke(method, args) {
    return new Promise(function (resolve, reject) {
      whenReady(function (c) {
        try { c[method].apply(c, args.concat([resolve])); } catch (e) { reject(String(e && e.message || e)); }
      }, reject);
    });
  }

  const bridge = {
    ready: ready,
    call: function (name, args) {
      return new Promise(function (resolve, reject) {
        let text;
        try { text = JSON.stringify(args === undefined ? {} : args); } catch (e) { reject(String(e.message)); return; }
        const id = nextId++;
        pending.set(id, { resolve: resolve, reject: reject });
        whenReady(function (c) { c.call(id, String(name), text); }, function (why) {
          pending.delete(id);
          reject(why);
        });
      });
    },
    readFile: function (path) {
      return new Promise(function (resolve, reject) {
        const xhr = new XMLHttpRequest();
        xhr.open('GET', FILE_ROUTE + encodeURIComponent(String(path)));
        xhr.responseType = 'arraybuffer';
        xhr.onload = function () {
          const type = xhr.getResponseHeader('Content-Type') || '';
          if (type.indexOf(ERROR_TYPE) === 0) {
            reject(new TextDecoder().decode(xhr.response));
          } else {
            resolve(new Uint8Array(xhr.response));
          }
        };
        xhr.onerror = function () { reject('file could not be read: ' + path); };
        xhr.send();
      });
    },
    homeDir: function () {
      return invoke('homeDir', []).then(function (home) {
        if (!home) throw 'home folder not found';
        return home;
      });
    },
    join: function (dir, name) { return invoke('join', [String(dir), String(name)]); },
    paste: function () {
      return new Promise(function (resolve, reject) {
        whenReady(function () {
          if (!desktop) { reject('Einfügen ist hier nicht verfügbar'); return; }
          desktop.paste(function (answer) {
            if (answer && Array.isArray(answer.paths)) resolve(answer.paths.map(String));
            else reject(String(answer && answer.error || 'Einfügen fehlgeschlagen'));
          });
        }, reject);
      });
    },
    onFileDrop: function (fn) { listeners.drop.push(fn); },
    onDragHover: function (fn) { listeners.hover.push(fn); },
    onDragCancel: function (fn) { listeners.cancel.push(fn); },
    onProgress: function (fn) { listeners.progress.push(fn); },
  };

  Object.defineProperty(window, 'velmora', { value: Object.freeze(bridge), writable: false, configurable: false });
  connect();
})();
