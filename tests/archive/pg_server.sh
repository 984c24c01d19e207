#!/usr/bin/env bash
# A throw-away PostgreSQL server for tests, in a folder of its own.
#
#   pg_server.sh start DIR    initialises DIR/data (from a cached template when
#                             LP_PG_TEMPLATE names one), starts the server on a
#                             Unix socket in DIR/socket (no TCP port), prints the
#                             connection URL on standard output
#   pg_server.sh stop DIR [MODE]   stops it (MODE: fast, the default, or immediate)
#   pg_server.sh url DIR      prints the URL again
#
# LP_PG_FSYNC=on makes the server sync its writes (off by default: tests do
# not need it, benchmarks do).
# The server never runs as root: when run as root, the files belong to the
# "postgres" system user (LP_PG_USER overrides) and the server runs as it.
set -euo pipefail

command=${1:?usage: pg_server.sh start|stop|url DIR [MODE]}
dir=${2:?usage: pg_server.sh start|stop|url DIR [MODE]}

bindir=${LP_PG_BINDIR:-}
if [ -z "$bindir" ]; then
  for candidate in $(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V -r); do
    if [ -x "$candidate/initdb" ]; then bindir=$candidate; break; fi
  done
fi
if [ -z "$bindir" ] || [ ! -x "$bindir/initdb" ]; then
  echo "pg_server.sh: no PostgreSQL server binaries (install the postgresql package: scripts/setup.sh)" >&2
  exit 2
fi

as_server() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u "${LP_PG_USER:-postgres}" -- "$@"
  else
    "$@"
  fi
}

url() { echo "postgresql:///lptest?host=$dir/socket&port=5432&user=lptest"; }

case "$command" in
  start)
    mkdir -p "$dir/socket"
    if [ "$(id -u)" -eq 0 ]; then chown -R "${LP_PG_USER:-postgres}" "$dir"; fi
    if [ ! -f "$dir/data/PG_VERSION" ]; then
      template=${LP_PG_TEMPLATE:-}
      if [ -n "$template" ]; then
        # One initdb per template, shared by every test that asks for it. Its
        # folder must be this user's own (it may be in a shared /tmp) and
        # reachable by the server's user.
        parent=$(dirname "$template")
        mkdir -p "$parent"
        if [ ! -O "$parent" ]; then
          echo "pg_server.sh: $parent belongs to another user; set LP_PG_TEMPLATE elsewhere" >&2
          exit 2
        fi
        chmod 755 "$parent"
        major=$("$bindir/postgres" --version | sed -E 's/.* ([0-9]+)[.0-9]*.*/\1/')
        (
          flock 9
          if [ -f "$template/PG_VERSION" ] && [ "$(cat "$template/PG_VERSION")" != "$major" ]; then
            rm -rf "$template"  # made by another version of the server
          fi
          if [ ! -f "$template/PG_VERSION" ]; then
            rm -rf "$template.tmp"
            mkdir -p "$template.tmp"
            if [ "$(id -u)" -eq 0 ]; then chown "${LP_PG_USER:-postgres}" "$template.tmp"; fi
            as_server "$bindir/initdb" -D "$template.tmp" -U lptest -A trust -E UTF8 --no-locale \
              --no-sync >"$dir/initdb.log" 2>&1
            mv "$template.tmp" "$template"
          fi
        ) 9>"$template.lock"
        cp -a "$template" "$dir/data"
      else
        as_server "$bindir/initdb" -D "$dir/data" -U lptest -A trust -E UTF8 --no-locale --no-sync \
          >"$dir/initdb.log" 2>&1
      fi
      if [ "$(id -u)" -eq 0 ]; then chown -R "${LP_PG_USER:-postgres}" "$dir/data"; fi
      chmod 700 "$dir/data"
    fi
    as_server "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
      -o "-c listen_addresses='' -c unix_socket_directories='$dir/socket' -c port=5432 -c fsync=${LP_PG_FSYNC:-off} -c max_connections=40" \
      start >/dev/null
    if ! as_server "$bindir/psql" -h "$dir/socket" -p 5432 -U lptest -d postgres -Atqc \
        "SELECT 1 FROM pg_database WHERE datname = 'lptest'" | grep -q 1; then
      as_server "$bindir/createdb" -h "$dir/socket" -p 5432 -U lptest lptest
    fi
    url
    ;;
  stop)
    mode=${3:-fast}
    if [ -f "$dir/data/postmaster.pid" ]; then
      as_server "$bindir/pg_ctl" -D "$dir/data" -m "$mode" -w -t 60 stop >/dev/null
    fi
    ;;
  url)
    url
    ;;
  *)
    echo "pg_server.sh: unknown command $command" >&2
    exit 2
    ;;
esac
