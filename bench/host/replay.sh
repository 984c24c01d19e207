#!/usr/bin/env bash
# `replay` against `process` on the generated syslog corpus of run.sh: replay
# runs the logs twice (the configuration in force, then the changed one),
# each a dry run of `process` without the archive, so each of its runs must
# take no longer than one `process` that also stores into SQLite.
#
#   bench/host/replay.sh [LINES]        (default 1000000)
source "$(dirname "$0")/prepare.sh"

work="$build/replay"
rm -rf "$work"; mkdir -p "$work"
# Without command lines, as run.sh's lean run: a launch costs a process start.
grep -v '^ *command:' "$root/examples/config.yaml" > "$work/old.yaml"
sed 's/threshold: {count: 5, interval: 120}/threshold: {count: 3, interval: 120}/' "$work/old.yaml" > "$work/new.yaml"

seconds() { python3 -c 'import subprocess,sys,time; s=time.perf_counter(); r=subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL); print("%.3f" % (time.perf_counter()-s)) if r.returncode == 0 else sys.exit(r.returncode)' "$@"; }
process_s=$(seconds "$program" process --config "$work/old.yaml" --alerts /dev/null --no-progress --no-summary "$corpus")
replay_s=$(seconds "$program" replay --config "$work/old.yaml" --against "$work/new.yaml" "$corpus")
python3 - "$lines" "$process_s" "$replay_s" <<'PY'
import sys
lines, process_s, replay_s = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3])
print("| run | seconds | lines per second (per run) |")
print("|---|---:|---:|")
print("| process into SQLite | %.2f | %.0f |" % (process_s, lines / process_s))
print("| replay, two dry runs | %.2f | %.0f |" % (replay_s, 2 * lines / replay_s))
PY
