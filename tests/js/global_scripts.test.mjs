// The seven global page scripts, run in their order in a fresh script context
// with a fake command bridge that records every call as the bridge would
// send it (JSON, channels as their wire objects).
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import vm from "node:vm";

const read = (name) =>
  readFileSync(fileURLToPath(new URL(`../../web/${name}`, import.meta.url)), "utf8");

const ORDER = ["core", "autostart", "dialog", "notification", "process", "store", "updater"];
const SCRIPTS = ORDER.map((name) => read(`global_${name}.js`));
const CORE_MEMBERS = ["app", "core", "dpi", "event", "image", "menu", "mocks", "path", "tray",
  "webview", "webviewWindow", "window"];
const PLUGIN_MEMBERS = ["autostart", "dialog", "notification", "process", "store", "updater"];

// Answers of the fake bridge, by command; everything else answers null.
const ANSWERS = {
  "plugin:menu|new": { rid: 7, id: "made" },
  "plugin:menu|create_default": { rid: 8, id: "default" },
  "plugin:menu|items": [{ rid: 11, kind: "Check", id: "c" }, { rid: 12, kind: "Submenu", id: "s" }],
  "plugin:menu|get": { rid: 11, kind: "Check", id: "c" },
  "plugin:menu|remove_at": null,
  "plugin:tray|new": { rid: 9, id: "tray-1" },
  "plugin:tray|get_by_id": 10,
  "plugin:image|new": 5,
  "plugin:image|from_bytes": 5,
  "plugin:image|from_path": 6,
  "plugin:image|rgba": "AQIDBA==",
  "plugin:updater|check": { rid: 3, currentVersion: "0.1.16", version: "0.2.0" },
  "plugin:window|get_all_windows": ["main", "splash"],
  "plugin:window|inner_size": { width: 1280, height: 800 },
  "plugin:window|cursor_position": { x: 1, y: 2 },
  "plugin:webview|webview_position": { x: 0, y: 0 },
  "plugin:webview|webview_size": { width: 1280, height: 800 },
  "plugin:window|primary_monitor": {
    name: "M", position: { x: 0, y: 0 }, size: { width: 1280, height: 800 },
    workArea: { position: { x: 0, y: 20 }, size: { width: 1280, height: 780 } }, scaleFactor: 1,
  },
  "plugin:webview|get_all_webviews": [{ label: "main", windowLabel: "main" }],
  "plugin:notification|get_active": [{ id: 4 }, { id: 5 }],
  "plugin:notification|get_pending": [],
  "plugin:dialog|message": "Yes",
  "plugin:event|listen": 21,
  "plugin:app|register_listener": 22,
  "plugin:notification|register_listener": 23,
};

// A value of the page's realm as a plain one of the test's.
const plain = (value) => JSON.parse(JSON.stringify(value));

function makeBridge() {
  const calls = [];
  const channels = new Map();
  let nextChannel = 100;
  class Channel {
    constructor(onmessage, keep) {
      this.id = nextChannel++;
      this.onmessage = onmessage;
      this.keep = keep === true;
      this.closed = false;
      channels.set(this.id, this);
    }
    close() {
      this.closed = true;
    }
    toJSON() {
      return { __TOLM_CHANNEL__: this.id };
    }
  }
  return {
    calls,
    channels,
    Channel,
    invoke(cmd, args) {
      calls.push({ cmd, args: JSON.parse(JSON.stringify(args ?? {})) });
      return Promise.resolve(Object.hasOwn(ANSWERS, cmd) ? ANSWERS[cmd] : null);
    },
  };
}

function loadPage({ bridge = makeBridge(), label = "main", scripts = SCRIPTS } = {}) {
  const sandbox = { devicePixelRatio: 2, atob, btoa };
  sandbox.window = sandbox;
  if (bridge) {
    sandbox.__TOLM_IPC__ = Object.freeze({ invoke: bridge.invoke, Channel: bridge.Channel });
    sandbox.__TOLM_WINDOW__ = Object.freeze({ label });
  }
  const context = vm.createContext(sandbox);
  for (const script of scripts) vm.runInContext(script, context);
  return { window: sandbox, global: sandbox.__TOLM__, bridge, context };
}

