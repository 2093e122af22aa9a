// Forwards the bridge's calls to the native side. Runs in a script world of
// its own, in the top-level frame only: the message handler exists only in
// this world, so neither page code nor a frame of another origin can post to
// it directly, and the address and frame it reports cannot be forged.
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
  const refuseOversize = (id, url, top) => {
    handler.postMessage(JSON.stringify({ id, url, top, oversize: true }));
  };
  window.addEventListener('__tolm_bridge_call__', (event) => {
    if (typeof event.detail !== 'string') return;
    if (event.detail.length > MAX_BYTES) {
      // Not parsed at all: the bridge writes the id first.
      const id = /^\{"id":(\d{1,16})[,}]/.exec(event.detail.slice(0, 32));
      if (id) refuseOversize(Number(id[1]), String(window.location.href), window === window.top);
      return;
    }
    let message;
    try {
      message = JSON.parse(event.detail);
    } catch (error) {
      return;
    }
    if (message === null || typeof message !== 'object' || Array.isArray(message)) return;
    const url = String(window.location.href);
    const top = window === window.top;
    try {
      message = repaired(message);
    } catch (error) {
      // Nested past what a script can walk: the call id alone, so that the
      // native side answers it with its refusal.
      handler.postMessage(JSON.stringify({ id: message.id, url, top }));
      return;
    }
    message.url = url;
    message.top = top;
    const text = JSON.stringify(message);
    if (tooLarge(text)) {
      refuseOversize(message.id, url, top);
      return;
    }
    handler.postMessage(text);
  }, true);
})();
