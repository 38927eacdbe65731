#!/usr/bin/env bash
# Runs a command on a display like a player's: the current one when there is one, otherwise a
# virtual screen of its own (1920x1080) with a small window manager (metacity) on it. Both are
# stopped when the command ends, whatever its status, which is this script's status.
#
#   scripts/with-display.sh [--new] COMMAND [ARGUMENT...]
#
# --new: a virtual screen of its own even when there is a display, so that the command's keys and
# clicks cannot meet another's.
set -euo pipefail

new=0
if [ "${1:-}" = --new ]; then
  new=1
  shift
fi
if [ -n "${DISPLAY:-}" ] && [ "$new" = 0 ]; then
  exec "$@"
fi
unset XAUTHORITY
for tool in Xvfb metacity xprop; do
  command -v "$tool" >/dev/null || { echo "with-display.sh: $tool is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
done

work=$(mktemp -d)
xvfb_pid=""
wm_pid=""
stop() {
  [ -n "$1" ] || return 0
  kill -TERM "$1" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
cleanup() {
  stop "$wm_pid"
  stop "$xvfb_pid"
  rm -rf "$work"
}
trap cleanup EXIT
die() {
  echo "with-display.sh: $*" >&2
  exit 1
}

# -noreset: a server that resets when its last client leaves refuses connections meanwhile, and
# the launcher's GL probe is a first client that leaves at once.
# -r: no key repeat. A test's key is pressed and released by two requests, and on a loaded machine
# the release was seen coming after the repeat delay (0.66 s), which typed the key three times.
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset -r 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 300); do
  [ -s "$work/display" ] && break
  kill -0 "$xvfb_pid" 2>/dev/null || die "Xvfb did not start: $(cat "$work/xvfb.log")"
  sleep 0.1
done
[ -s "$work/display" ] || die "Xvfb did not report its display within 30 s"
export DISPLAY=":$(head -n 1 "$work/display")"

# Without compositing, as a small window manager on an old laptop runs. It is ready once it has
# named itself on the root window.
metacity --sm-disable --no-composite >"$work/wm.log" 2>&1 &
wm_pid=$!
for _ in $(seq 300); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
  kill -0 "$wm_pid" 2>/dev/null || die "metacity did not start: $(cat "$work/wm.log")"
  sleep 0.1
done
xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' || die "metacity did not start within 30 s"

status=0
"$@" || status=$?
exit "$status"
