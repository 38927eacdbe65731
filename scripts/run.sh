#!/usr/bin/env bash
# The run command: on a fresh Debian 12 machine, installs what is needed, builds the launcher and
# the local development stack (the dev preset), starts the stack in the background and opens the
# launcher window against it. Closing the window stops the stack.
#
# PLAY installs the stack's demo game and starts its stand-in client and game (small Windows
# programs of our own) through Wine, in the Wine prefix Wine itself uses.
#
# Without a display the window runs on a virtual screen (Xvfb): once the page has loaded, a
# screenshot is saved; then a name is typed and PLAY pressed, and once the stand-in game's window
# is up the launcher and the game are photographed, in a Wine prefix of the build folder. Then
# everything is stopped and the screenshots' places are printed.
#
#   scripts/run.sh                   open the launcher against the local stack
#   scripts/run.sh --headless-check  the same on a virtual screen, for CI: fails unless the page
#                                    loads, shows the player count, PLAY starts the game, all is
#                                    photographed, and everything started is stopped again
#
# SLV_BUILD_DIR=DIR builds a debug build in DIR instead of the dev preset's build/dev.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/page-screen.sh
source scripts/page-screen.sh

mode=window
case "${1:-}" in
  "") ;;
  --headless-check) mode=check ;;
  -h | --help)
    sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'
    exit 0
    ;;
  *)
    echo "run.sh: unknown option '$1' (try --help)" >&2
    exit 2
    ;;
esac

build=${SLV_BUILD_DIR:-build/dev}
state="$build/devstack-state"
stack_program="$build/devstack/devstack"
launcher_program="$build/src/app/solvane-roleplay-launcher"
stack_log="$build/devstack.log"
launcher_log="$build/launcher.log"
screenshot="$build/launcher-screenshot.png"
play_screenshot="$build/launcher-after-play.png"
game_screenshot="$build/game-screenshot.png"
# The launcher is built with deploy/devstack.json, which fixes these ports.
stack_ports=(47443 47444 47445)
# The launcher built for the local stack keeps its data beside the build, as its game folder is
# (beside the program): the records of an installed release must describe that folder, and a
# release signed by another stack's state (an earlier build folder, the package test's stack)
# would be refused as a step back.
data_home="$(mkdir -p "$build" && cd "$build" && pwd)/launcher-data"

say() { echo "run.sh: $*"; }
die() {
  echo "run.sh: $*" >&2
  # The headless check runs where nobody can look at the screen or the logs afterwards.
  if [ "$mode" = check ]; then
    if [ -n "${DISPLAY:-}" ] && [ -n "${xvfb_pid:-}" ]; then
      import -display "$DISPLAY" -window root "$build/run-failure.png" 2>/dev/null &&
        echo "run.sh: the screen at the failure: $build/run-failure.png" >&2
    fi
    local log
    for log in "$launcher_log" "$stack_log"; do
      [ -f "$log" ] || continue
      echo "--- $log (last lines)" >&2
      { grep -v -e '^$' -e '^update GET /fonts/' "$log" || true; } | tail -n 25 >&2
    done
  fi
  exit 1
}

# ---- install and build
scripts/install-deps.sh
# npm ci starts from scratch each time; only run it when the font packages are missing or the
# lock file has changed since.
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  say "installing the page's npm packages"
  npm ci --no-audit --no-fund
fi
if [ -z "${SLV_BUILD_DIR:-}" ]; then
  cmake --preset dev >/dev/null
else
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
fi
cmake --build "$build" --target solvane-roleplay-launcher devstack

# ---- what this script starts, and stops again however it ends
stack_pid=""
launcher_pid=""
xvfb_pid=""
xvfb_dir=""
headless_prefix=""

stop_process() { # pid name
  local pid=$1 name=$2
  [ -n "$pid" ] || return 0
  kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null || true; return 0; }
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    say "$name did not stop; killing it"
    kill -KILL "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
}

