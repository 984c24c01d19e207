#!/usr/bin/env bash
# Runs the product on the shipped example: installs what is missing, builds
# (Release, in build/example), then runs `logicprocessor process` on
# examples/logs/ with examples/config.yaml into an SQLite archive, printing
# the alerts (standard output) and the summary (standard error).
#
# The configuration is copied into the build folder first, so the archive and
# the diagnostic log it names (relative to the configuration's folder) land
# there and not in the source tree. Each run starts from an empty archive.
#
# The alerts' e-mails go to a test mail server the script starts on a
# loopback port (Debian's python3-aiosmtpd, tests/delivery/servers.py); it
# keeps each message in build/example/run/mail/ and the script prints them,
# decoded, at the end (docs/delivery.md). LP_EXAMPLE_NO_MAIL=1 leaves it out.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${LP_EXAMPLE_BUILD_DIR:-$root/build/example}

bash scripts/setup.sh >&2
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLP_BUILD_TESTS=OFF >&2
cmake --build "$build" --target logicprocessor_host -j "$(nproc)" >&2

work="$build/run"
rm -rf "$work"
mkdir -p "$work"
cp "$root/examples/config.yaml" "$work/config.yaml"

mail_pid=""
if [ -z "${LP_EXAMPLE_NO_MAIL:-}" ] && /usr/bin/python3 -c "import aiosmtpd" 2> /dev/null; then
  /usr/bin/python3 "$root/tests/delivery/servers.py" smtp --ready "$work/mail.port" --dir "$work/mail" \
    > "$work/mail.log" 2>&1 &
  mail_pid=$!
  trap 'kill "$mail_pid" 2> /dev/null || true' EXIT
  for _ in $(seq 1 200); do [ -f "$work/mail.port" ] && break; sleep 0.05; done
  cat >> "$work/config.yaml" <<EOF

# Added by scripts/run-example.sh: the e-mails go to its test mail server.
delivery:
  drain: 10
  channels:
    - name: mail
      type: smtp
      server: 127.0.0.1
      port: $(cat "$work/mail.port")
      security: none
      from: logicprocessor@example.com
EOF
  echo "== a test mail server listens on 127.0.0.1:$(cat "$work/mail.port") and keeps what it gets in $work/mail" >&2
fi

echo "== logicprocessor process --config $work/config.yaml examples/logs" >&2
"$build/host/logicprocessor" process --config "$work/config.yaml" --alerts "$work/alerts.xml" \
  --no-progress "$root/examples/logs"
echo "== alerts ($work/alerts.xml, one element per alert below)" >&2
# The file is the engine's alert elements, batch after batch; shown one per line.
if command -v python3 > /dev/null; then
  python3 - "$work/alerts.xml" <<'PY' || cat "$work/alerts.xml"
import sys
# A line break after each alert element, found outside the CDATA sections; the
# bytes themselves are printed as the engine wrote them.
text = open(sys.argv[1], encoding="utf-8").read()
out, pos = [], 0
while pos < len(text):
    cdata = text.find("<![CDATA[", pos)
    end = text.find("</alert>", pos)
    if end < 0:
        out.append(text[pos:]); break
    if 0 <= cdata < end:
        close = text.find("]]>", cdata)
        close = len(text) if close < 0 else close + 3
        out.append(text[pos:close]); pos = close
        continue
    out.append(text[pos:end + 8] + "\n"); pos = end + 8
    if text.startswith("\n", pos):
        pos += 1  # the line break the host writes after each batch
sys.stdout.write("".join(out))
PY
else
  cat "$work/alerts.xml"
fi
echo >&2
if command -v sqlite3 > /dev/null; then
  db=$(find "$work" -name '*.db' ! -name '*spool*' ! -name '*outbox*' | head -1)
  if [ -n "$db" ]; then
    echo "== archive $db" >&2
    sqlite3 -header -column "$db" \
      "SELECT 'syslog' AS kind, RULE_NAME, PC_ALERT_LEVEL, COUNT(*) AS rows,
              SUM(FIRED = 1) AS fired FROM SYSLOG_MESSAGES GROUP BY 2, 3
       UNION ALL
       SELECT 'w3c', RULE_NAME, PC_ALERT_LEVEL, COUNT(*), SUM(FIRED = 1) FROM W3CELF_ENTRIES GROUP BY 2, 3;" >&2
  fi
fi
if [ -n "$mail_pid" ]; then
  echo >&2
  echo "== e-mails the test mail server received ($work/mail)" >&2
  /usr/bin/python3 - "$root/tests/delivery/servers.py" "$work/mail" <<'PY' >&2
import json, subprocess, sys
messages = json.loads(subprocess.run(["/usr/bin/python3", sys.argv[1], "read-mail", sys.argv[2]],
                                     capture_output=True, text=True, check=True).stdout)
for m in messages:
    print(f"-- To: {', '.join(m['envelope_to'])}\n   Subject: {m['subject']}")
    for line in m["body"].splitlines()[:4]:
        print(f"   {line}")
print(f"{len(messages)} e-mails")
PY
fi
echo >&2
echo "== the console over this archive: run" >&2
echo "   $build/host/logicprocessor serve --config $work/config.yaml" >&2
echo "   and open http://127.0.0.1:8080/ (alerts, rule hits, computers, search)" >&2
