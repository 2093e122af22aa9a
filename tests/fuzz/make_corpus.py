#!/usr/bin/python3
"""Writes the seed corpus of every fuzz target (tests/fuzz/corpus/<name>/) and
the token dictionaries (tests/fuzz/dict/<name>.dict).

Seeds come from the project's own data (config/, the fixtures, the updater key
of the build) and from small documents of the shapes the unit tests use. The
output is deterministic: run it again after changing a seed and commit the
result. Debian's python3 with python3-nacl (scripts/setup installs both).
"""

import base64
import hashlib
import io
import json
import pathlib
import re
import shutil
import struct
import zipfile
import zlib

import nacl.signing

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]
CORPUS = HERE / "corpus"
DICTS = HERE / "dict"

# Must match release_signature_fuzz.cpp.
HARNESS_KEY_SEED = b"tolm fuzz release signing key 01"
HARNESS_BUILD = b"tolm build for the fuzzer\n"

seeds = {}


def seed(target, name, data):
    if isinstance(data, str):
        data = data.encode()
    seeds.setdefault(target, {})[name] = data


def seed_all(target, table):
    for name, data in table.items():
        seed(target, name, data)


# --- JSON readers -----------------------------------------------------------

for path in sorted((ROOT / "config").rglob("*.json")):
    seed("json", "config-" + path.stem, path.read_bytes())
seed("json", "envelope-golden", (ROOT / "tests/fixtures/launch_envelope_golden.json").read_bytes())
seed_all("json", {
    "scalars": '[null,true,false,0,-0,1.5,-2e-3,18446744073709551615,-9223372036854775808,1e400]',
    "strings": r'{"a":"\u0000\ud83d\ude00\u2028","b":"Игрок","":""}',
    "nested": "[" * 40 + "{}" + "]" * 40,
    "repeated-key": '{"a":1,"a":2}',
    "bom": "\ufeff{}",
    "trailing": "{} {}",
})

MANIFESTS = {
    "object": {"version": 3, "files": {
        "TolmClient.exe": {"md5": "0CC175B9C0F1B6A831C399E269772661", "size": 1024},
        "data\\maps\\town.rfs": {"md5": " 92eb5ffee6ae2fec3ad71c777531578f ", "size": 0},
        "Logs/old.log": {"md5": "00", "size": 1},
        "../escape.bin": {"md5": "11", "size": 2},
        "C:/abs.bin": {"md5": "22"},
        "no-digest.bin": {"size": 5},
    }},
    "array": [7, {"a.bin": ["d41d8cd98f00b204e9800998ecf8427e", 0], "b.bin": [None, None]}],
}
for name, document in MANIFESTS.items():
    seed("client_manifest", name, json.dumps(document, ensure_ascii=False))
seed("client_manifest", "repeated-entry",
     '{"files": {"a.bin": {"md5": "11"}, "b.bin": {"md5": "22"}, "a.bin": {"size": 1}}}')
seed("client_manifest", "ignored-members",
     '{"x": [{"y": {}}], "files": {"a": {"md5": "x", "z": [1, {"q": null}]}}, "v": 1.5}')

seed("download_state", "segments", '{"total":104857600,"done":[1048576,0,524288,26214400]}')
seed("download_state", "stream", '{"done":[77],"total":100,"extra":{"a":[1]}}')
seed("download_state", "large", '{"total":18446744073709551615,"done":[18446744073709551615]}')

seed("release_feed", "full", json.dumps({"version": "1.4.0-beta.2+build.7", "builds": {
    "linux-x86_64": {"url": "https://tolm.example/releases/tolm-launcher-1.4.0",
                     "signature": "dW50cnVzdGVkIGNvbW1lbnQ6IHg="},
    "windows-x86_64": {"url": "https://tolm.example/x.exe"}}}))
seed("release_feed", "no-builds", '{"version":"0.1.16","builds":null,"notes":"Исправления"}')
seed("release_feed", "no-signature",
     '{"version":"2.0.0","builds":{"linux-x86_64":{"url":"https://t.example/b","signature":null}}}')

