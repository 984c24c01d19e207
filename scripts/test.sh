#!/usr/bin/env bash
# Installs what is missing, builds from scratch and runs every test:
#  1. the whole suite under AddressSanitizer and UndefinedBehaviorSanitizer
#     (the benchmarks are compiled there too, so that they keep building);
#  2. the concurrency tests under ThreadSanitizer;
#  3. the core's tests built for Windows, under Wine;
#  4. each fuzz target for a short bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/setup.sh

jobs=$(nproc)
build=${LP_TEST_BUILD_DIR:-$root/build/test}
rm -rf "$build"
mkdir -p "$build"

echo "== AddressSanitizer + UndefinedBehaviorSanitizer build, whole suite"
cmake -S "$root" -B "$build/asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLP_WERROR=ON -DLP_SANITIZE_ADDRESS=ON -DLP_BUILD_BENCH=ON
cmake --build "$build/asan" -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$build/asan" --output-on-failure -j "$jobs"

echo "== ThreadSanitizer build, concurrency tests"
cmake -S "$root" -B "$build/tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLP_WERROR=ON -DLP_SANITIZE_THREAD=ON -DLP_TESTS_ONLY_LABEL=concurrency
cmake --build "$build/tsan" -j "$jobs"
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir "$build/tsan" --output-on-failure -L concurrency -j "$jobs"

# ---- Windows build: the core, the fakes and the core's tests under Wine ----
bash scripts/test-windows.sh "$build/windows"
# ---- end of the Windows build ----

if [ -x scripts/fuzz.sh ]; then
  echo "== Fuzz targets, bounded runs"
  # 10 s a target here keeps the whole run within 25 minutes on two cores;
  # scripts/fuzz.sh alone runs each for 20 s (or LP_FUZZ_SECONDS).
  bash scripts/fuzz.sh "$build/fuzz" "${LP_FUZZ_SECONDS:-10}"
fi
echo "== every test passed"
