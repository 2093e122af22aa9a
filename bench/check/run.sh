#!/usr/bin/env bash
# The file check of a generated up-to-date folder of 20,000 files, twice:
#  - a normal check, where `.gver` vouches for every file and only metadata is
#    read, against `find -printf '%s'` over the same tree (the floor of
#    looking at every file once);
#  - a full check, which hashes every file four at a time, against four
#    md5sum processes in parallel over lists balanced by bytes.
# The checks include reading the listing (20 pages) and the manifest from a
# loopback server. Prints the times and the ratios; a ratio below 1 means the
# check was faster.
#
#   bench/check/run.sh
#   FILES=50000 RUNS=5 bench/check/run.sh
#   BUILD_DIR=/path/to/release-build bench/check/run.sh   (default: build-bench)
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
files=${FILES:-20000}
runs=${RUNS:-3}
export no_proxy=127.0.0.1,localhost

# The bench program is compiled against the project's static libraries from a
# release build of its own.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLM_DESKTOP=OFF \
  -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --target tolm_files >/dev/null
bench="$build/check_bench"
# shellcheck disable=SC2046
g++ -std=c++23 -O2 -DNDEBUG -DASIO_STANDALONE -DASIO_NO_DEPRECATED -I"$root/src" \
  "$root/bench/check/check_bench.cpp" "$build/libtolm_files.a" "$build/libtolm_base.a" \
  $(pkg-config --cflags --libs libzip zlib fmt libcurl libsodium cpp-httplib) -lpugixml -lcrypto \
  -pthread -o "$bench"

work=$(mktemp -d "${TMPDIR:-/tmp}/tolm-check-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
game="$work/game"

"$bench" generate "$game" "$work/manifest.json" "$files"
"$bench" split "$game" "$work/part" 4
(cd "$game" && find . -type f -print0 >"$work/all")
# Everything from the page cache: read it all once before timing.
(cd "$game" && xargs -0 cat <"$work/all" >/dev/null)

seconds_of() {
  local start end
  start=$EPOCHREALTIME
  "$@" >/dev/null
  end=$EPOCHREALTIME
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f", b - a }'
}
min_of() { awk -v a="$1" -v b="$2" 'BEGIN { print (b == "" || a < b) ? a : b }'; }

find_sizes() { find "$game" -type f -printf '%s\n'; }
md5sum_four() {
  (
    cd "$game"
    for i in 0 1 2 3; do xargs -0 md5sum <"$work/part$i" >/dev/null & done
    wait
  )
}

# The checks time themselves (one sync call, best of RUNS); the peers are
# timed here, best of RUNS, interleaved so that load changes hit both alike.
t_find="" t_four="" t_normal="" t_full="" t_fetch=""
for ((round = 0; round < runs; round++)); do
  read -r normal fetch < <("$bench" check "$game" "$work/manifest.json" normal 1)
  t_normal=$(min_of "$normal" "$t_normal")
  t_fetch=$(min_of "$fetch" "$t_fetch")
  t_find=$(min_of "$(seconds_of find_sizes)" "$t_find")
  read -r full fetch < <("$bench" check "$game" "$work/manifest.json" full 1)
  t_full=$(min_of "$full" "$t_full")
  t_fetch=$(min_of "$fetch" "$t_fetch")
  t_four=$(min_of "$(seconds_of md5sum_four)" "$t_four")
done

size=$(du -sm "$game" | cut -f1)
printf 'folder: %s files, %s MiB; best of %s runs; load average: %s\n' "$files" "$size" "$runs" \
  "$(cut -d' ' -f1-3 /proc/loadavg)"
printf 'normal check (cached):   %.3f s\n' "$t_normal"
printf '  listing and manifest alone:   %.3f s\n' "$t_fetch"
printf "find -printf '%%s':       %.3f s\n" "$t_find"
printf 'full check (4 at once):  %.3f s\n' "$t_full"
printf 'md5sum, four processes:  %.3f s\n' "$t_four"
awk -v n="$t_normal" -v f="$t_find" -v c="$t_full" -v m="$t_four" 'BEGIN {
  printf "ratio normal check / find: %.3f\n", n / f
  printf "ratio full check / md5sum x4: %.3f\n", c / m
}'