INVOKES = [
    {"id": 1, "cmd": "launcher_check_files", "args": {"clientKey": "main", "onProgress":
                                                       {"__TOLM_CHANNEL__": 2}},
     "origin": "https://tolm.example", "top": True},
    {"id": 9007199254740991, "cmd": "plugin:notification|notify", "args": None,
     "origin": "tolm://localhost", "top": False},
    {"id": 3, "cmd": "client_log", "args": {"level": "error", "message": "a\u2028b"},
     "origin": "https://tolm.example"},
    {"id": 4, "cmd": "plugin:app|" + "x" * 244, "args": None, "origin": "https://tolm.example",
     "top": True, "cut": True},
]
for index, message in enumerate(INVOKES):
    # As the relay writes it: the head on its own line, then the arguments.
    head = {key: value for key, value in message.items() if key != "args"}
    seed("invoke_message", f"call-{index}", json.dumps(head, ensure_ascii=False) + "\n" +
         json.dumps(message["args"], ensure_ascii=False))

for name, ticket in {
    "object": {"args": "-fullscreen -lang ru", "config_url": "https://cfg.tolm.example/",
               "server_ip": "203.0.113.7", "server_id": 12, "server_port": 12003},
    "array": ["", "https://cfg.tolm.example", "127.0.0.1", -1, 65535],
    "partial": {"server_ip": "::1", "unknown": [1, 2]},
}.items():
    seed("login_ticket", name, base64.b64encode(json.dumps(ticket).encode()))

# The previous launcher's files, from the migration fixture's accounts.
seed("legacy_import", "accounts", json.dumps([
    {"Id": "42", "DisplayName": "Line\u2028</SCRIPT>", "ProtectedAccessToken": "AQIDBA==",
     "LastLoginAt": "2024-05-01T10:20:30.1234567+03:00"},
    {"Id": None, "DisplayName": "second", "ProtectedAccessToken": "BQYHCA==",
     "LastLoginAt": "2024-05-01 10:20:30"},
    {"Id": "7", "LastLoginAt": "2024-02-30T00:00:00Z"},
], ensure_ascii=False))
seed("legacy_import", "gamedir", json.dumps("C:\\Games\\Tolm Project"))
seed("legacy_import", "auth-me",
     '{"id":42,"username":"игрок","displayName":"<b>","avatarUrl":"https://cdn.example/a.png"}')
seed("legacy_import", "login-time", "1999-12-31T23:59:59.5Z")

# --- text formats -----------------------------------------------------------


def listing_page(truncated, keys, next_marker=None):
    xml = ('<?xml version="1.0" encoding="UTF-8"?>\n'
           '<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">'
           "<Name>bucket</Name><Prefix></Prefix><Marker></Marker><MaxKeys>1000</MaxKeys>")
    xml += f"<IsTruncated>{'true' if truncated else 'false'}</IsTruncated>"
    if next_marker is not None:
        xml += f"<NextMarker>{next_marker}</NextMarker>"
    for key, size in keys:
        xml += (f"<Contents><Key>{key}</Key><LastModified>2024-01-01T00:00:00.000Z</LastModified>"
                f'<ETag>"e"</ETag><Size>{size}</Size><Owner><ID>1</ID></Owner>'
                "<StorageClass>STANDARD</StorageClass></Contents>")
    return xml + "</ListBucketResult>"


seed("bucket_listing", "page", listing_page(False, [("TolmClient.exe", 1024),
                                                    ("data/maps.zip", "+7"),
                                                    ("logs/", 0)]))
seed("bucket_listing", "truncated", listing_page(True, [("a &amp; b.txt", 1),
                                                        ("<![CDATA[c<d]]>", 2),
                                                        ("../up.bin", 3)], "a &#x2F; b"))
seed("bucket_listing", "bad-size", listing_page(True, [("x", "-1")]))

