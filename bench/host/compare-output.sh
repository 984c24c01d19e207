#!/usr/bin/env bash
# Runs two builds of `logicprocessor process` on the same corpus and
# configuration, in the same fixed time zone, and compares what they give:
# the alert file byte for byte, every archived row (all columns but the
# per-row id VOQ_ID and the host's RECEIVED_AT stamp, in archive order), and
# the summary (without its elapsed time and rate). Exits 1 at the first
# difference.
#
#   bench/host/compare-output.sh OLD_PROGRAM NEW_PROGRAM CONFIG CORPUS
#
# bench/host/speed.sh runs it with the build of main's tree it was given.
set -euo pipefail
old=$(readlink -f "$1") new=$(readlink -f "$2") config=$(readlink -f "$3") corpus=$(readlink -f "$4")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export TZ=Europe/Berlin   # summer time changes in the corpus' year are decided the same way

run() {  # run NAME PROGRAM
  # One engine thread where the program has more, so that alerts of
  # different computers come in one order from run to run.
  local threads=()
  if "$2" process --help 2>/dev/null | grep -q -- '--threads'; then threads=(--threads 1); fi
  mkdir -p "$work/$1"
  cp "$config" "$work/$1/config.yaml"
  (cd "$work/$1" && "$2" process "${threads[@]}" --config config.yaml --alerts alerts.xml --no-progress "$corpus" 2>&1 \
     | grep -v -e '^elapsed:' -e '^rows per second:' > summary.txt)
  python3 - "$work/$1/archive.db" > "$work/$1/rows.txt" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
for table in ("SYSLOG_MESSAGES", "W3CELF_ENTRIES"):
    if not db.execute("SELECT 1 FROM sqlite_master WHERE name = ?", (table,)).fetchone():
        continue
    columns = [r[1] for r in db.execute('PRAGMA table_info("%s")' % table) if r[1] not in ("VOQ_ID", "RECEIVED_AT")]
    for row in db.execute('SELECT %s FROM "%s" ORDER BY ID' % (", ".join('"%s"' % c for c in columns), table)):
        print(table, repr(row))
PY
}

run old "$old"
run new "$new"
status=0
for file in alerts.xml rows.txt summary.txt; do
  if cmp -s "$work/old/$file" "$work/new/$file"; then
    echo "same $file: $(wc -c < "$work/new/$file") bytes"
  else
    echo "DIFFERENT $file:"; diff "$work/old/$file" "$work/new/$file" | head -20; status=1
  fi
done
exit $status
