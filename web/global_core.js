// The framework's page global, window.__TOLM__, injected into every window
// with the command bridge (web/bridge.js) before the page's own scripts. Its
// members are read-only; the scripts after this one add theirs (autostart,
// dialog, notification, process, store, updater).
//
// Every function calls a framework command "plugin:<module>|<command>"
// through `core.invoke`; which of them a page may call is decided natively,
// by the window's label and the page's origin. The argument and answer shapes
// are in docs/page-api.md.
(() => {
  'use strict';
  const ipc = window.__TOLM_IPC__;
  if (!ipc || typeof ipc.invoke !== 'function') return;
  if (Object.prototype.hasOwnProperty.call(window, '__TOLM__')) return;

  const WINDOW = window.__TOLM_WINDOW__;
  const ownLabel = WINDOW && typeof WINDOW.label === 'string' ? WINDOW.label : '';

  // ---- core

  // mocks.mockIPC puts a handler of its own in place of the bridge.
  let mockHandler = null;
  let mockedWindows = null;

  function invoke(cmd, args = {}) {
    if (mockHandler) {
      try {
        return Promise.resolve(mockHandler(cmd, args));
      } catch (error) {
        return Promise.reject(error);
      }
    }
    return ipc.invoke(cmd, args);
  }

  const Channel = ipc.Channel;

  function plugin(module, command, args) {
    return invoke(`plugin:${module}|${command}`, args);
  }

  // A native object a page holds by id; close() lets it go.
  class Resource {
    #rid;
    constructor(rid) {
      this.#rid = rid;
    }
    get rid() {
      return this.#rid;
    }
    close() {
      return plugin('resources', 'close', { rid: this.#rid });
    }
  }

  // Registers a listener through `register` ({…, handler} -> id) and answers
  // the function that removes it through `unregister(id)`.
  async function keepListening(handler, register, unregister) {
    const channel = new Channel((message) => handler(message), true);
    let id;
    try {
      id = await register(channel);
    } catch (error) {
      channel.close();
      throw error;
    }
    return () => {
      channel.close();
      return unregister(id);
    };
  }

  const core = Object.freeze({ invoke, Channel, Resource });

  // ---- dpi

  class LogicalSize {
    constructor(width, height) {
      this.type = 'Logical';
      this.width = width;
      this.height = height;
    }
    toPhysical(scaleFactor) {
      return new PhysicalSize(Math.round(this.width * scaleFactor),
        Math.round(this.height * scaleFactor));
    }
  }
  class PhysicalSize {
    constructor(width, height) {
      this.type = 'Physical';
      this.width = width;
      this.height = height;
    }
    toLogical(scaleFactor) {
      return new LogicalSize(this.width / scaleFactor, this.height / scaleFactor);
    }
  }
  class LogicalPosition {
    constructor(x, y) {
      this.type = 'Logical';
      this.x = x;
      this.y = y;
    }
    toPhysical(scaleFactor) {
      return new PhysicalPosition(Math.round(this.x * scaleFactor), Math.round(this.y * scaleFactor));
    }
  }
  class PhysicalPosition {
    constructor(x, y) {
      this.type = 'Physical';
      this.x = x;
      this.y = y;
    }
    toLogical(scaleFactor) {
      return new LogicalPosition(this.x / scaleFactor, this.y / scaleFactor);
    }
  }
  const dpi = Object.freeze({ LogicalSize, PhysicalSize, LogicalPosition, PhysicalPosition });

  // ---- event

  function listen(eventName, handler) {
    return keepListening(handler,
      (channel) => plugin('event', 'listen', { event: eventName, handler: channel }),
      (id) => plugin('event', 'unlisten', { event: eventName, eventId: id }));
  }

  async function once(eventName, handler) {
    let done = false;
    let unlisten = null;
    unlisten = await listen(eventName, (message) => {
      if (done) return;
      done = true;
      if (unlisten) unlisten();
      handler(message);
    });
    if (done) unlisten();
    return unlisten;
  }

  const event = Object.freeze({
    listen,
    once,
    emit: (eventName, payload) => plugin('event', 'emit', { event: eventName, payload }),
    emitTo: (target, eventName, payload) =>
      plugin('event', 'emit_to', { target, event: eventName, payload }),
  });

  // ---- app

  const app = Object.freeze({
    getName: () => plugin('app', 'name'),
    getVersion: () => plugin('app', 'version'),
    getIdentifier: () => plugin('app', 'identifier'),
    getBundleType: () => plugin('app', 'bundle_type'),
    getFrameworkVersion: () => plugin('app', 'framework_version'),
    supportsMultipleWindows: () => plugin('app', 'supports_multiple_windows'),
    listen: (eventName, handler) => keepListening(handler,
      (channel) => plugin('app', 'register_listener', { event: eventName, handler: channel }),
      (id) => plugin('app', 'remove_listener', { event: eventName, id })),
  });

  // ---- image

  // Bytes travel as Base64 text, a third more than the bytes (a list of
  // numbers would be several times them, and slow to read on the other side).
  // What is not bytes goes as it is, for the native side to refuse.
  function toBytes(value) {
    let bytes;
    if (Object.prototype.toString.call(value) === '[object ArrayBuffer]') {
      bytes = new Uint8Array(value);
    } else if (ArrayBuffer.isView(value)) {
      bytes = new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
    } else {
      const list = Array.from(value);
      if (!list.every((b) => Number.isInteger(b) && b >= 0 && b <= 255)) return list;
      bytes = Uint8Array.from(list);
    }
    let text = '';
    for (let i = 0; i < bytes.length; i += 0x8000) {
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(text);
  }

  class Image extends Resource {
    static async new(rgba, width, height) {
      return new Image(await plugin('image', 'new', { rgba: toBytes(rgba), width, height }));
    }
    static async fromBytes(bytes) {
      return new Image(await plugin('image', 'from_bytes', { bytes: toBytes(bytes) }));
    }
    static async fromPath(path) {
      return new Image(await plugin('image', 'from_path', { path }));
    }
    // The pixels come as Base64 text (a number per byte would cost far more).
    async rgba() {
      const text = atob(await plugin('image', 'rgba', { rid: this.rid }));
      const bytes = new Uint8Array(text.length);
      for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
      return bytes;
    }
    size() {
      return plugin('image', 'size', { rid: this.rid });
    }
  }

  // An icon given as an Image, a resource id, a file path or picture bytes.
  async function imageRid(icon) {
    if (icon === undefined || icon === null) return null;
    if (icon instanceof Resource) return icon.rid;
    if (typeof icon === 'number') return icon;
    if (typeof icon === 'string') return (await Image.fromPath(icon)).rid;
    return (await Image.fromBytes(icon)).rid;
  }

  const image = Object.freeze({ Image });

  // ---- menu

  // The handler channel of an item with an action: it gets the item's id.
  function actionChannel(action) {
    return typeof action === 'function' ? new Channel((message) => action(message.id), true) : null;
  }

  class MenuItemBase extends Resource {
    #id;
    #kind;
    constructor(rid, id, kind) {
      super(rid);
      this.#id = id;
      this.#kind = kind;
    }
    get id() {
      return this.#id;
    }
    get kind() {
      return this.#kind;
    }
    static async make(Kind, kind, options, action) {
      const handler = actionChannel(action);
      const made = await plugin('menu', 'new', { kind, options, handler });
      return new Kind(made.rid, made.id, kind);
    }
    text() {
      return plugin('menu', 'text', { rid: this.rid });
    }
    setText(text) {
      return plugin('menu', 'set_text', { rid: this.rid, text });
    }
    isEnabled() {
      return plugin('menu', 'is_enabled', { rid: this.rid });
    }
    setEnabled(enabled) {
      return plugin('menu', 'set_enabled', { rid: this.rid, enabled });
    }
  }

  class MenuItem extends MenuItemBase {
    static new(options = {}) {
      const { id, text, enabled, accelerator } = options;
      return MenuItemBase.make(MenuItem, 'MenuItem', { id, text, enabled, accelerator },
        options.action);
    }
    setAccelerator(accelerator) {
      return plugin('menu', 'set_accelerator', { rid: this.rid, accelerator });
    }
  }

  class CheckMenuItem extends MenuItem {
    static new(options = {}) {
      const { id, text, enabled, accelerator, checked } = options;
      return MenuItemBase.make(CheckMenuItem, 'Check', { id, text, enabled, accelerator, checked },
        options.action);
    }
    isChecked() {
      return plugin('menu', 'is_checked', { rid: this.rid });
    }
    setChecked(checked) {
      return plugin('menu', 'set_checked', { rid: this.rid, checked });
    }
  }

  class IconMenuItem extends MenuItem {
    static async new(options = {}) {
      const { id, text, enabled, accelerator } = options;
      const icon = await imageRid(options.icon);
      return MenuItemBase.make(IconMenuItem, 'Icon', { id, text, enabled, accelerator, icon },
        options.action);
    }
    async setIcon(icon) {
      return plugin('menu', 'set_icon', { rid: this.rid, icon: await imageRid(icon) });
    }
  }

  class PredefinedMenuItem extends MenuItemBase {
    static new(options = {}) {
      const { item, text } = options;
      return MenuItemBase.make(PredefinedMenuItem, 'Predefined', { item, text });
    }
  }

  // Items given as made items or as their options.
  async function toItems(items) {
    const made = [];
    for (const item of items || []) {
      if (item instanceof Resource) {
        made.push(item);
      } else if (item.item !== undefined) {
        made.push(await PredefinedMenuItem.new(item));
      } else if (item.items !== undefined) {
        made.push(await Submenu.new(item));
      } else if (item.checked !== undefined) {
        made.push(await CheckMenuItem.new(item));
      } else if (item.icon !== undefined) {
        made.push(await IconMenuItem.new(item));
      } else {
        made.push(await MenuItem.new(item));
      }
    }
    return made;
  }

  const itemClasses = () => ({
    MenuItem, Check: CheckMenuItem, Icon: IconMenuItem, Predefined: PredefinedMenuItem, Submenu,
  });

  function itemOf(ref) {
    if (ref === null) return null;
    const Kind = itemClasses()[ref.kind] || MenuItem;
    return new Kind(ref.rid, ref.id, ref.kind);
  }

  // Where a menu pops up: logical pixels from the window's top left corner.
  function popupPoint(at) {
    if (!at) return null;
    const scale = window.devicePixelRatio || 1;
    return at.type === 'Physical' ? { x: at.x / scale, y: at.y / scale } : { x: at.x, y: at.y };
  }

  // What menus and submenus share.
  const containerMethods = {
    async append(items) {
      const made = await toItems(Array.isArray(items) ? items : [items]);
      return plugin('menu', 'append', { rid: this.rid, items: made.map((item) => item.rid) });
    },
    async prepend(items) {
      const made = await toItems(Array.isArray(items) ? items : [items]);
      return plugin('menu', 'prepend', { rid: this.rid, items: made.map((item) => item.rid) });
    },
    async insert(items, position) {
      const made = await toItems(Array.isArray(items) ? items : [items]);
      return plugin('menu', 'insert',
        { rid: this.rid, items: made.map((item) => item.rid), position });
    },
    remove(item) {
      return plugin('menu', 'remove', { rid: this.rid, item: item.rid });
    },
    async removeAt(position) {
      return itemOf(await plugin('menu', 'remove_at', { rid: this.rid, position }));
    },
    async items() {
      return (await plugin('menu', 'items', { rid: this.rid })).map(itemOf);
    },
    async get(id) {
      return itemOf(await plugin('menu', 'get', { rid: this.rid, id }));
    },
    popup(at, windowLabel) {
      const target = windowLabel && typeof windowLabel === 'object' ? windowLabel.label : windowLabel;
      return plugin('menu', 'popup', { rid: this.rid, at: popupPoint(at), window: target || null });
    },
  };

  class Submenu extends MenuItemBase {
    static async new(options = {}) {
      const { id, text, enabled } = options;
      const items = (await toItems(options.items)).map((item) => item.rid);
      return MenuItemBase.make(Submenu, 'Submenu', { id, text, enabled, items });
    }
    setAsWindowsMenuForNSApp() {
      return plugin('menu', 'set_as_windows_menu_for_nsapp', { rid: this.rid });
    }
    setAsHelpMenuForNSApp() {
      return plugin('menu', 'set_as_help_menu_for_nsapp', { rid: this.rid });
    }
  }
  Object.assign(Submenu.prototype, containerMethods);

  class Menu extends MenuItemBase {
    static async new(options = {}) {
      const items = (await toItems(options.items)).map((item) => item.rid);
      return MenuItemBase.make(Menu, 'Menu', { id: options.id, items });
    }
    static async default() {
      const made = await plugin('menu', 'create_default');
      return new Menu(made.rid, made.id, 'Menu');
    }
    setAsAppMenu() {
      return plugin('menu', 'set_as_app_menu', { rid: this.rid });
    }
    setAsWindowMenu(windowLabel) {
      return plugin('menu', 'set_as_window_menu', { rid: this.rid, window: windowLabel || null });
    }
  }
  Object.assign(Menu.prototype, containerMethods);

  const menu = Object.freeze({
    Menu, Submenu, MenuItem, CheckMenuItem, IconMenuItem, PredefinedMenuItem,
  });

  // ---- tray

  class TrayIcon extends Resource {
    #id;
    constructor(rid, id) {
      super(rid);
      this.#id = id;
    }
    get id() {
      return this.#id;
    }
    // options.action gets the icon's events: {type, id, button}.
    static async new(options = {}) {
      const handler = typeof options.action === 'function'
        ? new Channel((message) => options.action(message), true) : null;
      const made = await plugin('tray', 'new', {
        options: {
          id: options.id,
          icon: await imageRid(options.icon),
          menu: options.menu ? options.menu.rid : null,
          tooltip: options.tooltip,
          title: options.title,
          showMenuOnLeftClick: options.showMenuOnLeftClick,
        },
        handler,
      });
      return new TrayIcon(made.rid, made.id);
    }
    static async getById(id) {
      const rid = await plugin('tray', 'get_by_id', { id });
      return rid === null ? null : new TrayIcon(rid, id);
    }
    static removeById(id) {
      return plugin('tray', 'remove_by_id', { id });
    }
    async setIcon(icon) {
      return plugin('tray', 'set_icon', { rid: this.rid, icon: await imageRid(icon) });
    }
    setMenu(menuValue) {
      return plugin('tray', 'set_menu', { rid: this.rid, menu: menuValue ? menuValue.rid : null });
    }
    setTooltip(tooltip) {
      return plugin('tray', 'set_tooltip', { rid: this.rid, tooltip });
    }
    setTitle(title) {
      return plugin('tray', 'set_title', { rid: this.rid, title });
    }
    setVisible(visible) {
      return plugin('tray', 'set_visible', { rid: this.rid, visible });
    }
    setTempDirPath(path) {
      return plugin('tray', 'set_temp_dir_path', { rid: this.rid, path });
    }
    setIconAsTemplate(asTemplate) {
      return plugin('tray', 'set_icon_as_template', { rid: this.rid, asTemplate });
    }
    async setIconWithAsTemplate(icon, asTemplate) {
      return plugin('tray', 'set_icon_with_as_template',
        { rid: this.rid, icon: await imageRid(icon), asTemplate });
    }
    setShowMenuOnLeftClick(onLeft) {
      return plugin('tray', 'set_show_menu_on_left_click', { rid: this.rid, onLeft });
    }
  }

  const tray = Object.freeze({ TrayIcon });

  // ---- path

  const directory = (name) => () => plugin('path', 'resolve_directory', { directory: name });

  const path = Object.freeze({
    sep: '/',
    delimiter: ':',
    basename: (value, ext) => plugin('path', 'basename', { path: value, ext }),
    dirname: (value) => plugin('path', 'dirname', { path: value }),
    extname: (value) => plugin('path', 'extname', { path: value }),
    isAbsolute: (value) => plugin('path', 'is_absolute', { path: value }),
    join: (...paths) => plugin('path', 'join', { paths }),
    normalize: (value) => plugin('path', 'normalize', { path: value }),
    resolve: (...paths) => plugin('path', 'resolve', { paths }),
    resolveResource: (value) =>
      plugin('path', 'resolve_directory', { directory: 'resource', path: value }),
    appCacheDir: directory('appCache'),
    appConfigDir: directory('appConfig'),
    appDataDir: directory('appData'),
    appLocalDataDir: directory('appLocalData'),
    appLogDir: directory('appLog'),
    audioDir: directory('audio'),
    cacheDir: directory('cache'),
    configDir: directory('config'),
    dataDir: directory('data'),
    desktopDir: directory('desktop'),
    documentDir: directory('document'),
    downloadDir: directory('download'),
    executableDir: directory('executable'),
    fontDir: directory('font'),
    homeDir: directory('home'),
    localDataDir: directory('localData'),
    pictureDir: directory('picture'),
    publicDir: directory('public'),
    resourceDir: directory('resource'),
    runtimeDir: directory('runtime'),
    tempDir: directory('temp'),
    templateDir: directory('template'),
    videoDir: directory('video'),
  });

  // ---- window

  const asPosition = (value) => new PhysicalPosition(value.x, value.y);
  const asSize = (value) => new PhysicalSize(value.width, value.height);

  function asMonitor(value) {
    if (value === null) return null;
    return {
      name: value.name,
      position: asPosition(value.position),
      size: asSize(value.size),
      workArea: { position: asPosition(value.workArea.position), size: asSize(value.workArea.size) },
      scaleFactor: value.scaleFactor,
    };
  }

  class Window {
    constructor(label) {
      this.label = label;
    }
    static getByLabel(label) {
      return new Window(label);
    }
    static getCurrent() {
      return getCurrentWindow();
    }
    static async getAll() {
      return getAllWindows();
    }
    ask(command, args = {}) {
      return plugin('window', command, { label: this.label || null, ...args });
    }
    title() { return this.ask('title'); }
    isMaximized() { return this.ask('is_maximized'); }
    isMinimized() { return this.ask('is_minimized'); }
    isFullscreen() { return this.ask('is_fullscreen'); }
    isFocused() { return this.ask('is_focused'); }
    isDecorated() { return this.ask('is_decorated'); }
    isResizable() { return this.ask('is_resizable'); }
    isMaximizable() { return this.ask('is_maximizable'); }
    isMinimizable() { return this.ask('is_minimizable'); }
    isClosable() { return this.ask('is_closable'); }
    isVisible() { return this.ask('is_visible'); }
    isEnabled() { return this.ask('is_enabled'); }
    isAlwaysOnTop() { return this.ask('is_always_on_top'); }
    scaleFactor() { return this.ask('scale_factor'); }
    theme() { return this.ask('theme'); }
    activityName() { return this.ask('activity_name'); }
    sceneIdentifier() { return this.ask('scene_identifier'); }
    async innerPosition() { return asPosition(await this.ask('inner_position')); }
    async outerPosition() { return asPosition(await this.ask('outer_position')); }
    async innerSize() { return asSize(await this.ask('inner_size')); }
    async outerSize() { return asSize(await this.ask('outer_size')); }
    async currentMonitor() { return asMonitor(await this.ask('current_monitor')); }
    toggleMaximize() { return this.ask('internal_toggle_maximize'); }
    listen(eventName, handler) { return listen(eventName, handler); }
    once(eventName, handler) { return once(eventName, handler); }
    emit(eventName, payload) { return event.emit(eventName, payload); }
    emitTo(target, eventName, payload) { return event.emitTo(target, eventName, payload); }
  }

  function getCurrentWindow() {
    return new Window(mockedWindows ? mockedWindows[0] : ownLabel);
  }

  async function getAllWindows() {
    const labels = mockedWindows ? mockedWindows : await plugin('window', 'get_all_windows');
    return labels.map((label) => new Window(label));
  }

  const windowMember = Object.freeze({
    Window,
    getCurrentWindow,
    getAllWindows,
    currentMonitor: () => getCurrentWindow().currentMonitor(),
    primaryMonitor: async () => asMonitor(await plugin('window', 'primary_monitor')),
    availableMonitors: async () =>
      (await plugin('window', 'available_monitors')).map(asMonitor),
    monitorFromPoint: async (x, y) =>
      asMonitor(await plugin('window', 'monitor_from_point', { x, y })),
    cursorPosition: async () => asPosition(await plugin('window', 'cursor_position')),
  });

  // ---- webview

  class Webview {
    constructor(label, windowLabel) {
      this.label = label;
      this.windowLabel = windowLabel === undefined ? label : windowLabel;
    }
    static getByLabel(label) {
      return new Webview(label);
    }
    async position() {
      return asPosition(await plugin('webview', 'webview_position', { label: this.label }));
    }
    async size() {
      return asSize(await plugin('webview', 'webview_size', { label: this.label }));
    }
    toggleDevtools() {
      return plugin('webview', 'internal_toggle_devtools', { label: this.label });
    }
  }

  const getCurrentWebview = () => new Webview(getCurrentWindow().label);

  async function getAllWebviews() {
    if (mockedWindows) return mockedWindows.map((label) => new Webview(label));
    const list = await plugin('webview', 'get_all_webviews');
    return list.map((entry) => new Webview(entry.label, entry.windowLabel));
  }

  const webview = Object.freeze({ Webview, getCurrentWebview, getAllWebviews });

  // ---- webviewWindow: a window and the one web view that fills it

  class WebviewWindow extends Window {
    static getByLabel(label) {
      return new WebviewWindow(label);
    }
    position() { return Webview.prototype.position.call(this); }
    size() { return Webview.prototype.size.call(this); }
    toggleDevtools() { return Webview.prototype.toggleDevtools.call(this); }
  }

  const webviewWindow = Object.freeze({
    WebviewWindow,
    getCurrentWebviewWindow: () => new WebviewWindow(getCurrentWindow().label),
    getAllWebviewWindows: async () =>
      (await getAllWindows()).map((entry) => new WebviewWindow(entry.label)),
  });

  // ---- mocks: for testing a page without the shell

  const mocks = Object.freeze({
    mockIPC(handler) {
      mockHandler = typeof handler === 'function' ? handler : null;
    },
    mockWindows(current, ...others) {
      mockedWindows = [String(current), ...others.map(String)];
    },
    clearMocks() {
      mockHandler = null;
      mockedWindows = null;
    },
  });

  // ---- the global

  const global = {};
  const members = {
    app, core, dpi, event, image, menu, mocks, path, tray, webview, webviewWindow,
    window: windowMember,
  };
  for (const [name, value] of Object.entries(members)) {
    Object.defineProperty(global, name, { value, enumerable: true });
  }
  Object.defineProperty(window, '__TOLM__', { value: global, enumerable: false });
})();
