#!/usr/bin/env bash
# Runs a cross-compiled test program under Wine in a private prefix of the build:
#   wine-emulator.sh PREFIX KEEPER PROGRAM [ARGS...]   runs PROGRAM
#   wine-emulator.sh PREFIX --stop                     ends every Wine process of the prefix
# The first caller starts one wineserver for the run, detached from every stream (a server
# holding CTest's pipes would keep each test waiting for it), creates the prefix, turns off the
# crash dialog (a crash would otherwise wait for a click that never comes) and starts KEEPER, a
# program that keeps Wine's services up between test programs. The lock's descriptor is closed
# for everything started here, so no lasting process holds it.
set -euo pipefail
prefix=$1
shift
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

if [ "${1:-}" = --stop ]; then
  [ -d "$prefix" ] && wineserver -k 2>/dev/null || true
  rm -f "$prefix/.slv-keeper"
  exit 0
fi

keeper=$1
shift
mkdir -p "$prefix"
{
  flock 9
  # A second server for the same prefix refuses to start, so this is cheap once one runs.
  wineserver -p30 </dev/null >/dev/null 2>&1 9>&- || true
  if [ ! -f "$prefix/.slv-ready" ]; then
    wineboot -i </dev/null >/dev/null 2>&1 9>&-
    wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f </dev/null >/dev/null 2>&1 9>&-
    touch "$prefix/.slv-ready"
  fi
  if ! { [ -f "$prefix/.slv-keeper" ] && kill -0 "$(cat "$prefix/.slv-keeper")" 2>/dev/null; }; then
    setsid wine "$keeper" </dev/null >/dev/null 2>&1 9>&- &
    echo $! >"$prefix/.slv-keeper"
    # Wine's services start with the first program and keep its streams; a boot started here,
    # and waited for, starts them on the null device rather than on the caller's pipes.
    wineboot </dev/null >/dev/null 2>&1 9>&-
  fi
} 9>"$prefix.lock"
exec wine "$@"
