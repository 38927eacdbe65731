#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each for the given number of seconds (default 30),
# starting from its seed corpus in tests/fuzz/corpus/<name>/ when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}

cmake --preset fuzz >/dev/null
# Only the fuzz targets (and what they link); the rest of the tree is built by the other presets.
mapfile -t targets < <(ninja -C build/fuzz -t targets all | sed -n 's/^\(fuzz_[A-Za-z0-9_]*\): phony$/\1/p')
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz targets"; exit 0
fi
cmake --build --preset fuzz --target "${targets[@]}"
shopt -s nullglob
for fuzzer in build/fuzz/tests/fuzz/fuzz_*; do
  [ -x "$fuzzer" ] || continue
  name=${fuzzer##*/fuzz_}
  work="build/fuzz/corpus/$name"
  mkdir -p "$work"
  seeds=()
  [ -d "tests/fuzz/corpus/$name" ] && seeds+=("tests/fuzz/corpus/$name")
  [ -d "build/fuzz/seeds/$name" ] && seeds+=("build/fuzz/seeds/$name")
  echo "== fuzz $name for ${seconds}s"
  "$fuzzer" -max_total_time="$seconds" -print_final_stats=1 -rss_limit_mb=2048 "$work" "${seeds[@]}" 2>&1 | tail -n 12
done
