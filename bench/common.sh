# Shared by the bench scripts (sourced, not run): the build of the
# bench programs, pinning to the bench cores, timing that fails the bench when
# the timed command fails, and the per-round records that bench/summary.py
# turns into one line per figure.
#
# Settings every bench reads from the environment:
#   RUNS=5        rounds; ours and the peer run back to back in each round,
#                 in alternating order
#   CPUS=4-7      the cores (taskset list) that ours and the peers share;
#                 by default the last four
#   BUILD_DIR=... the tree of the bench programs (default build-bench)

bench_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bench_build_dir=${BUILD_DIR:-$bench_root/build-bench}
bench_runs=${RUNS:-5}
if [ -z "${CPUS:-}" ]; then
  cores=$(nproc)
  if ((cores > 4)); then CPUS="$((cores - 4))-$((cores - 1))"; else CPUS="0-$((cores - 1))"; fi
fi
export LC_ALL=C # a '.' in EPOCHREALTIME and in printed numbers

if ((bench_runs < 1)); then
  echo "bench: RUNS must be at least 1" >&2
  exit 2
fi

# Builds bench targets in a tree of their own (no desktop, no tests), with
# the build type the program is made with (scripts/build release).
bench_build() {
  local log="$bench_build_dir/bench-build.log"
  mkdir -p "$bench_build_dir"
  if ! { cmake -S "$bench_root" -B "$bench_build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DTOLM_DESKTOP=OFF -DBUILD_TESTING=OFF && cmake --build "$bench_build_dir" --target "$@"; } \
      >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    bench_fail "building $* failed (the whole output: $log)"
  fi
}

# From here on this shell and everything it starts run on the bench cores.
bench_pin() {
  taskset -cp "$CPUS" $$ >/dev/null
}

# The cores the bench cores leave free (all of them when there are none), for
# the servers a bench starts beside the timed processes.
bench_free_cpus() {
  python3 - "$CPUS" "$(nproc)" <<'PY'
import sys
taken = set()
for part in sys.argv[1].split(","):
    first, _, last = part.partition("-")
    taken.update(range(int(first), int(last or first) + 1))
free = [str(c) for c in range(int(sys.argv[2])) if c not in taken]
print(",".join(free) or sys.argv[1])
PY
}

# bench_serve BENCH MANIFEST SIZES: check_bench's content server in the
# background on the free cores; its client URL into `server_url`, its process
# id into `server_pid` (the caller stops it).
bench_serve() {
  local url_file
  url_file=$(mktemp "${TMPDIR:-/tmp}/tolm-bench-url.XXXXXX")
  taskset -c "$(bench_free_cpus)" "$1" serve "$2" "$3" >"$url_file" &
  server_pid=$!
  local i
  for ((i = 0; i < 600; i++)); do
    [ -s "$url_file" ] && break
    kill -0 "$server_pid" 2>/dev/null || bench_fail "the content server did not start"
    sleep 0.1
  done
  server_url=$(head -n 1 "$url_file")
  rm -f "$url_file"
  [ -n "$server_url" ] || bench_fail "the content server did not start"
}

bench_fail() {
  echo "bench: $*" >&2
  exit 1
}

# timed VAR COMMAND...: the wall time of COMMAND in seconds into VAR. Its
# output is dropped; its failure ends the bench.
timed() {
  local -n timed_into=$1
  shift
  local start=${EPOCHREALTIME/./} end status=0
  "$@" >/dev/null || status=$?
  end=${EPOCHREALTIME/./}
  ((status == 0)) || bench_fail "'$*' failed (status $status)"
  printf -v timed_into '%d.%06d' $(((end - start) / 1000000)) $(((end - start) % 1000000))
}

# Waits for every given process id; any failure ends the bench.
wait_all() {
  local pid
  for pid in "$@"; do wait "$pid" || bench_fail "a background job failed"; done
}

# md5sum_parallel FOLDER LIST_PREFIX COUNT: one md5sum process per list of
# NUL-separated names (LIST_PREFIX0, LIST_PREFIX1, …), all at once, in FOLDER.
md5sum_parallel() {
  local i pids=()
  for ((i = 0; i < $3; i++)); do
    (cd "$1" && xargs -0 md5sum <"$2$i" >/dev/null) &
    pids+=($!)
  done
  wait_all "${pids[@]}"
}

bench_results=""
# record FIGURE UNIT OURS PEER: one round of one figure.
record() {
  [ -n "$bench_results" ] || bench_fail "record before bench_start"
  printf '%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" >>"$bench_results"
}

# bench_start WORK_DIR: results go under the work folder.
bench_start() {
  bench_results="$1/results.tsv"
  : >"$bench_results"
  bench_load_before=$(cut -d' ' -f1-3 /proc/loadavg)
}

# even ROUND: true on every other round, so ours goes first in half of them.
even() { (($1 % 2 == 0)); }

bench_summary() {  # TITLE
  printf '%s\n' "$1"
  printf 'cores %s, %s rounds; load average before %s, after %s\n' "$CPUS" "$bench_runs" \
    "$bench_load_before" "$(cut -d' ' -f1-3 /proc/loadavg)"
  python3 "$bench_root/bench/summary.py" "$bench_results"
}
