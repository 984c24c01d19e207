#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (address and undefined-behaviour
# sanitizers) and runs each for a bounded time. Seeds come from the folders each
# target names, and from ../shared/corpus when that folder is there.
#   scripts/fuzz.sh BUILD_DIR [SECONDS_PER_TARGET]
# LP_FUZZ_ONLY="name ..." runs only the targets named. Only the fuzz targets
# and what they link are built (the ASan build of scripts/test.sh builds the
# rest), which keeps CI within its time on a two-core machine.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${1:-$root/build/fuzz}
seconds=${2:-${LP_FUZZ_SECONDS:-20}}

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLP_WERROR=ON \
  -DLP_SANITIZE_ADDRESS=ON -DLP_BUILD_TESTS=OFF -DLP_BUILD_FUZZ=ON
[ -f "$build/fuzz-targets.txt" ] || { echo "fuzz: no targets"; exit 0; }
mapfile -t targets < <(awk 'NF { print $1 }' "$build/fuzz-targets.txt")
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"
while read -r name seeds; do
  [ -n "$name" ] || continue
  if [ -n "${LP_FUZZ_ONLY:-}" ] && [[ " $LP_FUZZ_ONLY " != *" $name "* ]]; then continue; fi
  work="$build/fuzz-work/$name"
  rm -rf "$work"; mkdir -p "$work/corpus"
  for s in $seeds; do
    case "$s" in /*) dir="$s" ;; *) dir="$root/$s" ;; esac
    if [ -d "$dir" ]; then find "$dir" -type f -size -64k -exec cp -t "$work/corpus" {} + 2>/dev/null || true; fi
  done
  echo "fuzz: $name for ${seconds}s"
  ASAN_OPTIONS=detect_leaks=1 "$build/fuzz-bin/$name" -max_total_time="$seconds" -max_len=65536 \
    -artifact_prefix="$work/" "$work/corpus" > "$work/log.txt" 2>&1 || {
      echo "fuzz: $name failed"; tail -50 "$work/log.txt"; exit 1; }
  tail -1 "$work/log.txt"
done < "$build/fuzz-targets.txt"
