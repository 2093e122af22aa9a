#!/usr/bin/env bash
# Full verification of a generated game folder (at least 2 GiB: eight large
# archives and many small files, from the page cache) against md5sum over the
# same files, as four processes in parallel over lists balanced by bytes and
# as one process. Ours is the full check itself: it fetches the listing and
# the manifest from a loopback server in the bench process, hashes every file
# (four at a time, the largest first) and writes `.gver`; it is timed inside
# that process around the sync call, the peers as whole processes.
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
trap 'rm -rf "$work"' EXIT
game="$work/game"
bench_start "$work"

"$bench" generate-mixed "$game" "$work/manifest.json" "$work/sizes" "$total_mib" >/dev/null
"$bench" split "$game" "$work/part" 4
(cd "$game" && find . -type f -print0 >"$work/all")
# Everything from the page cache: read it all once before timing.
(cd "$game" && xargs -0 cat <"$work/all" >/dev/null)
bench_pin

# ours: one full check; its seconds into `t_ours`.
ours() {
  "$bench" check "$game" "$work/manifest.json" "$work/sizes" full >"$work/check.out" ||
    bench_fail "the full check failed"
  read -r t_ours _ <"$work/check.out"
}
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
bench_summary "full verification: $files files, $(du -sm "$game" | cut -f1) MiB; ours timed around the sync call, peers as whole processes"
