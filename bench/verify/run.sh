#!/usr/bin/env bash
# Full verification of a generated game folder (at least 2 GiB: eight large
# archives and many small files, from the page cache) against md5sum over the
# same files, as four processes in parallel over lists balanced by bytes and
# as one process. Ours is the full check itself: it fetches the listing and
# the manifest from a loopback server (`check_bench serve`, on the cores the
# bench leaves free), hashes every file (four at a time, the largest first) and
# writes `.gver`. Both sides are timed as whole processes: ours is
# `check_bench sync`, one process that runs the check once.
#
#   bench/verify/run.sh
#   TOTAL_MIB=4096 RUNS=7 CPUS=0-3 bench/verify/run.sh
# (bench/common.sh describes RUNS, CPUS and BUILD_DIR.)
set -euo pipefail
source "$(dirname "$0")/../common.sh"
total_mib=${TOTAL_MIB:-2200}

if ((total_mib < 2048)); then
  echo "TOTAL_MIB must be at least 2048" >&2
  exit 2
fi

bench_build check_bench
bench="$bench_build_dir/bench/check_bench"

work=$(mktemp -d "${TMPDIR:-/tmp}/tolm-verify-bench.XXXXXX")
server_pid=""
trap '[ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true; rm -rf "$work"' EXIT
game="$work/game"
bench_start "$work"

"$bench" generate-mixed "$game" "$work/manifest.json" "$work/sizes" "$total_mib" >/dev/null
"$bench" split "$game" "$work/part" 4
(cd "$game" && find . -type f -print0 >"$work/all")
# Everything from the page cache: read it all once before timing.
(cd "$game" && xargs -0 cat <"$work/all" >/dev/null)
bench_serve "$bench" "$work/manifest.json" "$work/sizes"
bench_pin

# ours: one full check, a whole process; its seconds into `t_ours`.
ours() { timed t_ours "$bench" sync "$game" "$server_url" full; }
md5sum_one() { (cd "$game" && xargs -0 md5sum <"$work/all" >/dev/null); }
md5sum_four() { md5sum_parallel "$game" "$work/part" 4; }

for ((round = 0; round < bench_runs; round++)); do
  if even "$round"; then
    ours
    timed t_four md5sum_four
    timed t_one md5sum_one
  else
    timed t_one md5sum_one
    timed t_four md5sum_four
    ours
  fi
  record "full verification (the full check) vs md5sum x4" s "$t_ours" "$t_four"
  record "full verification (the full check) vs md5sum x1" s "$t_ours" "$t_one"
done

files=$(tr -cd '\0' <"$work/all" | wc -c)
bench_summary "full verification: $files files, $(du -sm "$game" | cut -f1) MiB; ours and the peers timed as whole processes"
