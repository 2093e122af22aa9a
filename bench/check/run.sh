#!/usr/bin/env bash
# The file check of generated up-to-date folders (5,000, 20,000 and 80,000
# files of 1 to 32 KiB by default), two ways each:
#  - a normal check, where `.gver` vouches for every file and only metadata is
#    read, against `find -printf '%s'` over the same tree (the floor of
#    looking at every file once);
#  - a full check, which hashes every file four at a time, against four
#    md5sum processes in parallel over lists balanced by bytes.
# Each check is measured twice:
#  - the check alone: `check_bench check` reads the listing and the manifest
#    first and times the sync it hands them to (its wall time, and the CPU
#    time of the process meanwhile beside the peer's);
#  - the whole process: `check_bench sync`, one process that fetches and reads
#    the listing (pages of 1,000 keys) and the manifest from a loopback server
#    (`check_bench serve`, on the cores the bench leaves free) and runs the
#    check once, timed like the peers; its peak resident memory is set beside
#    find's.
# Everything from the page cache.
#
#   bench/check/run.sh
#   FILES="20000 80000" RUNS=7 CPUS=0-3 bench/check/run.sh
#   CLIENT=/path/to/other/check_bench bench/check/run.sh   another build's check
# (bench/common.sh describes RUNS, CPUS and BUILD_DIR.)
set -euo pipefail
source "$(dirname "$0")/../common.sh"
counts=${FILES:-5000 20000 80000}

bench_build check_bench
bench="$bench_build_dir/bench/check_bench"
client=${CLIENT:-$bench}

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

md5sum_four() { md5sum_parallel "$game" "$work/part" 4; }
# whole MODE: one check, a whole process; its seconds into `whole` and its
# peak resident memory (MiB) into `whole_mib`, then the seconds of fetching
# the listing and the manifest alone into the notes.
whole() {
  timed whole /usr/bin/time -f %M -o "$work/rss" "$client" sync "$game" "$server_url" "$1"
  whole_mib=$(awk '{ printf "%.1f", $1 / 1024 }' "$work/rss")
  local fetch
  timed fetch "$client" fetch "$server_url"
  printf '%s\n' "$fetch" >>"$work/fetch-$count"
}
# alone MODE: the check alone; its wall and CPU seconds into `alone` and
# `alone_cpu`.
alone() {
  local times
  times=$("$client" check "$game" "$server_url" "$1") || bench_fail "check_bench check $1 failed"
  read -r alone alone_cpu <<<"$times"
}
# find's wall and CPU seconds into `peer` and `peer_cpu`, its peak resident
# memory (MiB) into `peer_mib`.
find_timed() {
  local times
  times=$(/usr/bin/time -f '%e %U %S %M' find "$game" -type f -printf '%s\n' 2>&1 >/dev/null) ||
    bench_fail "find failed"
  read -r peer user system peer_kib <<<"$times"
  peer_cpu=$(awk -v u="$user" -v s="$system" 'BEGIN { print u + s }')
  peer_mib=$(awk -v k="$peer_kib" 'BEGIN { printf "%.1f", k / 1024 }')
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
      alone normal
      whole normal
      find_timed
    else
      find_timed
      whole normal
      alone normal
    fi
    record "normal check (cached) alone, $count files, vs find -printf '%s'" s "$alone" "$peer"
    record "normal check (cached) alone, $count files: CPU time vs find's" s "$alone_cpu" \
      "$peer_cpu"
    record "normal check (cached), whole process, $count files, vs find -printf '%s'" s \
      "$whole" "$peer"
    record "normal check (cached), whole process, $count files: peak memory vs find's" MiB \
      "$whole_mib" "$peer_mib"
    if even "$round"; then
      alone full
      whole full
      timed peer md5sum_four
    else
      timed peer md5sum_four
      whole full
      alone full
    fi
    record "full check alone, $count files, vs md5sum x4" s "$alone" "$peer"
    record "full check, whole process, $count files, vs md5sum x4" s "$whole" "$peer"
    record "full check, whole process, $count files: peak memory vs find's" MiB "$whole_mib" \
      "$peer_mib"
  done
  size=$(du -sm "$game" | cut -f1)
  fetch=$(sort -n "$work/fetch-$count" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
  printf '%s files, %s MiB: listing and manifest alone (ours, median) %s s\n' \
    "$count" "$size" "$fetch" >>"$work/notes"
  stop_server
  rm -rf "$game"
done

bench_summary "file check: the check alone and the whole process against the peers' processes"
cat "$work/notes"
