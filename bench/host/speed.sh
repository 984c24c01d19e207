#!/usr/bin/env bash
# The engine's cost per line through the whole host, on the twenty-rule
# configuration (bench/host/rules-20.yaml): fifty and five thousand computers,
# twenty and two thousand rules per computer, into SQLite.
#
#   bench/host/speed.sh [PROGRAM [LINES]]
#
# PROGRAM defaults to a Release build of this tree in build/bench-speed.
# Prints wall and CPU seconds, lines per second (over CPU time, since the
# machine may be shared), peak memory and what the archive holds.
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/host/program.sh
lines=${2:-1000000}
data="$build/data"
mkdir -p "$data"
for hosts in 50 5000; do
  [ -s "$data/syslog-$lines-$hosts.log" ] || python3 bench/host/generate-syslog.py "$data/syslog-$lines-$hosts.log" "$lines" "$hosts"
done
# Two thousand rules: the twenty, then 1,980 that never match, each a
# contains test of its own literal on MESSAGE (the filter's cheapest real work).
if [ ! -s "$data/rules-2000.yaml" ]; then
  python3 - "$root/bench/host/rules-20.yaml" "$data/rules-2000.yaml" <<'PY'
import sys
text = open(sys.argv[1]).read()
extra = "".join('  - {name: never-%04d, kind: syslog, alert_level: 1, filter: \'MESSAGE contains "no such text %04d"\'}\n' % (i, i) for i in range(1980))
names = ", ".join("never-%04d" % i for i in range(1980))
text = text.replace("\nrule_sets:\n", "\n" + extra + "\nrule_sets:\n")
text = text.replace("        syslog-errors]", "        syslog-errors, " + names + "]")
open(sys.argv[2], "w").write(text)
PY
fi

# One engine thread where the program has more: the figures are of one core.
threads=()
if "$program" process --help 2>/dev/null | grep -q -- '--threads'; then threads=(--threads 1); fi

run() {  # run NAME CONFIG CORPUS
  local work="$data/run-$1"
  rm -rf "$work"; mkdir -p "$work"
  cp "$2" "$work/config.yaml"
  (cd "$work" && TZ=Europe/Berlin /usr/bin/time -f "%e %U %S %M" -o time.txt \
     "$program" process "${threads[@]}" --config config.yaml --alerts /dev/null --no-progress "$3" > /dev/null 2> summary.txt)
  python3 - "$1" "$work" "$lines" <<'PY'
import sqlite3, sys
name, work, lines = sys.argv[1], sys.argv[2], int(sys.argv[3])
wall, user, system, kb = open(work + "/time.txt").read().split()
cpu = float(user) + float(system)
db = sqlite3.connect(work + "/archive.db")
counts = [db.execute("SELECT COUNT(*) FROM " + t).fetchone()[0] for t in ("SYSLOG_MESSAGES", "MONITOR_DATA", "SYSLOG_TOTALS")]
print("| %s | %.2f | %.2f (%s user) | %.0f | %.0f | %d | %d / %d / %d |" % (
    name, float(wall), cpu, user, lines / float(wall), lines / cpu, int(kb) // 1024, *counts))
PY
}

echo "program: $program; $lines lines; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "| run | wall s | CPU s | lines/s (wall) | lines/s (CPU) | peak MiB | archived / MONITOR_DATA / SYSLOG_TOTALS |"
echo "|---|---:|---:|---:|---:|---:|---|"
run "50 computers, 20 rules" "$root/bench/host/rules-20.yaml" "$data/syslog-$lines-50.log"
run "5000 computers, 20 rules" "$root/bench/host/rules-20.yaml" "$data/syslog-$lines-5000.log"
run "50 computers, 2000 rules" "$data/rules-2000.yaml" "$data/syslog-$lines-50.log"
