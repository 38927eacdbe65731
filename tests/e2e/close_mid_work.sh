#!/usr/bin/env bash
# Closing the launcher while it works: the stack serves the package slowly and holds the game
# server's address, so every close lands in the middle of a package download and of a
# player-count query. Each round starts the real launcher, types a name, presses PLAY, waits for
# the download to be under way and clicks the page's close button; the program must end with
# status 0 and without a sanitizer report.
#
#   tests/e2e/close_mid_work.sh BUILD_DIR [ROUNDS]
set -euo pipefail

build=$(cd "$1" && pwd)
rounds=${2:-20}
launcher_program="$build/src/app/solvane-roleplay-launcher"
stack_program="$build/devstack/devstack"
name="Ali_Baba"
stack_ports=(47443 47444 47445)

work=$(mktemp -d)
stack_pid=""
launcher_pid=""

say() { echo "close: $(date +%T) $*"; }
die() {
  echo "close: FAILED: $*" >&2
  for log in stack.log launcher.out launcher.err; do
    [ -f "$work/$log" ] && { echo "--- $log (last lines)" >&2; { grep -v -e '^$' "$work/$log" || true; } | tail -n 30 >&2; }
  done
  exit 1
}
stop() { # pid
  [ -n "$1" ] || return 0
  kill -TERM "$1" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
cleanup() {
  stop "$launcher_pid"
  stop "$stack_pid"
  rm -rf "$work"
}
trap cleanup EXIT

# wait_for SECONDS WHAT COMMAND...: runs COMMAND until it succeeds, or fails the test.
wait_for() {
  local seconds=$1 what=$2
  shift 2
  local end=$((SECONDS + seconds))
  until "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$end" ] || die "no $what within ${seconds}s"
    sleep 0.1
  done
}

[ -n "${DISPLAY:-}" ] || die "no X display (run under xvfb-run)"
command -v xdotool >/dev/null || die "xdotool is missing: run scripts/install-deps.sh"
for port in "${stack_ports[@]}"; do
  if grep -q ":$(printf '%04X' "$port") .* 0A " /proc/net/tcp 2>/dev/null; then
    die "port $port is taken: stop the local stack (scripts/run.sh) before this test"
  fi
done
mkdir -p "$work/launcher" "$work/home"
export HOME="$work/home" XDG_DATA_HOME="$work/home/data" XDG_CACHE_HOME="$work/home/cache"
export XDG_CONFIG_HOME="$work/home/config" NO_AT_BRIDGE=1

# The stack on the ports the launcher is built for, with the build's certificates; the package
# takes minutes to arrive and the address file is held longer than a round lasts.
if [ ! -f "$build/devstack-state/ca.pem" ]; then
  "$stack_program" prepare --state "$build/devstack-state" >"$work/prepare.log" 2>&1 || die "cannot prepare the stack's state"
fi
cp -r "$build/devstack-state" "$work/state"
"$stack_program" serve --state "$work/state" --package-rate 16 --address-delay 60 >"$work/stack.log" 2>&1 &
stack_pid=$!
stack_ready() {
  kill -0 "$stack_pid" || die "the local stack stopped"
  test -f "$work/state/endpoints.json"
}
wait_for 300 "the local stack" stack_ready
cp "$launcher_program" "$work/launcher/"
say "stack ready"

focus_launcher() {
  local found
  for _ in $(seq 100); do
    for found in $(xdotool search --onlyvisible --pid "$launcher_pid" 2>/dev/null); do
      if xdotool windowfocus --sync "$found" 2>/dev/null; then
        return 0
      fi
    done
    sleep 0.2
  done
  die "cannot give the launcher's window the keyboard focus"
}
# The page's close button turns red under the pointer once the splash has gone.
close_button_ready() {
  xdotool mousemove 1873 33 mousemove 1874 33
  local rgb
  rgb=$(import -window root -crop 1x1+1874+33 -depth 8 txt:- 2>/dev/null | grep -o '([0-9]*,[0-9]*,[0-9]*' | tr -d '(')
  local r g b
  IFS=, read -r r g b <<<"$rgb"
  [ -n "$r" ] && [ "$r" -gt 150 ] && [ "$g" -lt 110 ] && [ "$b" -lt 110 ]
}
download_under_way() { [ -e "$work/launcher/gtasa.zip" ]; }

for round in $(seq "$rounds"); do
  rm -f "$work/launcher/gtasa.zip" "$work/launcher.out" "$work/launcher.err"
  "$work/launcher/solvane-roleplay-launcher" >"$work/launcher.out" 2>"$work/launcher.err" &
  launcher_pid=$!
  wait_for 90 "page ready for input (round $round)" close_button_ready
  focus_launcher
  xdotool mousemove 1569 621 click 1
  sleep 0.3
  for ((i = 0; i < ${#name}; i++)); do
    xdotool type "${name:i:1}"
    sleep 0.15
  done
  xdotool mousemove 1556 699 click 1
  wait_for 60 "the package download under way (round $round)" download_under_way
  # The page asked for the player count when it loaded, and the address file is still held:
  # that query is in flight too.
  xdotool mousemove 1873 33 mousemove 1874 33 click 1
  wait_for 30 "the launcher's exit (round $round)" sh -c "! kill -0 $launcher_pid"
  status=0
  wait "$launcher_pid" || status=$?
  launcher_pid=""
  [ "$status" = 0 ] || die "the launcher ended with status $status (round $round)"
  if grep -q -e 'runtime error' -e 'Sanitizer' "$work/launcher.err"; then
    die "a sanitizer report (round $round)"
  fi
  say "round $round: closed mid-download and mid-query, status 0"
done
say "all $rounds rounds passed"