test("the page global has every member, each read-only and frozen", () => {
  const { window, global } = loadPage();
  assert.deepEqual(Object.keys(global), [...CORE_MEMBERS, ...PLUGIN_MEMBERS]);
  const own = Object.getOwnPropertyDescriptor(window, "__TOLM__");
  assert.equal(own.writable, false);
  assert.equal(own.configurable, false);
  for (const name of [...CORE_MEMBERS, ...PLUGIN_MEMBERS]) {
    const descriptor = Object.getOwnPropertyDescriptor(global, name);
    assert.equal(descriptor.writable, false, name);
    assert.equal(descriptor.configurable, false, name);
    assert.ok(Object.isFrozen(global[name]), name);
    const before = global[name];
    assert.throws(() => {
      "use strict";
      global[name] = {};
    }, TypeError);
    assert.equal(global[name], before);
  }
});

test("the scripts define nothing when there is no bridge or no page global", () => {
  // No bridge: script 1 makes no global, and 2-7 find none.
  const bare = loadPage({ bridge: null });
  assert.equal(bare.window.__TOLM__, undefined);
  // Scripts 2-7 alone, without the global of script 1.
  const alone = loadPage({ scripts: SCRIPTS.slice(1) });
  assert.equal(alone.window.__TOLM__, undefined);
  assert.equal(alone.bridge.calls.length, 0);
});

test("an image's pixels come as Base64 text and reach the page as bytes", async () => {
  const { global } = loadPage();
  const image = await global.image.Image.new([1, 2, 3, 4], 1, 1);
  const pixels = await image.rgba();
  assert.equal(Object.prototype.toString.call(pixels), "[object Uint8Array]");
  assert.deepEqual(Array.from(pixels), [1, 2, 3, 4]);
});

test("a large picture's bytes go as one Base64 text", async () => {
  const { global, bridge } = loadPage();
  const bytes = new Uint8Array(3 * 100000 + 1).map((_, i) => (i * 7) & 255);
  await global.image.Image.fromBytes(bytes);
  const sent = bridge.calls[0].args.bytes;
  assert.equal(typeof sent, "string");
  assert.deepEqual(new Uint8Array(Buffer.from(sent, "base64")), bytes);
});

test("each script adds its member once, whatever runs twice", () => {
  const page = loadPage({ scripts: [...SCRIPTS, ...SCRIPTS] });
  assert.deepEqual(Object.keys(page.global), [...CORE_MEMBERS, ...PLUGIN_MEMBERS]);
});