seed("updater_key", "build-default", re.search(
    r'TOLM_UPDATER_PUBKEY\s+"([^"]+)"',
    (ROOT / "cmake/appconfig_data.cmake").read_text()).group(1))

signing_key = nacl.signing.SigningKey(HARNESS_KEY_SEED)
key_id = bytes.fromhex("0123456789abcdef")  # least significant byte first
key_id_hex = key_id[::-1].hex().upper()
public_file = (f"untrusted comment: minisign public key {key_id_hex}\n".encode()
               + base64.b64encode(b"Ed" + key_id + bytes(signing_key.verify_key)) + b"\n")
seed("updater_key", "harness", base64.b64encode(public_file))


def signature_file(algorithm, trusted_comment, line_end=b"\n"):
    signed = HARNESS_BUILD
    if algorithm == b"ED":
        signed = hashlib.blake2b(HARNESS_BUILD, digest_size=64).digest()
    signature = signing_key.sign(signed).signature
    global_signature = signing_key.sign(signature + trusted_comment).signature
    lines = [b"untrusted comment: signature from minisign secret key",
             base64.b64encode(algorithm + key_id + signature),
             b"trusted comment: " + trusted_comment,
             base64.b64encode(global_signature)]
    return line_end.join(lines) + line_end


seed("release_signature", "prehashed",
     signature_file(b"ED", b"timestamp:1700000000\tfile:tolm-launcher\thashed"))
seed("release_signature", "whole-file", signature_file(b"Ed", b"timestamp:1700000000", b"\r\n"))

seed("game_config", "defaults", "\n".join([
    "audio = 1", "bit = 32", "cdnserverip = 127.0.0.1:3000", "channelserverip = 127.0.0.1",
    "channelserverport = 12003", "videocard = UNKNOWN", "width = 1920"]))
seed("game_config", "crlf-and-blanks", "\ufeffaudio=0\r\n  height =  1080 \r\n\r\n= x\r\nnoequals\r\n"
     "name = a = b\u00a0\nlast = \r")

seed_all("semver", {
    "core": "1.2.3\n1.2.3-alpha.1+build.5",
    "precedence": "1.0.0-alpha.beta\n1.0.0-alpha.1",
    "numeric": "10.20.30-rc.10\n10.20.30-rc.9+sha.a1b2",
    "invalid": "01.2.3\nv1.2.3",
})

seed_all("command_line", {
    "plain": "-fullscreen -lang ru",
    "quotes": '"C:\\Program Files\\x.exe" "a b" c\\"d e\\\\"f g" ""',
    "backslashes": 'a\\\\\\"b "c\\\\" d\\\\\\\\"e f"""g',
    "vector": "first\0second arg\0\0tab\there\0quote\"inside\\",
})

seed_all("url", {
    "join": "https://Tolm.Example:443/a/b/c?x=1#frag\n../d?y#z",
    "fragment-only": "https://tolm.example/p?q\n#top",
    "ipv6": "http://[::1]:8080/x y\n//other.example/",
    "opaque": "mailto:player@tolm.example?subject=hi\n#x",
    "blob": "blob:https://tolm.example/0b2f3c\nabout:blank",
    "idn": "https://пример.рф/путь\nhttps://xn--e1afmkfd.xn--p1ai/",
    "controls": " \t https://a.example/\n\rb \n",
    "file-drive-letter": "file:boub1f3c\n/../a://bo~:b0lan]",
})

seed_all("content_range", {
    "probe": "bytes 0-0/4096",
    "unknown-size": "bytes 1048576-2097151/*",
    "blanks": " \tbytes \t 5-6/+7\t ",
    "largest": "bytes 0-18446744073709551615/18446744073709551615",
    "overflow": "bytes 0-1/18446744073709551616",
    "reversed": "bytes 10-5/20",
    "unsatisfied": "bytes */1000",
    "other-unit": "items 0-1/2",
    "controls": "bytes 0-0/\x7f12",
})

