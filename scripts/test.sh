#!/usr/bin/env bash
# The test command: installs what is needed, builds, and runs every test: unit and integration
# tests (also under the address sanitizer), the window on a virtual screen, the page in headless
# Chromium, the run command's headless path and short fuzz runs.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
# The page tests and the local stack (which serves the page's fonts) need the npm packages.
npm ci --no-audit --no-fund

# Window tests need a display; without one they run on a virtual screen.
run_with_display() {
  if [ -n "${DISPLAY:-}" ]; then "$@"; else xvfb-run -a -s "-screen 0 1920x1080x24" "$@"; fi
}

jobs=$(nproc)
for preset in dev asan; do
  echo "== $preset build"
  cmake --preset "$preset"
  cmake --build --preset "$preset"
  echo "== $preset tests"
  run_with_display ctest --preset "$preset" -j "$jobs"
done

echo "== download benchmark, short (our client beside curl, from cpp-httplib and from nginx with HTTP/2)"
build/dev/bench/download_bench --big-mb 50 --runs 1

echo "== page tests"
node --test tests/page/

echo "== run command, headless"
scripts/run.sh --headless-check

echo "== short fuzz runs"
scripts/fuzz.sh 20
echo "== all tests passed"
