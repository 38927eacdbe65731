#!/usr/bin/env bash
# The player's installer under Wine, in a fresh prefix of its own: a silent install puts the
# program, the WebView2 loader, the notices and the uninstaller in the per-user program folder,
# with a Start-menu shortcut and an entry in the Apps list; installing again over it keeps the
# game. While the launcher runs, a silent reinstall or uninstall waits for it, then fails with
# status 2 having changed nothing; when the launcher ends during the wait, it goes ahead. A silent
# uninstall removes what was installed and what the launcher left beside the game (its kept
# download and the folders an update builds), and keeps "Game Files" and the saved player name;
# a game that a crash left under an update's folder names comes back as "Game Files".
#   installer_test.sh SETUP.exe [KEEP_DIR]
# KEEP_DIR, when given, receives copies of the installed program, loader and uninstaller, as
# the installer wrote them, before the uninstall.
set -euo pipefail
# The uninstaller's question to a player is answered on a screen of the test's own, where no other
# test's keys can land.
if [ -z "${SLV_INSTALLER_TEST_SCREEN:-}" ]; then
  SLV_INSTALLER_TEST_SCREEN=1 exec "$(dirname "$0")/../../scripts/with-display.sh" --new "$0" "$@"
fi
setup=$(realpath "$1")
keep=${2:-}
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

