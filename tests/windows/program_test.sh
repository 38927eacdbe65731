#!/usr/bin/env bash
# The launcher program itself under Wine, which has no WebView2 Runtime: it starts, finds no
# runtime and says so in a message box on the screen; closing the box ends the program with a
# non-zero status and leaves nothing of it running. A copy without the WebView2 loader beside it
# names the missing file the same way. Prints the time from start to the box.
#   program_test.sh PROGRAM.exe PREFIX
# Runs on the display in DISPLAY, or on a virtual screen of its own.
set -euo pipefail
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" "$0" "$@"
fi
program=$(realpath "$1")
export WINEPREFIX=$(realpath -m "$2") WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
title='Solvane Roleplay Launcher'
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
out=$(mktemp)
cleanup() {
  wineserver -k 2>/dev/null || true
  rm -f "$out"
}
trap cleanup EXIT

mkdir -p "$WINEPREFIX"
[ -f "$WINEPREFIX/system.reg" ] || wineboot -i </dev/null >/dev/null 2>&1

start=$(date +%s%N)
wine "$program" </dev/null >"$out" 2>&1 &
pid=$!
box=$(timeout 60 xdotool search --sync --name "^$title\$" | head -n1) || fail "no message box titled '$title' appeared"
echo "start-up to the message box: $(( ($(date +%s%N) - start) / 1000000 )) ms"
kill -0 "$pid" 2>/dev/null || fail "the program ended before the box was closed"
# Wine shows the program by the path it was started with (Unix or Windows form), padded with
# spaces; the same pattern must find nothing once the program has ended.
running="^(${program}|[A-Za-z]:.*\\$(basename "$program")) *\$"
pgrep -f "$running" >/dev/null || fail "the running program cannot be seen in the process list"

# The box's default button is OK; Return on the focused box closes it.
xdotool windowfocus --sync "$box" key Return
status=0
timeout 30 tail --pid="$pid" -f /dev/null || fail "the program still runs after its box was closed"
wait "$pid" || status=$?
[ "$status" -ne 0 ] || fail "the program ended with status 0"
grep -q 'WebView2 Runtime' "$out" || fail "the message does not name the runtime: $(cat "$out")"
grep -q 'https://developer.microsoft.com/microsoft-edge/webview2/' "$out" || fail "the message does not say where to get the runtime"
if pgrep -f "$running" >/dev/null; then fail "a launcher process is left running"; fi
echo "exit status $status; message: $(head -c 200 "$out")"

# Without the loader beside it (a partial copy, or one an antivirus took away), the program
# says which file is missing instead of failing to load.
alone=$(mktemp -d)
trap 'cleanup; rm -rf "$alone"' EXIT
cp "$program" "$alone/"
wine "$alone/$(basename "$program")" </dev/null >"$out" 2>&1 &
pid=$!
box=$(timeout 60 xdotool search --sync --name "^$title\$" | head -n1) || fail "no message box for the missing loader"
xdotool windowfocus --sync "$box" key Return
status=0
wait "$pid" || status=$?
[ "$status" -ne 0 ] || fail "without its loader the program ended with status 0"
grep -q 'WebView2Loader.dll is missing' "$out" || fail "the message does not name the loader: $(cat "$out")"
echo "without the loader: exit status $status"
