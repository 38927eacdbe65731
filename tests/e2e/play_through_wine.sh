#!/usr/bin/env bash
# The whole road of PLAY on one machine, the way a player meets it: the real launcher window on
# the X display, the local stack on the ports the launcher is built for, and the stand-in client
# and game (Windows programs of our own) through Wine in a private prefix. A name is typed and
# PLAY clicked with the keyboard and mouse; then each step is looked for within a bounded wait.
# Screenshots of the key moments go to BUILD/e2e-artifacts.
#
#   tests/e2e/play_through_wine.sh BUILD_DIR
set -euo pipefail

build=$(cd "$1" && pwd)
launcher_program="$build/src/app/solvane-roleplay-launcher"
stack_program="$build/devstack/devstack"
artifacts="$build/e2e-artifacts"
name="Ali_Baba"
stack_ports=(47443 47444 47445)

work=$(mktemp -d)
stack_pid=""
launcher_pid=""
tool_pid=""

say() { echo "e2e: $*"; }
shot() { import -window root "$artifacts/$1.png" 2>/dev/null || true; }
die() {
  echo "e2e: FAILED: $*" >&2
  save_display_state failure
  retry_report e2e
  for log in stack.log launcher.out launcher.err state/registrations.jsonl state/discord-messages.jsonl; do
    [ -f "$work/$log" ] && { echo "--- $log (last lines)" >&2; { grep -v -e WebKit -e '^$' -e '^update ' "$work/$log" || true; } | tail -n 30 >&2; }
  done
  echo "--- processes" >&2
  ps -eo pid,ppid,stat,comm,args | grep -i -e gta -e samp -e wine -e scanmem | grep -v grep >&2 || true
  exit 1
}
cleanup() {
  stop_display_journal
  stop "$launcher_pid"
  stop "$tool_pid"
  stop "$stack_pid"
  pkill -KILL -x gta_sa.exe 2>/dev/null || true
  pkill -KILL -x samp.exe 2>/dev/null || true
  WINEPREFIX="$work/wine" wineserver -k >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=tests/e2e/e2e_lib.sh
source "$(dirname "$0")/e2e_lib.sh"

[ -n "${DISPLAY:-}" ] || die "no X display (run under scripts/with-display.sh)"
for tool in wine wineserver xdotool import; do
  command -v "$tool" >/dev/null || die "$tool is missing: run scripts/install-deps.sh"
done
require_free_ports "${stack_ports[@]}"
mkdir -p "$artifacts" "$work/launcher" "$work/home" "$work/tools"
rm -f "$artifacts"/*.png "$artifacts"/failure-display.txt "$artifacts"/e2e-*.txt
require_window_manager
start_display_journal "$artifacts/e2e-display-journal.txt"
export HOME="$work/home" XDG_DATA_HOME="$work/home/data" XDG_CACHE_HOME="$work/home/cache"
export XDG_CONFIG_HOME="$work/home/config" WINEPREFIX="$work/wine" WINEDEBUG=-all NO_AT_BRIDGE=1
game="$work/launcher/Game Files"

# ---- the stack, on the ports the launcher is built for. The launcher trusts the certificates in
# the build's stack state, so the test's own state starts from those; everything else (the demo
# package with the current stand-ins, the records) is made afresh.
if [ ! -f "$build/devstack-state/ca.pem" ] || [ ! -f "$build/devstack-state/release.pub" ]; then
  "$stack_program" prepare --state "$build/devstack-state" >"$work/prepare.log" 2>&1 || die "cannot prepare the stack's state"
fi
mkdir -p "$work/state"
cp "$build/devstack-state"/{ca.pem,ca-key.pem,server.pem,server-key.pem,release.pub,release.key} "$work/state/"
"$stack_program" serve --state "$work/state" >"$work/stack.log" 2>&1 &
stack_pid=$!
stack_ready() {
  kill -0 "$stack_pid" 2>/dev/null || die "the local stack stopped"
  test -f "$work/state/endpoints.json"
}
wait_for 300 "the local stack" stack_ready

# ---- the launcher, a copy in a folder of its own (the folder watch may delete it)
cp "$launcher_program" "$work/launcher/"
"$work/launcher/solvane-roleplay-launcher" >"$work/launcher.out" 2>"$work/launcher.err" &
launcher_pid=$!
page_loaded() {
  grep -q '^update GET /media/background.jpg ' "$work/stack.log" &&
    grep -q "^game-server query 'i' .* answered" "$work/stack.log"
}
# Wine's server for a prefix works in a folder named after the prefix's device and inode
# (server-DEV-INODE, in hex).
wine_server_running() {
  [ -d "$WINEPREFIX" ] || return 1
  local dir pid
  dir="server-$(stat -c %D "$WINEPREFIX")-$(printf '%x' "$(stat -c %i "$WINEPREFIX")")"
  for pid in $(pgrep wineserver); do
    [ "$(basename "$(readlink "/proc/$pid/cwd")")" = "$dir" ] && return 0
  done
  return 1
}
wait_for 120 "the page loaded with the player count" page_loaded
loaded_at=$SECONDS
wait_for 60 "the page ready for input, past its splash" close_button_ready
focus_launcher
shot 01-launcher
# The launcher makes Wine ready while the player types: the prefix (absent until now) is made
# without a window and without slowing the page, and a server runs for it before PLAY asks.
type_keys "$name" 0.3
wine_ready() {
  if xdotool search --onlyvisible --name '^Wine' >/dev/null 2>&1; then touch "$work/wine-window"; fi
  [ -f "$WINEPREFIX/system.reg" ] && wine_server_running
}
wait_for 120 "Wine ready before PLAY" wine_ready
say "Wine ready $((SECONDS - loaded_at)) s after the page loaded"
# The journal saw every window mapped meanwhile, the polls above only those at their moments.
if [ -e "$work/wine-window" ] || grep -q '"Wine' "$artifacts/e2e-display-journal.txt"; then
  die "Wine showed a window while it was made ready"
fi
require_launcher_focus "while Wine was made ready"
prefix_made=$(stat -c %Y "$WINEPREFIX/.update-timestamp")
name_field_holds "$name" || die "the name typed while Wine was made ready did not arrive whole"
play_once "$work/stack.log"
shot 01-name-typed
# After a launch the page keeps PLAY disabled for 10 seconds from the end of its flow; the press
# waits for the button to be gold again.
play() { play_once "$work/stack.log"; }

# ---- install, registration, client settings, library, client and game
wait_for 120 "the package installed" test -f "$work/home/data/SolvaneRoleplayLauncher/gta_installed_version.cfg"
hwid=$(tr -d ' \t\r\n-' </etc/machine-id)
wait_for 60 "the registration at the launcher service" \
  grep -qF "{\"ucp_name\":\"$name\",\"hwid\":\"$hwid\",\"ok\":true}" "$work/state/registrations.jsonl"
wait_for 90 "the client started through Wine" grep -q '^game=started' "$game/samp-report.txt"
grep -q "^PlayerName=$name\$" "$game/samp-report.txt" || die "the client read no player name: $(cat "$game/samp-report.txt")"
[ "$(stat -c %Y "$WINEPREFIX/.update-timestamp")" = "$prefix_made" ] || die "PLAY made the Wine prefix again"
grep -q '^arg=127.0.0.1:47777$' "$game/samp-report.txt" || die "the client got no server address"
grep -q '^arg=-zdevstack1$' "$game/samp-report.txt" || die "the client got no fixed argument"
grep -q '^samp.dll=genuine$' "$game/samp-report.txt" || die "the client found no genuine samp.dll"
grep -qF 'gta_sa_exe=Z:' "$game/samp-report.txt" || die "the client read no game path"
wine reg query 'HKCU\Software\SAMP' | grep -q "PlayerName.*REG_SZ.*$name" || die "the registry holds no player name"
wait_for 60 "the game connected to the game server" grep -q "^$name connected to " "$game/game-report.txt"
wait_for 30 "the game window" xdotool search --onlyvisible --name 'GTA: San Andreas'
shot 02-game-running

# Two seconds after the game is seen, the library is swapped for the placeholder.
placeholder_in_place() {
  [ "$(stat -c %s "$game/samp.dll")" = 2199552 ] && [ "$(head -c 2 "$game/samp.dll" | od -An -tx1 | tr -d ' ')" = 0000 ] &&
    [ "$(head -c 2 "$game/SA.GPS.dll")" = MZ ]
}
wait_for 20 "samp.dll swapped for the placeholder" placeholder_in_place

# ---- a forbidden tool beside the game ends it, and one alert reaches the Discord stand-in
cp /bin/sleep "$work/tools/scanmem"
"$work/tools/scanmem" 600 &
tool_pid=$!
wait_for 20 "the anti-cheat watch's finding" grep -q '^Anti-cheat: forbidden program scanmem' "$work/launcher.err"
wait_for 20 "the game ended by the anti-cheat watch" sh -c '! pgrep -x gta_sa.exe'
wait_for 20 "the alert in the Discord stand-in" grep -q 'CHEAT: ' "$work/state/discord-messages.jsonl"
# The watch looks every second and the alert is sent at once: a second alert for the same finding
# would come within five seconds of the first.
alerts() { wc -l <"$work/state/discord-messages.jsonl"; }
for _ in $(seq 50); do
  [ "$(alerts)" = 1 ] || die "more than one alert for one finding"
  sleep 0.1
done
grep -q "UCP: $name" "$work/state/discord-messages.jsonl" || die "the alert names no player"
stop "$tool_pid"
tool_pid=""

# ---- a second PLAY after the cooldown swaps the library back and starts again
rm -f "$game/samp-report.txt" "$game/game-report.txt"
play
wait_for 90 "the client started again" grep -q '^game=started' "$game/samp-report.txt"
flow_ended=$SECONDS
grep -q '^samp.dll=genuine$' "$game/samp-report.txt" || die "the library was not swapped back"
wait_for 60 "the game running again" pgrep -x gta_sa.exe

# ---- an unlisted ASI plugin ends the game within about six seconds and deletes the launcher
head -c 4096 /dev/zero >"$game/aimbot.asi"
wait_for 15 "the folder watch's violation line" grep -q "^Security violation (files): ASI 'aimbot.asi' tidak dibenarkan.$" "$work/launcher.out"
wait_for 10 "the game ended by the folder watch" sh -c '! pgrep -x gta_sa.exe'
wait_for 10 "the launcher's executable deleted" sh -c "! test -e '$work/launcher/solvane-roleplay-launcher'"
shot 03-after-violation
rm -f "$game/aimbot.asi"

# ---- closing the launcher ends a running game
rm -f "$game/samp-report.txt"
# This PLAY finds the game installed: the time to the game's window is the launcher's own steps
# and Wine's start of the two programs.
now() { date +%s.%N; }
while [ $((SECONDS - flow_ended)) -le 11 ]; do sleep 0.2; done
started=$(now)
play
wait_for 90 "the client started for the close" test -f "$game/samp-report.txt"
client_started=$(now)
wait_for 90 "the game's window for the close" xdotool search --onlyvisible --name 'GTA: San Andreas'
game_window=$(now)
wait_for 90 "the game running for the close" pgrep -x gta_sa.exe
click_close
wait_for 30 "the launcher closed" sh -c "! kill -0 $launcher_pid"
wait "$launcher_pid" 2>/dev/null || true
launcher_pid=""
wait_for 10 "the game ended with the launcher" sh -c '! pgrep -x gta_sa.exe'
grep -q '^Requested kill for gta_sa.exe' "$work/launcher.err" || die "no kill line for the game"
# Nothing of Wine's is left running for the launcher once it has gone and the game with it; the
# prefix it made stays.
wine_stopped() { ! wine_server_running; }
wait_for 30 "Wine's server stopped after the launcher closed" wine_stopped
[ -f "$WINEPREFIX/system.reg" ] || die "the Wine prefix went with the launcher"

# The same two programs started by Wine alone, for comparison (the genuine library put back first,
# as a launch would).
[ -f "$game/SA.GPS.dll" ] && mv -f "$game/SA.GPS.dll" "$game/samp.dll"
alone=$(now)
(cd "$game" && wine samp.exe 127.0.0.1:47777 -zdevstack1 >/dev/null 2>&1) &
wait_for 90 "the game's window started by Wine alone" xdotool search --onlyvisible --name 'GTA: San Andreas'
alone_window=$(now)
pkill -KILL -x gta_sa.exe 2>/dev/null || true
say "$(awk -v a="$started" -v b="$client_started" -v c="$game_window" -v d="$alone" -v e="$alone_window" 'BEGIN {
  printf "timing: PLAY to the client started %.2f s, to the game window %.2f s; Wine alone to the game window %.2f s", b - a, c - a, e - d }')"
retry_report e2e
say "passed"
