#!/usr/bin/env python3
"""The demo world of `scripts/run --demo`, on loopback only.

    world.py OUT --game-dir DIR [--rate BYTES] [--started-at SECONDS]
             [--tour --shot-tool PROGRAM --artifacts DIR]

Builds the distribution into OUT from the texts in demo/distribution and
demo/configs (a folder named like an archive, `gui.rfs/` or `music.zip/`,
becomes that ZIP archive; a `.bulk` file becomes a large file of generated
bytes; the stand-in TolmClient.exe is compiled from demo/client with the
mingw-w64 compiler), then serves:

  the site            demo/site, /version, /demo/config.json, the tour's reports
  the content server  /client/: bucket listing (paged by marker),
                      client.manifest.json, the files with byte ranges
  the config server   /api/client-configs/download with its ETag

Files are sent at a limited rate, so that a person can watch the progress and
press pause. One JSON line with the three addresses is printed once they all
listen. Ends on SIGTERM or SIGINT, or when the tour reports its end (the exit
code then says whether the tour succeeded).

Standard library only: the demo must not wait for the test build.
"""
import argparse
import base64
import hashlib
import http.server
import json
import shutil
import signal
import subprocess
import sys
import threading
import time
import urllib.parse
import zipfile
from pathlib import Path
from xml.sax.saxutils import escape

HERE = Path(__file__).resolve().parent
ZIP_TIME = (1980, 1, 1, 0, 0, 0)
ARCHIVE_SUFFIXES = (".rfs", ".zip")
CHUNK = 32 * 1024
CLIENT_KEY = "main"
SERVER = {"name": "Рассвет (демо)", "ip": "127.0.0.1", "port": 7001, "id": 1}


def say(text):
    print(f"демо: {text}", file=sys.stderr, flush=True)


# ---- the distribution


def zip_folder(folder, target):
    """A ZIP of every file under `folder`, the same bytes on every run."""
    with zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as archive:
        for path in sorted(p for p in folder.rglob("*") if p.is_file()):
            info = zipfile.ZipInfo(path.relative_to(folder).as_posix(), ZIP_TIME)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o644 << 16
            archive.writestr(info, path.read_bytes())


def bulk_file(spec, target):
    """`size` bytes of SHA-256 blocks of `seed`: large, incompressible, fixed."""
    fields = {}
    for line in spec.read_text(encoding="utf-8").splitlines():
        if line.strip() and not line.lstrip().startswith("#"):
            key, _, value = line.partition("=")
            fields[key.strip()] = value.strip()
    size = int(fields["size"])
    seed = fields["seed"].encode("utf-8")
    data = bytearray()
    counter = 0
    while len(data) < size:
        data += hashlib.sha256(seed + counter.to_bytes(8, "big")).digest()
        counter += 1
    target.write_bytes(bytes(data[:size]))


def build_tree(source, target):
    target.mkdir(parents=True, exist_ok=True)
    for entry in sorted(source.iterdir()):
        if entry.is_dir() and entry.name.endswith(ARCHIVE_SUFFIXES):
            zip_folder(entry, target / entry.name)
        elif entry.is_dir():
            build_tree(entry, target / entry.name)
        elif entry.name.endswith(".bulk"):
            bulk_file(entry, target / entry.name[: -len(".bulk")])
        else:
            shutil.copyfile(entry, target / entry.name)


def build_client(target):
    compiler = shutil.which("x86_64-w64-mingw32-gcc")
    if compiler is None:
        sys.exit("демо: нет компилятора x86_64-w64-mingw32-gcc (его ставит scripts/setup --demo)")
    subprocess.run(
        [compiler, "-Os", "-s", "-mwindows", "-municode", "-o", str(target),
         str(HERE / "client" / "tolm_client.c")],
        check=True)


def build_world(out):
    if out.exists():
        shutil.rmtree(out)
    client = out / "client"
    build_tree(HERE / "distribution", client)
    build_client(client / "TolmClient.exe")
    zip_folder(HERE / "configs", out / "configs.zip")
    return client, out / "configs.zip"


def md5_of(path):
    return hashlib.md5(path.read_bytes()).hexdigest()


