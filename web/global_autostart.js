// The page global's `autostart` member: start at logon. No page is granted
// these commands: the site uses the shell's own app_get_autostart and
// app_set_autostart.
(() => {
  'use strict';
  const global = window.__TOLM__;
  if (!global || !global.core || Object.prototype.hasOwnProperty.call(global, 'autostart')) return;
  const invoke = (command) => global.core.invoke(`plugin:autostart|${command}`, {});

  Object.defineProperty(global, 'autostart', {
    enumerable: true,
    value: Object.freeze({
      isEnabled: () => invoke('is_enabled'),
      enable: () => invoke('enable'),
      disable: () => invoke('disable'),
    }),
  });
})();
