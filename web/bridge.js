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
// channel messages come back through settle() and channel(), which only the
// native side calls.
(() => {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__TOLM_IPC__')) return;

  // Taken now, before any page script could replace them.
  const dispatch = EventTarget.prototype.dispatchEvent.bind(window);
  const CustomEventCtor = window.CustomEvent;
  const stringify = JSON.stringify;
  const PromiseCtor = Promise;
  const MapCtor = Map;
  const CALL_EVENT = '__tolm_bridge_call__';

  // Ids start at a random point so that a late answer meant for the previous
  // document of the window cannot settle a call of this one.
  const randomStart = () => Math.floor(Math.random() * 0x10000000000) + 1;
  let nextCall = randomStart();
  let nextChannel = randomStart();
  const pending = new MapCtor();
  const channels = new MapCtor();

  class Channel {
    constructor(onmessage, keep) {
      this.id = nextChannel++;
      this.onmessage = typeof onmessage === 'function' ? onmessage : () => {};
      this.keep = keep === true;
      channels.set(this.id, this);
    }
    close() {
      channels.delete(this.id);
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
        text = stringify({ id, cmd: String(cmd), args: args === undefined ? {} : args },
          function (key, value) {
            if (this[key] instanceof Channel && !this[key].keep) used.push(this[key].id);
            return value;
          });
      } catch (error) {
        reject(error);
        return;
      }
      pending.set(id, { resolve, reject, used });
      dispatch(new CustomEventCtor(CALL_EVENT, { detail: text }));
    });
  }

  function settle(id, ok, value) {
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    for (const channel of call.used) channels.delete(channel);
    if (ok) call.resolve(value); else call.reject(value);
  }

  function channel(id, value) {
    const target = channels.get(id);
    if (!target) return;
    try {
      target.onmessage(value);
    } catch (error) {
      console.error(error);
    }
  }

  const fixed = (value) => ({ value, enumerable: false, configurable: false, writable: false });
  Object.defineProperty(window, '__TOLM_IPC__',
    fixed(Object.freeze({ invoke, Channel, settle, channel })));
})();