seed_all("site_version", {
    "object": '{"buildId":"2024.05.01-a1b2c3","time":1714550000}',
    "array": '["a1b2c3"]',
    "null": "[null]",
    "absent": "{}",
    "number": '{"buildId":7}',
    "repeated": '{"buildId":"a","buildId":"b"}',
    "two": '["a","b"]',
})

seed_all("toast_document", {
    "escapes": "Заказ <1> \"готов\"\0готов & ждёт 'сейчас'",
    "line-ends": "a\r\nb\rc\n\0\t\r",
    "control": "звонок\x07\0",
    "non-character": "\ufffe\0😀",
    "document": '<toast><visual><binding template="ToastGeneric"><text>T &#13;</text>'
                "<text><![CDATA[B]]></text></binding></visual></toast>",
})

seed_all("handover", {
    "args": '{"args":["--minimized","tolm://open?page=news"],"cwd":"/home/игрок"}\n',
    "no-cwd": '{"args":[]}\nrest',
    "bad-arg": '{"args":[1],"cwd":null}',
    "bad-cwd": '{"args":["x"],"cwd":7}',
    "split": "--minimized\0tolm://x\0/home/player",
})

seed_all("verified_cache", {
    "written": "a.bin=0cc175b9c0f1b6a831c399e269772661\ndata/maps.zip=1024\n",
    "mixed": "b=\n=x\r\nnoequals\nk=a=b\nk=last\r\nz=\r",
    "invalid-utf8": "a=\xff\n",
})

seed_all("store", {
    "object": json.dumps({"identity": {"key": "AQID"}, "gameDir": "/home/игрок/Tolm",
                          "numbers": [1, -0.0, 1.5e300, 18446744073709551615, -9223372036854775808],
                          "flags": {"autostart": True, "tray": None}}, ensure_ascii=False),
    "array": "[]",
    "bom-repeated": "\ufeff{\"a\":1,\"a\":2}",
    "torn": '{"a":',
    "empty": "",
    "huge-number": '{"a":1e400}',
})


seed_all("command_args", {
    "kinds": json.dumps({
        "clientKey": "main", "force": True, "low": -2147483648, "high": 4294967295,
        "over": 4294967296, "fraction": 1.5, "exponent": 1e3, "bytes": [137, 80, 78, 71, 0, 255],
        "not-bytes": [0, 256, -1], "texts": ["a", "Игрок", ""], "mixed": ["a", 1],
        "map": {"a": "b", "c": "d"}, "not-map": {"a": 1},
        "onProgress": {"__TOLM_CHANNEL__": 9007199254740991},
        "too-big": {"__TOLM_CHANNEL__": 9007199254740992},
        "two-keys": {"__TOLM_CHANNEL__": 1, "x": 2}, "none": None,
        "nested": {"options": {"title": "x", "id": 3, "deep": {"flag": False}}}},
        ensure_ascii=False),
    "image-text": '{"image":"iVBORw0KGgo=","width":-0,"height":2147483647}',
    "not-object": '[1,"a",{"b":null}]',
    "null": "null",
    "empty": "{}",
    "escaped-keys": r'{"a\u0000b":1,"\ud83d\ude00":"x","":""}',
})

seed_all("site_origin", {
    "builtin": "https://tolm.example",
    "port-path": "https://Tolm.Example:8443/play/?x=1#top",
    "default-port": "http://tolm.example:80/",
    "ipv6": "http://[::1]:8080",
    "user": "https://player:secret@tolm.example/",
    "app-scheme": "tolm://localhost/index.html",
    "blob": "blob:https://tolm.example/0b2f3c",
    "file": "file:///home/player/site/index.html",
    "empty": "",
    "not-url": "tolm.example/без схемы",
    "invalid-utf8": b"https://tolm.example/\xff",
    "nul": "https://tolm.example\0https://other.example",
    "idn": "https://пример.рф",
})

