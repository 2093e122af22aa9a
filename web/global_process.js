// The page global's `process` member: ending the program, starting it again.
(() => {
  'use strict';
  const global = window.__TOLM__;
  if (!global || !global.core || Object.prototype.hasOwnProperty.call(global, 'process')) return;
  const invoke = (command, args) => global.core.invoke(`plugin:process|${command}`, args);

  Object.defineProperty(global, 'process', {
    enumerable: true,
    value: Object.freeze({
      exit: (code = 0) => invoke('exit', { code }),
      relaunch: () => invoke('restart', {}),
    }),
  });
})();
