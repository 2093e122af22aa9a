// The page globals of the shell windows, run in a fresh script context with a
// small fake window, document and command bridge, and a clock the test moves.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import vm from "node:vm";

const script = readFileSync(
  fileURLToPath(new URL("../../web/page_script.js", import.meta.url)),
  "utf8",
);

const SITE = "https://site.example";
const PAGE = SITE + "/app/page?q=1#top";
const NOT_READY = "оболочка не готова";

// ---- fake DOM

class Listeners {
  #map = new Map();
  add(type, fn, capture) {
    if (!this.#map.has(type)) this.#map.set(type, []);
    this.#map.get(type).push({ fn, capture: Boolean(capture) });
  }
  fire(type, event) {
    for (const { fn } of this.#map.get(type) ?? []) fn(event);
  }
  captures(type) {
    return (this.#map.get(type) ?? []).every((l) => l.capture);
  }
}

function makeEvent(type, fields = {}) {
  const event = {
    type,
    defaultPrevented: false,
    propagationStopped: false,
    preventDefault() {
      this.defaultPrevented = true;
    },
    stopPropagation() {
      this.propagationStopped = true;
    },
    ...fields,
  };
  return event;
}

function makeDom(location) {
  class Element {
    constructor(tag, attributes = {}, parent = null) {
      this.tagName = tag.toUpperCase();
      this.attributes = new Map(Object.entries(attributes));
      this.parentElement = parent;
      this.nodeType = 1;
    }
    getAttribute(name) {
      return this.attributes.has(name) ? this.attributes.get(name) : null;
    }
    removeAttribute(name) {
      this.attributes.delete(name);
    }
    // Only the "tag[attribute]" selectors the script asks for.
    closest(selectors) {
      const wanted = selectors.split(",").map((s) => /^\s*(\w+)\[(\w+)\]\s*$/.exec(s));
      for (let node = this; node; node = node.parentElement) {
        if (wanted.some((m) => m && node.tagName === m[1].toUpperCase() && node.attributes.has(m[2]))) {
          return node;
        }
      }
      return null;
    }
    get href() {
      if (!this.attributes.has("href")) return undefined;
      try {
        return new URL(this.getAttribute("href"), location.href).href;
      } catch {
        return this.getAttribute("href");
      }
    }
  }
  class HTMLFormElement extends Element {
    constructor(attributes, fields = []) {
      super("form", attributes);
      this.fields = fields;
      this.submitted = [];
    }
    get action() {
      const value = this.getAttribute("action");
      if (value === null || value === "") return location.href;
      try {
        return new URL(value, location.href).href;
      } catch {
        return value;
      }
    }
    get method() {
      const value = (this.getAttribute("method") ?? "").toLowerCase();
      return ["get", "post", "dialog"].includes(value) ? value : "get";
    }
    submit() {
      this.submitted.push({ target: this.getAttribute("target") });
    }
  }
  class FormData {
    constructor(form) {
      this.entries = form.fields.map(([name, value]) => [name, value]);
    }
    [Symbol.iterator]() {
      return this.entries[Symbol.iterator]();
    }
  }
  return { Element, HTMLFormElement, FormData };
}

// ---- fake bridge

function makeCore({ answer = null, channels = true, reject = false } = {}) {
  const calls = [];
  const core = {
    calls,
    invoke(cmd, args) {
      calls.push({ cmd, args });
      return reject ? Promise.reject("native error") : Promise.resolve(answer);
    },
  };
  if (channels) {
    core.Channel = class Channel {
      constructor(onmessage) {
        this.onmessage = onmessage;
      }
      toJSON() {
        return { __TOLM_CHANNEL__: 1 };
      }
    };
  }
  return core;
}

// ---- the page

function loadPage({ href = PAGE, core = null } = {}) {
  const clock = { now: 1_000_000 };
  const url = new URL(href);
  const assigned = [];
  const location = {
    href: url.href,
    origin: url.origin,
    pathname: url.pathname,
    assign: (to) => assigned.push(to),
  };
  const consoleCalls = [];
  const fakeConsole = {
    error: (...args) => {
      consoleCalls.push(["error", ...args]);
      return "original-error";
    },
    warn: (...args) => {
      consoleCalls.push(["warn", ...args]);
      return "original-warn";
    },
    log: () => {},
  };
  const windowListeners = new Listeners();
  const documentListeners = new Listeners();
  const opened = [];
  const dom = makeDom(location);
  const sandbox = {
    console: fakeConsole,
    location,
    URL,
    Date: class extends Date {
      static now() {
        return clock.now;
      }
    },
    Element: dom.Element,
    HTMLFormElement: dom.HTMLFormElement,
    FormData: dom.FormData,
    open(...args) {
      opened.push(args);
      return "native-window";
    },
    addEventListener: (type, fn, capture) => windowListeners.add(type, fn, capture),
    document: {
      addEventListener: (type, fn, capture) => documentListeners.add(type, fn, capture),
    },
  };
  sandbox.window = sandbox;
  if (core) sandbox.__TOLM__ = { core };
  const context = vm.createContext(sandbox);
  vm.runInContext(script, context);
  return {
    window: sandbox,
    context,
    clock,
    assigned,
    opened,
    consoleCalls,
    dom,
    windowListeners,
    documentListeners,
    setCore(next) {
      sandbox.__TOLM__ = next ? { core: next } : undefined;
    },
    fireWindow(type, fields) {
      windowListeners.fire(type, makeEvent(type, fields));
    },
    click(target, fields = {}) {
      const event = makeEvent("click", { target, button: 0, ...fields });
      documentListeners.fire("click", event);
      return event;
    },
    submit(form) {
      const event = makeEvent("submit", { target: form });
      documentListeners.fire("submit", event);
      return event;
    },
  };
}

// Plain data, so that objects from the script's context compare as ours.
const plain = (value) => JSON.parse(JSON.stringify(value));
const logCalls = (core) => core.calls.filter((c) => c.cmd === "client_log").map((c) => c.args);
const settle = () => new Promise((resolve) => setImmediate(resolve));

// ---- globals

test("the desktop marker, the target URL placeholder and the three globals", () => {
  const page = loadPage();
  assert.equal(page.window.TOLM_DESKTOP, true);
  assert.equal(page.window.TOLM_TARGET_URL, "__TOLM_TARGET_URL__");
  assert.equal(typeof page.window.tolmnotify, "function");
  assert.equal(typeof page.window.tolmlauncher, "object");
  assert.equal(typeof page.window.tolmapp, "object");
  // The placeholder sits in a double-quoted string, where start-up puts the URL.
  assert.match(script, /"__TOLM_TARGET_URL__"/);
});

test("_core finds the bridge at the moment of the call", () => {
  const page = loadPage();
  assert.equal(page.window.tolmlauncher._core(), null);
  const core = makeCore();
  page.setCore(core);
  assert.equal(page.window.tolmlauncher._core(), core);
});

// ---- wrappers

const noop = () => {};
const WRAPPERS = [
  ["tolmlauncher", "getIdentity", [], "launcher_get_identity", {}],
  [
    "tolmlauncher",
    "createLaunchEnvelope",
    ["k", "7", 123, { toString: () => "seal" }, null],
    "launcher_create_launch_envelope",
    { clientKey: "k", serverId: 7, challenge: "123", sealPublicKey: "seal", keyId: "null" },
  ],
  ["tolmlauncher", "getState", ["k"], "launcher_get_state", { clientKey: "k" }],
  ["tolmlauncher", "pickGameDir", ["k"], "launcher_pick_game_dir", { clientKey: "k", clientUrl: null }],
  [
    "tolmlauncher",
    "pickGameDir",
    ["k", 5],
    "launcher_pick_game_dir",
    { clientKey: "k", clientUrl: "5" },
  ],
  [
    "tolmlauncher",
    "setGameDir",
    ["k", "/games/x", "https://cdn"],
    "launcher_set_game_dir",
    { clientKey: "k", dir: "/games/x", clientUrl: "https://cdn" },
  ],
  ["tolmlauncher", "openLogDir", [], "launcher_open_log_dir", {}],
  ["tolmlauncher", "setPaused", ["k", 1], "launcher_set_paused", { clientKey: "k", paused: true }],
  ["tolmlauncher", "setPaused", ["k", ""], "launcher_set_paused", { clientKey: "k", paused: false }],
  ["tolmlauncher", "getSettings", ["k"], "launcher_get_settings", { clientKey: "k" }],
  [
    "tolmlauncher",
    "saveSettings",
    ["k", { a: "1" }],
    "launcher_save_settings",
    { clientKey: "k", values: { a: "1" } },
  ],
  ["tolmapp", "showSplash", [], "show_splash", {}],
  ["tolmapp", "hideSplash", [], "hide_splash", { force: false }],
  ["tolmapp", "isForeground", [], "shell_is_foreground", {}],
  ["tolmapp", "openExternal", [42], "open_external_url", { url: "42" }],
  ["tolmapp", "openGameWindow", [" Chess-2 "], "open_game_window", { slug: " Chess-2 " }],
  [
    "tolmapp",
    "openExternalForm",
    ["https://pay.example", { a: "b" }],
    "open_external_form",
    { url: "https://pay.example", data: { a: "b" } },
  ],
  ["tolmapp", "openExternalForm", ["u", null], "open_external_form", { url: "u", data: {} }],
  ["tolmapp", "openExternalForm", ["u", 0], "open_external_form", { url: "u", data: {} }],
  ["tolmapp", "getPendingUpdate", [], "shell_get_pending_update", {}],
  ["tolmapp", "installUpdate", [], "shell_install_update", {}],
  ["tolmapp", "dismissUpdate", [], "shell_dismiss_update", {}],
  ["tolmapp", "getAutostart", [], "app_get_autostart", {}],
  ["tolmapp", "setAutostart", ["yes"], "app_set_autostart", { enabled: true }],
  ["tolmapp", "retry", [], "reload_main", {}],
];

test("every wrapper sends its command with its arguments and returns the answer", async () => {
  for (const [global, name, args, cmd, sent] of WRAPPERS) {
    const core = makeCore({ answer: { from: cmd } });
    const page = loadPage({ core });
    const answer = await page.window[global][name](...args);
    assert.deepEqual(plain(answer), { from: cmd }, name);
    assert.equal(core.calls.length, 1, name);
    assert.equal(core.calls[0].cmd, cmd, name);
    assert.deepEqual(plain(core.calls[0].args), sent, `${name}(${JSON.stringify(args)})`);
  }
});

test("a value passed unchanged keeps its type, a missing one stays absent", async () => {
  const core = makeCore();
  const page = loadPage({ core });
  await page.window.tolmlauncher.setGameDir(undefined, 7);
  assert.equal(core.calls[0].args.dir, 7);
  assert.equal("clientKey" in plain(core.calls[0].args), false);
});

test("a native error rejects with its plain text", async () => {
  const core = makeCore({ reject: true });
  const page = loadPage({ core });
  await assert.rejects(page.window.tolmapp.openGameWindow("x"), (reason) => reason === "native error");
});

test("checkFiles and play pass a channel whose handler is the progress callback", async () => {
  const core = makeCore();
  const page = loadPage({ core });
  const progress = () => {};
  await page.window.tolmlauncher.checkFiles("k", undefined, undefined, progress);
  await page.window.tolmlauncher.play("k", "ticket", null, "https://cfg", progress);
  await page.window.tolmlauncher.play("k", "ticket", "u", undefined, progress, "");
  await page.window.tolmlauncher.play("k", "ticket", "u", undefined, progress, 12);
  const [check, play5, playEmpty, playNamed] = core.calls;
  assert.equal(check.cmd, "launcher_check_files");
  assert.equal(check.args.channel.onmessage, progress);
  assert.deepEqual(plain(check.args), {
    clientKey: "k",
    clientUrl: null,
    full: false,
    channel: { __TOLM_CHANNEL__: 1 },
  });
  assert.equal(play5.cmd, "launcher_play");
  assert.equal(play5.args.channel.onmessage, progress);
  assert.deepEqual(plain(play5.args), {
    clientKey: "k",
    payload: "ticket",
    clientUrl: null,
    configsUrl: "https://cfg",
    serverName: null,
    channel: { __TOLM_CHANNEL__: 1 },
  });
  assert.equal(playEmpty.args.serverName, null);
  assert.equal(playNamed.args.serverName, "12");
});

test("before the bridge exists every wrapper rejects with the not-ready error or answers plainly", async () => {
  const page = loadPage();
  const plainAnswers = { isForeground: false, getAutostart: false, getPendingUpdate: null };
  for (const [global, name, args] of WRAPPERS) {
    const result = page.window[global][name](...args);
    if (name in plainAnswers) {
      assert.equal(await result, plainAnswers[name], name);
    } else {
      await assert.rejects(result, (error) => {
        assert.equal(Object.prototype.toString.call(error), "[object Error]");
        assert.equal(error.message, NOT_READY);
        return true;
      }, name);
    }
  }
  for (const name of ["checkFiles", "play"]) {
    await assert.rejects(page.window.tolmlauncher[name]("k"), { message: NOT_READY }, name);
  }
  assert.equal(page.window.tolmnotify("t", "b", { id: 1 }), undefined);
});

test("checkFiles and play need the bridge's channels", async () => {
  const core = makeCore({ channels: false });
  const page = loadPage({ core });
  await assert.rejects(page.window.tolmlauncher.checkFiles("k", null, true, noop), {
    message: NOT_READY,
  });
  await assert.rejects(page.window.tolmlauncher.play("k", "p", null, null, noop), {
    message: NOT_READY,
  });
  assert.equal(core.calls.length, 0);
});

// ---- tolmnotify

test("tolmnotify converts its arguments and returns nothing", () => {
  const cases = [
    [["T"], { title: "T", body: null, id: null, sound: null, payload: null }],
    [[5, undefined, "not an object"], { title: "5", body: null, id: null, sound: null, payload: null }],
    [["T", null, { id: "42" }], { title: "T", body: null, id: 42, sound: null, payload: null }],
    [["T", 0, { id: "abc" }], { title: "T", body: "0", id: null, sound: null, payload: null }],
    [["T", "b", { id: 3.9 }], { title: "T", body: "b", id: 3, sound: null, payload: null }],
    [["T", "b", { id: -3.9 }], { title: "T", body: "b", id: -3, sound: null, payload: null }],
    [["T", "b", { id: 2 ** 32 + 5 }], { title: "T", body: "b", id: 5, sound: null, payload: null }],
    [["T", "b", { id: 2 ** 31 }], { title: "T", body: "b", id: -(2 ** 31), sound: null, payload: null }],
    [["T", "b", { id: Infinity }], { title: "T", body: "b", id: null, sound: null, payload: null }],
    [
      ["T", "b", { id: null, sound: 7, payload: { open: "/news" } }],
      { title: "T", body: "b", id: null, sound: "7", payload: { open: "/news" } },
    ],
    [["T", "b", { payload: false }], { title: "T", body: "b", id: null, sound: null, payload: false }],
  ];
  for (const [args, sent] of cases) {
    const core = makeCore();
    const page = loadPage({ core });
    assert.equal(page.window.tolmnotify(...args), undefined);
    assert.equal(core.calls.length, 1);
    assert.equal(core.calls[0].cmd, "notify");
    assert.deepEqual(plain(core.calls[0].args), sent, JSON.stringify(args));
  }
});

test("tolmnotify swallows a throwing title", () => {
  const core = makeCore();
  const page = loadPage({ core });
  const hostile = {
    toString() {
      throw new Error("no");
    },
  };
  assert.equal(page.window.tolmnotify(hostile), undefined);
  assert.equal(core.calls.length, 0);
});

// ---- console capture

test("console.error and console.warn go to the log and to the console they replaced", () => {
  const core = makeCore();
  const page = loadPage({ core });
  const err = new Error("boom");
  assert.equal(page.window.console.error("bad", 1, { a: [2] }), "original-error");
  assert.equal(page.window.console.warn("careful"), "original-warn");
  page.window.console.error(err);
  assert.deepEqual(page.consoleCalls, [
    ["error", "bad", 1, { a: [2] }],
    ["warn", "careful"],
    ["error", err],
  ]);
  const sent = plain(logCalls(core));
  assert.deepEqual(sent.slice(0, 2), [
    { level: "error", message: '/app/page | bad 1 {"a":[2]}' },
    { level: "warn", message: "/app/page | careful" },
  ]);
  // An error object from another script context still counts as one.
  assert.equal(sent[2].message, "/app/page | " + err.stack);
});

test("values are formatted as text, JSON, or their string form", () => {
  const core = makeCore();
  const page = loadPage({ core });
  const circular = {};
  circular.self = circular;
  const noStack = new Error("short");
  noStack.name = "TypeError";
  noStack.stack = undefined;
  const frames = new Error("framed");
  frames.stack = "fn@https://site.example/a.js:1:2";
  page.window.console.error(circular, undefined, null, 10n);
  page.window.console.error(noStack);
  page.window.console.error(frames);
  assert.deepEqual(
    plain(logCalls(core)).map((r) => r.message),
    [
      "/app/page | [object Object] undefined null 10",
      "/app/page | TypeError: short",
      // A stack without its message gets it in front.
      "/app/page | Error: framed\nfn@https://site.example/a.js:1:2",
    ],
  );
});

test("60 different errors in one window: 50 sent; the count starts again after 10 s", () => {
  const core = makeCore();
  const page = loadPage({ core });
  for (let i = 0; i < 60; i++) {
    page.clock.now += 10;
    page.window.console.error("e" + i);
  }
  assert.equal(logCalls(core).length, 50);
  assert.equal(logCalls(core)[49].message, "/app/page | e49");
  // 10,000 ms after the window began is not yet more than 10,000 ms.
  page.clock.now = 1_000_000 + 10_000;
  page.window.console.error("still limited");
  assert.equal(logCalls(core).length, 50);
  page.clock.now += 1;
  page.window.console.error("again");
  assert.equal(logCalls(core).length, 51);
  assert.equal(logCalls(core)[50].message, "/app/page | again");
});

test("a repeated message is sent once, whatever its level", () => {
  const core = makeCore();
  const page = loadPage({ core });
  page.window.console.warn("same");
  page.window.console.warn("same");
  page.window.console.error("same");
  page.window.console.error("other");
  page.window.console.error("same");
  assert.deepEqual(
    plain(logCalls(core)),
    [
      { level: "warn", message: "/app/page | same" },
      { level: "error", message: "/app/page | other" },
      { level: "error", message: "/app/page | same" },
    ],
  );
});

test("a message dropped by the limit still counts as the last one", () => {
  const core = makeCore();
  const page = loadPage({ core });
  for (let i = 0; i < 51; i++) page.window.console.error("m" + i);
  assert.equal(logCalls(core).length, 50);
  page.clock.now += 10_001;
  page.window.console.error("m50");
  assert.equal(logCalls(core).length, 50);
  page.window.console.error("m51");
  assert.equal(logCalls(core).length, 51);
});

test("before the bridge only the newest 100 wait, and go out in order once it is there", () => {
  const page = loadPage();
  for (let i = 0; i < 130; i++) {
    page.clock.now += 500; // 20 messages per window of 10 s: all pass the limit
    page.window.console.error("queued " + i);
  }
  const core = makeCore();
  page.setCore(core);
  page.documentListeners.fire("DOMContentLoaded", makeEvent("DOMContentLoaded"));
  const sent = logCalls(core).map((r) => r.message);
  assert.equal(sent.length, 100);
  assert.equal(sent[0], "/app/page | queued 30");
  assert.equal(sent[99], "/app/page | queued 129");
  page.documentListeners.fire("DOMContentLoaded", makeEvent("DOMContentLoaded"));
  assert.equal(logCalls(core).length, 100);
});

test("a queued record is also sent by the next message that finds the bridge", () => {
  const page = loadPage();
  page.window.console.warn("early");
  const core = makeCore();
  page.setCore(core);
  page.window.console.warn("late");
  assert.deepEqual(logCalls(core).map((r) => r.message), ["/app/page | early", "/app/page | late"]);
});

test("a long message is cut to 4,000 UTF-16 units after the path", () => {
  const core = makeCore();
  const page = loadPage({ core, href: SITE + "/deep/path/?x=1" });
  page.window.console.error("a".repeat(5000));
  page.window.console.error("€".repeat(4000));
  // A pair that the cut would split is left out whole.
  page.window.console.error("b".repeat(3999) + "😀" + "c");
  const [first, second, third] = logCalls(core).map((r) => r.message);
  assert.equal(first, "/deep/path/ | " + "a".repeat(4000));
  assert.equal(second, "/deep/path/ | " + "€".repeat(4000));
  assert.equal(third, "/deep/path/ | " + "b".repeat(3999));
});

test("messages made while the records are sent are dropped", () => {
  const page = loadPage();
  page.window.console.error("first");
  const core = makeCore();
  const invoke = core.invoke;
  core.invoke = (cmd, args) => {
    page.window.console.error("from inside " + args.message);
    return invoke(cmd, args);
  };
  page.setCore(core);
  page.window.console.error("second");
  assert.deepEqual(logCalls(core).map((r) => r.message), ["/app/page | first", "/app/page | second"]);
  page.window.console.error("third");
  assert.equal(logCalls(core).length, 3);
});

test("a failed log call is ignored and a throwing bridge leaves the page alone", async () => {
  const core = makeCore({ reject: true });
  const page = loadPage({ core });
  page.window.console.error("x");
  await settle(); // an unhandled rejection here would fail the test run
  core.invoke = () => {
    throw new Error("bridge broke");
  };
  assert.equal(page.window.console.error("y"), "original-error");
  core.invoke = () => Promise.resolve(null);
  page.window.console.error("z");
  assert.equal(logCalls(core).length, 1);
});

test("uncaught errors, failed resources and unhandled rejections are logged", () => {
  const core = makeCore();
  const page = loadPage({ core });
  assert.ok(page.windowListeners.captures("error"));
  const err = new TypeError("bad call");
  err.stack = "TypeError: bad call\n  at f";
  page.fireWindow("error", { error: err, message: "ignored", filename: SITE + "/a.js", lineno: 7 });
  page.fireWindow("error", { message: "Script error.", filename: "", lineno: 0 });
  const image = new page.dom.Element("img");
  image.src = SITE + "/missing.png";
  page.fireWindow("error", { target: image });
  page.fireWindow("error", { target: page.window });
  const link = new page.dom.Element("link", { href: "/style.css" });
  page.fireWindow("error", { target: link });
  page.fireWindow("unhandledrejection", { reason: "Разрешены только http/https ссылки" });
  assert.deepEqual(logCalls(core).map((r) => r.message), [
    "/app/page | uncaught: TypeError: bad call\n  at f @ https://site.example/a.js:7",
    "/app/page | uncaught: Script error. ",
    "/app/page | resource failed: https://site.example/missing.png",
    "/app/page | resource failed: https://site.example/style.css",
    "/app/page | unhandled rejection: Разрешены только http/https ссылки",
  ]);
});

// ---- window.open

test("window.open keeps the site in the window and sends other sites to the browser", () => {
  const core = makeCore();
  const page = loadPage({ core });
  assert.equal(page.window.open("/news?id=1", "_blank"), null);
  assert.deepEqual(page.assigned, [SITE + "/news?id=1"]);
  assert.equal(page.window.open("HTTPS://Other.example/pay"), null);
  assert.deepEqual(plain(core.calls), [
    { cmd: "open_external_url", args: { url: "https://other.example/pay" } },
  ]);
  assert.equal(page.window.open("mailto:help@site.example", "_blank", "noopener"), "native-window");
  assert.equal(page.window.open(""), "native-window");
  assert.equal(page.window.open(), "native-window");
  assert.deepEqual(page.opened, [["mailto:help@site.example", "_blank", "noopener"], [""], []]);
});

test("window.open of another site without openExternal goes to the replaced function", () => {
  const page = loadPage();
  page.window.tolmapp = {};
  assert.equal(page.window.open("https://other.example/"), "native-window");
  assert.deepEqual(page.opened, [["https://other.example/"]]);
});

// ---- links

test("links: same site with _blank in the window, other sites to the browser, the rest untouched", () => {
  const core = makeCore();
  const page = loadPage({ core });
  const { Element } = page.dom;
  const same = new Element("a", { href: "/shop" });
  const sameBlank = new Element("a", { href: "/shop", target: "_BLANK" });
  const other = new Element("a", { href: "https://other.example/x" });
  const otherSelf = new Element("a", { href: "https://other.example/y", target: "_self" });
  const inside = new Element("span", {}, new Element("a", { href: "https://other.example/z" }));
  const mail = new Element("a", { href: "mailto:x@y" });
  const anchorless = new Element("a", {});

  let event = page.click(same);
  assert.equal(event.defaultPrevented, false);
  event = page.click(sameBlank);
  assert.ok(event.defaultPrevented && event.propagationStopped);
  assert.deepEqual(page.assigned, [SITE + "/shop"]);
  for (const link of [other, otherSelf, inside]) assert.ok(page.click(link).defaultPrevented);
  assert.equal(page.click(mail).defaultPrevented, false);
  assert.equal(page.click(anchorless).defaultPrevented, false);
  assert.deepEqual(plain(core.calls).map((c) => c.args.url), [
    "https://other.example/x",
    "https://other.example/y",
    "https://other.example/z",
  ]);
  assert.ok(page.documentListeners.captures("click"));
});

test("clicks with a modifier, another button or an already prevented default are left alone", () => {
  const core = makeCore();
  const page = loadPage({ core });
  const other = new page.dom.Element("a", { href: "https://other.example/" });
  for (const fields of [
    { ctrlKey: true },
    { metaKey: true },
    { shiftKey: true },
    { altKey: true },
    { button: 1 },
    { defaultPrevented: true },
  ]) {
    page.click(other, fields);
  }
  assert.equal(core.calls.length, 0);
});

// ---- forms

test("a _blank POST form to another site goes to openExternalForm with its fields", () => {
  const core = makeCore();
  const page = loadPage({ core });
  const form = new page.dom.HTMLFormElement(
    { target: "_blank", action: "https://pay.example/checkout", method: "post" },
    [
      ["amount", "100"],
      ["submit", "Pay"],
      ["amount", "200"],
    ],
  );
  const event = page.submit(form);
  assert.ok(event.defaultPrevented && event.propagationStopped);
  assert.deepEqual(plain(core.calls), [
    {
      cmd: "open_external_form",
      args: { url: "https://pay.example/checkout", data: { amount: "200", submit: "Pay" } },
    },
  ]);
  assert.ok(page.documentListeners.captures("submit"));
});

test("a _blank GET form to another site goes to openExternal with its fields in the query", () => {
  for (const method of [{ method: "GeT" }, {}]) {
    const core = makeCore();
    const page = loadPage({ core });
    const form = new page.dom.HTMLFormElement(
      { target: "_blank", action: "https://search.example/find?q=old&lang=ru", ...method },
      [
        ["q", "first"],
        ["q", "tolm project"],
        ["page", "2"],
      ],
    );
    page.submit(form);
    assert.deepEqual(plain(core.calls), [
      {
        cmd: "open_external_url",
        args: { url: "https://search.example/find?q=tolm+project&lang=ru&page=2" },
      },
    ]);
  }
});

test("a _blank POST form without openExternalForm goes to openExternal", () => {
  const core = makeCore();
  const page = loadPage({ core });
  page.window.tolmapp = { openExternal: page.window.tolmapp.openExternal };
  const form = new page.dom.HTMLFormElement(
    { target: "_blank", action: "https://pay.example/", method: "POST" },
    [["a", "1"]],
  );
  page.submit(form);
  assert.deepEqual(plain(core.calls), [
    { cmd: "open_external_url", args: { url: "https://pay.example/?a=1" } },
  ]);
});

test("a _blank form to the same site is submitted in the window", () => {
  const core = makeCore();
  const page = loadPage({ core });
  const form = new page.dom.HTMLFormElement({ target: "_blank", action: "/search", method: "post" }, [
    ["q", "x"],
  ]);
  const event = page.submit(form);
  assert.ok(event.defaultPrevented);
  assert.deepEqual(form.submitted, [{ target: null }]);
  assert.equal(core.calls.length, 0);
  // Without an action the form posts to the page itself.
  const bare = new page.dom.HTMLFormElement({ target: "_blank" }, []);
  page.submit(bare);
  assert.deepEqual(bare.submitted, [{ target: null }]);
});

test("forms without _blank or with a non-web action are left alone", () => {
  const core = makeCore();
  const page = loadPage({ core });
  const { HTMLFormElement, Element } = page.dom;
  const forms = [
    new HTMLFormElement({ action: "https://pay.example/", method: "post" }, []),
    new HTMLFormElement({ target: "pay", action: "https://pay.example/" }, []),
    new HTMLFormElement({ target: "_blank", action: "mailto:help@site.example" }, []),
  ];
  for (const form of forms) {
    const event = page.submit(form);
    assert.equal(event.defaultPrevented, false);
    assert.deepEqual(form.submitted, []);
  }
  assert.equal(page.submit(new Element("div")).defaultPrevented, false);
  assert.equal(core.calls.length, 0);
});
