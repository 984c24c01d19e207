#!/usr/bin/env bash
# The whole host pipeline on a generated syslog corpus: parsing, rules,
# SQLite archive and alerts, against `grep -c` of one rule's pattern over the
# same file as the floor of reading and scanning it.
#
#   bench/host/run.sh [LINES]        (default 1000000)
#
# Builds a Release `logicprocessor` in build/bench-host, writes the corpus
# there (fixed seed), then runs `process` with examples/config.yaml twice:
# as shipped, and with the rules' command lines taken out (the brute-force
# rule launches one for every firing, which costs a process start each).
source "$(dirname "$0")/prepare.sh"   # both runs read the corpus from the page cache
pattern="Failed password"   # the brute-force rule's pattern

measure() {  # measure NAME COMMAND... : wall time and peak memory of one command
  python3 - "$@" <<'PY'
import resource, subprocess, sys, time
name, cmd = sys.argv[1], sys.argv[2:]
start = time.perf_counter()
done = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
wall = time.perf_counter() - start
peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
if done.returncode not in (0, 1) or (name != "grep" and done.returncode != 0):
    sys.stderr.write(done.stderr)
    sys.exit(done.returncode)
print("%s %.3f %d %s" % (name, wall, peak, done.stdout.strip().splitlines()[-1] if name == "grep" else ""))
PY
}

work="$build/run"
rm -rf "$work"; mkdir -p "$work"
cp "$root/examples/config.yaml" "$work/config.yaml"
grep -v '^ *command:' "$root/examples/config.yaml" > "$work/config-no-command.yaml"

read -r _ grep_s grep_kb grep_count < <(measure grep grep -c "$pattern" "$corpus")
rm -f "$work"/*.db
read -r _ full_s full_kb _ < <(measure process "$program" process --config "$work/config.yaml" --alerts /dev/null --no-progress "$corpus")
rm -f "$work"/*.db
read -r _ lean_s lean_kb _ < <(measure process "$program" process --config "$work/config-no-command.yaml" --alerts /dev/null --no-progress "$corpus")

python3 - "$lines" "$grep_s" "$grep_count" "$full_s" "$full_kb" "$lean_s" "$lean_kb" <<'PY'
import sys
lines = int(sys.argv[1])
grep_s, grep_count = float(sys.argv[2]), sys.argv[3]
rows = [("process, example rules", float(sys.argv[4]), int(sys.argv[5])),
        ("process, example rules without commands", float(sys.argv[6]), int(sys.argv[7]))]
print("corpus: %d lines; grep -c found %s matches in %.3f s (%.0f lines/s)" % (lines, grep_count, grep_s, lines / grep_s))
print("| run | seconds | lines/s | peak memory (MiB) | time / grep time |")
print("|---|---:|---:|---:|---:|")
for name, s, kb in rows:
    print("| %s | %.2f | %.0f | %.0f | %.0f |" % (name, s, lines / s, kb / 1024, s / grep_s))
PY