// [what the page does, the calls it makes: [command, args]…]
const CALLS = [
  // app
  [(g) => g.app.getName(), [["plugin:app|name", {}]]],
  [(g) => g.app.getVersion(), [["plugin:app|version", {}]]],
  [(g) => g.app.getIdentifier(), [["plugin:app|identifier", {}]]],
  [(g) => g.app.getBundleType(), [["plugin:app|bundle_type", {}]]],
  [(g) => g.app.getFrameworkVersion(), [["plugin:app|framework_version", {}]]],
  [(g) => g.app.supportsMultipleWindows(), [["plugin:app|supports_multiple_windows", {}]]],
  [(g) => g.app.listen("back", () => {}),
    [["plugin:app|register_listener", { event: "back", handler: { __TOLM_CHANNEL__: 100 } }]]],
  [async (g) => (await g.app.listen("back", () => {}))(),
    [["plugin:app|register_listener", { event: "back", handler: { __TOLM_CHANNEL__: 100 } }],
      ["plugin:app|remove_listener", { event: "back", id: 22 }]]],
  // event
  [(g) => g.event.listen("ping", () => {}),
    [["plugin:event|listen", { event: "ping", handler: { __TOLM_CHANNEL__: 100 } }]]],
  [async (g) => (await g.event.listen("ping", () => {}))(),
    [["plugin:event|listen", { event: "ping", handler: { __TOLM_CHANNEL__: 100 } }],
      ["plugin:event|unlisten", { event: "ping", eventId: 21 }]]],
  [(g) => g.event.emit("ping", { n: 1 }), [["plugin:event|emit", { event: "ping", payload: { n: 1 } }]]],
  [(g) => g.event.emitTo("game-x", "ping", 2),
    [["plugin:event|emit_to", { target: "game-x", event: "ping", payload: 2 }]]],
  // image
  // Bytes go as Base64 text, whatever holds them; what is no bytes, as it is.
  [(g) => g.image.Image.new(new Uint8Array([1, 2, 3, 4]), 1, 1),
    [["plugin:image|new", { rgba: "AQIDBA==", width: 1, height: 1 }]]],
  [(g) => g.image.Image.new(new Uint8Array([9, 1, 2, 3, 4]).subarray(1), 1, 1),
    [["plugin:image|new", { rgba: "AQIDBA==", width: 1, height: 1 }]]],
  [(g) => g.image.Image.new(new Uint8Array([1, 2, 3, 4]).buffer, 1, 1),
    [["plugin:image|new", { rgba: "AQIDBA==", width: 1, height: 1 }]]],
  [(g) => g.image.Image.fromBytes([137, 80]), [["plugin:image|from_bytes", { bytes: "iVA=" }]]],
  [(g) => g.image.Image.fromBytes([137, 256]), [["plugin:image|from_bytes", { bytes: [137, 256] }]]],
  [(g) => g.image.Image.fromPath("/a/b.png"), [["plugin:image|from_path", { path: "/a/b.png" }]]],
  [async (g) => (await g.image.Image.new([1, 2, 3, 4], 1, 1)).rgba(),
    [["plugin:image|new", { rgba: "AQIDBA==", width: 1, height: 1 }], ["plugin:image|rgba", { rid: 5 }]]],
  [async (g) => (await g.image.Image.fromPath("/x")).size(),
    [["plugin:image|from_path", { path: "/x" }], ["plugin:image|size", { rid: 6 }]]],
  [async (g) => (await g.image.Image.fromPath("/x")).close(),
    [["plugin:image|from_path", { path: "/x" }], ["plugin:resources|close", { rid: 6 }]]],
  // menu
  [(g) => g.menu.MenuItem.new({ id: "a", text: "A", action: () => {} }),
    [["plugin:menu|new", { kind: "MenuItem", options: { id: "a", text: "A" },
      handler: { __TOLM_CHANNEL__: 100 } }]]],
  [(g) => g.menu.CheckMenuItem.new({ text: "C", checked: true }),
    [["plugin:menu|new", { kind: "Check", options: { text: "C", checked: true }, handler: null }]]],
  [(g) => g.menu.IconMenuItem.new({ text: "I", icon: "/i.png" }),
    [["plugin:image|from_path", { path: "/i.png" }],
      ["plugin:menu|new", { kind: "Icon", options: { text: "I", icon: 6 }, handler: null }]]],
  [(g) => g.menu.PredefinedMenuItem.new({ item: "Copy" }),
    [["plugin:menu|new", { kind: "Predefined", options: { item: "Copy" }, handler: null }]]],
  [(g) => g.menu.Submenu.new({ text: "S", items: [{ item: "Separator" }] }),
    [["plugin:menu|new", { kind: "Predefined", options: { item: "Separator" }, handler: null }],
      ["plugin:menu|new", { kind: "Submenu", options: { text: "S", items: [7] }, handler: null }]]],
  [(g) => g.menu.Menu.new({ id: "m" }),
    [["plugin:menu|new", { kind: "Menu", options: { id: "m", items: [] }, handler: null }]]],
  [(g) => g.menu.Menu.default(), [["plugin:menu|create_default", {}]]],
  [async (g) => {
    const m = await g.menu.Menu.default();
    await m.append({ text: "x" });
    await m.prepend([]);
    await m.insert([], 2);
    await m.remove({ rid: 4 });
    await m.removeAt(1);
    const items = await m.items();
    assert.deepEqual(plain(items.map((i) => [i.rid, i.id, i.kind, i.constructor.name])),
      [[11, "c", "Check", "CheckMenuItem"], [12, "s", "Submenu", "Submenu"]]);
    await m.get("c");
    await m.popup(new g.dpi.PhysicalPosition(20, 40));
    await m.popup({ x: 3, y: 4 }, "splash");
    await m.setAsAppMenu();
    await m.setAsWindowMenu();
  }, [["plugin:menu|create_default", {}],
    ["plugin:menu|new", { kind: "MenuItem", options: { text: "x" }, handler: null }],
    ["plugin:menu|append", { rid: 8, items: [7] }],
    ["plugin:menu|prepend", { rid: 8, items: [] }],
    ["plugin:menu|insert", { rid: 8, items: [], position: 2 }],
    ["plugin:menu|remove", { rid: 8, item: 4 }],
    ["plugin:menu|remove_at", { rid: 8, position: 1 }],
    ["plugin:menu|items", { rid: 8 }],
    ["plugin:menu|get", { rid: 8, id: "c" }],
    ["plugin:menu|popup", { rid: 8, at: { x: 10, y: 20 }, window: null }],
    ["plugin:menu|popup", { rid: 8, at: { x: 3, y: 4 }, window: "splash" }],
    ["plugin:menu|set_as_app_menu", { rid: 8 }],
    ["plugin:menu|set_as_window_menu", { rid: 8, window: null }]]],
  [async (g) => {
    const item = await g.menu.CheckMenuItem.new({ text: "c" });
    await item.text();
    await item.setText("d");
    await item.isEnabled();
    await item.setEnabled(false);
    await item.isChecked();
    await item.setChecked(true);
    await item.setAccelerator("Ctrl+C");
    const icon = await g.menu.IconMenuItem.new({ text: "i" });
    await icon.setIcon(null);
    const sub = await g.menu.Submenu.new({ text: "s" });
    await sub.setAsWindowsMenuForNSApp();
    await sub.setAsHelpMenuForNSApp();
  }, [["plugin:menu|new", { kind: "Check", options: { text: "c" }, handler: null }],
    ["plugin:menu|text", { rid: 7 }],
    ["plugin:menu|set_text", { rid: 7, text: "d" }],
    ["plugin:menu|is_enabled", { rid: 7 }],
    ["plugin:menu|set_enabled", { rid: 7, enabled: false }],
    ["plugin:menu|is_checked", { rid: 7 }],
    ["plugin:menu|set_checked", { rid: 7, checked: true }],
    ["plugin:menu|set_accelerator", { rid: 7, accelerator: "Ctrl+C" }],
    ["plugin:menu|new", { kind: "Icon", options: { text: "i", icon: null }, handler: null }],
    ["plugin:menu|set_icon", { rid: 7, icon: null }],
    ["plugin:menu|new", { kind: "Submenu", options: { text: "s", items: [] }, handler: null }],
    ["plugin:menu|set_as_windows_menu_for_nsapp", { rid: 7 }],
    ["plugin:menu|set_as_help_menu_for_nsapp", { rid: 7 }]]],
  // tray
  [(g) => g.tray.TrayIcon.new({ id: "t", tooltip: "T", action: () => {} }),
    [["plugin:tray|new", { options: { id: "t", icon: null, menu: null, tooltip: "T" },
      handler: { __TOLM_CHANNEL__: 100 } }]]],
  [async (g) => {
    const t = await g.tray.TrayIcon.getById("tray-1");
    assert.equal(t.rid, 10);
    assert.equal(t.id, "tray-1");
    await t.setIcon(5);
    await t.setMenu({ rid: 8 });
    await t.setMenu(null);
    await t.setTooltip("tip");
    await t.setTitle("title");
    await t.setVisible(false);
    await t.setTempDirPath("/tmp/x");
    await t.setIconAsTemplate(true);
    await t.setIconWithAsTemplate(5, false);
    await t.setShowMenuOnLeftClick(false);
    await g.tray.TrayIcon.removeById("tray-1");
  }, [["plugin:tray|get_by_id", { id: "tray-1" }],
    ["plugin:tray|set_icon", { rid: 10, icon: 5 }],
    ["plugin:tray|set_menu", { rid: 10, menu: 8 }],
    ["plugin:tray|set_menu", { rid: 10, menu: null }],
    ["plugin:tray|set_tooltip", { rid: 10, tooltip: "tip" }],
    ["plugin:tray|set_title", { rid: 10, title: "title" }],
    ["plugin:tray|set_visible", { rid: 10, visible: false }],
    ["plugin:tray|set_temp_dir_path", { rid: 10, path: "/tmp/x" }],
    ["plugin:tray|set_icon_as_template", { rid: 10, asTemplate: true }],
    ["plugin:tray|set_icon_with_as_template", { rid: 10, icon: 5, asTemplate: false }],
    ["plugin:tray|set_show_menu_on_left_click", { rid: 10, onLeft: false }],
    ["plugin:tray|remove_by_id", { id: "tray-1" }]]],
  // path
  [(g) => g.path.basename("/a/b.txt", ".txt"),
    [["plugin:path|basename", { path: "/a/b.txt", ext: ".txt" }]]],
  [(g) => g.path.dirname("/a/b"), [["plugin:path|dirname", { path: "/a/b" }]]],
  [(g) => g.path.extname("b.txt"), [["plugin:path|extname", { path: "b.txt" }]]],
  [(g) => g.path.isAbsolute("/a"), [["plugin:path|is_absolute", { path: "/a" }]]],
  [(g) => g.path.join("a", "b"), [["plugin:path|join", { paths: ["a", "b"] }]]],
  [(g) => g.path.normalize("a//b"), [["plugin:path|normalize", { path: "a//b" }]]],
  [(g) => g.path.resolve("a", "b"), [["plugin:path|resolve", { paths: ["a", "b"] }]]],
  [(g) => g.path.appDataDir(), [["plugin:path|resolve_directory", { directory: "appData" }]]],
  [(g) => g.path.downloadDir(), [["plugin:path|resolve_directory", { directory: "download" }]]],
  [(g) => g.path.resolveResource("sounds/ping.wav"),
    [["plugin:path|resolve_directory", { directory: "resource", path: "sounds/ping.wav" }]]],
  // window
  [(g) => g.window.getCurrentWindow().title(), [["plugin:window|title", { label: "main" }]]],
  [(g) => g.window.Window.getByLabel("splash").isMaximized(),
    [["plugin:window|is_maximized", { label: "splash" }]]],
  [(g) => g.window.getCurrentWindow().toggleMaximize(),
    [["plugin:window|internal_toggle_maximize", { label: "main" }]]],
  [async (g) => {
    const size = await g.window.getCurrentWindow().innerSize();
    assert.equal(size.type, "Physical");
    assert.deepEqual(size.toLogical(2), new g.dpi.LogicalSize(640, 400));
  }, [["plugin:window|inner_size", { label: "main" }]]],
  [async (g) => {
    const windows = await g.window.getAllWindows();
    assert.deepEqual(plain(windows.map((w) => w.label)), ["main", "splash"]);
  }, [["plugin:window|get_all_windows", {}]]],
  [async (g) => {
    const monitor = await g.window.primaryMonitor();
    assert.equal(monitor.workArea.size.height, 780);
  }, [["plugin:window|primary_monitor", {}]]],
  [(g) => g.window.availableMonitors && g.window.monitorFromPoint(5, 6),
    [["plugin:window|monitor_from_point", { x: 5, y: 6 }]]],
  [(g) => g.window.cursorPosition(), [["plugin:window|cursor_position", {}]]],
  [(g) => g.window.currentMonitor(), [["plugin:window|current_monitor", { label: "main" }]]],
  // webview
  [(g) => g.webview.getCurrentWebview().toggleDevtools(),
    [["plugin:webview|internal_toggle_devtools", { label: "main" }]]],
  [(g) => g.webview.getCurrentWebview().size(), [["plugin:webview|webview_size", { label: "main" }]]],
  [(g) => g.webview.getCurrentWebview().position(),
    [["plugin:webview|webview_position", { label: "main" }]]],
  [(g) => g.webview.getAllWebviews(), [["plugin:webview|get_all_webviews", {}]]],
  [(g) => g.webviewWindow.getCurrentWebviewWindow().size(),
    [["plugin:webview|webview_size", { label: "main" }]]],
  [(g) => g.webviewWindow.getCurrentWebviewWindow().isVisible(),
    [["plugin:window|is_visible", { label: "main" }]]],
  // autostart
  [(g) => g.autostart.isEnabled(), [["plugin:autostart|is_enabled", {}]]],
  [(g) => g.autostart.enable(), [["plugin:autostart|enable", {}]]],
  [(g) => g.autostart.disable(), [["plugin:autostart|disable", {}]]],
  // dialog
  [(g) => g.dialog.message("Hi", { title: "T", kind: "warning" }),
    [["plugin:dialog|message", { message: "Hi", title: "T", kind: "warning" }]]],
  [async (g) => assert.equal(await g.dialog.ask("Sure?", "Q"), true),
    [["plugin:dialog|message", { message: "Sure?", title: "Q", buttons: "YesNo" }]]],
  [async (g) => assert.equal(await g.dialog.confirm("Go?"), false),
    [["plugin:dialog|message", { message: "Go?", buttons: "OkCancel" }]]],
  [(g) => g.dialog.open({ multiple: true, filters: [{ name: "P", extensions: ["png"] }] }),
    [["plugin:dialog|open", { filters: [{ name: "P", extensions: ["png"] }], multiple: true }]]],
  [(g) => g.dialog.save({ defaultPath: "/tmp/a.txt" }),
    [["plugin:dialog|save", { defaultPath: "/tmp/a.txt" }]]],
  // notification
  [(g) => g.notification.isPermissionGranted(), [["plugin:notification|is_permission_granted", {}]]],
  [(g) => g.notification.requestPermission(), [["plugin:notification|request_permission", {}]]],
  [(g) => g.notification.checkPermissions(), [["plugin:notification|check_permissions", {}]]],
  [(g) => g.notification.permissionState(), [["plugin:notification|permission_state", {}]]],
  [(g) => g.notification.sendNotification("Hello"),
    [["plugin:notification|notify", { options: { title: "Hello" } }]]],
  [(g) => g.notification.show({ title: "A", body: "B", id: 3 }),
    [["plugin:notification|show", { options: { title: "A", body: "B", id: 3 } }]]],
  [(g) => g.notification.batch(["A", { title: "B" }]),
    [["plugin:notification|batch", { notifications: [{ title: "A" }, { title: "B" }] }]]],
  [(g) => g.notification.registerActionTypes([{ id: "t", actions: [] }]),
    [["plugin:notification|register_action_types", { types: [{ id: "t", actions: [] }] }]]],
  [(g) => g.notification.pending(), [["plugin:notification|get_pending", {}]]],
  [(g) => g.notification.cancel([1, 2]), [["plugin:notification|cancel", { notifications: [1, 2] }]]],
  [(g) => g.notification.cancelAll(),
    [["plugin:notification|get_pending", {}], ["plugin:notification|cancel", { notifications: [] }]]],
  [(g) => g.notification.active(), [["plugin:notification|get_active", {}]]],
  [(g) => g.notification.removeActive([{ id: 4 }, 6]),
    [["plugin:notification|remove_active", { notifications: [4, 6] }]]],
  [(g) => g.notification.removeAllActive(),
    [["plugin:notification|get_active", {}],
      ["plugin:notification|remove_active", { notifications: [4, 5] }]]],
  [(g) => g.notification.createChannel({ id: "c", name: "C" }),
    [["plugin:notification|create_channel", { channel: { id: "c", name: "C" } }]]],
  [(g) => g.notification.removeChannel("c"), [["plugin:notification|delete_channel", { id: "c" }]]],
  [(g) => g.notification.channels(), [["plugin:notification|list_channels", {}]]],
  [async (g) => (await g.notification.onAction(() => {}))(),
    [["plugin:notification|register_listener",
      { event: "actionPerformed", handler: { __TOLM_CHANNEL__: 100 } }],
      ["plugin:notification|remove_listener", { event: "actionPerformed", id: 23 }]]],
  // process
  [(g) => g.process.exit(3), [["plugin:process|exit", { code: 3 }]]],
  [(g) => g.process.exit(), [["plugin:process|exit", { code: 0 }]]],
  [(g) => g.process.relaunch(), [["plugin:process|restart", {}]]],
  // store
  [async (g) => {
    const s = await g.store.load("settings.json");
    await s.set("k", 1);
    await s.get("k");
    await s.has("k");
    await s.delete("k");
    await s.keys();
    await s.clear();
    await s.save();
  }, [["plugin:store|set", { path: "settings.json", key: "k", value: 1 }],
    ["plugin:store|get", { path: "settings.json", key: "k" }],
    ["plugin:store|has", { path: "settings.json", key: "k" }],
    ["plugin:store|delete", { path: "settings.json", key: "k" }],
    ["plugin:store|keys", { path: "settings.json" }],
    ["plugin:store|clear", { path: "settings.json" }],
    ["plugin:store|save", { path: "settings.json" }]]],
  // updater
  [async (g) => {
    const update = await g.updater.check();
    assert.equal(update.version, "0.2.0");
    assert.equal(update.currentVersion, "0.1.16");
    await update.download(() => {});
    await update.install();
    await update.downloadAndInstall();
    await update.close();
  }, [["plugin:updater|check", {}],
    ["plugin:updater|download", { rid: 3, onEvent: { __TOLM_CHANNEL__: 100 } }],
    ["plugin:updater|install", { rid: 3 }],
    ["plugin:updater|download_and_install", { rid: 3, onEvent: null }],
    ["plugin:resources|close", { rid: 3 }]]],
];

