#!/usr/bin/env bash
# Lines per second end to end (reading, parsing, the twenty rules of
# bench/host/rules-20.yaml, the SQLite archive) on 1, 2, 4 and 8 engine
# threads: `process` on the million-line, fifty-host corpus of speed.sh, and
# `listen` taking the same lines over one TCP connection (LF framing) until
# every one is stored.
#
#   bench/host/scaling.sh [PROGRAM [LINES [THREADS...]]]
#
# PROGRAM defaults to a Release build of this tree in build/bench-speed.
# Wall time: give the run as many free cores as it has threads (taskset).
# LP_QUEUE_MIB: listen's --queue-memory (default 64, listen's own default:
# the lines arrive faster than they are judged, so most go through the disk
# queue; 1024 holds them all in memory).
# LP_SCALING_COMMANDS: which of "process listen" to run (default both).
# LP_BENCH_PG_URL: the archive on that PostgreSQL database instead of SQLite
# (its archive tables dropped before each run; bench/host/scaling-pg.sh
# starts a server of its own for process).
# LP_SCALING_KIND=w3c: `process` on the W3C corpus of generate-w3c.py
# (sixteen web servers in one file) with bench/host/rules-w3c.yaml instead.
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/host/program.sh
lines=${2:-1000000}
shift $(( $# > 2 ? 2 : $# ))
counts=${*:-1 2 4 8}
kind=${LP_SCALING_KIND:-syslog}
commands=${LP_SCALING_COMMANDS:-process listen}
data="$build/data"
mkdir -p "$data"
if [ "$kind" = w3c ]; then
  corpus="$data/w3c-$lines-16.log" rules="$root/bench/host/rules-w3c.yaml" commands=process
  [ -s "$corpus" ] || python3 bench/host/generate-w3c.py "$corpus" "$lines" 16
else
  corpus="$data/syslog-$lines-50.log" rules="$root/bench/host/rules-20.yaml"
  [ -s "$corpus" ] || python3 bench/host/generate-syslog.py "$corpus" "$lines" 50
fi
cat "$corpus" > /dev/null  # from the page cache from now on

fresh() {  # fresh NAME: an empty working folder with the configuration
  local work="$data/scaling-$1"
  rm -rf "$work"; mkdir -p "$work"
  cp "$rules" "$work/config.yaml"
  if [ -n "${LP_BENCH_PG_URL:-}" ]; then
    sed -i "s#^  database_url: .*#  database_url: \"${LP_BENCH_PG_URL//&/\\&}\"#" "$work/config.yaml"
    psql "$LP_BENCH_PG_URL" -qAtc "DROP TABLE IF EXISTS syslog_messages, w3celf_entries, monitor_data, syslog_totals,
      lp_input_positions, lp_rule_state, lp_archive_batches" > /dev/null 2>&1
  fi
  echo "$work"
}

echo "program: $program; $lines $kind lines; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "| command | threads | wall s | CPU s | lines/s (wall) | rows stored or discarded |"
echo "|---|---:|---:|---:|---:|---:|"
for n in $counts; do
  [[ " $commands " == *" process "* ]] || break
  work=$(fresh "process-$n")
  (cd "$work" && TZ=Europe/Berlin /usr/bin/time -f "%e %U %S" -o time.txt \
     "$program" process --config config.yaml --alerts /dev/null --no-progress --threads "$n" "$corpus" \
     > /dev/null 2> summary.txt)
  read -r wall user system < "$work/time.txt"
  rows=$(grep -m1 '^rows:' "$work/summary.txt" | cut -d' ' -f2)
  python3 -c "import sys; w,u,s,l=map(float,sys.argv[1:5]); print('| process | %s | %.2f | %.2f | %.0f | %s |' % (sys.argv[5], w, u+s, l/w, sys.argv[6]))" \
    "$wall" "$user" "$system" "$lines" "$n" "$rows"
done
for n in $counts; do
  [[ " $commands " == *" listen "* ]] || break
  work=$(fresh "listen-$n")
  python3 - "$program" "$work" "$corpus" "$lines" "$n" <<'PY'
import os, resource, signal, socket, subprocess, sys, time
program, work, corpus, lines, threads = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
s = socket.socket(); s.bind(("127.0.0.1", 0)); port = s.getsockname()[1]; s.close()
ready = os.path.join(work, "ready")
env = dict(os.environ, TZ="Europe/Berlin")
err = open(os.path.join(work, "summary.txt"), "w")
p = subprocess.Popen([program, "listen", "--config", "config.yaml", "--tcp", "127.0.0.1:%d" % port,
                      "--alerts", "/dev/null", "--threads", threads, "--ready-file", ready,
                      "--shutdown-timeout", "600", "--queue-memory", os.environ.get("LP_QUEUE_MIB", "64")], cwd=work, stdout=subprocess.DEVNULL, stderr=err, env=env)
while not os.path.exists(ready):
    if p.poll() is not None: sys.exit("listen ended: see " + err.name)
    time.sleep(0.01)
data = open(corpus, "rb").read()
start = time.perf_counter()
c = socket.create_connection(("127.0.0.1", port)); c.sendall(data)
c.shutdown(socket.SHUT_WR); c.recv(1); c.close()  # listen closes once it has read everything
p.send_signal(signal.SIGTERM)  # stores everything received, then ends
p.wait()
wall = time.perf_counter() - start
use = resource.getrusage(resource.RUSAGE_CHILDREN)
summary = open(err.name).read()
rows = next((l.split()[1] for l in summary.splitlines() if l.startswith("rows:")), "?")
print("| listen | %s | %.2f | %.2f | %.0f | %s |" % (threads, wall, use.ru_utime + use.ru_stime, lines / wall, rows))
PY
done
