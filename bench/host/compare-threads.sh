#!/usr/bin/env bash
# Runs one build of `logicprocessor process` on one thread and on several,
# on the same corpus and configuration in the same fixed time zone, and
# compares what each computer got: its archived rows in archive order (all
# columns but the key ID, the per-row id VOQ_ID and the host's RECEIVED_AT
# stamp), its alerts in the order written (JSON, without the event id and
# the reception and sending times), and the summary's counts (without its
# elapsed time, rate and number of batches, which the threads' batches make
# larger). With several threads only each computer's order is kept, so the
# rows and alerts of different computers may interleave otherwise. Syslog
# and W3C corpora alike (bench/host/rules-w3c.yaml for the W3C one). Exits 1
# at the first difference. With LP_BENCH_PG_URL, both runs store into that
# PostgreSQL database instead of the configuration's (its archive tables are
# dropped before each run) and the rows are read from there.
#
#   bench/host/compare-threads.sh PROGRAM CONFIG CORPUS [THREADS]   (THREADS: 8)
set -euo pipefail
program=$(readlink -f "$1") config=$(readlink -f "$2") corpus=$(readlink -f "$3") threads=${4:-8}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export TZ=Europe/Berlin

pg=${LP_BENCH_PG_URL:-}
run() {  # run NAME THREADS
  mkdir -p "$work/$1"
  if [ -n "$pg" ]; then
    sed "s#^  database_url: .*#  database_url: \"${pg//&/\\&}\"#" "$config" > "$work/$1/config.yaml"
    psql "$pg" -qAtc "DROP TABLE IF EXISTS syslog_messages, w3celf_entries, monitor_data, syslog_totals,
      lp_input_positions, lp_rule_state, lp_archive_batches" > /dev/null 2>&1
  else
    cp "$config" "$work/$1/config.yaml"
  fi
  (cd "$work/$1" && "$program" process --threads "$2" --config config.yaml --alerts alerts.json --format json \
     --no-progress "$corpus" 2>&1 | grep -v -e '^elapsed:' -e '^rows per second:' | sed 's/ in [0-9]* batches$//' > summary.txt)
  python3 - "$work/$1/alerts.json" > "$work/$1/alerts.txt" <<'PY'
import json, sys
by = {}
for line in open(sys.argv[1], encoding="utf-8"):
    if not line.strip():
        continue
    alert = json.loads(line)
    for key in ("event_id", "time"):
        alert.pop(key, None)
    for key in ("VOQ_ID", "RECEIVED_AT"):
        alert.get("fields", {}).pop(key, None)
    by.setdefault(alert.get("computer", ""), []).append(json.dumps(alert, sort_keys=True))
for computer in sorted(by):
    for text in by[computer]:
        print(text)
PY
  if [ -n "$pg" ]; then
    for table in syslog_messages w3celf_entries; do
      columns=$(psql "$pg" -qAtc "SELECT string_agg(quote_ident(column_name), ', ' ORDER BY ordinal_position)
        FROM information_schema.columns WHERE table_schema = current_schema() AND table_name = '$table'
        AND column_name NOT IN ('id', 'voq_id', 'received_at')")
      [ -n "$columns" ] || continue
      psql "$pg" -qAtc "COPY (SELECT '$table', $columns FROM $table ORDER BY source_computer, id) TO STDOUT"
    done > "$work/$1/rows.txt"
    return
  fi
  python3 - "$work/$1/archive.db" > "$work/$1/rows.txt" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
for table in ("SYSLOG_MESSAGES", "W3CELF_ENTRIES"):
    try:
        columns = [r[1] for r in db.execute("PRAGMA table_info(%s)" % table) if r[1] not in ("ID", "VOQ_ID", "RECEIVED_AT")]
    except sqlite3.Error:
        continue
    if not columns:
        continue
    rows = db.execute("SELECT %s FROM %s ORDER BY SOURCE_COMPUTER, ID" % (", ".join(columns), table))
    for row in rows:
        print(table, "\t".join("" if v is None else str(v) for v in row))
PY
}

run one 1
run many "$threads"
status=0
for f in rows.txt alerts.txt summary.txt; do
  if cmp -s "$work/one/$f" "$work/many/$f"; then
    echo "same $f: $(wc -c < "$work/one/$f") bytes"
  else
    echo "DIFFERENT $f (1 thread and $threads):"
    diff "$work/one/$f" "$work/many/$f" | head -20
    status=1
  fi
done
exit $status
