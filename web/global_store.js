// The page global's `store` member: a key-value store file. No page is granted
// these commands; the site keeps its data through the shell's own commands.
(() => {
  'use strict';
  const global = window.__TOLM__;
  if (!global || !global.core || Object.prototype.hasOwnProperty.call(global, 'store')) return;
  const invoke = (command, args) => global.core.invoke(`plugin:store|${command}`, args);

  class Store {
    constructor(path) {
      this.path = String(path);
    }
    static async load(path) {
      return new Store(path);
    }
    get(key) {
      return invoke('get', { path: this.path, key });
    }
    set(key, value) {
      return invoke('set', { path: this.path, key, value });
    }
    has(key) {
      return invoke('has', { path: this.path, key });
    }
    delete(key) {
      return invoke('delete', { path: this.path, key });
    }
    clear() {
      return invoke('clear', { path: this.path });
    }
    keys() {
      return invoke('keys', { path: this.path });
    }
    save() {
      return invoke('save', { path: this.path });
    }
  }

  Object.defineProperty(global, 'store', {
    enumerable: true,
    value: Object.freeze({ Store, load: Store.load }),
  });
})();
