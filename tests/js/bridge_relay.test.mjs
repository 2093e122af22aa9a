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

function loadRelay(location = { href: "https://site.example/page", protocol: "https:", host: "site.example" }) {
  const posted = [];
  const listeners = new Map();
  const window = {
    location,
    webkit: { messageHandlers: { tolm: { postMessage: (text) => posted.push(text) } } },
    addEventListener: (type, fn) => listeners.set(type, fn),
  };
  window.top = window;
  vm.runInNewContext(script, { window, TextEncoder });
  const call = (detail) => listeners.get("__tolm_bridge_call__")({ detail });
  // The native side's answer to a call sent in pieces.
  const next = (id, more) => window.__TOLM_RELAY__.next(id, more);
  return { posted, call, next };
}

// What the bridge global sends: its own JSON text of the call.
const callText = (args, id = 7) => JSON.stringify({ id, cmd: "launcher_set_game_dir", args });

// A posted message read back: its head, and its arguments when it has them.
const read = (text) => {
  const end = text.indexOf("\n");
  if (end < 0) return JSON.parse(text);
  return { ...JSON.parse(text.slice(0, end)), args: JSON.parse(text.slice(end + 1)) };
};
const settled = () => new Promise((resolve) => setImmediate(resolve));
// The characters of a call's arguments one message carries, as the relay has it.
const PIECE = 1024 * 1024;
// The longest command name that goes on as it is.
const MAX_COMMAND = 256;

test("a call with lone surrogates reaches the native side as well-formed text", () => {
  const relay = loadRelay();
  relay.call(callText({ clientKey: "a\uD800b", dir: "\uDC00/x\uD83D", ["k\uDFFF"]: ["\uD801"] }));
  assert.equal(relay.posted.length, 1);
  const text = relay.posted[0];
  // Nothing that a strict UTF-8 reader refuses.
  assert.doesNotMatch(text, /\\ud[89a-f][0-9a-f]{2}/i);
  // The head on its own line first: the native side knows the call before
  // it reads the arguments.
  assert.equal(
    text.split("\n")[0],
    '{"id":7,"cmd":"launcher_set_game_dir","origin":"https://site.example","top":true}',
  );
  assert.deepEqual(read(text), {
    id: 7,
    cmd: "launcher_set_game_dir",
    origin: "https://site.example",
    top: true,
    args: { clientKey: "a\uFFFDb", dir: "\uFFFD/x\uFFFD", ["k\uFFFD"]: ["\uFFFD"] },
  });
});

test("well-formed text, pairs included, passes unchanged", () => {
  const relay = loadRelay();
  const args = { text: "привет 😀 ✓", n: 1.5, list: [null, true, { deep: "\uD83D\uDE00" }] };
  relay.call(callText(args));
  assert.deepEqual(read(relay.posted[0]).args, args);
});

test("what is not a call object is dropped", () => {
  const relay = loadRelay();
  for (const detail of ["not json", "[1]", "null", 5]) relay.call(detail);
  assert.equal(relay.posted.length, 0);
});

test("a call's head stays small: a name no command has goes on cut and marked, without its arguments", () => {
  const relay = loadRelay();
  relay.call(JSON.stringify({ id: 7, cmd: "plugin:app|" + "x".repeat(40 << 20), args: { a: 1 } }));
  // A pair right at the cut stays whole or goes whole.
  relay.call(JSON.stringify({ id: 8, cmd: "y".repeat(MAX_COMMAND - 2) + "\uD83D\uDE00z", args: {} }));
  // The longest name that is no cut goes on with its arguments.
  relay.call(JSON.stringify({ id: 9, cmd: "z".repeat(MAX_COMMAND), args: { a: 1 } }));
  assert.equal(relay.posted.length, 3);
  assert.ok(relay.posted[0].length < 1024);
  assert.deepEqual(JSON.parse(relay.posted[0]), {
    id: 7, cmd: "plugin:app|" + "x".repeat(MAX_COMMAND - 1 - 11), origin: "https://site.example",
    top: true, cut: true,
  });
  assert.equal(JSON.parse(relay.posted[1]).cmd, "y".repeat(MAX_COMMAND - 2));
  assert.deepEqual(read(relay.posted[2]).args, { a: 1 });
});

