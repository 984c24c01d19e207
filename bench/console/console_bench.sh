#!/usr/bin/env bash
# How long the console's API takes over a large SQLite archive.
#
#   bench/console/console_bench.sh PROGRAM [ROWS]
#
# PROGRAM is a built logicprocessor (a Release build). The script makes an
# archive of ROWS syslog rows (default 10,000,000) spread over 30 days, 50
# computers and 20 rules (one row in 20 marked, a third of those fired), in a
# temporary folder, starts `serve` on it and times each question several
# times with curl, printing the median per question; then makes the text
# index (`text-index`, timed) and times the text searches again.
set -euo pipefail
program=$(realpath "$1")
rows=${2:-10000000}
work=$(mktemp -d)
trap 'kill $serve 2>/dev/null || true; rm -rf "$work"' EXIT
cd "$work"
printf 'general:\n  database_url: sqlite:archive.db\n  log_directory: log\n' > config.yaml
# One line makes the tables and their indexes as the program makes them.
echo "<13>Dec 14 10:00:00 h0 app: first" | "$program" process --config config.yaml --no-progress --no-summary - > /dev/null
echo "== filling $rows rows" >&2
time sqlite3 archive.db <<SQL
PRAGMA journal_mode = WAL;
PRAGMA synchronous = OFF;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $rows)
INSERT INTO SYSLOG_MESSAGES (VOQ_ID, RECEIVED_AT, DATE, TIME, SOURCE_COMPUTER, SOURCE_ADDRESS, FACILITY,
  SEVERITY, PROGRAM, PROCESS_ID, MESSAGE_ID, STRUCTURED_DATA, MESSAGE, SYSLOG_FORMAT, RULE_NAME, PC_ALERT_LEVEL, FIRED)
SELECT hex(randomblob(16)),
       strftime('%Y-%m-%d %H:%M:%f', 'now', 'localtime', printf('-%d seconds', ($rows - i) * 2592000 / $rows)),
       strftime('%Y-%m-%d %H:%M:%S', 'now', 'localtime'), strftime('%Y-%m-%d %H:%M:%S', 'now', 'localtime'),
       'host' || (i % 50), '', 4, 6, 'sshd', '', '', '',
       'Failed password for user' || (i % 997) || ' from 10.0.' || (i % 250) || '.' || (i % 251) || ' port ' || i,
       0, CASE WHEN (i / 50) % 20 = 0 THEN 'rule' || ((i / 1000) % 20) ELSE '' END,
       CASE WHEN (i / 50) % 20 = 0 THEN 3 ELSE 0 END,
       CASE WHEN (i / 50) % 20 = 0 AND i % 3 = 0 THEN 1 ELSE 0 END
FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 30 * 24 * 60)
INSERT INTO MONITOR_DATA (ROWS_COUNT, ARCHIVED_LEVEL4, ARCHIVED_LEVEL3, ARCHIVED_LEVEL2, ARCHIVED_LEVEL1,
  ARCHIVED_OTHER_LEVEL, ARCHIVED_LEVEL5, KIND, COMPUTER, REPORTED_AT)
SELECT 100, 0, 5, 0, 0, 0, 0, 'Syslog', 'host' || (i % 50), strftime('%Y-%m-%d %H:%M:%S', 'now', 'localtime', printf('-%d minutes', i))
FROM n;
ANALYZE;
SQL
ls -la archive.db >&2
"$program" serve --config config.yaml --listen 127.0.0.1:0 --ready-file ready > /dev/null &
serve=$!
for _ in $(seq 200); do [ -s ready ] && break; sleep 0.05; done
port=$(awk '{print $2}' ready)
day=$(date -d '1 day ago' '+%Y-%m-%d %H:%M:%S' | sed 's/ /%20/')
hour=$(date -d '1 hour ago' '+%Y-%m-%d %H:%M:%S' | sed 's/ /%20/')
questions=(
  "/api/alerts"
  "/api/alerts?rule=rule7"
  "/api/alerts?computer=host13"
  "/api/alerts?rule=rule7&before=$((rows / 2))"
  "/api/search?computer=host13&from=$day"
  "/api/hits?bucket=hour"
  "/api/computers"
  "/api/rows/syslog/$((rows / 2))"
)
texts=(
  "/api/search?text=user42%20from"
  "/api/search?text=user42%20from&computer=host13"
  "/api/search?text=port%20$((rows / 2))%20"
  "/api/search?text=port%20$((rows / 2))%20&computer=host$((rows / 2 % 50))"
  "/api/search?text=no-such-text"
  "/api/search?text=no-such-text&from=$hour"
  "/api/search?text=no-such-text&from=$day"
  "/api/search?text=no-such-text&computer=host13"
)
ask() {
  for q in "$@"; do
    times=()
    for _ in 1 2 3 4 5; do
      times+=("$(curl -s -o /dev/null -w '%{time_total}' "http://127.0.0.1:$port$q")")
    done
    median=$(printf '%s\n' "${times[@]}" | sort -n | sed -n 3p)
    printf '%-64s %10.1f\n' "$q" "$(echo "$median * 1000" | bc -l)"
  done
}
printf '%-64s %10s\n' question "median ms"
ask "${questions[@]}"
echo "== text searches without the text index" >&2
ask "${texts[@]}"
echo "== making the text index" >&2
time "$program" text-index --config config.yaml >&2
ls -la archive.db >&2
echo "== text searches through the text index" >&2
ask "${texts[@]}"
