#!/usr/bin/env bash
# `process --threads N` into a PostgreSQL archive: lines per second end to
# end (reading, parsing, the twenty rules of bench/host/rules-20.yaml, the
# archive on the server), with the server's CPU beside the program's.
#
#   bench/host/scaling-pg.sh [PROGRAM [CORPUS [THREADS...]]]
#
# PROGRAM defaults to a Release build of this tree in build/bench-speed,
# CORPUS to the million-line fifty-host corpus of speed.sh. The server is
# LP_BENCH_PG_URL when set (its archive tables are dropped before each run),
# else one of the benchmark's own started with tests/archive/pg_server.sh on
# a Unix socket in build/bench-speed/pg-scaling with fsync=on and otherwise
# PostgreSQL's defaults (and stopped at the end). Server CPU: the CPU time of
# the server processes that ended during the run (its connections), read
# from the postmaster's children times; own server only.
# Wall time: give the run, and the server, as many free cores as the threads
# (taskset around this script pins both).
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/host/program.sh
corpus=${2:-$build/data/syslog-1000000-50.log}
shift $(( $# > 2 ? 2 : $# ))
counts=${*:-1 2 4 8}
if [ ! -s "$corpus" ]; then
  mkdir -p "$(dirname "$corpus")"
  python3 bench/host/generate-syslog.py "$corpus" 1000000 50
fi
lines=$(wc -l < "$corpus")

server=""
url=${LP_BENCH_PG_URL:-}
if [ -z "$url" ]; then
  server="$build/pg-scaling"
  mkdir -p "$server"
  url=$(LP_PG_FSYNC=on tests/archive/pg_server.sh start "$server")
  trap 'tests/archive/pg_server.sh stop "$server"' EXIT
fi
postmaster() { [ -n "$server" ] && head -1 "$server/data/postmaster.pid" || echo ""; }
children_cpu() {  # CPU seconds of the postmaster's ended children
  local pid; pid=$(postmaster)
  [ -n "$pid" ] || { echo 0; return; }
  awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); print ($14 + $15) / hz }' "/proc/$pid/stat"
}

work="$build/data/scaling-pg"
rm -rf "$work"; mkdir -p "$work"
sed "s#^  database_url: .*#  database_url: \"${url//&/\\&}\"#" "$root/bench/host/rules-20.yaml" > "$work/config.yaml"
cat "$corpus" > /dev/null  # from the page cache from now on

echo "program: $program; $corpus ($lines lines); load average: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "| threads | wall s | CPU s | server CPU s | lines/s (wall) | rows archived | rows in the table |"
echo "|---:|---:|---:|---:|---:|---:|---:|"
for n in $counts; do
  psql "$url" -qAtc "DROP TABLE IF EXISTS syslog_messages, w3celf_entries, monitor_data, syslog_totals,
    lp_input_positions, lp_rule_state, lp_archive_batches" > /dev/null 2>&1
  rm -rf "$work/log"
  before=$(children_cpu)
  (cd "$work" && TZ=Europe/Berlin /usr/bin/time -f "%e %U %S" -o time.txt \
     "$program" process --config config.yaml --alerts /dev/null --no-progress --threads "$n" "$corpus" \
     > /dev/null 2> summary.txt)
  after=$(children_cpu)
  read -r wall user system < "$work/time.txt"
  archived=$(grep -m1 '^rows archived:' "$work/summary.txt" | cut -d' ' -f3)
  inTable=$(psql "$url" -qAtc "SELECT count(*) FROM syslog_messages")
  python3 -c "import sys; w,u,s,l,b,a=map(float,sys.argv[1:7]); print('| %s | %.2f | %.2f | %.2f | %.0f | %s | %s |' % (sys.argv[7], w, u+s, a-b, l/w, sys.argv[8], sys.argv[9]))" \
    "$wall" "$user" "$system" "$lines" "$before" "$after" "$n" "$archived" "$inTable"
done