class Distribution:
    def __init__(self, root):
        self.root = root
        self.files = {}  # key -> (path, size, md5)
        for path in sorted(p for p in root.rglob("*") if p.is_file()):
            key = path.relative_to(root).as_posix()
            self.files[key] = (path, path.stat().st_size, md5_of(path))
        self.manifest = json.dumps(
            {"version": 1,
             "files": {key: {"md5": md5, "size": size}
                       for key, (_, size, md5) in self.files.items()}},
            ensure_ascii=False, indent=1).encode("utf-8")

    def listing(self, marker, page_size):
        keys = [key for key in self.files if marker is None or key > marker]
        page = keys[:page_size]
        truncated = len(keys) > page_size
        parts = ['<?xml version="1.0" encoding="UTF-8"?>\n<ListBucketResult>',
                 "<Name>client</Name>", f"<Marker>{escape(marker or '')}</Marker>",
                 f"<MaxKeys>{page_size}</MaxKeys>",
                 f"<IsTruncated>{'true' if truncated else 'false'}</IsTruncated>"]
        if truncated:
            parts.append(f"<NextMarker>{escape(page[-1])}</NextMarker>")
        for key in page:
            _, size, md5 = self.files[key]
            parts.append(f'<Contents><Key>{escape(key)}</Key><ETag>"{md5}"</ETag>'
                         f"<Size>{size}</Size></Contents>")
        parts.append("</ListBucketResult>\n")
        return "\n".join(parts).encode("utf-8")


# ---- serving


class Throttle:
    """One rate for everything a server sends, shared by its connections."""

    def __init__(self, bytes_per_second):
        self.rate = bytes_per_second
        self.lock = threading.Lock()
        self.free_at = time.monotonic()

    def take(self, count):
        if self.rate <= 0:
            return
        with self.lock:
            start = max(time.monotonic(), self.free_at)
            self.free_at = start + count / self.rate
            done_at = self.free_at
        delay = done_at - time.monotonic()
        if delay > 0:
            time.sleep(delay)


def byte_range(header, size):
    """(first, last) of a single "bytes=" range, None for the whole file, or
    "bad" for a range that cannot be served."""
    if not header:
        return None
    unit, _, spec = header.partition("=")
    if unit.strip() != "bytes" or "," in spec:
        return "bad"
    first, _, last = spec.strip().partition("-")
    try:
        if first == "":
            count = int(last)
            if count <= 0:
                return "bad"
            return max(0, size - count), size - 1
        first = int(first)
        last = int(last) if last else size - 1
    except ValueError:
        return "bad"
    if first >= size or last < first:
        return "bad"
    return first, min(last, size - 1)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "TolmDemo"

    def log_message(self, format, *args):  # the console is for the tour's lines
        pass

    def send_body(self, status, body, content_type, headers=(), head=False):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        if not head:
            self.wfile.write(body)

    def send_json(self, value, status=200):
        self.send_body(status, json.dumps(value, ensure_ascii=False).encode("utf-8"),
                       "application/json; charset=utf-8")

    def not_found(self):
        self.send_body(404, "не найдено\n".encode("utf-8"), "text/plain; charset=utf-8")

    def send_file(self, path, content_type, headers=(), head=False):
        size = path.stat().st_size
        wanted = byte_range(self.headers.get("Range"), size)
        if wanted == "bad":
            self.send_body(416, b"", "text/plain", [("Content-Range", f"bytes */{size}")])
            return
        first, last = wanted if wanted else (0, size - 1)
        self.send_response(206 if wanted else 200)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(last - first + 1 if size else 0))
        self.send_header("Accept-Ranges", "bytes")
        if wanted:
            self.send_header("Content-Range", f"bytes {first}-{last}/{size}")
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        if head or size == 0:
            return
        with open(path, "rb") as source:
            source.seek(first)
            left = last - first + 1
            while left > 0:
                chunk = source.read(min(CHUNK, left))
                if not chunk:
                    break
                self.server.throttle.take(len(chunk))
                self.wfile.write(chunk)
                left -= len(chunk)

    def do_HEAD(self):
        self.handle_get(head=True)

    def do_GET(self):
        self.handle_get(head=False)

    def handle_get(self, head):
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        self.route(urllib.parse.unquote(url.path), query, head)


class ContentHandler(Handler):
    def route(self, path, query, head):
        world = self.server.world
        if path in ("/client", "/client/"):
            page = world.distribution.listing(query.get("marker"), world.page_size)
            self.send_body(200, page, "application/xml", head=head)
        elif path == "/client/client.manifest.json":
            self.send_body(200, world.distribution.manifest, "application/json", head=head)
        elif path.startswith("/client/") and path[len("/client/"):] in world.distribution.files:
            file, _, md5 = world.distribution.files[path[len("/client/"):]]
            self.send_file(file, "application/octet-stream", [("ETag", f'"{md5}"')], head)
        else:
            self.not_found()


class ConfigsHandler(Handler):
    def route(self, path, query, head):
        world = self.server.world
        if path == "/api/client-configs/download":
            self.send_file(world.configs, "application/zip", [("ETag", world.configs_etag)], head)
        else:
            self.not_found()