SEED_32 = base64.b64encode(bytes(range(32))).decode()
seed_all("store_values", {
    "start-up": json.dumps({
        "clients": {"main": {"game_dir": "/home/игрок/Tolm", "client_url": "https://cdn.example/c/",
                             "configs_url": None, "needs_config_repatch": True},
                    "test": {"client_url": "https://cdn.example/t/"},
                    "extra": {"game_dir": "/g", "unknown": [1]}},
        "identity": {"installation_id": "0123456789abcdef0123456789abcdef",
                     "protected_signing_key": SEED_32},
        "pendingGameDir": "/home/игрок/Games/Tolm"}, ensure_ascii=False),
    "bad-types": json.dumps({
        "clients": {"main": {"game_dir": 7}},
        "identity": {"installation_id": "0123456789ABCDEF0123456789ABCDEF",
                     "protected_signing_key": SEED_32},
        "pendingGameDir": ["/g"]}),
    "short-key": json.dumps({
        "clients": [],
        "identity": {"protected_signing_key": base64.b64encode(bytes(31)).decode(),
                     "installation_id": "ffffffffffffffffffffffffffffffff", "x": 1},
        "pendingGameDir": None}),
    "loose-base64": json.dumps({
        "clients": {"a": {"needs_config_repatch": "yes"}},
        "identity": {"installation_id": "0123456789abcdef0123456789abcdef",
                     "protected_signing_key": SEED_32.rstrip("=") + " \n"}}),
    "not-object": '["clients"]',
})

seed_all("http_headers", {
    "plain": "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 12\r\nETag: \"e1\"",
    "folded": "X-Long: first\r\n\t second \r\nContent-Length:5",
    "lf-only": "content-length: 007\nlocation: /elsewhere\nX:\n",
    "no-colon": "just a line\r\nA: 1\r\n   \r\nB: 2",
    "repeated": "Content-Length: 10\r\ncontent-length: 20\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2",
    "not-number": "Content-Length: +5\r\nX-Empty:    \r\n: no name",
    "huge": "Content-Length: 18446744073709551616",
    "body": "Content-Length: 4\r\n\r\nbody",
    "status-like": "A: 1\r\nHTTP/1.1 302 Found\r\nB: 2",
    "chunked": "Transfer-Encoding: chunked\r\n\r\n4\r\nbody\r\n0\r\n\r\n",
})


def ipc_frame(op, body):
    if not isinstance(body, bytes):
        body = json.dumps(body).encode()
    return struct.pack("<II", op, len(body)) + body


READY = {"cmd": "DISPATCH", "evt": "READY", "data": {"v": 1, "user": {"id": "1"}}}
seed_all("presence_frames", {
    "ready-and-ack": ipc_frame(1, READY) + ipc_frame(1, {"cmd": "SET_ACTIVITY", "nonce": "1",
                                                         "evt": None, "data": {}}),
    "pings": ipc_frame(3, {"n": 1}) + ipc_frame(1, READY) + ipc_frame(3, [])
    + ipc_frame(1, {"nonce": "0"}) + ipc_frame(1, {"nonce": "1", "evt": "ERROR",
                                                   "data": {"code": 4000, "message": "bad"}}),
    "refused": ipc_frame(1, {"evt": "ERROR", "data": {"message": "Invalid client ID"}}),
    "closed": ipc_frame(2, {"code": 4000, "message": "closed"}),
    "long": struct.pack("<II", 1, (1 << 20) + 1),
    "not-json": ipc_frame(1, b"{evt}"),
    "short": ipc_frame(1, READY)[:-3],
})

# --- zip archives ------------------------------------------------------------


class Unseekable(io.RawIOBase):
    """A stream without seeking, so that zipfile writes data descriptors."""

    def __init__(self):
        self.buffer = bytearray()

    def writable(self):
        return True

    def write(self, data):
        self.buffer += data
        return len(data)