cleanup() {
  stop_process "$launcher_pid" "the launcher"
  launcher_pid=""
  if [ -n "$headless_prefix" ]; then
    # The headless run's own game, in its own prefix.
    pkill -KILL -x gta_sa.exe 2>/dev/null || true
    pkill -KILL -x samp.exe 2>/dev/null || true
    wineserver -k >/dev/null 2>&1 || true
  fi
  stop_process "$stack_pid" "the stack"
  stack_pid=""
  stop_process "$xvfb_pid" "Xvfb"
  xvfb_pid=""
  [ -z "$xvfb_dir" ] || rm -rf "$xvfb_dir"
  xvfb_dir=""
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---- the stack
# The stack's fixed ports lie in the system's range for outgoing connections, so a connection of
# some other program may hold one of them for a while; the stack is started again until it gets
# them, for up to a minute.
start_stack() { # 0 once ready; 1 when its ports are taken; dies otherwise
  rm -f "$state/endpoints.json"
  "$stack_program" serve --state "$state" >"$stack_log" 2>&1 &
  stack_pid=$!
  for _ in $(seq 3000); do
    [ -f "$state/endpoints.json" ] && return 0
    if ! kill -0 "$stack_pid" 2>/dev/null; then
      wait "$stack_pid" 2>/dev/null || true
      stack_pid=""
      grep -q "cannot listen on" "$stack_log" && return 1
      tail -n 20 "$stack_log" >&2
      die "the stack did not start (see $stack_log)"
    fi
    sleep 0.1
  done
  die "the stack did not get ready within five minutes (see $stack_log)"
}
say "starting the local development stack (log: $stack_log; a first start draws the media and packs the demo game)"
for attempt in $(seq 12); do
  start_stack && break
  [ "$attempt" -lt 12 ] || { tail -n 5 "$stack_log" >&2; die "the stack's ports stay taken (see $stack_log)"; }
  say "the stack's ports are taken for now: $(tail -n 1 "$stack_log"); trying again in 5 s"
  sleep 5
done
say "stack ready: update server https://127.0.0.1:${stack_ports[0]}/"

# ---- a window on the real display
if [ "$mode" = window ] && [ -n "${DISPLAY:-}" ]; then
  say "opening the launcher; close its window to stop the stack"
  XDG_DATA_HOME="$data_home" "$launcher_program" &
  launcher_pid=$!
  wait "$launcher_pid" || true
  launcher_pid=""
  say "launcher closed; stopping the stack"
  exit 0
fi

# ---- no display: a virtual screen, screenshots of the page, of PLAY and of the game
headless_prefix="$(cd "$build" && pwd)/wine-prefix"
export WINEPREFIX="$headless_prefix" WINEDEBUG=-all
# A web cache of its own, emptied first: the check counts the page's requests at the stack, which
# a cache left by an earlier run would answer instead.
export XDG_CACHE_HOME="$build/headless-cache"
rm -rf "$XDG_CACHE_HOME"
xvfb_dir=$(mktemp -d)
# -noreset: the launcher looks at the display's GL before the toolkit opens it, and a server that
# resets when that first client leaves refuses the toolkit's connection meanwhile.
# -r: no key repeat, so that a key whose release comes late on a loaded machine is typed once.
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset -r 3>"$xvfb_dir/display" 2>"$xvfb_dir/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do
  [ -s "$xvfb_dir/display" ] && break
  kill -0 "$xvfb_pid" 2>/dev/null || die "Xvfb did not start: $(cat "$xvfb_dir/xvfb.log")"
  sleep 0.1
done
[ -s "$xvfb_dir/display" ] || die "Xvfb did not report its display"
export DISPLAY=":$(head -n 1 "$xvfb_dir/display")"
say "no display: running the launcher on the virtual screen $DISPLAY"

# The headless check starts as a player's first run: no data, no game folder.
if [ "$mode" = check ]; then
  rm -rf "$data_home" "$(dirname "$launcher_program")/Game Files"
fi
XDG_DATA_HOME="$data_home" "$launcher_program" >"$launcher_log" 2>&1 &
launcher_pid=$!

# The page has loaded when its web view has fetched the background and the fonts from the stack
# and the player count has been asked of the stack's game server (the stack logs each request).
page_loaded() {
  grep -q '^update GET /media/background.jpg ' "$stack_log" &&
    grep -q '^update GET /fonts/plus-jakarta-sans/index.css ' "$stack_log" &&
    grep -q '^update GET /fonts/fontawesome/css/all.min.css ' "$stack_log" &&
    grep -q '^update GET /PC-Update1.5/ipdanport.txt ' "$stack_log" &&
    grep -q "^game-server query 'i' .* answered" "$stack_log"
}
for _ in $(seq 1200); do
  page_loaded && break
  if ! kill -0 "$launcher_pid" 2>/dev/null; then
    wait "$launcher_pid" 2>/dev/null || true
    launcher_pid=""
    cat "$launcher_log" >&2
    die "the launcher ended before its page loaded (see $launcher_log)"
  fi
  sleep 0.1
done
page_loaded || die "the page did not load within two minutes (see $stack_log and $launcher_log)"
# The page holds its splash for a moment after loading; photograph what comes after it. Past the
# splash the page takes input, and its close button then turns red under the pointer.
for _ in $(seq 600); do
  close_button_ready && break
  sleep 0.1
done
close_button_red || die "the page did not take input within a minute of loading (see $launcher_log)"
# The pointer leaves the button, so that neither its red nor its tooltip is in the screenshot.
xdotool mousemove 960 540
for _ in $(seq 100); do
  close_button_red || break
  sleep 0.1
done
rm -f "$screenshot" "$play_screenshot" "$game_screenshot"
import -display "$DISPLAY" -window root "$screenshot"
say "screenshot of the launcher: $screenshot"

# PLAY as a person would: the name field and PLAY sit in the panel on the right of the screen.
# The main window: the page's tooltips are windows of the same process with the same title,
# which bypass the window manager (override-redirect).
main_window() {
  local id
  for id in $(xdotool search --onlyvisible --pid "$launcher_pid" --name '^Solvane Roleplay Launcher$'); do
    xwininfo -id "$id" | grep -q 'Override Redirect State: no' && { echo "$id"; return 0; }
  done
}
window=$(main_window)
[ -n "$window" ] || die "the launcher has no window"
xdotool windowfocus --sync "$window"
# Into the name field, the pointer at rest on it before the click; the field's border turns
# gold ((1794,621) is on its right edge) once it has the focus.
click_at_rest 1569 621 1570 622
for _ in $(seq 150); do
  name_field_focused && break
  sleep 0.1
done
name_field_focused || die "the name field showed no focus within 15 s of a click on it"
# The page fills in the name saved by an earlier PLAY; only a first run types one. One key at a
# time: a whole word in one call lost keys in the web view here.
saved_name="$data_home/SolvaneRoleplayLauncher/saved_ucp.cfg"
if [ ! -s "$saved_name" ]; then
  for key in P l a y e r; do
    xdotool type "$key"
    sleep 0.3
  done
fi
sleep 0.5
# PLAY, until the page shows it taken; the stack then sees PLAY's first request, its version check.
click_play_until_taken || die "PLAY was pressed three times, but the page showed no PLAY"
play_seen() { grep -q '^update GET /PC-Update1.5/version_gta.txt' "$stack_log"; }
for _ in $(seq 300); do
  play_seen && break
  sleep 0.1
done
play_seen || die "the page took PLAY, but the stack saw no version check within 30 s"
say "PLAY pressed (clicked again $play_clicks_again times): installing the demo game and starting it through Wine"
game_window=""
for _ in $(seq 1800); do
  game_window=$(xdotool search --onlyvisible --name 'GTA: San Andreas' 2>/dev/null | head -n 1 || true)
  [ -n "$game_window" ] && break
  sleep 0.1
done
[ -n "$game_window" ] || die "the game did not start within three minutes (see $launcher_log and $stack_log)"
sleep 2
import -display "$DISPLAY" -window root "$play_screenshot"
import -display "$DISPLAY" -window "$game_window" "$game_screenshot"
say "screenshot of the launcher after PLAY: $play_screenshot"
say "screenshot of the game's window: $game_screenshot"

cleanup

if [ "$mode" = check ]; then
  for shot in "$screenshot" "$play_screenshot" "$game_screenshot"; do
    [ -s "$shot" ] && [ "$(head -c 8 "$shot" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] ||
      die "no PNG screenshot at $shot"
  done
  # Nothing the script started may still listen.
  for port in "${stack_ports[@]}"; do
    hex=$(printf '%04X' "$port")
    if grep -q ":$hex .* 0A " /proc/net/tcp /proc/net/tcp6 2>/dev/null; then
      die "something still listens on port $port after the stack stopped"
    fi
  done
  say "headless check passed: stack up, page loaded with the player count, PLAY started the game, screenshots written, everything stopped"
fi
