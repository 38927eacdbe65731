#!/usr/bin/env bash
# Runs a cross-compiled test program under Wine, in a private prefix of the build (the first
# argument). The first caller starts one wineserver for the run, detached from every stream (a
# server holding CTest's pipes would keep each test waiting for it), creates the prefix and
# turns off the crash dialog (a crash would otherwise wait for a click that never comes). The
# server ends by itself a little while after its last program has ended.
set -euo pipefail
prefix=$1
shift
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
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
} 9>"$prefix.lock"
exec wine "$@"