def zip_bytes(entries, comment=b"", streaming=False):
    target = Unseekable() if streaming else io.BytesIO()
    with zipfile.ZipFile(target, "w") as archive:
        archive.comment = comment
        for entry in entries:
            name, data = entry[0], entry[1]
            options = entry[2] if len(entry) > 2 else {}
            info = zipfile.ZipInfo(name, date_time=(2024, 5, 1, 10, 20, 30))
            info.create_system = 0
            info.external_attr = 0
            info.compress_type = options.get("method", zipfile.ZIP_DEFLATED)
            if name.endswith("/"):
                info.external_attr = 0x10
            with archive.open(info, "w", force_zip64=options.get("zip64", False)) as out:
                out.write(data)
            if options.get("encrypted"):
                info.flag_bits |= 1
    return bytes(target.buffer if streaming else target.getvalue())


def central_directory(archive):
    end = archive.rfind(b"PK\x05\x06")
    size, offset = struct.unpack_from("<II", archive, end + 12)
    return archive[offset:offset + size]


ARCHIVES = {
    "plain": zip_bytes([("a.txt", b"alpha\n" * 20), ("dir/a.txt", b"nested"),
                        ("b.bin", bytes(range(256)), {"method": zipfile.ZIP_STORED})],
                       comment=b"archive comment"),
    "folders": zip_bytes([("maps/", b""), ("maps/town/", b""), ("maps/town/ground.dds", b"dds")]),
    "unsafe-names": zip_bytes([("../up.txt", b"1"), ("/abs.txt", b"2"), ("..\\back.txt", b"3"),
                               ("ok\\..\\..\\two.txt", b"4"), ("a//b.txt", b"5"),
                               ("C:/drive.txt", b"6"), ("./dot.txt", b"7"), ("fine.txt", b"8")]),
    "utf8-names": zip_bytes([("карта.txt", b"utf-8 name flag"), ("a.txt", b"")]),
    "zip64": zip_bytes([("big.bin", b"z" * 100, {"zip64": True}), ("a.txt", b"x")]),
    "descriptors": zip_bytes([("a.txt", b"streamed " * 10), ("s.bin", b"stored",
                                                             {"method": zipfile.ZIP_STORED})],
                             streaming=True),
    "encrypted-flag": zip_bytes([("secret.txt", b"not really", {"encrypted": True})]),
    "empty": zip_bytes([]),
}
for name, archive in ARCHIVES.items():
    seed("archive_unpack", name, archive)
    seed("rfs_patch", name, archive)
    seed("rfs_records", name, central_directory(archive))
PATCHES = {
    "patch-folders": zip_bytes([("maps/town.dds", b"new town"), ("maps/sea.dds", b"sea"),
                                ("data/new.txt", b"new"), ("data/old.txt", b"replaced"),
                                ("TolmClient.exe", b"top files are not applied")]),
    "patch-mod-and-nested-archive": zip_bytes([("tolmmod/tolmmod/x.txt", b"x"),
                                               ("TolmMod/y.txt", b"y"), ("a/b.rfs", ARCHIVES["plain"]),
                                               ("a/b/a.txt", b"entry"), ("a/c/d/e.txt", b"deep")]),
    "patch-backup": zip_bytes([("backups/maps.rfs", b"not a backup"), ("maps/town.dds", b"t")]),
}
for name, archive in PATCHES.items():
    seed("patch_apply", name, archive)
for name in ("plain", "folders", "unsafe-names", "utf8-names", "descriptors", "empty"):
    seed("patch_apply", name, ARCHIVES[name])
    seed("configs_install", name, ARCHIVES[name])
seed_all("patch_apply", {
    "key": "patches/12-name.zip",
    "key-second-run": "patches/v2.3-7-fix.zip",
    "key-overflow": "patches/99999999999999999999-a.zip",
    "key-nothing-after": "patches/1-.zip",
})
seed("configs_install", "configs", zip_bytes([
    ("gui/a.txt", b"new a"), ("gui/b.txt", b"new b"), ("gui/sub/c.txt", b"not an entry"),
    ("tolmmod/sub/x.txt", b"mod x"), ("tolmmod/y.txt", b"mod y"), ("data/y.txt", b"data y"),
    ("readme.txt", b"top file")]))
