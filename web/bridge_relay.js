// Forwards the bridge's calls to the native side. Runs in a script world of
// its own, in the top-level frame only: the message handler exists only in
// this world, so neither page code nor a frame of another origin can post to
// it directly, and the address and frame it reports cannot be forged.
(() => {
  'use strict';
  const handler = window.webkit.messageHandlers.tolm;
  window.addEventListener('__tolm_bridge_call__', (event) => {
    if (typeof event.detail !== 'string') return;
    let message;
    try {
      message = JSON.parse(event.detail);
    } catch (error) {
      return;
    }
    if (message === null || typeof message !== 'object' || Array.isArray(message)) return;
    message.url = String(window.location.href);
    message.top = window === window.top;
    handler.postMessage(JSON.stringify(message));
  }, true);
})();
