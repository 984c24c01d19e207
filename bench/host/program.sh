# Sourced by the host benchmarks: sets `root`, `build` and `program` (the
# first argument, else a Release build of this tree in build/bench-speed).
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${LP_BENCH_SPEED_BUILD_DIR:-$root/build/bench-speed}
if [ $# -ge 1 ]; then
  program=$(readlink -f "$1")
else
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLP_BUILD_TESTS=OFF > /dev/null
  cmake --build "$build" --target logicprocessor_host -j "$(nproc)" > /dev/null
  program="$build/host/logicprocessor"
fi
