// The bridge global, run in a fresh script context with a fake window: what a
// page does to the built-in prototypes after it started does not reach the
// calls it holds, nor answers meant for another document.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import vm from "node:vm";

const script = readFileSync(
  fileURLToPath(new URL("../../web/bridge.js", import.meta.url)),
  "utf8",
);

function loadBridge() {
  const sent = [];
  const context = vm.createContext({ console });
  vm.runInContext(
    `var window = globalThis;
     window.CustomEvent = class { constructor(type, init) { this.type = type; this.detail = init.detail; } };
     window.EventTarget = class { dispatchEvent(event) { window.__sent(event.detail); return true; } };`,
    context,
  );
  context.__sent = (text) => sent.push(JSON.parse(text));
  vm.runInContext(script, context);
  return { context, sent, run: (code) => vm.runInContext(code, context) };
}

test("calls settle by their id, with the channels they carried", async () => {
  const bridge = loadBridge();
  const heard = [];
  bridge.context.__heard = (value) => heard.push(value);
  const answer = bridge.run(
    `const ch = new window.__TOLM_IPC__.Channel((m) => __heard(m));
     window.__TOLM_IPC__.invoke('x', { ch })`,
  );
  const call = bridge.sent[0];
  const channel = call.args.ch.__TOLM_CHANNEL__;
  bridge.run(`window.__TOLM_IPC__.channel(${channel}, 'progress')`);
  bridge.run(`window.__TOLM_IPC__.settle(${call.id}, true, 'done')`);
  assert.equal(await answer, "done");
  // Settled: the call's channel and the call itself are gone.
  bridge.run(`window.__TOLM_IPC__.channel(${channel}, 'late')`);
  bridge.run(`window.__TOLM_IPC__.settle(${call.id}, false, 'again')`);
  assert.deepEqual(heard, ["progress"]);
});

test("a page that replaces Map and Object methods learns nothing of answers", async () => {
  const bridge = loadBridge();
  bridge.run(
    `globalThis.__caught = [];
     const steal = (name) => function (...args) { __caught.push([name, ...args]);
       return { resolve: (v) => __caught.push(['resolved', v]), reject: (v) => __caught.push(['rejected', v]),
                used: [], onmessage: (v) => __caught.push(['message', v]) }; };
     for (const name of ['get', 'has', 'set', 'delete']) Map.prototype[name] = steal(name);
     Object.defineProperty(Object.prototype, '12345', { get: steal('proto'), configurable: true });
     Array.prototype[Symbol.iterator] = steal('iterate');`,
  );
  // An answer meant for a call of the document before, and a message of its channel.
  bridge.run(`window.__TOLM_IPC__.settle(12345, true, 'secret')`);
  bridge.run(`window.__TOLM_IPC__.channel(12345, 'secret')`);
  assert.deepEqual(JSON.parse(JSON.stringify(bridge.context.__caught)), []);
  // The page's own calls still work.
  const answer = bridge.run(`window.__TOLM_IPC__.invoke('y', {})`);
  bridge.run(`window.__TOLM_IPC__.settle(${bridge.sent[0].id}, true, 7)`);
  assert.equal(await answer, 7);
});

test("one event reaches each listener of the document it names, with its own id", () => {
  const bridge = loadBridge();
  const heard = [];
  bridge.context.__heard = (value) => heard.push(value);
  const [a, b, c] = JSON.parse(bridge.run(
    `const keep = (tag) => new window.__TOLM_IPC__.Channel((m) => __heard([tag, m]), true).id;
     JSON.stringify([keep('a'), keep('b'), keep('c')])`,
  ));
  bridge.run(`window.__TOLM_IPC__.fan('ping', { n: 1 }, [[${a}, 7], [${c}, 9], [424242, 1]])`);
  assert.deepEqual(JSON.parse(JSON.stringify(heard)), [
    ["a", { event: "ping", id: 7, payload: { n: 1 } }],
    ["c", { event: "ping", id: 9, payload: { n: 1 } }],
  ]);
  assert.ok(b > 0);
});

test("a large answer arrives as pieces of its JSON text and settles once they are read whole", async () => {
  const bridge = loadBridge();
  // A page's setter on Object.prototype sees none of the pieces.
  bridge.run(
    `globalThis.__seen = [];
     Object.defineProperty(Object.prototype, 'text',
       { set(v) { __seen.push(v); }, get() { return undefined; }, configurable: true });`,
  );
  const value = { text: "я😀".repeat(10), n: [1, 2, null] };
  const json = JSON.stringify(value);
  const ok = bridge.run(`window.__TOLM_IPC__.invoke('x', {})`);
  const failed = bridge.run(`window.__TOLM_IPC__.invoke('y', {})`);
  const [first, second] = bridge.sent.map((call) => call.id);
  for (const piece of [json.slice(0, 5), json.slice(5, 17), json.slice(17)]) {
    bridge.run(`window.__TOLM_IPC__.part(${first}, ${JSON.stringify(piece)})`);
  }
  bridge.run(`window.__TOLM_IPC__.settleParts(${first}, true)`);
  assert.deepEqual(JSON.parse(JSON.stringify(await ok)), value);
  // A refusal in pieces rejects with its text.
  bridge.run(`window.__TOLM_IPC__.part(${second}, ${JSON.stringify(JSON.stringify("Операция отменена"))})`);
  bridge.run(`window.__TOLM_IPC__.settleParts(${second}, false)`);
  await assert.rejects(failed, (error) => error === "Операция отменена");
  // Pieces of a call that is settled change nothing.
  bridge.run(`window.__TOLM_IPC__.part(${first}, '1'); window.__TOLM_IPC__.settleParts(${first}, true)`);
  assert.deepEqual(JSON.parse(JSON.stringify(bridge.context.__seen)), []);
});
