#!/usr/bin/env bash
# The player's installer under Wine, in a fresh prefix of its own: a silent install puts the
# program, the WebView2 loader, the notices and the uninstaller in the per-user program folder,
# with a Start-menu shortcut and an entry in the Apps list; installing again over it keeps the
# game; a silent uninstall removes what was installed and keeps "Game Files".
#   installer_test.sh SETUP.exe [KEEP_DIR]
# KEEP_DIR, when given, receives copies of the installed program, loader and uninstaller, as
# the installer wrote them, before the uninstall.
set -euo pipefail
setup=$(realpath "$1")
keep=${2:-}
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

work=$(mktemp -d)
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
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

windir=$(winepath -w "$dir" 2>/dev/null | tr -d '\r')
# _?= makes the uninstaller run in place and wait; it cannot remove itself then. NSIS reads it
# only unquoted, at the end of the command line, so a batch file passes the line as written.
printf '"%s\\uninstall.exe" /S _?=%s\r\n' "$windir" "$windir" >"$work/uninstall.bat"
wine cmd /c "$(winepath -w "$work/uninstall.bat" 2>/dev/null | tr -d '\r')" </dev/null >/dev/null 2>&1 ||
  fail "uninstall.exe /S failed"
for f in SolvaneRoleplayLauncher.exe WebView2Loader.dll LICENSE-WebView2Loader.txt NOTICES.txt; do
  [ ! -e "$dir/$f" ] || fail "$f is still there after the uninstall"
done
[ ! -e "$shortcut" ] || fail "the Start-menu shortcut is still there"
if wine reg query "$key" >/dev/null 2>&1; then fail "the Apps-list entry is still there"; fi
[ -f "$dir/Game Files/gta_sa.exe" ] || fail "a silent uninstall removed the game"
echo "installer: $(stat -c %s "$setup") bytes; install, update and uninstall passed"