test("each function calls its command with the exact key and arguments", async () => {
  for (const [act, expected] of CALLS) {
    const page = loadPage();
    await act(page.global);
    assert.deepEqual(page.bridge.calls.map(({ cmd, args }) => [cmd, args]), expected, act.toString());
  }
});

test("every key the scripts call is a framework command of the permission data", async () => {
  const framework = JSON.parse(read("../config/permissions/framework.json"));
  const known = new Set();
  for (const [manifest, data] of Object.entries(framework)) {
    const module = manifest.replace(/^core:/, "");
    for (const command of data.default ?? []) known.add(`plugin:${module}|${command}`);
  }
  for (const [, expected] of CALLS) {
    for (const [cmd] of expected) assert.ok(known.has(cmd), cmd);
  }
});

test("listeners keep their channel until removed; an event reaches the handler", async () => {
  const page = loadPage();
  const seen = [];
  const unlisten = await page.global.event.listen("ping", (message) => seen.push(message));
  const channel = page.bridge.channels.get(100);
  assert.equal(channel.keep, true);
  channel.onmessage({ event: "ping", id: 21, payload: { n: 1 } });
  assert.deepEqual(plain(seen), [{ event: "ping", id: 21, payload: { n: 1 } }]);
  await unlisten();
  assert.equal(channel.closed, true);

  // once: removed after the first event.
  const onceSeen = [];
  await page.global.event.once("pong", (message) => onceSeen.push(message.payload));
  const onceChannel = page.bridge.channels.get(101);
  onceChannel.onmessage({ event: "pong", id: 21, payload: 1 });
  onceChannel.onmessage({ event: "pong", id: 21, payload: 2 });
  assert.deepEqual(onceSeen, [1]);
  assert.equal(onceChannel.closed, true);
});

