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
  window.addEventListener('__tolm_bridge_call__', (event) => {
    if (typeof event.detail !== 'string') return;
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
    handler.postMessage(JSON.stringify(message));
  }, true);
})();
