// The navigation interface is on for the window's own watch of its document
// (web/navigation_watch.js, in a world of its own); a page's scripts see the
// window as they would without it.
(() => {
  'use strict';
  for (const name of ['navigation', 'Navigation', 'NavigateEvent', 'NavigationDestination',
    'NavigationHistoryEntry', 'NavigationTransition', 'NavigationCurrentEntryChangeEvent']) {
    try {
      delete window[name];
    } catch (error) {
      // Not there, or not to be removed: nothing to hide.
    }
  }
})();
