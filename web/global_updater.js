// The page global's `updater` member: a newer release of the program from
// its signed release feed, downloaded with progress and installed, after
// which the program starts again.
(() => {
  'use strict';
  const global = window.__TOLM__;
  if (!global || !global.core || Object.prototype.hasOwnProperty.call(global, 'updater')) return;
  const { core } = global;
  const invoke = (command, args) => core.invoke(`plugin:updater|${command}`, args);

  // onEvent gets {event: "Started", data: {contentLength}}, then
  // {event: "Progress", data: {chunkLength}} and {event: "Finished"}.
  const eventsOf = (onEvent) =>
    (typeof onEvent === 'function' ? new core.Channel((message) => onEvent(message)) : null);

  class Update extends core.Resource {
    constructor(found) {
      super(found.rid);
      this.currentVersion = found.currentVersion;
      this.version = found.version;
      this.available = true;
    }
    download(onEvent) {
      return invoke('download', { rid: this.rid, onEvent: eventsOf(onEvent) });
    }
    install() {
      return invoke('install', { rid: this.rid });
    }
    downloadAndInstall(onEvent) {
      return invoke('download_and_install', { rid: this.rid, onEvent: eventsOf(onEvent) });
    }
  }

  Object.defineProperty(global, 'updater', {
    enumerable: true,
    value: Object.freeze({
      Update,
      // null when the program is current.
      check: async () => {
        const found = await invoke('check', {});
        return found === null ? null : new Update(found);
      },
    }),
  });
})();
