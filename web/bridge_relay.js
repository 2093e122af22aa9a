// Forwards the bridge's calls to the native side. Runs in a script world of
// its own, in the top-level frame only: the message handler exists only in
// this world, so neither page code nor a frame of another origin can post to
// it directly, and the origin and frame it reports cannot be forged.
(() => {
  'use strict';
  const handler = window.webkit.messageHandlers.tolm;
  // A lone UTF-16 surrogate has no UTF-8 form: the native side could not read
  // the call and it would never be answered. Each becomes U+FFFD, as a text
  // encoder would make it.
  const LONE_SURROGATE = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g;
  const wellFormed = (text) => text.replace(LONE_SURROGATE, '\uFFFD');
  const repaired = (value) => {
    if (typeof value === 'string') return wellFormed(value);
    if (Array.isArray(value)) return value.map(repaired);
    if (value !== null && typeof value === 'object') {
      const out = {};
      for (const key of Object.keys(value)) out[wellFormed(key)] = repaired(value[key]);
      return out;
    }
    return value;
  };
  // As the native reader's cap (UTF-8 bytes): a larger call goes on as its id
  // alone, so that it is answered with the refusal and never read there.
  const MAX_BYTES = 48 * 1024 * 1024;
  const utf8Length = (text) => new TextEncoder().encode(text).length;
  const tooLarge = (text) =>
    text.length > MAX_BYTES || (text.length * 3 > MAX_BYTES && utf8Length(text) > MAX_BYTES);
  // A call's head is small whatever the page sends: its id is a whole number
  // a page can hold exactly, its command name at most MAX_COMMAND characters
  // (a longer one is no command's and goes on cut to one less, marked, without
  // its arguments: the native side marks the cut with "…"), and the caller is
  // the document's origin, which the native side checks against the address
  // it knows itself.
  const MAX_COMMAND = 256;
  const MAX_ORIGIN = 2048;
  const callId = (id) => (Number.isSafeInteger(id) && id >= 0 ? id : null);
  const originOf = () => {
    const origin = String(window.location.protocol) + '//' + String(window.location.host);
    return origin.length > MAX_ORIGIN ? '' : origin;
  };
  const cutName = (cmd) => {
    let end = MAX_COMMAND - 1;
    const last = cmd.charCodeAt(end - 1);
    if (last >= 0xD800 && last <= 0xDBFF) end--;
    return cmd.slice(0, end);
  };
  // The call's id alone: the native side answers it with its refusal.
  const refuse = (id, top, why) => {
    post(JSON.stringify(why ? { id, origin: originOf(), top, [why]: true }
                            : { id, origin: originOf(), top }));
  };
  // A call's head (id, command, caller) leaves on a line of its own, before
  // its arguments: the native side checks the call before it reads them.
  const headOf = (id, cmd, top, pieces) => {
    const head = { id, cmd, origin: originOf(), top };
    if (pieces) head.pieces = pieces;
    return JSON.stringify(head);
  };

  // A large call goes in pieces of PIECE characters (never splitting a
  // surrogate pair), each once the native side has taken the one before, and
  // one such call at a time: no one message holds its event loop long, and a
  // call of the largest size is a few dozen round trips.
  const PIECE = 1024 * 1024;
  const piecesOf = (text) => {
    const pieces = [];
    for (let at = 0; at < text.length;) {
      let end = Math.min(at + PIECE, text.length);
      const last = text.charCodeAt(end - 1);
      if (end < text.length && last >= 0xD800 && last <= 0xDBFF) end--;
      pieces.push(text.slice(at, end));
      at = end;
    }
    return pieces;
  };
  const waiting = Object.create(null);
  // The native side's answer: go on with the call's next piece, or give it up.
  const next = (id, more) => {
    const go = waiting[id];
    if (go === undefined) return;
    delete waiting[id];
    go(more === true);
  };
  Object.defineProperty(window, '__TOLM_RELAY__', {
    value: Object.freeze({ next }), enumerable: false, configurable: false, writable: false,
  });
  const answered = (id) => new Promise((resolve) => { waiting[id] = resolve; });
  // Calls leave in the order they were made: while a call goes in pieces, the
  // calls after it wait for it.
  let sending = Promise.resolve();
  let queued = 0;
  const inTurn = (send) => {
    if (queued === 0) {
      send();
      return;
    }
    queued++;
    sending = sending.then(send).catch(() => {}).finally(() => { queued--; });
  };
  const sendInPieces = (id, cmd, top, args) => {
    const pieces = piecesOf(args);
    queued++;
    sending = sending.then(async () => {
      const go = answered(id);
      handler.postMessage(headOf(id, cmd, top, pieces.length));
      if (!(await go)) return;
      for (let i = 0; i < pieces.length; i++) {
        const more = i + 1 < pieces.length ? answered(id) : null;
        handler.postMessage(JSON.stringify({ id, piece: i }) + '\n' + pieces[i]);
        if (more && !(await more)) return;
      }
    }).catch(() => {}).finally(() => { queued--; });
  };
  const post = (text) => inTurn(() => handler.postMessage(text));

  window.addEventListener('__tolm_bridge_call__', (event) => {
    if (typeof event.detail !== 'string') return;
    const top = window === window.top;
    if (event.detail.length > MAX_BYTES) {
      // Not parsed at all: the bridge writes the id first.
      const id = /^\{"id":(\d{1,16})[,}]/.exec(event.detail.slice(0, 32));
      if (id && callId(Number(id[1])) !== null) refuse(Number(id[1]), top, 'oversize');
      return;
    }
    let message;
    try {
      message = JSON.parse(event.detail);
    } catch (error) {
      return;
    }
    if (message === null || typeof message !== 'object' || Array.isArray(message)) return;
    // Without a call id there is no call to answer.
    const id = callId(message.id);
    if (id === null) return;
    if (typeof message.cmd !== 'string') {
      refuse(id, top);
      return;
    }
    if (message.cmd.length > MAX_COMMAND) {
      post(JSON.stringify({ id, cmd: wellFormed(cutName(message.cmd)), origin: originOf(), top,
                            cut: true }));
      return;
    }
    const cmd = wellFormed(message.cmd);
    let args;
    try {
      args = JSON.stringify(repaired(message.args === undefined ? {} : message.args));
    } catch (error) {
      // Nested past what a script can walk: the call id alone, so that the
      // native side answers it with its refusal.
      refuse(id, top);
      return;
    }
    if (tooLarge(args)) {
      refuse(id, top, 'oversize');
      return;
    }
    if (args.length > PIECE) {
      sendInPieces(id, cmd, top, args);
      return;
    }
    post(headOf(id, cmd, top) + '\n' + args);
  }, true);
})();
