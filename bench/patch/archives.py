#!/usr/bin/env python3
"""The archives of bench/patch/run, and the check of every patched result.

    archives.py make WORK
        WORK/big: bench.rfs (512 entries of 1 MiB with 20 small text entries
        among them) and new/ (20 replacement files);
        WORK/many: bench.rfs (20,000 entries of 1 to 8 KiB) and new/ (2,000
        replacement files, every tenth name);
        each with expected.json: name -> [size, CRC-32] of the patched archive.
    archives.py check ARCHIVE EXPECTED
        the archive holds exactly the expected names, each with the expected
        size and CRC-32, and every entry's data reads back with that CRC.
"""
import base64
import json
import os
import random
import sys
import zipfile
import zlib


def text_bytes(rng, size):
    """Compressible like game data: base64 lines of random bytes."""
    raw = base64.b64encode(rng.randbytes(size * 3 // 4 + 3))[:size]
    return b"\n".join(raw[i:i + 76] for i in range(0, len(raw), 76))[:size]


def write_case(folder, entries, replacements):
    os.makedirs(os.path.join(folder, "new"))
    with zipfile.ZipFile(os.path.join(folder, "bench.rfs"), "w") as archive:
        for name, data, method in entries:
            archive.writestr(zipfile.ZipInfo(name, (2020, 1, 1, 0, 0, 0)), data,
                             compress_type=method)
    expected = {name: [len(data), zlib.crc32(data)] for name, data, _ in entries}
    for name, data in replacements:
        with open(os.path.join(folder, "new", name), "wb") as out:
            out.write(data)
        expected[name] = [len(data), zlib.crc32(data)]
    with open(os.path.join(folder, "expected.json"), "w") as out:
        json.dump(expected, out)


def make(work):
    rng = random.Random(20240601)
    big = []
    for i in range(512):
        big.append((f"data/{i:04}.bin", rng.randbytes(1 << 20), zipfile.ZIP_STORED))
        if i % 25 == 0 and i // 25 < 20:
            big.append((f"f{i // 25:02}.txt", f"old {i}\n".encode() * 200, zipfile.ZIP_DEFLATED))
    write_case(os.path.join(work, "big"), big,
               [(f"f{i:02}.txt", f"new {i}\n".encode() * 300) for i in range(20)])

    many = [(f"d{i:05}.dat", text_bytes(rng, rng.randint(1024, 8192)), zipfile.ZIP_DEFLATED)
            for i in range(20000)]
    write_case(os.path.join(work, "many"), many,
               [(f"d{i:05}.dat", text_bytes(rng, rng.randint(1024, 8192)))
                for i in range(0, 20000, 10)])


def check(path, expected_path):
    with open(expected_path) as source:
        expected = json.load(source)
    with zipfile.ZipFile(path) as archive:
        infos = archive.infolist()
        names = [info.filename for info in infos]
        if len(names) != len(set(names)) or set(names) != set(expected):
            raise SystemExit(f"{path}: the entry names differ from the expected ones")
        for info in infos:
            if [info.file_size, info.CRC] != expected[info.filename]:
                raise SystemExit(f"{path}: {info.filename} differs from the expected entry")
        bad = archive.testzip()
        if bad is not None:
            raise SystemExit(f"{path}: {bad} does not read back")


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "make":
        make(sys.argv[2])
    elif len(sys.argv) == 4 and sys.argv[1] == "check":
        check(sys.argv[2], sys.argv[3])
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main()