class SiteHandler(Handler):
    TYPES = {".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8",
             ".css": "text/css; charset=utf-8", ".png": "image/png"}

    def route(self, path, query, head):
        world = self.server.world
        if path == "/version":
            self.send_json({"buildId": "demo"})
        elif path == "/demo/config.json":
            self.send_json(world.page_config())
        elif path == "/demo/shown":
            world.window_shown()
            self.send_json(None)
        elif path.startswith("/tour/"):
            self.send_json(world.tour_report(path[len("/tour/"):], query))
        else:
            site = HERE / "site"
            file = (site / (path.lstrip("/") or "index.html")).resolve()
            if site not in file.parents or not file.is_file():
                self.not_found()
                return
            self.send_file(file, self.TYPES.get(file.suffix, "application/octet-stream"),
                           head=head)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # The launcher hangs up once it has what it wanted (a range probe, the
        # configuration archive's headers): nothing to report.
        if not isinstance(sys.exc_info()[1], ConnectionError):
            super().handle_error(request, client_address)


class World:
    def __init__(self, args):
        self.args = args
        client, configs = build_world(Path(args.out))
        self.distribution = Distribution(client)
        self.configs = configs
        self.configs_etag = f'"{md5_of(configs)}"'
        self.page_size = 1000
        self.finished = threading.Event()
        self.tour_ok = False
        self.shown_once = False
        self.servers = {}
        for name, handler in (("site", SiteHandler), ("content", ContentHandler),
                              ("configs", ConfigsHandler)):
            server = Server(("127.0.0.1", 0), handler)
            server.world = self
            # Only the files are slowed down; the site is a web page.
            server.throttle = Throttle(args.rate if name == "content" else 0)
            self.servers[name] = server

    def url(self, name):
        host, port = self.servers[name].server_address[:2]
        return f"http://{host}:{port}"

    def page_config(self):
        configs_url = self.url("configs")
        ticket = {"args": "--close-after=20" if self.args.tour else "",
                  "config_url": configs_url, "server_ip": SERVER["ip"],
                  "server_id": SERVER["id"], "server_port": SERVER["port"]}
        return {
            "clientKey": CLIENT_KEY,
            "clientUrl": self.url("content") + "/client",
            "configsUrl": configs_url,
            "gameDir": self.args.game_dir,
            "serverName": SERVER["name"],
            "ticket": base64.b64encode(json.dumps(ticket).encode("utf-8")).decode("ascii"),
            "tour": self.args.tour,
        }

    def window_shown(self):
        if self.shown_once:
            return
        self.shown_once = True
        if self.args.started_at:
            say(f"окно лаунчера открыто через {time.time() - self.args.started_at:.1f} с "
                "после запуска scripts/run")

    def tour_report(self, kind, query):
        if kind == "log":
            say(f"тур: {query.get('text', '')}")
            return None
        if kind == "shot":
            name = "".join(c for c in query.get("name", "shot") if c.isalnum() or c in "-_")
            return self.screenshot(name)
        if kind == "done":
            self.tour_ok = query.get("ok") == "1"
            say(f"тур {'пройден' if self.tour_ok else 'не пройден'}: {query.get('text', '')}")
            self.finished.set()
            return None
        return None

    def screenshot(self, name):
        if not self.args.shot_tool:
            return {"file": None}
        target = Path(self.args.artifacts) / f"demo-{name}.png"
        target.parent.mkdir(parents=True, exist_ok=True)
        done = subprocess.run([self.args.shot_tool, "screenshot", str(target)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=90)
        if done.returncode != 0:
            say(f"снимок {target.name} не сохранён")
            return {"file": None}
        say(f"снимок {target}")
        return {"file": str(target)}

    def serve(self):
        for server in self.servers.values():
            threading.Thread(target=server.serve_forever, daemon=True).start()
        print(json.dumps({name: self.url(name) for name in self.servers}), flush=True)
        timeout = self.args.tour_timeout if self.args.tour else None
        if not self.finished.wait(timeout):
            say(f"тур не закончился за {timeout} с")
            return 2
        return 0 if self.tour_ok else 1


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out", help="folder for the generated distribution")
    parser.add_argument("--game-dir", required=True, help="folder the page suggests")
    parser.add_argument("--rate", type=int, default=1_048_576, help="content bytes per second")
    parser.add_argument("--started-at", type=float, default=0.0,
                        help="when the run began (seconds since the epoch)")
    parser.add_argument("--tour", action="store_true", help="the page runs the scripted tour")
    parser.add_argument("--tour-timeout", type=float, default=600.0)
    parser.add_argument("--shot-tool", help="program that saves a screenshot: TOOL screenshot FILE")
    parser.add_argument("--artifacts", default=".", help="folder for the screenshots")
    args = parser.parse_args()

    world = World(args)
    stop = threading.Event()

    def on_signal(*_):
        world.finished.set()
        stop.set()

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    code = world.serve()
    sys.exit(0 if stop.is_set() else code)


if __name__ == "__main__":
    main()