test("a refused registration closes its channel and rejects", async () => {
  const bridge = makeBridge();
  bridge.invoke = (cmd) => Promise.reject(`Command ${cmd} not allowed by ACL`);
  const page = loadPage({ bridge });
  await assert.rejects(page.global.event.listen("ping", () => {}),
    (error) => error === "Command plugin:event|listen not allowed by ACL");
  assert.equal(bridge.channels.get(100).closed, true);
});

test("a menu item's action gets the item's id; a tray's handler its events", async () => {
  const page = loadPage();
  const picked = [];
  await page.global.menu.MenuItem.new({ id: "a", action: (id) => picked.push(id) });
  page.bridge.channels.get(100).onmessage({ id: "a" });
  assert.deepEqual(picked, ["a"]);
  const events = [];
  await page.global.tray.TrayIcon.new({ action: (e) => events.push(e.type) });
  page.bridge.channels.get(101).onmessage({ type: "Click", id: "tray-1", button: "Left" });
  assert.deepEqual(events, ["Click"]);
});

test("mocks put a handler and windows of the test's own in place of the shell", async () => {
  const page = loadPage();
  const { mocks } = page.global;
  const seen = [];
  mocks.mockIPC((cmd, args) => {
    seen.push([cmd, args]);
    return "mocked";
  });
  mocks.mockWindows("game-x", "main");
  assert.equal(await page.global.app.getName(), "mocked");
  assert.equal(page.global.window.getCurrentWindow().label, "game-x");
  assert.deepEqual(plain((await page.global.window.getAllWindows()).map((w) => w.label)),
    ["game-x", "main"]);
  assert.deepEqual(seen.map(([cmd]) => cmd), ["plugin:app|name"]);
  mocks.clearMocks();
  await page.global.app.getName();
  assert.equal(page.bridge.calls.length, 1);
  assert.equal(page.global.window.getCurrentWindow().label, "main");
});

test("dpi converts between logical and physical pixels", () => {
  const { dpi } = loadPage().global;
  assert.deepEqual(new dpi.LogicalSize(10, 5).toPhysical(1.5), new dpi.PhysicalSize(15, 8));
  assert.deepEqual(new dpi.PhysicalPosition(30, 12).toLogical(2), new dpi.LogicalPosition(15, 6));
});
