// The command bridge of the desktop shell, under window.__TOLM_IPC__; pages
// reach it through the page global's `core` (web/global_core.js).
//
//   invoke(command, args) -> Promise
//     resolves with the command's JSON answer, rejects with its error text
//     (a plain string);
//   new Channel(onmessage)
//     put among the arguments of a call, it receives every message the
//     command sends while it runs;
//   new Channel(onmessage, true)
//     a listener's channel: it outlives the call until close().
//
// Calls leave the page as a DOM event that the relay script (a script world
// of its own, top-level frame only) forwards to the native side; answers and
// channel messages come back through settle(), channel() and fan() (one
// event for several listeners), which only the native side calls; a large
// answer comes as the pieces of its JSON text, part() by part(), then
// settleParts() reads them.
(() => {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__TOLM_IPC__')) return;

  // Taken now, before any page script could replace them.
  const dispatch = EventTarget.prototype.dispatchEvent.bind(window);
  const CustomEventCtor = window.CustomEvent;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const PromiseCtor = Promise;
  const StringCtor = String;
  const CALL_EVENT = '__tolm_bridge_call__';
  // Pending calls and channels by id, in objects without a prototype: a page
  // that replaces Map's or Object's methods reaches neither the table nor
  // what is settled through it.
  const table = () => Object.create(null);

  // Ids start at a random point so that a late answer meant for the previous
  // document of the window cannot settle a call of this one.
  const randomStart = () => Math.floor(Math.random() * 0x10000000000) + 1;
  let nextCall = randomStart();
  let nextChannel = randomStart();
  const pending = table();
  const channels = table();

  class Channel {
    constructor(onmessage, keep) {
      this.id = nextChannel++;
      this.onmessage = typeof onmessage === 'function' ? onmessage : () => {};
      this.keep = keep === true;
      channels[this.id] = this;
    }
    close() {
      delete channels[this.id];
    }
    toJSON() {
      return { __TOLM_CHANNEL__: this.id };
    }
  }

  function invoke(cmd, args) {
    return new PromiseCtor((resolve, reject) => {
      const id = nextCall++;
      const used = [];
      let text;
      try {
        text = stringify({ id, cmd: StringCtor(cmd), args: args === undefined ? {} : args },
          function (key, value) {
            if (this[key] instanceof Channel && !this[key].keep) used[used.length] = this[key].id;
            return value;
          });
      } catch (error) {
        reject(error);
        return;
      }
      // Every member its own, so that no setter a page puts on Object.prototype
      // sees the answer's pieces.
      pending[id] = { resolve, reject, used, text: undefined };
      dispatch(new CustomEventCtor(CALL_EVENT, { detail: text }));
    });
  }

  function settle(id, ok, value) {
    const call = pending[id];
    if (!call) return;
    delete pending[id];
    for (let i = 0; i < call.used.length; i++) delete channels[call.used[i]];
    if (ok) call.resolve(value); else call.reject(value);
  }

  // A piece of a large answer's JSON text; settleParts() reads them joined
  // (joined as strings are, with no method a page could replace).
  function part(id, text) {
    const call = pending[id];
    if (!call) return;
    call.text = call.text === undefined ? text : call.text + text;
  }

  function settleParts(id, ok) {
    const call = pending[id];
    if (!call) return;
    const text = call.text === undefined ? 'null' : call.text;
    call.text = undefined;
    let value;
    try {
      value = parse(text);
    } catch (error) {
      settle(id, false, StringCtor(error));
      return;
    }
    settle(id, ok, value);
  }

  function channel(id, value) {
    const target = channels[id];
    if (!target) return;
    try {
      target.onmessage(value);
    } catch (error) {
      console.error(error);
    }
  }

  // One event for several listeners of this document: [[channel, id], …].
  function fan(event, payload, targets) {
    for (let i = 0; i < targets.length; i++) {
      channel(targets[i][0], { event, id: targets[i][1], payload });
    }
  }

  const fixed = (value) => ({ value, enumerable: false, configurable: false, writable: false });
  Object.defineProperty(window, '__TOLM_IPC__',
    fixed(Object.freeze({ invoke, Channel, settle, part, settleParts, channel, fan })));
})();
