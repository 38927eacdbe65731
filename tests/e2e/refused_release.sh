#!/usr/bin/env bash
# A release the community did not sign, as a player meets it in the real window: the local stack
# publishes a package with one byte changed after signing, PLAY is pressed, and the page shows
# the launcher's sentence (read off the screen), with nothing installed and no download left.
#
#   tests/e2e/refused_release.sh BUILD_DIR
set -euo pipefail

build=$(cd "$1" && pwd)
launcher_program="$build/src/app/solvane-roleplay-launcher"
stack_program="$build/devstack/devstack"
artifacts="$build/e2e-artifacts"
stack_ports=(47443 47444 47445)

work=$(mktemp -d)
stack_pid=""
launcher_pid=""

say() { echo "e2e-refused: $*"; }
die() {
  echo "e2e-refused: FAILED: $*" >&2
  save_display_state refused-failure
  for log in stack.log launcher.err; do
    [ -f "$work/$log" ] && { echo "--- $log (last lines)" >&2; { grep -v -e WebKit -e '^$' "$work/$log" || true; } | tail -n 20 >&2; }
  done
  exit 1
}
cleanup() {
  stop_display_journal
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
for tool in xdotool import tesseract; do
  command -v "$tool" >/dev/null || die "$tool is missing: run scripts/install-deps.sh"
done
require_free_ports "${stack_ports[@]}"
mkdir -p "$artifacts" "$work/launcher" "$work/home"
export HOME="$work/home" XDG_DATA_HOME="$work/home/data" XDG_CACHE_HOME="$work/home/cache" WINEPREFIX="$work/wine"
export XDG_CONFIG_HOME="$work/home/config" NO_AT_BRIDGE=1 WINEDEBUG=-all
# The launcher makes Wine ready beside the page, as on a player's first start, while the refusal
# comes.
rm -f "$artifacts"/refused-*
require_window_manager
start_display_journal "$artifacts/refused-display-journal.txt"

# The stack with the build's certificates and release key (the launcher is built to trust both).
if [ ! -f "$build/devstack-state/ca.pem" ] || [ ! -f "$build/devstack-state/release.pub" ]; then
  "$stack_program" prepare --state "$build/devstack-state" >"$work/prepare.log" 2>&1 || die "cannot prepare the stack's state"
fi
mkdir -p "$work/state"
cp "$build/devstack-state"/{ca.pem,ca-key.pem,server.pem,server-key.pem,release.pub,release.key} "$work/state/"
"$stack_program" prepare --state "$work/state" >"$work/prepare.log" 2>&1 || die "cannot prepare the test's stack state"
# One byte of the signed package changed, as a compromised server or mirror would hand it out.
package="$work/state/package/published/gtasa.zip"
size=$(stat -c %s "$package")
printf '\x00' | dd of="$package" bs=1 seek=$((size / 2)) conv=notrunc status=none
"$stack_program" serve --state "$work/state" >"$work/stack.log" 2>&1 &
stack_pid=$!
stack_ready() {
  kill -0 "$stack_pid" 2>/dev/null || die "the local stack stopped"
  test -f "$work/state/endpoints.json"
}
wait_for 120 "the local stack" stack_ready

cp "$launcher_program" "$work/launcher/"
"$work/launcher/solvane-roleplay-launcher" >"$work/launcher.out" 2>"$work/launcher.err" &
launcher_pid=$!
wait_for 120 "the page loaded" grep -q '^update GET /media/background.jpg ' "$work/stack.log"
wait_for 60 "the page ready for input" close_button_ready
focus_launcher
first_play "$work/stack.log" "Ali_Baba" 0.3
wait_for 60 "the package fetched" grep -q '^update GET /PC-Update1.5/gtasa.zip' "$work/stack.log"

# The toast's text, read off the screen where the page shows its toasts (top right, below the
# header) for 8 seconds: a small picture, enlarged and inverted (dark text on light reads best),
# so that each look takes well under that. The whole sentence must be there: the launcher's three
# refusals all speak of a signature check. Letters and digits are compared, in order, since the
# reading of punctuation, line breaks and the spaces between words varies (it was seen to join
# "the installed" into one word).
words() { tr '[:upper:]' '[:lower:]' | tr -cd 'a-z0-9'; echo; }
refusal=$(echo "The downloaded game files failed their signature check, so the installed game was left as it was." | words)
toast_says_refused() {
  import -window root -crop 760x420+1160+60 +repage -resize 200% -colorspace Gray -negate "$work/toast.png" 2>/dev/null &&
    tesseract "$work/toast.png" - 2>/dev/null | words >"$work/toast.txt" &&
    { cat "$work/toast.txt" >>"$artifacts/refused-readings.txt"; grep -qF "$refusal" "$work/toast.txt"; }
}
wait_for 60 "the player's message on the screen" toast_says_refused
cp "$work/toast.png" "$artifacts/refused-release-toast.png" 2>/dev/null || true
import -window root "$artifacts/refused-release.png" 2>/dev/null || true

[ ! -e "$work/launcher/Game Files" ] || die "a game folder was installed from the refused package"
[ ! -e "$work/launcher/gtasa.zip" ] || die "the refused download was left behind"
[ ! -e "$work/launcher/Game Files.slv-new" ] || die "the refused package was left half unpacked"
retry_report refused
say "passed"
