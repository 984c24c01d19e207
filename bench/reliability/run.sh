#!/usr/bin/env bash
# Bounded loopback floods of `logicprocessor listen` (UDP, TCP with many
# connections, spoofed host names), with messages sent, received, archived,
# lost and where, memory and latency from receipt to archive.
#
#   bench/reliability/run.sh [RATE] [SECONDS] [CONNECTIONS]   (default 100000 30 200)
#   LP_LOAD_PHASES=stall LP_LOAD_PAUSE=30 bench/reliability/run.sh 100000 45
#       the PostgreSQL archive paused for 30 s of a 45 s UDP flood
#   LP_LOAD_LISTEN_ARGS=--queue-durable bench/reliability/run.sh
#       the same floods with more options for listen (here: the synced disk queue)
#
# Builds a Release `logicprocessor` in build/bench-reliability (or
# $LP_BENCH_RELIABILITY_BUILD_DIR) and the flood client beside it; every
# run's files stay in that folder under load/.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
rate=${1:-100000}
seconds=${2:-30}
connections=${3:-200}
build=${LP_BENCH_RELIABILITY_BUILD_DIR:-$root/build/bench-reliability}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLP_BUILD_TESTS=OFF > /dev/null
cmake --build "$build" --target logicprocessor_host -j "${LP_JOBS:-4}" > /dev/null
${CXX:-c++} -O2 -std=c++20 -Wall -Wextra -Werror -pthread -o "$build/flood" "$root/bench/reliability/flood.cpp"
python3 "$root/bench/reliability/load.py" "$build/host/logicprocessor" "$build/flood" "$build/load" \
  --rate "$rate" --seconds "$seconds" --connections "$connections" ${LP_LOAD_PHASES:+--phases "$LP_LOAD_PHASES"} \
  ${LP_LOAD_PAUSE:+--pause "$LP_LOAD_PAUSE"} ${LP_LOAD_LISTEN_ARGS:+--listen-args="$LP_LOAD_LISTEN_ARGS"}
