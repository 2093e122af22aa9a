// The watch of a window's own navigations and what hides the interface it
// uses, run in fresh script contexts with fake windows.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import vm from "node:vm";

const read = (name) =>
  readFileSync(fileURLToPath(new URL(`../../web/${name}`, import.meta.url)), "utf8");

function loadWatch() {
  const posted = [];
  let listener = null;
  const window = {
    webkit: { messageHandlers: { tolmnav: { postMessage: (text) => posted.push(text) } } },
    navigation: { addEventListener: (type, fn) => { if (type === "navigate") listener = fn; } },
  };
  vm.runInNewContext(read("navigation_watch.js"), { window });
  const navigate = (url, { sameDocument = false, download = null } = {}) =>
    listener({ destination: { url, sameDocument }, downloadRequest: download });
  return { posted, navigate };
}

test("the document's own navigations that load a page are told, before they go", () => {
  const watch = loadWatch();
  watch.navigate("https://tolm.example/news?id=1");
  watch.navigate("https://tolm.example/news#top", { sameDocument: true });
  watch.navigate("https://tolm.example/file.zip", { download: "file.zip" });
  watch.navigate("https://tolm.example/" + "x".repeat(64 * 1024));
  assert.deepEqual(watch.posted, ["https://tolm.example/news?id=1", ""]);
});

test("without the interface the watch stays silent", () => {
  const window = { webkit: { messageHandlers: { tolmnav: { postMessage: () => assert.fail() } } } };
  vm.runInNewContext(read("navigation_watch.js"), { window });
});

test("the page's own scripts do not see the interface", () => {
  const window = {
    navigation: {}, Navigation: class {}, NavigateEvent: class {}, location: {},
  };
  Object.defineProperty(window, "NavigationHistoryEntry", { value: 1, configurable: false });
  vm.runInNewContext(read("navigation_hidden.js"), { window });
  assert.deepEqual(Object.keys(window).sort(), ["location"]);
  assert.equal(window.NavigationHistoryEntry, 1);
});