seed("configs_install", "nested-archive", zip_bytes([
    ("cfg/cfg.rfs", ARCHIVES["plain"]), ("cfg/cfg/a.txt", b"entry"), ("data/data/old.txt", b"x")]))

seed("rfs_patch", "rfs-password-entry", zip_bytes([("a.txt", b"old"), ("gui/b.dds", b"b" * 300)],
                                                  comment=b"x" * 40))

# --- pictures ----------------------------------------------------------------


def png(width, height, color_type=6, depth=8, pixel=b"\x10\x20\x30\x40", interlace=0):
    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body
                + struct.pack(">I", zlib.crc32(kind + body) & 0xffffffff))
    rows = b"".join(b"\0" + pixel * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, color_type, 0, 0,
                                         interlace))
            + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


def bmp(width, height):
    row = (b"\x00\x80\xff" * width).ljust((width * 3 + 3) // 4 * 4, b"\0")
    pixels = row * height
    header = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(pixels), 2835, 2835,
                         0, 0)
    return b"BM" + struct.pack("<IHHI", 14 + len(header) + len(pixels), 0, 0,
                               14 + len(header)) + header + pixels


def ico(image, width, height):
    return (struct.pack("<HHH", 0, 1, 1)
            + struct.pack("<BBBBHHII", width % 256, height % 256, 0, 0, 1, 32, len(image), 22)
            + image)


def gif(width, height):
    """One red point on a canvas of the given size."""
    return (b"GIF89a" + struct.pack("<HH", width, height)
            + b"\x80\x00\x00\xff\x00\x00\x00\x00\xff!\xf9\x04\x01\x00\x00\x00\x00"
            + b",\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02D\x01\x00;")


seed_all("image_decode", {
    "png-rgba": png(3, 2),
    "png-rgb": png(2, 3, color_type=2, pixel=b"\x01\x02\x03"),
    "png-grey-16": png(2, 2, color_type=0, depth=16, pixel=b"\x12\x34"),
    "png-interlaced": png(5, 5, interlace=1),
    "png-too-wide": png(8193, 1, color_type=0, pixel=b"\x00"),
    "bmp": bmp(3, 2),
    "gif": gif(1, 1),
    # Its pixels at full size would take 16 GB.
    "gif-huge-canvas": gif(63745, 63993),
    "ico-png": ico(png(16, 16), 16, 16),
    "xpm": '/* XPM */\nstatic char *x[] = {"2 1 2 1", "a c #FF0000", "b c None", "ab"};\n',
    "pnm": b"P6\n2 2\n255\n" + b"\x00\xff\x00" * 4,
})

# --- dictionaries ------------------------------------------------------------

JSON_TOKENS = ['"', "{", "}", "[", "]", ":", ",", "null", "true", "false", "-0", "1e9", "0.5",
               "\\u0000", "\\ud800", "\\u2028", "\\\\", "\\\"", "18446744073709551616"]
