#!/usr/bin/env bash
# The test command: installs what is needed, builds, and runs every test: unit and integration
# tests (also under the address sanitizer, and built for Windows and run under Wine), the window
# on a virtual screen, the page in headless Chromium, the run command's headless path, the Debian
# package installed and played (in CI) and short fuzz runs.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
# The page tests and the local stack (which serves the page's fonts) need the npm packages.
npm ci --no-audit --no-fund

# Window tests need a display; without one they run on a virtual screen. An X server resets when
# its last client leaves and refuses connections meanwhile, so the screen never resets between
# one test's windows and the next's.
run_with_display() {
  if [ -n "${DISPLAY:-}" ]; then "$@"; else xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" "$@"; fi
}

jobs=$(nproc)
for preset in dev asan; do
  echo "== $preset build"
  cmake --preset "$preset"
  cmake --build --preset "$preset"
  echo "== $preset tests"
  run_with_display ctest --preset "$preset" -j "$jobs"
done

# Every launcher library and its tests built for Windows with mingw-w64 and run under Wine, with
# the launcher program (which finds no WebView2 Runtime under Wine) and its installer.
echo "== windows build"
scripts/build-mingw-deps.sh
scripts/restore-webview2.sh
cmake --preset windows
cmake --build --preset windows
echo "== windows tests, under Wine"
ctest --preset windows -j "$jobs"

echo "== download benchmark, short (our client beside curl, from cpp-httplib and from nginx with HTTP/2)"
build/dev/bench/download_bench --big-mb 50 --runs 1

echo "== page tests"
node --test tests/page/

echo "== run command, headless"
scripts/run.sh --headless-check

# Installing the package changes the machine (a package, the trust store), so it runs where the
# machine is thrown away after the run: in CI, or when asked for with SLV_PACKAGE_INSTALL_TEST=1.
echo "== package install test"
if [ -n "${CI:-}" ] || [ "${SLV_PACKAGE_INSTALL_TEST:-}" = 1 ]; then
  tests/package/install_test.sh build/dev/devstack/devstack
else
  echo "not run: it installs a package and edits the trust store; set CI=1 or SLV_PACKAGE_INSTALL_TEST=1"
fi

echo "== short fuzz runs"
scripts/fuzz.sh 20
echo "== all tests passed"
