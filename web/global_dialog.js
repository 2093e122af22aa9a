// The page global's `dialog` member: a message with buttons, a question, a
// confirmation, and choosing files to open or a file to save.
(() => {
  'use strict';
  const global = window.__TOLM__;
  if (!global || !global.core || Object.prototype.hasOwnProperty.call(global, 'dialog')) return;
  const invoke = (command, args) => global.core.invoke(`plugin:dialog|${command}`, args);

  // Options may be just the title.
  const optionsOf = (options) => (typeof options === 'string' ? { title: options } : options || {});

  // Answers the pressed button: "Ok", "Cancel", "Yes" or "No".
  function message(text, options, buttons) {
    const o = optionsOf(options);
    return invoke('message', {
      message: String(text),
      title: o.title,
      kind: o.kind,
      buttons: buttons || o.buttons,
      okLabel: o.okLabel,
      cancelLabel: o.cancelLabel,
      yesLabel: o.yesLabel,
      noLabel: o.noLabel,
    });
  }

  const files = (o) => ({
    title: o.title,
    defaultPath: o.defaultPath,
    filters: o.filters,
    canCreateDirectories: o.canCreateDirectories,
  });

  Object.defineProperty(global, 'dialog', {
    enumerable: true,
    value: Object.freeze({
      message: (text, options) => message(text, options),
      ask: async (text, options) => (await message(text, options, 'YesNo')) === 'Yes',
      confirm: async (text, options) => (await message(text, options, 'OkCancel')) === 'Ok',
      // null when cancelled; an array of paths with `multiple`.
      open: (options = {}) => invoke('open',
        { ...files(options), multiple: options.multiple, directory: options.directory }),
      save: (options = {}) => invoke('save', files(options)),
    }),
  });
})();