work=$(mktemp -d)
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
launcher="" runs=0
cleanup() {
  # A launcher stand-in still running is asked to end; wineserver -k ends what else is left.
  [ -z "$launcher" ] || touch "$work/stop$runs"
  wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\SolvaneRoleplayLauncher'

start=$(date +%s.%N)
wineboot -i </dev/null >/dev/null 2>&1
wine "$setup" /S </dev/null >/dev/null 2>&1 || fail "setup.exe /S failed with status $?"
echo "silent install, prefix included: $(echo "$(date +%s.%N) - $start" | bc) s"

programs=$(echo "$WINEPREFIX"/drive_c/users/*/AppData/Local/Programs)
dir="$programs/Solvane Roleplay Launcher"
for f in SolvaneRoleplayLauncher.exe WebView2Loader.dll LICENSE-WebView2Loader.txt NOTICES.txt uninstall.exe; do
  [ -f "$dir/$f" ] || fail "$f is not installed in $dir"
done
shortcut=$(echo "$WINEPREFIX"/drive_c/users/*/AppData/Roaming/Microsoft/Windows/Start\ Menu/Programs)/"Solvane Roleplay Launcher.lnk"
[ -f "$shortcut" ] || fail "no Start-menu shortcut at $shortcut"
entry=$(wine reg query "$key" 2>/dev/null | tr -d '\r')
grep -q 'DisplayName.*REG_SZ.*Solvane Roleplay Launcher' <<<"$entry" || fail "no Apps-list entry: $entry"
grep -q 'DisplayVersion.*REG_SZ.*0\.1\.0' <<<"$entry" || fail "no version in the Apps-list entry"
grep -q 'UninstallString.*uninstall\.exe' <<<"$entry" || fail "no uninstaller in the Apps-list entry"

# The game the launcher downloaded stays through an update of the launcher and its uninstall.
mkdir -p "$dir/Game Files"
echo game >"$dir/Game Files/gta_sa.exe"
wine "$setup" /S </dev/null >/dev/null 2>&1 || fail "installing over the installed version failed"
[ -f "$dir/Game Files/gta_sa.exe" ] || fail "installing over the older version removed the game"

[ -z "$keep" ] || cp "$dir/SolvaneRoleplayLauncher.exe" "$dir/WebView2Loader.dll" "$dir/uninstall.exe" "$keep/"

program=$work/program.exe
cp "$dir/SolvaneRoleplayLauncher.exe" "$program"

# The launcher, running from the installed program's path, so that its file is in use as the
# real one's is. A stand-in until main's program holds the launcher's mutex; then the program
# itself can run here (under Wine, with no WebView2 Runtime, it runs until its box is closed).
# Like the program, the stand-in holds the mutex for its whole life; it tells when it has it,
# and ends once a file asks it to.
cat >"$work/launcher.c" <<'C'
#include <windows.h>
int wmain(int argc, wchar_t** argv)
{
    if (argc != 3) {
        return 2;
    }
    HANDLE mutex = CreateMutexW(NULL, FALSE, L"Local\\SolvaneRoleplayLauncher");
    if (mutex == NULL || GetLastError() == ERROR_ALREADY_EXISTS) {
        return 3;
    }
    HANDLE ready = CreateFileW(argv[1], GENERIC_WRITE, 0, NULL, CREATE_NEW, 0, NULL);
    if (ready == INVALID_HANDLE_VALUE) {
        return 4;
    }
    CloseHandle(ready);
    while (GetFileAttributesW(argv[2]) == INVALID_FILE_ATTRIBUTES) {
        Sleep(50);
    }
    return 0;
}
C
x86_64-w64-mingw32-gcc -municode -O2 -s -o "$work/launcher.exe" "$work/launcher.c" || fail "the launcher stand-in does not build"
wwork=$(winepath -w "$work" 2>/dev/null | tr -d '\r')
start_launcher() {
  runs=$((runs + 1))
  cp "$work/launcher.exe" "$dir/SolvaneRoleplayLauncher.exe"
  wine "$dir/SolvaneRoleplayLauncher.exe" "$wwork\\ready$runs" "$wwork\\stop$runs" </dev/null >/dev/null 2>&1 &
  launcher=$!
  timeout 60 bash -c "until [ -e '$work/ready$runs' ]; do kill -0 $launcher || exit 1; sleep 0.1; done" 2>/dev/null ||
    fail "the launcher stand-in did not start"
}
stop_launcher() {
  touch "$work/stop$runs"
  timeout 30 tail --pid="$launcher" -f /dev/null || fail "the launcher stand-in did not end"
  wait "$launcher" || fail "the launcher stand-in ended with status $?"
  launcher=""
}
# _?= makes the uninstaller run in place and wait; it cannot remove itself then. NSIS reads it
# only unquoted, at the end of the command line, so a batch file passes the line as written.
windir=$(winepath -w "$dir" 2>/dev/null | tr -d '\r')
uninstall() { # [OPTION...]
  printf '"%s\\uninstall.exe" %s _?=%s\r\n' "$windir" "$*" "$windir" >"$work/uninstall.bat"
  wine cmd /c "$wwork\\uninstall.bat" </dev/null >/dev/null 2>&1
}
# What the launcher keeps beside "Game Files" and in its data folder.
data=$(echo "$WINEPREFIX"/drive_c/users/*/AppData/Local)/SolvaneRoleplayLauncher
mkdir -p "$data" "$dir/Game Files.slv-new" "$dir/Game Files.slv-old"
head -c 1048576 /dev/zero >"$dir/gtasa.zip"
echo parts >"$dir/gtasa.zip.parts"
: >"$dir/Game Files.slv-lock"
echo new >"$dir/Game Files.slv-new/gta_sa.exe"
echo old >"$dir/Game Files.slv-old/gta_sa.exe"
echo Player_Name >"$data/saved_ucp.cfg"
echo 1.0 >"$data/gta_installed_version.cfg"
echo '{}' >"$data/gta_download.json"
echo 1.1 >"$data/gta_installed_version.cfg.tmp-5f3a"
echo Player >"$data/saved_ucp.cfg.tmp-77c0"
leftovers=("$dir/gtasa.zip" "$dir/gtasa.zip.parts" "$dir/Game Files.slv-lock" "$dir/Game Files.slv-new" "$dir/Game Files.slv-old"
  "$data/gta_download.json" "$data/gta_installed_version.cfg.tmp-5f3a" "$data/saved_ucp.cfg.tmp-77c0")

# Everything as it was: the running launcher's file, what the installer put beside it, the
# shortcut, the Apps-list entry and what the launcher keeps.
untouched() { # WHAT
  cmp -s "$work/launcher.exe" "$dir/SolvaneRoleplayLauncher.exe" || fail "$1 replaced or removed the running program"
  for f in WebView2Loader.dll LICENSE-WebView2Loader.txt NOTICES.txt uninstall.exe "Game Files/gta_sa.exe" "${leftovers[@]}"; do
    [ -e "$dir/$f" ] || [ -e "$f" ] || fail "$1 removed $f"
  done
  [ -f "$shortcut" ] || fail "$1 removed the Start-menu shortcut"
  wine reg query "$key" /v DisplayName >/dev/null 2>&1 || fail "$1 removed the Apps-list entry"
}

# A silent run gives up after its wait with status 2. /WAIT shortens the wait of 30 seconds.
start_launcher
status=0
wine "$setup" /S /WAIT=3 </dev/null >/dev/null 2>&1 || status=$?
[ "$status" = 2 ] || fail "a silent install over the running launcher ended with status $status, not 2"
untouched "a silent install over the running launcher"
status=0
uninstall /S /WAIT=3 || status=$?
[ "$status" = 2 ] || fail "a silent uninstall while the launcher runs ended with status $status, not 2"
untouched "a silent uninstall while the launcher ran"
kill -0 "$launcher" 2>/dev/null || fail "the launcher stand-in ended while the installer waited"
# Run by a player, the uninstaller asks for the launcher to be closed; Cancel ends it with status 1.
uninstall &
pid=$!
# Only a box on the screen can take the focus, so the search waits until it is shown.
box=$(timeout 60 xdotool search --sync --onlyvisible --name '^Solvane Roleplay Launcher Uninstall$' | head -n1) ||
  fail "the uninstaller did not ask for the launcher to be closed"
xdotool windowfocus --sync "$box" key Escape || fail "the uninstaller's box could not be answered"
status=0
wait "$pid" || status=$?
[ "$status" = 1 ] || fail "cancelling the uninstall while the launcher runs ended with status $status, not 1"
untouched "a cancelled uninstall"
echo "with the launcher running: install and uninstall gave up with status 2, nothing changed; a player was asked"

# The launcher ends while a silent run waits, with the wait it has when none is given: the run
# goes ahead. The run is looking for the launcher once its System plugin is unpacked, which it is
# for that first.
temp=$(winepath -u "$(wine cmd /c echo %TEMP% 2>/dev/null | tr -d '\r')" 2>/dev/null)
# Runs COMMAND, ends the launcher once COMMAND waits for it, then COMMAND must end with status 0.
ends_during_wait() { # WHAT COMMAND...
  local what=$1 pid
  shift
  rm -rf "$temp"/ns*.tmp
  "$@" &
  pid=$!
  timeout 60 bash -c "until compgen -G '$temp/ns*.tmp/System.dll' >/dev/null; do kill -0 $pid || exit 1; sleep 0.1; done" \
    2>/dev/null || fail "$what ended or never looked for the launcher"
  cmp -s "$work/launcher.exe" "$dir/SolvaneRoleplayLauncher.exe" || fail "$what did not wait for the launcher"
  stop_launcher
  wait "$pid" || fail "$what failed with status $? once the launcher had ended"
}
silent_install() {
  wine "$setup" /S </dev/null >/dev/null 2>&1
}
ends_during_wait "a silent install over the running launcher" silent_install
cmp -s "$program" "$dir/SolvaneRoleplayLauncher.exe" || fail "the install did not put the program back once the launcher had ended"
for f in "Game Files/gta_sa.exe" "${leftovers[@]}"; do
  [ -e "$dir/$f" ] || [ -e "$f" ] || fail "the install removed $f"
done

start_launcher
ends_during_wait "a silent uninstall while the launcher ran" uninstall /S
for f in SolvaneRoleplayLauncher.exe WebView2Loader.dll LICENSE-WebView2Loader.txt NOTICES.txt; do
  [ ! -e "$dir/$f" ] || fail "$f is still there after the uninstall"
done
[ ! -e "$shortcut" ] || fail "the Start-menu shortcut is still there"
if wine reg query "$key" >/dev/null 2>&1; then fail "the Apps-list entry is still there"; fi
for f in "${leftovers[@]}"; do
  [ ! -e "$f" ] || fail "$f is still there after the uninstall"
done
[ -f "$dir/Game Files/gta_sa.exe" ] || fail "a silent uninstall removed the game"
[ "$(cat "$data/saved_ucp.cfg")" = Player_Name ] || fail "the uninstall removed the saved player name"
[ -f "$data/gta_installed_version.cfg" ] || fail "the uninstall removed the kept game's version"
echo "once the launcher ended: install and uninstall went ahead; the download and update folders went, the game stayed"

# A crash in the middle of an update's swap: the installed game set aside and the new one built
# beside it, no "Game Files". The uninstall puts the new one in place, as the launcher would have;
# in the launcher's per-user folder only the set-aside game is left, and it comes back.
wine "$setup" /S </dev/null >/dev/null 2>&1 || fail "installing again failed"
mv "$dir/Game Files" "$dir/Game Files.slv-old"
mkdir "$dir/Game Files.slv-new"
echo new >"$dir/Game Files.slv-new/gta_sa.exe"
mkdir -p "$data/launcher/Game Files.slv-old"
echo old >"$data/launcher/Game Files.slv-old/gta_sa.exe"
uninstall /S || fail "the uninstall after a cut-short update failed"
[ "$(cat "$dir/Game Files/gta_sa.exe" 2>/dev/null)" = new ] || fail "the new game is not in Game Files after the uninstall"
[ "$(cat "$data/launcher/Game Files/gta_sa.exe" 2>/dev/null)" = old ] || fail "the set-aside game did not come back"
for f in "$dir/Game Files.slv-new" "$dir/Game Files.slv-old" "$data/launcher/Game Files.slv-old"; do
  [ ! -e "$f" ] || fail "$f is still there after the uninstall"
done
echo "installer: $(stat -c %s "$setup") bytes; install, update, the running launcher, leftovers and uninstall passed"
