#!/usr/bin/env bash
# Full verification of a generated game folder (at least 2 GiB: eight large
# archives and many small files, from the page cache) against md5sum over the
# same files, as four processes in parallel over lists balanced by bytes and
# as one process. Every side is timed as a whole process; ours reads the
# manifest and hashes every file four at a time as the full check does.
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

bench_build verify_bench
bench="$bench_build_dir/bench/verify_bench"

work=$(mktemp -d "${TMPDIR:-/tmp}/tolm-verify-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
game="$work/game"
bench_start "$work"

"$bench" generate "$game" "$work/manifest.json" "$total_mib" >/dev/null
"$bench" split "$game" "$work/part" 4
(cd "$game" && find . -type f -print0 >"$work/all")
# Everything from the page cache: read it all once before timing.
(cd "$game" && xargs -0 cat <"$work/all" >/dev/null)
bench_pin

ours() { "$bench" verify "$game" "$work/manifest.json"; }
md5sum_one() { (cd "$game" && xargs -0 md5sum <"$work/all" >/dev/null); }
md5sum_four() { md5sum_parallel "$game" "$work/part" 4; }

for ((round = 0; round < bench_runs; round++)); do
  if even "$round"; then
    timed t_ours ours
    timed t_four md5sum_four
    timed t_one md5sum_one
  else
    timed t_one md5sum_one
    timed t_four md5sum_four
    timed t_ours ours
  fi
  record "full verification vs md5sum x4" s "$t_ours" "$t_four"
  record "full verification vs md5sum x1" s "$t_ours" "$t_one"
done

files=$(tr -cd '\0' <"$work/all" | wc -c)
bench_summary "full verification: $files files, $(du -sm "$game" | cut -f1) MiB; every side timed as a whole process"
