#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each for the given number of seconds (default 30),
# starting from its seed corpus in tests/fuzz/corpus/<name>/ when there is one. Every target this
# script knows must be built and run: a run that found fewer fails rather than pass by not running.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
known=(launcher_records release_manifest samp_reply server_address trusted_release zip_reader)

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
# Each target runs on one core; as many run at once as there are cores, each into a log of its
# own, printed in the order they started.
mkdir -p build/fuzz/logs
names=()
pids=()
finish_oldest() {
  local name=${names[0]} status=0
  wait "${pids[0]}" || status=$?
  echo "== fuzz $name for ${seconds}s"
  tail -n 12 "build/fuzz/logs/$name.log"
  names=("${names[@]:1}")
  pids=("${pids[@]:1}")
  [ "$status" = 0 ] || { echo "fuzz.sh: the fuzz target $name failed (status $status)" >&2; exit 1; }
  ran=$((ran + 1))
}
for target in "${targets[@]}"; do
  name=${target#fuzz_}
  fuzzer="build/fuzz/tests/fuzz/$target"
  [ -x "$fuzzer" ] || { echo "fuzz.sh: the fuzz target $name was not built ($fuzzer)" >&2; exit 1; }
  work="build/fuzz/corpus/$name"
  mkdir -p "$work"
  seeds=()
  [ -d "tests/fuzz/corpus/$name" ] && seeds+=("tests/fuzz/corpus/$name")
  [ -d "build/fuzz/seeds/$name" ] && seeds+=("build/fuzz/seeds/$name")
  [ ${#pids[@]} -lt "$(nproc)" ] || finish_oldest
  "$fuzzer" -max_total_time="$seconds" -print_final_stats=1 -rss_limit_mb=2048 "$work" "${seeds[@]}" \
    >"build/fuzz/logs/$name.log" 2>&1 &
  names+=("$name")
  pids+=($!)
done
while [ ${#pids[@]} -gt 0 ]; do finish_oldest; done
echo "== fuzz: $ran targets ran for ${seconds}s each"
