#!/usr/bin/env bash
# Lines per second of 1, 2 and 4 `run` instances in one consumer group,
# reading a topic of the client library's mock cluster (12 partitions, the
# lines keyed by host) into one PostgreSQL archive, with the twenty rules of
# bench/host/rules-20.yaml. The rate is taken from the first row stored to
# the last (the group's first join is left out); the scaling factor is each
# rate over the rate of one instance. A line is done once its batch is stored
# (or discarded by the rules) with its position.
#
#   bench/kafka/scaling.sh [LINES [INSTANCES...]]     (default: 100000, 1 2 4)
#
# Builds Release in build/bench-kafka. The PostgreSQL server (fsync on) and
# the cluster run on the same machine: give the run free cores (taskset).
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
build=${LP_BENCH_KAFKA_BUILD_DIR:-$root/build/bench-kafka}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLP_BUILD_TESTS=OFF -DLP_BUILD_BENCH=ON > /dev/null
cmake --build "$build" --target logicprocessor_host lp_kafka_mock_cluster -j "$(nproc)" > /dev/null
program="$build/host/logicprocessor"
lines=${1:-100000}
shift $(( $# > 1 ? 1 : $# ))
counts=${*:-1 2 4}
data="$build/data"
mkdir -p "$data"
corpus="$data/syslog-$lines-50.log"
[ -s "$corpus" ] || python3 bench/host/generate-syslog.py "$corpus" "$lines" 50

pg="$data/pg"
url=$(LP_PG_FSYNC=on tests/archive/pg_server.sh start "$pg")
fifo="$data/cluster.in"
rm -f "$fifo" && mkfifo "$fifo"
"$build/bench/kafka/lp_kafka_mock_cluster" 12 "$corpus" < "$fifo" > "$data/cluster.out" &
cluster=$!
exec 9> "$fifo"  # the cluster serves while this is open
cleanup() {
  exec 9>&-
  wait "$cluster" 2> /dev/null || true
  tests/archive/pg_server.sh stop "$pg" > /dev/null || true
}
trap cleanup EXIT
until grep -q '^brokers' "$data/cluster.out"; do sleep 0.1; done
brokers=$(cut -d' ' -f2 "$data/cluster.out")
# Messages handed to the engine and stored or discarded: each batch stores how
# far into its partition it reaches, also when the rules kept none of it.
count() { psql -qtA "$url" -c "SELECT coalesce(sum(position + 1), 0) FROM lp_input_positions" 2> /dev/null || echo 0; }

echo "$lines lines, 50 hosts, 12 partitions; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "| instances | s from the first batch to the last | lines/s | scaling factor |"
echo "|---:|---:|---:|---:|"
one=""
for n in $counts; do
  psql -q "$url" -c "DROP TABLE IF EXISTS syslog_messages, lp_input_positions, lp_rule_state, lp_archive_batches" \
    2> /dev/null
  pids=()
  for i in $(seq 1 "$n"); do
    work="$data/run-$n-$i"
    rm -rf "$work" && mkdir -p "$work"
    sed -e "s|^  database_url: .*|  database_url: '${url//&/\\&}'|" bench/host/rules-20.yaml > "$work/config.yaml"
    printf 'inputs:\n  kafka: {brokers: "%s", topics: [logs], group: bench-%s}\n' "$brokers" "$n" >> "$work/config.yaml"
    (cd "$work" && TZ=Europe/Berlin exec "$program" run --foreground --config config.yaml > /dev/null 2> summary.txt) &
    pids+=($!)
  done
  alive() { for p in "${pids[@]}"; do kill -0 "$p" 2> /dev/null && return 0; done; return 1; }
  until [ "$(count)" -gt 0 ]; do
    alive || { echo "the instances ended: see $data/run-$n-*/summary.txt" >&2; exit 1; }
    sleep 0.02
  done
  start=$(date +%s.%N)
  until [ "$(count)" -ge "$lines" ]; do
    alive || { echo "the instances ended: see $data/run-$n-*/summary.txt" >&2; exit 1; }
    sleep 0.05
  done
  end=$(date +%s.%N)
  kill -TERM "${pids[@]}"
  wait "${pids[@]}" || true
  rate=$(python3 -c "print(round($lines / ($end - $start)))")
  one=${one:-$rate}
  python3 -c "print('| %d | %.2f | %d | %.2f |' % ($n, $end - $start, $rate, $rate / $one))"
done
