// Fake timers inside a page: setTimeout, setInterval and Date run on a clock that only the test
// moves. Installed before the page's own scripts run; works on any page reached through the
// DevTools protocol, including the program's own window.

function fakeClockInit(startMs) {
  if (window.__fakeClock) return;
  const realDate = Date;
  const timers = new Map();
  let now = startMs;
  let nextId = 1;

  function schedule(fn, ms, args, repeat) {
    if (typeof fn !== 'function') throw new TypeError('fake clock: only function callbacks are supported');
    const delay = Math.max(0, Number(ms) || 0);
    const id = nextId++;
    timers.set(id, { id, fn, args, at: now + delay, every: repeat ? Math.max(1, delay) : 0 });
    return id;
  }

  // One task later: every promise chain started by a timer has run as far as it can.
  function flush() {
    return new Promise((resolve) => {
      const channel = new MessageChannel();
      channel.port1.onmessage = () => { channel.port1.close(); resolve(); };
      channel.port2.postMessage(0);
    });
  }

  const realSetTimeout = window.setTimeout.bind(window);
  window.setTimeout = (fn, ms, ...args) => schedule(fn, ms, args, false);
  window.setInterval = (fn, ms, ...args) => schedule(fn, ms, args, true);
  window.clearTimeout = (id) => { timers.delete(id); };
  window.clearInterval = (id) => { timers.delete(id); };

  class FakeDate extends realDate {
    constructor(...args) {
      if (args.length === 0) super(now); else super(...args);
    }
    static now() { return now; }
  }
  window.Date = FakeDate;

  window.__fakeClock = {
    now: () => now,
    pending: () => timers.size,
    // Moves the clock by ms, firing every timer that falls due in order, each followed by a flush.
    async tick(ms) {
      const end = now + ms;
      for (;;) {
        let next = null;
        for (const t of timers.values()) {
          if (t.at <= end && (next === null || t.at < next.at)) next = t;
        }
        if (next === null) break;
        now = next.at;
        if (next.every) next.at += next.every; else timers.delete(next.id);
        try {
          next.fn.apply(window, next.args);
        } catch (e) {
          realSetTimeout(() => { throw e; }, 0);
        }
        await flush();
      }
      now = end;
      await flush();
    },
    flush,
  };
}

export async function installFakeClock(page, startMs = Date.UTC(2024, 4, 1, 12, 0, 0)) {
  await page.evaluateOnNewDocument(fakeClockInit, startMs);
}

export async function tick(page, ms) {
  await page.evaluate((n) => window.__fakeClock.tick(n), ms);
}

export async function clockNow(page) {
  return page.evaluate(() => window.__fakeClock.now());
}
