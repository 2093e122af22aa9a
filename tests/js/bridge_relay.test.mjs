// The relay between the bridge global and the native side, run in a fresh
// script context with a fake window whose message handler records each post.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import vm from "node:vm";

const script = readFileSync(
  fileURLToPath(new URL("../../web/bridge_relay.js", import.meta.url)),
  "utf8",
);

function loadRelay() {
  const posted = [];
  const listeners = new Map();
  const window = {
    location: { href: "https://site.example/page" },
    webkit: { messageHandlers: { tolm: { postMessage: (text) => posted.push(text) } } },
    addEventListener: (type, fn) => listeners.set(type, fn),
  };
  window.top = window;
  vm.runInNewContext(script, { window, TextEncoder });
  const call = (detail) => listeners.get("__tolm_bridge_call__")({ detail });
  return { posted, call };
}

// What the bridge global sends: its own JSON text of the call.
const callText = (args) => JSON.stringify({ id: 7, cmd: "launcher_set_game_dir", args });

test("a call with lone surrogates reaches the native side as well-formed text", () => {
  const relay = loadRelay();
  relay.call(callText({ clientKey: "a\uD800b", dir: "\uDC00/x\uD83D", ["k\uDFFF"]: ["\uD801"] }));
  assert.equal(relay.posted.length, 1);
  const text = relay.posted[0];
  // Nothing that a strict UTF-8 reader refuses.
  assert.doesNotMatch(text, /\\ud[89a-f][0-9a-f]{2}/i);
  assert.deepEqual(JSON.parse(text), {
    id: 7,
    cmd: "launcher_set_game_dir",
    args: { clientKey: "a\uFFFDb", dir: "\uFFFD/x\uFFFD", ["k\uFFFD"]: ["\uFFFD"] },
    url: "https://site.example/page",
    top: true,
  });
});

test("well-formed text, pairs included, passes unchanged", () => {
  const relay = loadRelay();
  const args = { text: "привет 😀 ✓", n: 1.5, list: [null, true, { deep: "\uD83D\uDE00" }] };
  relay.call(callText(args));
  assert.deepEqual(JSON.parse(relay.posted[0]).args, args);
});

test("what is not a call object is dropped", () => {
  const relay = loadRelay();
  for (const detail of ["not json", "[1]", "null", 5]) relay.call(detail);
  assert.equal(relay.posted.length, 0);
});

test("a call nested past what the relay can walk still reaches the native side by its id", () => {
  const relay = loadRelay();
  // Built as text: too deep for the relay's walk over the parsed value.
  const depth = 1000000;
  relay.call(`{"id":7,"cmd":"x","args":{"deep":${"[".repeat(depth)}${"]".repeat(depth)}}}`);
  assert.equal(relay.posted.length, 1);
  assert.deepEqual(JSON.parse(relay.posted[0]), {
    id: 7,
    url: "https://site.example/page",
    top: true,
  });
});

test("a call over the native reader's cap goes on as its id alone, marked", () => {
  const cap = 48 * 1024 * 1024;
  const marked = { id: 7, url: "https://site.example/page", top: true, oversize: true };
  const cases = [
    // Over the cap as it leaves the page: never parsed.
    callText({ bytes: "A".repeat(cap) }),
    // Under it in characters, over it in UTF-8 bytes.
    callText({ text: "я".repeat(cap / 2) }),
  ];
  for (const text of cases) {
    const relay = loadRelay();
    relay.call(text);
    assert.equal(relay.posted.length, 1);
    assert.deepEqual(JSON.parse(relay.posted[0]), marked);
  }
  // Just under the cap, it goes on whole.
  const relay = loadRelay();
  relay.call(callText({ bytes: "A".repeat(cap - 200) }));
  assert.equal(JSON.parse(relay.posted[0]).args.bytes.length, cap - 200);
});
