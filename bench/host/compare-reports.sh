#!/usr/bin/env bash
# Runs two builds of `logicprocessor process` on the same corpus and
# configuration (one engine thread, a fixed time zone) and compares the
# monitor's report tables they leave in the archive: MONITOR_DATA and
# SYSLOG_TOTALS row by row in ID order, every column but the ID and the
# times (REPORTED_AT is the local time of the run), and the IDs' own order
# (each table's IDs run 1, 2, 3, ... in both). Exits 1 at the first difference.
#
#   bench/host/compare-reports.sh OLD_PROGRAM NEW_PROGRAM CONFIG CORPUS
set -euo pipefail
old=$(readlink -f "$1") new=$(readlink -f "$2") config=$(readlink -f "$3") corpus=$(readlink -f "$4")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export TZ=Europe/Berlin

run() {  # run NAME PROGRAM
  local threads=()
  if "$2" process --help 2>/dev/null | grep -q -- '--threads'; then threads=(--threads 1); fi
  mkdir -p "$work/$1"
  cp "$config" "$work/$1/config.yaml"
  (cd "$work/$1" && "$2" process "${threads[@]}" --config config.yaml --alerts /dev/null --no-progress "$corpus" \
     > /dev/null 2>&1)
  python3 - "$work/$1/archive.db" > "$work/$1/reports.txt" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
for table in ("MONITOR_DATA", "SYSLOG_TOTALS"):
    if not db.execute("SELECT 1 FROM sqlite_master WHERE name = ?", (table,)).fetchone():
        print(table, "missing")
        continue
    columns = [r[1] for r in db.execute('PRAGMA table_info("%s")' % table) if r[1] not in ("ID", "REPORTED_AT")]
    expected = 1
    for row in db.execute('SELECT ID, %s FROM "%s" ORDER BY ID' % (", ".join('"%s"' % c for c in columns), table)):
        if row[0] != expected:
            print(table, "ID", row[0], "where", expected, "was next")
            expected = row[0]
        expected += 1
        print(table, repr(row[1:]))
    print(table, expected - 1, "rows")
PY
}

run old "$old"
run new "$new"
if cmp -s "$work/old/reports.txt" "$work/new/reports.txt"; then
  echo "same reports: $(grep -E '^(MONITOR_DATA|SYSLOG_TOTALS) [0-9]+ rows$' "$work/new/reports.txt" | tr '\n' ' ')"
else
  echo "DIFFERENT reports:"; diff "$work/old/reports.txt" "$work/new/reports.txt" | head -20; exit 1
fi
