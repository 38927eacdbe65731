#!/usr/bin/env bash
# The test command. Installs what is needed, builds, runs the tests, and prints the time of each
# stage and the total.
#
#   scripts/test.sh        one development build and every test of it: unit and integration tests,
#                          the window on a virtual screen, PLAY from end to end through Wine, and
#                          the page in headless Chromium
#   scripts/test.sh --all  the full matrix, which CI runs: the above, then the sanitizer build and
#                          its tests, the Windows build with its tests under Wine, the run command's
#                          headless path, the Debian package installed and played (in CI), the
#                          short benchmarks and short fuzz runs
set -euo pipefail
cd "$(dirname "$0")/.."

all=0
case "${1:-}" in
  "") ;;
  --all) all=1 ;;
  -h | --help)
    sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'
    exit 0
    ;;
  *)
    echo "test.sh: unknown option '$1' (try --help)" >&2
    exit 2
    ;;
esac

stage_names=()
stage_seconds=()
run_started=$SECONDS
current=""
# stage NAME COMMAND...: runs one stage and notes its time.
stage() {
  local name=$1 started=$SECONDS
  shift
  current=$name
  echo "== $name"
  "$@"
  stage_names+=("$name")
  stage_seconds+=($((SECONDS - started)))
  echo "== $name: $((SECONDS - started)) s"
  current=""
}
# background NAME COMMAND...: starts a stage beside the ones that follow, at a lower priority,
# with its output kept aside; join_background NAME waits for it. Test stages spend much of their
# time waiting for windows, servers and Wine, which leaves a core to a build beside them. A stage
# started with lowest_priority yields even to the other stages beside.
declare -A bg_pids=() bg_logs=() bg_started=()
background() {
  local name=$1 niceness=10
  shift
  if [ "$1" = lowest_priority ]; then
    niceness=19
    shift
  fi
  bg_logs[$name]=$(mktemp)
  bg_started[$name]=$SECONDS
  echo "== $name: started beside the next stages"
  # A subshell lowers its own priority, so the command may be one of this script's functions.
  (
    renice -n "$niceness" -p "$BASHPID" >/dev/null
    "$@"
  ) >"${bg_logs[$name]}" 2>&1 &
  bg_pids[$name]=$!
}
join_background() {
  local name=$1 status=0
  current=$name
  wait "${bg_pids[$name]}" || status=$?
  unset "bg_pids[$name]"
  if [ "$status" != 0 ]; then
    echo "== $name failed; its last lines:"
    tail -n 60 "${bg_logs[$name]}"
    exit "$status"
  fi
  tail -n 3 "${bg_logs[$name]}"
  rm -f "${bg_logs[$name]}"
  stage_names+=("$name (beside)")
  stage_seconds+=($((SECONDS - bg_started[$name])))
  echo "== $name: $((SECONDS - bg_started[$name])) s"
  current=""
}
summary() {
  local status=$? i pid
  for pid in "${bg_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  echo "== stage times"
  for i in "${!stage_names[@]}"; do
    printf '   %-34s %5d s\n' "${stage_names[$i]}" "${stage_seconds[$i]}"
  done
  [ -z "$current" ] || printf '   %-34s failed\n' "$current"
  printf '   %-34s %5d s\n' total $((SECONDS - run_started))
  exit "$status"
}
trap summary EXIT

# Window tests need a display; without one they run on a virtual screen with a window manager, as
# a player's desktop has one. The tests that type or click take turns on it (a CTest lock).
run_with_display() { scripts/with-display.sh "$@"; }

install() {
  if [ "$all" = 1 ]; then scripts/install-deps.sh --all; else scripts/install-deps.sh; fi
  # The page tests and the local stack (which serves the page's fonts) need the npm packages; npm
  # ci starts from scratch, so it runs only when they are missing or the lock file is newer.
  if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
    npm ci --no-audit --no-fund
  fi
}
build() { # preset
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1"
}
tests() { # preset
  local status=0 report
  run_with_display ctest --preset "$1" -j "$(nproc)" || status=$?
  # What the end-to-end tests had to do again, passed or not (CTest shows their output only when
  # they fail).
  for report in "build/$1"/e2e-artifacts/*-retries.txt; do
    [ -f "$report" ] && echo "   $(basename "$report" -retries.txt): $(cat "$report")"
  done
  return "$status"
}
package_install_test() {
  # Installing the package changes the machine (a package, the trust store), so it runs only where
  # the machine is thrown away after the run, when asked for with SLV_PACKAGE_INSTALL_TEST=1 (CI
  # sets it).
  if [ "${SLV_PACKAGE_INSTALL_TEST:-}" = 1 ]; then
    tests/package/install_test.sh build/dev/devstack/devstack
  else
    echo "not run: it installs a package and edits the trust store; set SLV_PACKAGE_INSTALL_TEST=1"
  fi
}
benchmarks() {
  cmake --build --preset dev --target benchmarks
  build/dev/bench/download_bench --big-mb 50 --runs 1
  build/dev/bench/signed_download_bench --big-mb 50 --runs 1
}
windows_build() {
  scripts/build-mingw-deps.sh
  scripts/restore-webview2.sh
  build windows
}

stage install install
stage "dev build" build dev
# The page tests run in headless Chromium on ports of their own, beside the window and end-to-end
# tests, which hold the screen and the stack's ports.
background "page tests" node --test tests/page/
# Every launcher library and its tests built for Windows with mingw-w64 and run under Wine, with
# the launcher program (which finds no WebView2 runtime under Wine) and its installer. Its build
# takes what the development and sanitizer tests leave of the machine, and what the sanitizer
# build leaves: they mostly wait for windows, servers and Wine.
[ "$all" = 0 ] || background "windows build" lowest_priority windows_build
stage "dev tests" tests dev
join_background "page tests"
if [ "$all" = 1 ]; then
  stage "asan build" build asan
  stage "asan tests" tests asan
  join_background "windows build"
  stage "windows tests, under Wine" ctest --preset windows -j "$(nproc)"
  # The fuzz build (clang) and its short runs go beside the two stages that mostly wait for a
  # window, a package manager and a server; the benchmarks come after, on a quiet machine.
  background "short fuzz runs" scripts/fuzz.sh 20
  stage "run command, headless" scripts/run.sh --headless-check
  stage "package install test" package_install_test
  join_background "short fuzz runs"
  # Every benchmark built; our download client run beside curl, from cpp-httplib and from nginx
  # with HTTP/2, and a signed release's download beside an unsigned one.
  stage "benchmarks, short" benchmarks
fi
echo "== all tests passed"
