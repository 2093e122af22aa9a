// The local-storage script that hands the previous launcher's accounts to the
// site, as generated for fixed inputs (the C++ unit test keeps these files
// byte for byte), run against a fake localStorage on several origins.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import vm from "node:vm";

const fixtures = fileURLToPath(new URL("../fixtures/legacy_migration/", import.meta.url));
const withAccounts = readFileSync(fixtures + "accounts.js", "utf8");
const empty = readFileSync(fixtures + "empty.js", "utf8");

const SITE = "https://tolm.example";
const TRICKY = "tok'\"\\</script><!--\u2028|\u2029&";
const EXPECTED_ACCOUNTS = [
  {
    userId: "42",
    username: "Игрок",
    displayName: "Line\u2028</SCRIPT>",
    avatarUrl: "https://cdn.example/a.png?x=1&y=<2>",
    token: TRICKY,
    savedAt: 1714558830000,
  },
  { userId: "", username: "second", token: "tok-2", savedAt: 1 },
];

class FakeStorage {
  constructor(entries = {}) {
    this.map = new Map(Object.entries(entries));
    this.writes = 0;
  }
  getItem(key) {
    return this.map.has(key) ? this.map.get(key) : null;
  }
  setItem(key, value) {
    this.writes += 1;
    this.map.set(key, String(value));
  }
  entries() {
    return Object.fromEntries(this.map);
  }
}

function run(script, origin, storage) {
  vm.runInNewContext(script, { localStorage: storage, location: { origin } });
  return storage;
}

test("on the site's origin the accounts, the active token and the flag are written", () => {
  const storage = run(withAccounts, SITE, new FakeStorage());
  assert.deepEqual(Object.keys(storage.entries()).sort(), [
    "tolm_accounts",
    "tolm_auth_token",
    "tolm_legacy_migrated",
  ]);
  assert.deepEqual(JSON.parse(storage.getItem("tolm_accounts")), EXPECTED_ACCOUNTS);
  assert.equal(storage.getItem("tolm_auth_token"), TRICKY);
  assert.equal(storage.getItem("tolm_legacy_migrated"), "1");
});

test("on any other origin nothing is written", () => {
  for (const origin of [
    "https://evil.example",
    "https://tolm.example.evil.example",
    "http://tolm.example",
    "https://sub.tolm.example",
    "null",
    "",
  ]) {
    const storage = run(withAccounts, origin, new FakeStorage());
    assert.equal(storage.writes, 0, origin);
  }
});

test("once the flag is set nothing changes", () => {
  const before = { tolm_legacy_migrated: "1", tolm_accounts: "[]", tolm_auth_token: "mine" };
  const storage = run(withAccounts, SITE, new FakeStorage(before));
  assert.equal(storage.writes, 0);
  assert.deepEqual(storage.entries(), before);
});

test("with no accounts only the flag is set", () => {
  const storage = run(empty, SITE, new FakeStorage({ tolm_auth_token: "mine" }));
  assert.deepEqual(storage.entries(), { tolm_auth_token: "mine", tolm_legacy_migrated: "1" });
});

test("a storage that throws is ignored", () => {
  const storage = {
    getItem() {
      throw new Error("denied");
    },
  };
  assert.doesNotThrow(() => run(withAccounts, SITE, storage));
});

test("the values cannot end the script or the line early", () => {
  assert.equal(withAccounts.includes("</"), false);
  assert.equal(/[\u2028\u2029]/.test(withAccounts), false);
  assert.equal(withAccounts.endsWith("\n"), false);
  assert.equal(withAccounts.split("\n").length, 13);
});
