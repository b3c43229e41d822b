// Reading and driving the page's elements; independent of which bridge the page has.

export async function text(page, selector) {
  return page.$eval(selector, (el) => el.textContent);
}

// The text as laid out (one entry per rendered line break).
export async function innerText(page, selector) {
  return page.$eval(selector, (el) => el.innerText);
}

export async function isShown(page, selector) {
  return page.$eval(selector, (el) => {
    if (el.getClientRects().length === 0) return false;
    return getComputedStyle(el).visibility !== 'hidden';
  });
}

export async function classes(page, selector) {
  return page.$eval(selector, (el) => Array.from(el.classList));
}

export async function isDisabled(page, selector) {
  return page.$eval(selector, (el) => el.disabled === true);
}

export async function value(page, selector) {
  return page.$eval(selector, (el) => el.value);
}

// Polls fn in the page (real time, not the page's clock) until it returns a truthy value.
export async function waitFor(page, fn, { timeout = 10_000, message = 'condition' } = {}, ...args) {
  const until = Date.now() + timeout;
  for (;;) {
    const result = await page.evaluate(fn, ...args);
    if (result) return result;
    if (Date.now() > until) throw new Error('timed out waiting for ' + message);
    await new Promise((r) => setTimeout(r, 10));
  }
}

// Visible state of the page in one object, for compact assertions.
export async function snapshot(page) {
  return page.evaluate(() => {
    const shown = (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden';
    const byId = (id) => document.getElementById(id);
    return {
      error: shown(byId('error-msg')) ? byId('error-msg').textContent : null,
      info: byId('img-info').innerText,
      progress: shown(byId('progress-panel')),
      progressText: byId('progress-text').textContent,
      progressWidth: byId('progress-fill').style.width,
      result: shown(byId('result-panel')) ? byId('result-info').textContent : null,
      startDisabled: byId('upscale-btn').disabled,
      preview: shown(byId('preview-img')),
      placeholder: shown(byId('drop-placeholder')),
      list: shown(byId('batch-list')),
      hasImage: byId('dropzone').classList.contains('has-image'),
      rows: Array.from(byId('batch-list').children).map((r) => ({
        id: r.id,
        name: r.querySelector('.name').textContent,
        status: r.querySelector('.status').textContent,
        classes: Array.from(r.classList).filter((c) => c !== 'batch-item'),
      })),
      overlay: shown(byId('lang-overlay')),
    };
  });
}

// Runs in the page (page.evaluate(inViewProblem, id)): null when element `id` is shown whole
// inside the viewport with nothing over it (no scrolling box clips it, the pinned buttons do not
// cover it), else what is wrong.
export function inViewProblem(id) {
  const el = document.getElementById(id);
  if (!el) return `#${id} is missing`;
  const r = el.getBoundingClientRect();
  if (el.closest('[hidden]') || r.width === 0 || r.height === 0) return `#${id} is not shown`;
  if (r.left < 0 || r.top < 0 || r.right > window.innerWidth || r.bottom > window.innerHeight) {
    return `#${id} at ${Math.round(r.left)},${Math.round(r.top)}–${Math.round(r.right)},${Math.round(r.bottom)} leaves the ${window.innerWidth} × ${window.innerHeight} viewport`;
  }
  const inset = Math.min(12, r.width / 4, r.height / 4);
  for (const [x, y] of [[r.left + inset, r.top + inset], [r.right - inset, r.top + inset], [r.left + inset, r.bottom - inset],
    [r.right - inset, r.bottom - inset], [(r.left + r.right) / 2, (r.top + r.bottom) / 2]]) {
    const hit = document.elementFromPoint(x, y);
    if (!hit || !(hit === el || el.contains(hit))) {
      return `#${id} at ${Math.round(x)},${Math.round(y)} is covered by ${hit ? hit.id || hit.className || hit.tagName : 'nothing'}`;
    }
  }
  return null;
}