test("a call without a call id is dropped; one whose name is no text goes on as its id alone", () => {
  const relay = loadRelay();
  for (const id of [-1, 1.5, "7", 2 ** 53, null, { id: 1 }, "x".repeat(1 << 20)]) {
    relay.call(JSON.stringify({ id, cmd: "x", args: {} }));
  }
  assert.equal(relay.posted.length, 0);
  for (const cmd of [5, null, { name: "x" }, ["x"]]) relay.call(JSON.stringify({ id: 7, cmd, args: {} }));
  assert.equal(relay.posted.length, 4);
  for (const text of relay.posted) {
    assert.deepEqual(JSON.parse(text), { id: 7, origin: "https://site.example", top: true });
  }
});

test("the caller is named by its origin, never by the address the page set", () => {
  const relay = loadRelay({
    href: "https://site.example/page#" + "f".repeat(1 << 20), protocol: "https:", host: "site.example:8443",
  });
  relay.call(callText({}));
  assert.ok(relay.posted[0].length < 200);
  assert.equal(JSON.parse(relay.posted[0].split("\n")[0]).origin, "https://site.example:8443");
  // An origin past any a site has: none, which no window's address matches.
  const odd = loadRelay({ href: "x", protocol: "https:", host: "h".repeat(5000) });
  odd.call(callText({}));
  assert.equal(JSON.parse(odd.posted[0].split("\n")[0]).origin, "");
});

test("a call nested past what the relay can walk still reaches the native side by its id", () => {
  const relay = loadRelay();
  // Built as text: too deep for the relay's walk over the parsed value.
  const depth = 1000000;
  relay.call(`{"id":7,"cmd":"x","args":{"deep":${"[".repeat(depth)}${"]".repeat(depth)}}}`);
  assert.equal(relay.posted.length, 1);
  assert.deepEqual(JSON.parse(relay.posted[0]), {
    id: 7,
    origin: "https://site.example",
    top: true,
  });
});

test("a call over the native reader's cap goes on as its id alone, marked; one under it in pieces", async () => {
  const cap = 48 * 1024 * 1024;
  const marked = { id: 7, origin: "https://site.example", top: true, oversize: true };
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
  // Just under the cap, it goes on, in pieces.
  const relay = loadRelay();
  relay.call(callText({ bytes: "A".repeat(cap - 200) }));
  await settled();
  assert.equal(relay.posted.length, 1);
  const length = JSON.stringify({ bytes: "A".repeat(cap - 200) }).length;
  assert.equal(JSON.parse(relay.posted[0]).pieces, Math.ceil(length / PIECE));
});

test("a large call goes in pieces, each once the one before it is taken, and the calls after it wait", async () => {
  const relay = loadRelay();
  const piece = PIECE;
  // A surrogate pair right at the end of the first piece stays whole.
  const text = "x".repeat(piece - 10) + "\uD83D\uDE00" + "y".repeat(piece - 10);
  relay.call(callText({ text }));
  relay.call(callText({ small: true }, 8));
  await settled();
  // The head alone, with the number of pieces; nothing more until it is taken.
  assert.equal(relay.posted.length, 1);
  const head = JSON.parse(relay.posted[0]);
  assert.deepEqual(head, {
    id: 7, cmd: "launcher_set_game_dir", origin: "https://site.example", top: true, pieces: 2,
  });
  const pieces = [];
  for (let i = 0; i < head.pieces; i++) {
    relay.next(7, true);
    await settled();
    // After the last piece, the small call follows at once.
    assert.equal(relay.posted.length, i + 1 < head.pieces ? 2 + i : 4);
    const message = relay.posted[1 + i];
    const end = message.indexOf("\n");
    assert.deepEqual(JSON.parse(message.slice(0, end)), { id: 7, piece: i });
    pieces.push(message.slice(end + 1));
  }
  // No piece ends in half a pair; joined, they are the arguments.
  assert.ok(!/[\uD800-\uDBFF]$/.test(pieces[0]));
  assert.deepEqual(JSON.parse(pieces.join("")), { text });
  // The small call made after it left only then.
  assert.deepEqual(read(relay.posted[3]).args, { small: true });
});

test("a large call the native side gives up stops, and the next call goes", async () => {
  const relay = loadRelay();
  relay.call(callText({ text: "z".repeat(3 * PIECE) }));
  relay.call(callText({ small: true }, 8));
  await settled();
  relay.next(7, false);
  await settled();
  assert.equal(relay.posted.length, 2);
  assert.equal(read(relay.posted[1]).id, 8);
  // A late answer for a call no longer waiting changes nothing.
  relay.next(7, true);
  await settled();
  assert.equal(relay.posted.length, 2);
});
