#!/usr/bin/env bash
# Full verification of a generated game folder (at least 2 GiB, from the page
# cache) against md5sum over the same files, once as one process and once as
# four processes in parallel. Prints the times and the ratios; a ratio below 1
# means the verification was faster.
#
#   bench/verify/run.sh                 # 2200 MiB in a temporary folder
#   TOTAL_MIB=4096 RUNS=5 bench/verify/run.sh
#   BUILD_DIR=/path/to/release-build bench/verify/run.sh   (default: build-bench)
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
total_mib=${TOTAL_MIB:-2200}
runs=${RUNS:-3}

if ((total_mib < 2048)); then
  echo "TOTAL_MIB must be at least 2048" >&2
  exit 2
fi

# The bench program is compiled against the project's static libraries from a
# release build of its own.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLM_DESKTOP=OFF \
  -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --target tolm_files >/dev/null
bench="$build/verify_bench"
# shellcheck disable=SC2046
g++ -std=c++23 -O2 -DNDEBUG -DASIO_STANDALONE -DASIO_NO_DEPRECATED -I"$root/src" \
  "$root/bench/verify/verify_bench.cpp" "$build/libtolm_files.a" "$build/libtolm_base.a" \
  $(pkg-config --cflags --libs libzip zlib fmt libcurl libsodium) -lpugixml -lcrypto -pthread \
  -o "$bench"

work=$(mktemp -d "${TMPDIR:-/tmp}/tolm-verify-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
game="$work/game"

"$bench" generate "$game" "$work/manifest.json" "$total_mib"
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

ours() { "$bench" verify "$game" "$work/manifest.json"; }
md5sum_one() { (cd "$game" && xargs -0 md5sum <"$work/all"); }
md5sum_four() {
  (
    cd "$game"
    for i in 0 1 2 3; do xargs -0 md5sum <"$work/part$i" >/dev/null & done
    wait
  )
}

min_of() { awk -v a="$1" -v b="$2" 'BEGIN { print (b == "" || a < b) ? a : b }'; }

# Rounds interleave the three so that a change in machine load hits all alike.
t_ours="" t_one="" t_four=""
for ((round = 0; round < runs; round++)); do
  t_ours=$(min_of "$(seconds_of ours)" "$t_ours")
  t_one=$(min_of "$(seconds_of md5sum_one)" "$t_one")
  t_four=$(min_of "$(seconds_of md5sum_four)" "$t_four")
done

size=$(du -sm "$game" | cut -f1)
files=$(tr -cd '\0' <"$work/all" | wc -c)
printf 'folder: %s files, %s MiB; best of %s runs\n' "$files" "$size" "$runs"
printf 'full verification (4 at once): %.3f s\n' "$t_ours"
printf 'md5sum, one process:           %.3f s\n' "$t_one"
printf 'md5sum, four processes:        %.3f s\n' "$t_four"
awk -v o="$t_ours" -v a="$t_one" -v b="$t_four" 'BEGIN {
  printf "ratio verification / md5sum x1: %.3f\n", o / a
  printf "ratio verification / md5sum x4: %.3f\n", o / b
}'
