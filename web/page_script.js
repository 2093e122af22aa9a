// The page globals of the shell windows (main and splash), run at the start of
// every document before the page's own scripts: the desktop marker, console
// errors and warnings sent to the log, thin wrappers of the native commands,
// and links, window.open and forms that would open a new window kept in this
// window (same origin) or handed to the user's browser (other origins).
//
// The command bridge (window.__TOLM__.core) may be injected after this script
// has run, so it is looked up at every call, never here.
(() => {
  'use strict';

  window.TOLM_DESKTOP = true;
  // Replaced by the site URL before injection.
  window.TOLM_TARGET_URL = "__TOLM_TARGET_URL__";

  const NOT_READY = 'оболочка не готова';
  const notReady = () => Promise.reject(new Error(NOT_READY));

  // ---- the bridge

  function core() {
    const bridge = window.__TOLM__;
    const found = bridge && bridge.core;
    return found && typeof found.invoke === 'function' ? found : null;
  }

  function bridgeOf() {
    try {
      return window.tolmlauncher._core();
    } catch (error) {
      return core();
    }
  }

  function callWith(bridge, command, args) {
    try {
      return bridge.invoke(command, args);
    } catch (error) {
      return Promise.reject(error);
    }
  }

  function call(command, args) {
    const bridge = bridgeOf();
    if (!bridge) return notReady();
    return callWith(bridge, command, args);
  }

  // A command that reports progress on a channel of its own.
  function callWithChannel(command, args, onProgress) {
    const bridge = bridgeOf();
    if (!bridge || typeof bridge.Channel !== 'function') return notReady();
    try {
      args.channel = new bridge.Channel(onProgress);
    } catch (error) {
      return Promise.reject(error);
    }
    return callWith(bridge, command, args);
  }

  // A query that has a plain answer while the shell is not there.
  function query(command, fallback) {
    const bridge = bridgeOf();
    if (!bridge) return Promise.resolve(fallback);
    return callWith(bridge, command, {});
  }

  const text = (value) => String(value);
  const optionalText = (value) => (value === null || value === undefined ? null : String(value));

  // ---- console capture

  const MAX_QUEUE = 100;
  const BUCKET_MS = 10000;
  const BUCKET_LIMIT = 50;
  const MAX_MESSAGE = 4000;

  const capture = {
    queue: [],
    sending: false,
    last: '',
    bucketStart: Date.now(),
    bucketCount: 0,
  };

  function isError(value) {
    return value instanceof Error || Object.prototype.toString.call(value) === '[object Error]';
  }

  function fmt(value) {
    if (isError(value)) {
      const head = value.message ? value.name + ': ' + value.message : String(value.name);
      const stack = value.stack;
      if (!stack) return head;
      // Some engines leave the name and message out of the stack text.
      return String(stack).startsWith(head) ? String(stack) : head + '\n' + stack;
    }
    if (typeof value === 'string') return value;
    try {
      const json = JSON.stringify(value);
      // undefined and functions have no JSON text.
      return json === undefined ? String(value) : json;
    } catch (error) {
      return String(value);
    }
  }

  // The first `count` UTF-16 units, without a lone half of a surrogate pair at
  // the cut (the native side refuses such text, and the record would be lost).
  function cut(message, count) {
    if (message.length <= count) return message;
    const last = message.charCodeAt(count - 1);
    return message.slice(0, last >= 0xd800 && last <= 0xdbff ? count - 1 : count);
  }

  function flush() {
    if (capture.sending) return;
    const bridge = bridgeOf();
    if (!bridge) return;
    capture.sending = true;
    try {
      while (capture.queue.length > 0) {
        const record = capture.queue.shift();
        const sent = bridge.invoke('client_log', record);
        if (sent && typeof sent.catch === 'function') sent.catch(() => {});
      }
    } finally {
      capture.sending = false;
    }
  }

  function send(level, parts) {
    try {
      if (capture.sending) return;
      const message = Array.prototype.map.call(parts, fmt).join(' ');
      if (message === capture.last) return;
      capture.last = message;
      const now = Date.now();
      if (now - capture.bucketStart > BUCKET_MS) {
        capture.bucketStart = now;
        capture.bucketCount = 0;
      }
      capture.bucketCount += 1;
      if (capture.bucketCount > BUCKET_LIMIT) return;
      if (capture.queue.length >= MAX_QUEUE) capture.queue.shift();
      capture.queue.push({
        level,
        message: String(window.location.pathname) + ' | ' + cut(message, MAX_MESSAGE),
      });
      flush();
    } catch (error) {
      // The page never sees a failure of the capture.
    }
  }

  for (const level of ['error', 'warn']) {
    const original = console[level];
    console[level] = function (...args) {
      send(level, args);
      return original.apply(this, args);
    };
  }

  window.addEventListener('error', (event) => {
    try {
      if (event.error || event.message) {
        const where = event.filename ? '@ ' + event.filename + ':' + event.lineno : '';
        send('error', ['uncaught:', event.error || event.message, where]);
        return;
      }
      const target = event.target;
      if (target && target !== window && (target.src || target.href)) {
        send('error', ['resource failed:', target.src || target.href]);
      }
    } catch (error) {
      // As above.
    }
  }, true);

  window.addEventListener('unhandledrejection', (event) => {
    send('error', ['unhandled rejection:', event.reason]);
  });

  document.addEventListener('DOMContentLoaded', () => {
    try {
      flush();
    } catch (error) {
      // As above.
    }
  });

  // ---- tolmnotify

  window.tolmnotify = function (title, body, opts) {
    try {
      const bridge = bridgeOf();
      if (!bridge) return;
      const options = opts !== null && typeof opts === 'object' ? opts : {};
      let id = null;
      if (options.id !== null && options.id !== undefined) {
        const number = Number(options.id);
        id = Number.isFinite(number) ? number | 0 : null;
      }
      bridge.invoke('notify', {
        title: text(title),
        body: optionalText(body),
        id,
        sound: optionalText(options.sound),
        payload: options.payload === undefined ? null : options.payload,
      });
    } catch (error) {
      // A notification never throws into the page.
    }
  };

  // ---- tolmlauncher

  window.tolmlauncher = {
    _core: core,
    getIdentity: () => call('launcher_get_identity', {}),
    createLaunchEnvelope: (clientKey, serverId, challenge, sealPublicKey, keyId) =>
      call('launcher_create_launch_envelope', {
        clientKey,
        serverId: Number(serverId),
        challenge: text(challenge),
        sealPublicKey: text(sealPublicKey),
        keyId: text(keyId),
      }),
    getState: (clientKey) => call('launcher_get_state', { clientKey }),
    pickGameDir: (clientKey, clientUrl) =>
      call('launcher_pick_game_dir', { clientKey, clientUrl: optionalText(clientUrl) }),
    setGameDir: (clientKey, dir, clientUrl) =>
      call('launcher_set_game_dir', { clientKey, dir, clientUrl: optionalText(clientUrl) }),
    checkFiles: (clientKey, clientUrl, full, onProgress) =>
      callWithChannel('launcher_check_files', {
        clientKey,
        clientUrl: optionalText(clientUrl),
        full: Boolean(full),
      }, onProgress),
    play: (clientKey, payload, clientUrl, configsUrl, onProgress, serverName) =>
      callWithChannel('launcher_play', {
        clientKey,
        payload,
        clientUrl: optionalText(clientUrl),
        configsUrl: optionalText(configsUrl),
        serverName: serverName === '' ? null : optionalText(serverName),
      }, onProgress),
    openLogDir: () => call('launcher_open_log_dir', {}),
    setPaused: (clientKey, paused) =>
      call('launcher_set_paused', { clientKey, paused: Boolean(paused) }),
    getSettings: (clientKey) => call('launcher_get_settings', { clientKey }),
    saveSettings: (clientKey, values) => call('launcher_save_settings', { clientKey, values }),
  };

  // ---- tolmapp

  window.tolmapp = {
    showSplash: () => call('show_splash', {}),
    hideSplash: () => call('hide_splash', { force: false }),
    isForeground: () => query('shell_is_foreground', false),
    openExternal: (url) => call('open_external_url', { url: text(url) }),
    openGameWindow: (slug) => call('open_game_window', { slug: text(slug) }),
    openExternalForm: (url, data) =>
      call('open_external_form', { url: text(url), data: data || {} }),
    getPendingUpdate: () => query('shell_get_pending_update', null),
    installUpdate: () => call('shell_install_update', {}),
    dismissUpdate: () => call('shell_dismiss_update', {}),
    getAutostart: () => query('app_get_autostart', false),
    setAutostart: (enabled) => call('app_set_autostart', { enabled: Boolean(enabled) }),
    retry: () => call('reload_main', {}),
  };

  // ---- links, window.open and forms

  // Taken now: a form field named like one of these would hide the form's own.
  const getAttribute = Element.prototype.getAttribute;
  const removeAttribute = Element.prototype.removeAttribute;
  const submitForm = HTMLFormElement.prototype.submit;

  function absHttp(url) {
    if (url === null || url === undefined) return null;
    try {
      const href = new URL(String(url), window.location.href).href;
      return /^https?:/i.test(href) ? href : null;
    } catch (error) {
      return null;
    }
  }

  function isExternal(href) {
    try {
      return new URL(href).origin !== window.location.origin;
    } catch (error) {
      return true;
    }
  }

  // The page's own tolmapp, which it may have replaced.
  function app(name) {
    const found = window.tolmapp;
    return found && typeof found[name] === 'function' ? found[name].bind(found) : null;
  }

  function openInAppOrBrowser(href) {
    if (!href) return false;
    if (!isExternal(href)) {
      window.location.assign(href);
      return true;
    }
    const openExternal = app('openExternal');
    if (!openExternal) return false;
    openExternal(href);
    return true;
  }

  const nativeOpen = window.open;
  window.open = function (url) {
    const href = url === null || url === undefined || url === '' ? null : absHttp(url);
    if (href && openInAppOrBrowser(href)) return null;
    return nativeOpen.apply(window, arguments);
  };

  const isBlank = (target) => String(target || '').toLowerCase() === '_blank';

  document.addEventListener('click', (event) => {
    if (event.defaultPrevented || event.button !== 0) return;
    if (event.metaKey || event.ctrlKey || event.shiftKey || event.altKey) return;
    let element = event.target;
    if (element && element.nodeType !== 1) element = element.parentElement;
    if (!element || typeof element.closest !== 'function') return;
    const link = element.closest('a[href], area[href]');
    if (!link) return;
    const href = absHttp(typeof link.href === 'string' ? link.href : getAttribute.call(link, 'href'));
    if (!href) return;
    if (!isExternal(href) && !isBlank(getAttribute.call(link, 'target'))) return;
    event.preventDefault();
    event.stopPropagation();
    openInAppOrBrowser(href);
  }, true);

  function formFields(form) {
    const fields = new Map();
    for (const [name, value] of new FormData(form)) fields.set(name, String(value));
    return fields;
  }

  document.addEventListener('submit', (event) => {
    const form = event.target;
    if (!(form instanceof HTMLFormElement)) return;
    if (!isBlank(getAttribute.call(form, 'target'))) return;
    let action = absHttp(getAttribute.call(form, 'action'));
    if (!action) {
      const resolved = typeof form.action === 'string' && form.action ? form.action : '';
      action = absHttp(resolved || window.location.href);
    }
    if (!action) return;
    const methodAttribute = getAttribute.call(form, 'method');
    const method = String(methodAttribute ||
        (typeof form.method === 'string' && form.method) || 'GET').toUpperCase();
    event.preventDefault();
    event.stopPropagation();

    if (!isExternal(action)) {
      removeAttribute.call(form, 'target');
      submitForm.call(form);
      return;
    }
    const openExternalForm = app('openExternalForm');
    if (method === 'POST' && openExternalForm) {
      openExternalForm(action, Object.fromEntries(formFields(form)));
      return;
    }
    const openExternal = app('openExternal');
    if (!openExternal) return;
    let target = action;
    try {
      const url = new URL(action);
      for (const [name, value] of formFields(form)) url.searchParams.set(name, value);
      target = url.href;
    } catch (error) {
      target = action;
    }
    openExternal(target);
  }, true);
})();
