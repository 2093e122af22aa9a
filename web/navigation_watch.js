// Tells the native side where the window's own top-level document is about to
// go, before the navigation asks to: a navigation that another document
// starts (a frame of another origin) raises no such event here, and so never
// replaces the page. Runs in a script world of its own, in the top-level
// frame only: page code can neither tell in the document's name nor keep it
// from telling. A move within the document, or a download, loads nothing and
// is not told; an address too long to tell goes as nothing, which names no
// load.
(() => {
  'use strict';
  const handler = window.webkit.messageHandlers.tolmnav;
  const navigation = window.navigation;
  if (!handler || !navigation) return;
  const MAX_URL = 64 * 1024;
  navigation.addEventListener('navigate', (event) => {
    if (event.destination.sameDocument || event.downloadRequest !== null) return;
    const url = String(event.destination.url);
    handler.postMessage(url.length > MAX_URL ? '' : url);
  });
})();
