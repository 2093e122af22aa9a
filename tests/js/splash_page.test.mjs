// The packaged splash page's script, run against a small fake document built
// from the page's own markup, with injected timers.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import vm from "node:vm";

const dist = fileURLToPath(new URL("../../dist/", import.meta.url));
const html = readFileSync(dist + "index.html", "utf8");
const script = readFileSync(dist + "assets/index-DaLBwqdM.js", "utf8");
const css = readFileSync(dist + "assets/index-DZuQrZ42.css", "utf8");

const LOADING = "Загрузка приложения…";
const TIMED_OUT = "Не удалось дождаться загрузки приложения. Попробуйте ещё раз.";
const NO_SHELL = "Оболочка недоступна. Перезапустите приложение.";
const RETRY_FAILED = "Не удалось перезагрузить приложение. Попробуйте ещё раз.";

class FakeStyle {
  removeProperty(name) {
    delete this[name];
  }
}

class FakeTarget {
  #listeners = new Map();
  addEventListener(type, listener) {
    if (!this.#listeners.has(type)) this.#listeners.set(type, []);
    this.#listeners.get(type).push(listener);
  }
  dispatchEvent(event) {
    for (const listener of this.#listeners.get(event.type) ?? []) listener.call(this, event);
    return true;
  }
}

class FakeElement extends FakeTarget {
  constructor(attributes, text) {
    super();
    this.id = attributes.id;
    this.hidden = /\shidden(\s|$)/.test(attributes.raw);
    this.textContent = text;
    this.style = new FakeStyle();
  }
}

// Elements with an id, as the markup declares them.
function elementsOf(markup) {
  const found = new Map();
  for (const m of markup.matchAll(/<(p|button)\b([^>]*)>([^<]*)<\/\1>/g)) {
    const id = /\bid="([^"]+)"/.exec(m[2])?.[1];
    if (id) found.set(id, new FakeElement({ id, raw: m[2] }, m[3]));
  }
  return found;
}

