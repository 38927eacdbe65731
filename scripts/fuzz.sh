#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each for the given number of seconds (default 30),
# starting from its seed corpus in tests/fuzz/corpus/<name>/ when there is one. Every target this
# script knows must be built and run: a run that found fewer fails rather than pass by not running.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
known=(launcher_records release_manifest samp_reply server_address zip_reader)

cmake --preset fuzz >/dev/null
# Only the fuzz targets (and what they link); the rest of the tree is built by the other presets.
mapfile -t targets < <(ninja -C build/fuzz -t targets all | sed -n 's/^\(fuzz_[A-Za-z0-9_]*\): phony$/\1/p')
if [ ${#targets[@]} -lt ${#known[@]} ]; then
  echo "fuzz.sh: the build has ${#targets[@]} fuzz targets (${targets[*]:-none}), fewer than the ${#known[@]} known: ${known[*]}" >&2
  exit 1
fi
cmake --build --preset fuzz --target "${targets[@]}"
ran=0
for name in "${known[@]}"; do
  fuzzer="build/fuzz/tests/fuzz/fuzz_$name"
  [ -x "$fuzzer" ] || { echo "fuzz.sh: the fuzz target $name was not built ($fuzzer)" >&2; exit 1; }
done
for target in "${targets[@]}"; do
  name=${target#fuzz_}
  fuzzer="build/fuzz/tests/fuzz/$target"
  [ -x "$fuzzer" ] || { echo "fuzz.sh: the fuzz target $name was not built ($fuzzer)" >&2; exit 1; }
  work="build/fuzz/corpus/$name"
  mkdir -p "$work"
  seeds=()
  [ -d "tests/fuzz/corpus/$name" ] && seeds+=("tests/fuzz/corpus/$name")
  [ -d "build/fuzz/seeds/$name" ] && seeds+=("build/fuzz/seeds/$name")
  echo "== fuzz $name for ${seconds}s"
  "$fuzzer" -max_total_time="$seconds" -print_final_stats=1 -rss_limit_mb=2048 "$work" "${seeds[@]}" 2>&1 | tail -n 12
  ran=$((ran + 1))
done
echo "== fuzz: $ran targets ran for ${seconds}s each"
