#!/usr/bin/env bash
# Runs one windowed test with an X server and a session bus of its own, so
# that windowed tests can run side by side: each sees only its own windows
# and screenshots only its own screen.
#   own_display.sh COMMAND [ARGS...]
# A test program asked for its list of tests needs neither and runs as it is.
set -euo pipefail
for arg in "$@"; do
  [ "$arg" = --gtest_list_tests ] && exec "$@"
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/tolm-display.XXXXXX")
xvfb=
finish() {
  if [ -n "$xvfb" ]; then
    kill "$xvfb" 2>/dev/null || true
    wait "$xvfb" 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
trap finish EXIT

# The server takes the first free display itself and writes its number.
mkfifo "$scratch/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset \
  3>"$scratch/display" 2>"$scratch/xvfb.log" &
xvfb=$!
number=
read -r number <"$scratch/display" || true
if [ -z "$number" ]; then
  echo "own_display: the X server did not start:" >&2
  cat "$scratch/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$number"
unset XAUTHORITY
status=0
dbus-run-session -- "$@" || status=$?
exit "$status"
