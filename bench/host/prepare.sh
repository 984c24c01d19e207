# Sourced by the host benchmarks: a Release `logicprocessor` of their own in
# $build and the generated syslog corpus of $lines lines (fixed seed), read
# once so that the runs read it from the page cache. Sets root, lines, build,
# program and corpus.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
lines=${1:-1000000}
build=${LP_BENCH_HOST_BUILD_DIR:-$root/build/bench-host}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLP_BUILD_TESTS=OFF > /dev/null
cmake --build "$build" --target logicprocessor_host -j "$(nproc)" > /dev/null
program="$build/host/logicprocessor"

corpus="$build/syslog-$lines.log"
[ -s "$corpus" ] || python3 "$root/bench/host/generate-syslog.py" "$corpus" "$lines"
cat "$corpus" > /dev/null