DICTIONARIES = {
    "json": JSON_TOKENS,
    "client_manifest": JSON_TOKENS + ['"version"', '"files"', '"md5"', '"size"', "..", "\\\\"],
    "download_state": JSON_TOKENS + ['"total"', '"done"'],
    "release_feed": JSON_TOKENS + ['"version"', '"builds"', '"linux-x86_64"', '"url"',
                                   '"signature"', "-rc.1", "+build"],
    "invoke_message": JSON_TOKENS + ['"id"', '"cmd"', '"origin"', '"top"', '"cut"', '"pieces"',
                                     '"piece"', '"oversize"', '"__TOLM_CHANNEL__"', "\n"],
    "legacy_import": JSON_TOKENS + ['"Id"', '"DisplayName"', '"ProtectedAccessToken"',
                                    '"LastLoginAt"', '"id"', '"username"', '"displayName"',
                                    '"avatarUrl"', "T00:00:00", "+03:00", "Z"],
    "bucket_listing": ["<ListBucketResult>", "</ListBucketResult>", "<Contents>", "</Contents>",
                       "<Key>", "</Key>", "<Size>", "</Size>", "<ETag>", "<IsTruncated>",
                       "</IsTruncated>", "<NextMarker>", "</NextMarker>", "<![CDATA[", "]]>",
                       "&amp;", "&#x0;", "&#13;", "<?xml", "<!DOCTYPE", "<!--", "-->", "..",
                       "true", "false", "+"],
    "content_range": ["bytes", "bytes ", "*", "/", "-", "+", "\t", "0-0/", "18446744073709551615",
                      "18446744073709551616"],
    "site_version": JSON_TOKENS + ['"buildId"'],
    "toast_document": ["<toast>", "</toast>", "<visual>", "<binding>", "<text>", "</text>", "&lt;",
                       "&gt;", "&amp;", "&apos;", "&quot;", "&#13;", "&#x1;", "<![CDATA[", "]]>",
                       "\r\n", "\r", "\x00"],
    "handover": JSON_TOKENS + ['"args"', '"cwd"', "\n"],
    "store": JSON_TOKENS + ["1e400", "-0.0", "\uFEFF"],
    "presence_frames": JSON_TOKENS + ['"evt"', '"READY"', '"ERROR"', '"nonce"', '"1"', '"data"',
                                      '"message"', "\x01\x00\x00\x00", "\x02\x00\x00\x00",
                                      "\x03\x00\x00\x00", "\x00\x00\x10\x00"],
    "command_args": JSON_TOKENS + ['"__TOLM_CHANNEL__"', "4294967295", "4294967296",
                                   "-2147483649", "255", "256", "9007199254740992"],
    "site_origin": ["://", "http:", "https:", "file:", "blob:", "tolm:", "[::1]", ":443", ":80",
                    "@", "%", "/", "?", "#", "xn--"],
    "store_values": JSON_TOKENS + ['"clients"', '"game_dir"', '"client_url"', '"configs_url"',
                                   '"needs_config_repatch"', '"identity"', '"installation_id"',
                                   '"protected_signing_key"', '"pendingGameDir"', "=", "=="],
    "http_headers": ["\r\n", "\n", ":", ": ", " ", "\t", "Content-Length: ", "content-length:",
                     "Location: ", "Transfer-Encoding: chunked", "HTTP/1.1 ", "18446744073709551615",
                     "\r\n\r\n", "+", "-"],
    "patch_apply": ["patches/", ".zip", "-", "tolmmod", ".rfs", "PK\x03\x04", "PK\x01\x02",
                    "PK\x05\x06", "/", "\\", ".."],
    "configs_install": ["tolmmod", ".rfs", "PK\x03\x04", "PK\x01\x02", "PK\x05\x06", "/",
                        "\\", ".."],
    "url": ["://", "http:", "https:", "file:", "blob:", "mailto:", "[::1]", ":443", ":80", "%2e",
            "%", "..", "./", "?", "#", "@", "xn--", "\\"],
}


def dictionary_line(token):
    escaped = "".join(c if c.isprintable() and c not in '"\\' else f"\\x{ord(c):02X}"
                      for c in token)
    return f'"{escaped}"'


def main():
    shutil.rmtree(CORPUS, ignore_errors=True)
    for target, files in sorted(seeds.items()):
        folder = CORPUS / target
        folder.mkdir(parents=True)
        for name, data in sorted(files.items()):
            (folder / name).write_bytes(data)
    shutil.rmtree(DICTS, ignore_errors=True)
    DICTS.mkdir()
    for target, tokens in sorted(DICTIONARIES.items()):
        text = "".join(dictionary_line(token) + "\n" for token in dict.fromkeys(tokens))
        (DICTS / f"{target}.dict").write_text(text)
    total = sum(len(data) for files in seeds.values() for data in files.values())
    print(f"{sum(len(f) for f in seeds.values())} seeds for {len(seeds)} targets, {total} bytes")


if __name__ == "__main__":
    main()
