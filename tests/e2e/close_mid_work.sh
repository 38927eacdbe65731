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
artifacts="$build/e2e-artifacts"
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
  save_display_state close-failure
  retry_report close
  for log in stack.log launcher.out launcher.err; do
    [ -f "$work/$log" ] && { echo "--- $log (last lines)" >&2; { grep -v -e '^$' "$work/$log" || true; } | tail -n 30 >&2; }
  done
  exit 1
}
cleanup() {
  stop "$launcher_pid"
  stop "$stack_pid"
  # The launcher gets Wine ready while its page is up; whatever of it still runs goes before
  # its prefix does.
  WINEPREFIX="$work/wine" wineserver -k >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=tests/e2e/e2e_lib.sh
source "$(dirname "$0")/e2e_lib.sh"

[ -n "${DISPLAY:-}" ] || die "no X display (run under scripts/with-display.sh)"
command -v xdotool >/dev/null || die "xdotool is missing: run scripts/install-deps.sh"
require_free_ports "${stack_ports[@]}"
require_window_manager
mkdir -p "$artifacts" "$work/launcher" "$work/home"
export HOME="$work/home" XDG_DATA_HOME="$work/home/data" XDG_CACHE_HOME="$work/home/cache" WINEPREFIX="$work/wine"
export XDG_CONFIG_HOME="$work/home/config" NO_AT_BRIDGE=1

# The stack on the ports the launcher is built for, with the build's certificates; the package
# (8.6 MB) takes over half a minute to arrive, far longer than a round waits to close, while the
# end of it, which the launcher asks for first (256 KB), comes within a second; the address file
# is held longer than a round lasts.
if [ ! -f "$build/devstack-state/ca.pem" ] || [ ! -f "$build/devstack-state/release.pub" ]; then
  "$stack_program" prepare --state "$build/devstack-state" >"$work/prepare.log" 2>&1 || die "cannot prepare the stack's state"
fi
cp -r "$build/devstack-state" "$work/state"
"$stack_program" serve --state "$work/state" --package-rate 256 --address-delay 60 >"$work/stack.log" 2>&1 &
stack_pid=$!
stack_ready() {
  kill -0 "$stack_pid" || die "the local stack stopped"
  test -f "$work/state/endpoints.json"
}
wait_for 300 "the local stack" stack_ready
cp "$launcher_program" "$work/launcher/"
say "stack ready"

download_under_way() { [ -e "$work/launcher/gtasa.zip" ]; }

for round in $(seq "$rounds"); do
  rm -f "$work/launcher/gtasa.zip" "$work/launcher.out" "$work/launcher.err"
  "$work/launcher/solvane-roleplay-launcher" >"$work/launcher.out" 2>"$work/launcher.err" &
  launcher_pid=$!
  wait_for 90 "page ready for input (round $round)" close_button_ready
  focus_launcher
  # The round is about closing in the middle of work, so the name is typed but not read back
  # through the clipboard: a PLAY that reaches the stack shows that a name arrived (the page
  # refuses PLAY with an empty field). The PLAY end-to-end test reads the whole name back. Under
  # the sanitizer build, one round in about twenty saw the page's copy never reach the clipboard
  # although the field had the focus, which failed this test for a reason that is not its own.
  type_keys "$name"
  require_launcher_focus "while the name was typed"
  play_once "$work/stack.log"
  wait_for 60 "the package download under way (round $round)" download_under_way
  # The page asked for the player count when it loaded, and the address file is still held:
  # that query is in flight too.
  click_close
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
retry_report close
say "all $rounds rounds passed"