class FakeTimers {
  now = 0;
  #next = 1;
  #pending = new Map();
  setTimeout = (fn, ms) => {
    const id = this.#next++;
    this.#pending.set(id, { due: this.now + ms, fn });
    return id;
  };
  clearTimeout = (id) => {
    this.#pending.delete(id);
  };
  get count() {
    return this.#pending.size;
  }
  advance(ms) {
    const end = this.now + ms;
    for (;;) {
      const due = [...this.#pending.entries()].filter(([, t]) => t.due <= end);
      if (due.length === 0) break;
      due.sort((a, b) => a[1].due - b[1].due);
      const [id, t] = due[0];
      this.#pending.delete(id);
      this.now = t.due;
      t.fn();
    }
    this.now = end;
  }
}

function loadPage({ tolmapp, wait, failedBefore } = {}) {
  const elements = elementsOf(html);
  const document = { getElementById: (id) => elements.get(id) ?? null };
  const window = new FakeTarget();
  if (wait !== undefined) window.__TOLM_SPLASH_WAIT_MS__ = wait;
  if (failedBefore !== undefined) window.__TOLM_SPLASH_FAILED__ = failedBefore;
  const timers = new FakeTimers();
  const sandbox = {
    window,
    document,
    setTimeout: timers.setTimeout,
    clearTimeout: timers.clearTimeout,
  };
  if (tolmapp !== undefined) sandbox.tolmapp = tolmapp;
  const before = elements.get("status").textContent;
  vm.runInContext(script, vm.createContext(sandbox));
  const status = elements.get("status");
  const button = elements.get("retry");
  return {
    before,
    status,
    button,
    timers,
    fire: (type) => window.dispatchEvent(new Event(type)),
    click: () => button.dispatchEvent(new Event("click")),
  };
}

const settle = () => new Promise((resolve) => setImmediate(resolve));

function assertWaiting(page) {
  assert.equal(page.status.textContent, LOADING);
  assert.equal(page.button.hidden, true);
  assert.equal("animation" in page.status.style, false);
  assert.equal("opacity" in page.status.style, false);
}

function assertFailed(page, text) {
  assert.equal(page.status.textContent, text);
  assert.equal(page.button.hidden, false);
  assert.equal(page.status.style.animation, "none");
  assert.equal(page.status.style.opacity, "1");
  assert.equal(page.timers.count, 0);
}

test("markup starts connecting with the button hidden, the script starts waiting", () => {
  const page = loadPage();
  assert.equal(page.before, "Подключение к серверу…");
  assertWaiting(page);
  assert.equal(page.timers.count, 1);
});

test("the wait times out after exactly 60,000 ms", () => {
  const page = loadPage();
  page.timers.advance(59_999);
  assertWaiting(page);
  page.timers.advance(1);
  assertFailed(page, TIMED_OUT);
});

test("a test's setting of the wait replaces the minute; anything but an integer does not", () => {
  const page = loadPage({ wait: 5 });
  page.timers.advance(4);
  assertWaiting(page);
  page.timers.advance(1);
  assertFailed(page, TIMED_OUT);
  for (const wait of ["5", 1.5, null]) {
    const other = loadPage({ wait });
    other.timers.advance(59_999);
    assertWaiting(other);
  }
});

test("a reset restarts the timeout from its own moment", () => {
  const page = loadPage();
  page.timers.advance(59_000);
  page.fire("tolm:splash-reset");
  page.timers.advance(59_999);
  assertWaiting(page);
  assert.equal(page.timers.count, 1);
  page.timers.advance(1);
  assertFailed(page, TIMED_OUT);
});

test("a reset in the failed state waits again", () => {
  const page = loadPage();
  page.timers.advance(60_000);
  assertFailed(page, TIMED_OUT);
  page.fire("tolm:splash-reset");
  assertWaiting(page);
  assert.equal(page.timers.count, 1);
});

test("a site that cannot be reached fails the wait at once; hidden or failed, it changes nothing", () => {
  const page = loadPage();
  page.timers.advance(1_000);
  page.fire("tolm:splash-failed");
  assertFailed(page, TIMED_OUT);
  page.fire("tolm:splash-reset");
  assertWaiting(page);
  page.fire("tolm:splash-hidden");
  page.fire("tolm:splash-failed");
  assertWaiting(page);
});

test("a failure the shell marked before the script ran fails the wait at once", () => {
  assertFailed(loadPage({ failedBefore: true }), TIMED_OUT);
  // A reset cleared the mark; only true counts.
  for (const failedBefore of [false, "true", 1]) assertWaiting(loadPage({ failedBefore }));
});

test("hidden before the timeout means no error, and a second hidden does nothing", () => {
  const page = loadPage();
  page.timers.advance(30_000);
  page.fire("tolm:splash-hidden");
  assert.equal(page.timers.count, 0);
  page.fire("tolm:splash-hidden");
  page.timers.advance(600_000);
  assertWaiting(page);
  assert.equal(page.timers.count, 0);
});

test("a click without tolmapp shows that the shell is missing and calls nothing", () => {
  const page = loadPage();
  page.timers.advance(60_000);
  page.click();
  assertFailed(page, NO_SHELL);
});

test("a click calls tolmapp.retry once and waits with the button hidden", async () => {
  let calls = 0;
  const page = loadPage({
    tolmapp: {
      retry: () => {
        calls += 1;
        return new Promise(() => {});
      },
    },
  });
  page.timers.advance(60_000);
  page.click();
  await settle();
  assert.equal(calls, 1);
  assertWaiting(page);
  assert.equal(page.timers.count, 1);
});

test("a rejected retry shows the reload error and the button", async () => {
  const page = loadPage({ tolmapp: { retry: () => Promise.reject(new Error("оболочка не готова")) } });
  page.timers.advance(60_000);
  page.click();
  await settle();
  assertFailed(page, RETRY_FAILED);
});

test("a retry that throws at once is reported the same way", async () => {
  const page = loadPage({
    tolmapp: {
      retry: () => {
        throw new Error("boom");
      },
    },
  });
  page.click();
  await settle();
  assertFailed(page, RETRY_FAILED);
});

test("a pending retry can time out, and a second click asks again", async () => {
  let calls = 0;
  const page = loadPage({
    tolmapp: {
      retry: () => {
        calls += 1;
        return new Promise(() => {});
      },
    },
  });
  page.click();
  await settle();
  page.timers.advance(60_000);
  assertFailed(page, TIMED_OUT);
  page.click();
  await settle();
  assert.equal(calls, 2);
  assertWaiting(page);
});

test("the page links its script as a module and its style sheet, both cross-origin", () => {
  assert.match(html, /<script type="module" crossorigin src="\/assets\/index-DaLBwqdM\.js"><\/script>/);
  assert.match(html, /<link rel="stylesheet" crossorigin href="\/assets\/index-DZuQrZ42\.css">/);
  assert.match(html, /<html lang="ru">/);
  assert.match(html, /<title>Tolm Project<\/title>/);
  assert.match(html, /<img class="logo" src="\/project-logo\.png" alt="Tolm Project" \/>/);
  assert.match(html, /<div class="logo-shine" aria-hidden="true"><\/div>/);
  assert.match(html, /<button class="retry" id="retry" type="button" hidden>Повторить<\/button>/);
});

// Every status text ends with its own "…" or "."; the cycling dots after it
// must not read as more of them ("Загрузка приложения…..").
test("the cycling dots never run on from a status text on its line", () => {
  const after = /\.status:after\{([^}]*)\}/.exec(css)?.[1];
  assert.ok(after, "the style sheet styles the dots after the status");
  assert.match(after, /animation:dots /);
  const frames = [.../@keyframes dots\{(.*?)\}\}/s.exec(css)[1].matchAll(/content:"([^"]*)"/g)]
    .map((m) => m[1]);
  assert.deepEqual(frames, ["", ".", "..", "..."]);
  const ownLine = /(^|;)display:block(;|$)/.test(after);
  for (const text of [LOADING, TIMED_OUT, NO_SHELL, RETRY_FAILED]) {
    for (const dots of frames) {
      const line = ownLine ? text : text + dots;
      assert.doesNotMatch(line, /[….]\./, `${JSON.stringify(line)} shows doubled dots`);
    }
  }
});
