#!/usr/bin/env bash
# The file check of generated up-to-date folders (5,000, 20,000 and 80,000
# files of 1 to 32 KiB by default), two ways each:
#  - a normal check, where `.gver` vouches for every file and only metadata is
#    read, against `find -printf '%s'` over the same tree (the floor of
#    looking at every file once);
#  - a full check, which hashes every file four at a time, against four
#    md5sum processes in parallel over lists balanced by bytes.
# The checks include fetching and reading the listing (pages of 1,000 keys)
# and the manifest from a loopback server (`check_bench serve`, on the cores
# the bench leaves free). Both sides are timed as whole processes: ours is
# `check_bench sync`, one process that runs the check once. Everything from
# the page cache.
#
#   bench/check/run.sh
#   FILES="20000 80000" RUNS=7 CPUS=0-3 bench/check/run.sh
# (bench/common.sh describes RUNS, CPUS and BUILD_DIR.)
set -euo pipefail
source "$(dirname "$0")/../common.sh"
counts=${FILES:-5000 20000 80000}

bench_build check_bench
bench="$bench_build_dir/bench/check_bench"

work=$(mktemp -d "${TMPDIR:-/tmp}/tolm-check-bench.XXXXXX")
server_pid=""
stop_server() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  server_pid=""
}
trap 'stop_server; rm -rf "$work"' EXIT
bench_start "$work"
bench_pin

find_sizes() { find "$game" -type f -printf '%s\n'; }
md5sum_four() { md5sum_parallel "$game" "$work/part" 4; }
# check MODE: one check, a whole process; its seconds into `ours`, then the
# seconds of fetching the listing and the manifest alone into the notes.
check() {
  timed ours "$bench" sync "$game" "$server_url" "$1"
  local fetch
  timed fetch "$bench" fetch "$server_url"
  printf '%s\n' "$fetch" >>"$work/fetch-$count"
}

for count in $counts; do
  game="$work/game-$count"
  "$bench" generate "$game" "$work/manifest.json" "$work/sizes" "$count" >/dev/null
  "$bench" split "$game" "$work/part" 4
  # Everything from the page cache: read it all once before timing.
  (cd "$game" && find . -type f -print0 | xargs -0 cat >/dev/null)
  bench_serve "$bench" "$work/manifest.json" "$work/sizes"
  "$bench" sync "$game" "$server_url" normal >/dev/null  # `.gver`

  for ((round = 0; round < bench_runs; round++)); do
    if even "$round"; then
      check normal
      timed peer find_sizes
    else
      timed peer find_sizes
      check normal
    fi
    record "normal check (cached), $count files, vs find -printf '%s'" s "$ours" "$peer"
    if even "$round"; then
      check full
      timed peer md5sum_four
    else
      timed peer md5sum_four
      check full
    fi
    record "full check, $count files, vs md5sum x4" s "$ours" "$peer"
  done
  size=$(du -sm "$game" | cut -f1)
  fetch=$(sort -n "$work/fetch-$count" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
  printf '%s files, %s MiB: listing and manifest alone (ours, median) %s s\n' \
    "$count" "$size" "$fetch" >>"$work/notes"
  stop_server
  rm -rf "$game"
done

bench_summary "file check: ours and the peers timed as whole processes"
cat "$work/notes"
