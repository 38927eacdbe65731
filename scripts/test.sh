#!/usr/bin/env bash
# The test command: installs what is needed, builds, and runs every test (unit, integration,
# window, page, the address-sanitizer build and short fuzz runs).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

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

if [ -f package-lock.json ]; then
  echo "== page tests"
  npm ci --no-audit --no-fund
  node --test tests/page/
fi

if [ -x scripts/fuzz.sh ]; then
  echo "== short fuzz runs"
  scripts/fuzz.sh 30
fi
echo "== all tests passed"
