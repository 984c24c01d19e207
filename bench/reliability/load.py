#!/usr/bin/env python3
"""Bounded floods of `logicprocessor listen` on loopback, with figures.

    load.py PROGRAM FLOOD WORK [--rate N] [--seconds S] [--connections C]

Three phases, each against a fresh `listen` and SQLite archive in WORK:
  udp    RATE datagrams per second for SECONDS from one socket;
  tcp    CONNECTIONS connections at once sharing RATE messages per second;
  spoof  RATE/2 datagrams per second, each from a host name of its own, with
         the configuration sending unknown sources to one computer.
  stall  RATE datagrams per second for SECONDS into a PostgreSQL archive (a
         server of tests/archive/pg_server.sh) that is paused (SIGSTOP)
         for PAUSE seconds in the middle: reception goes on into the
         queue, memory then disk, and every row is stored once it resumes.
Per phase: messages sent, received by the program, archived, lost (in the
socket buffer, as the system counted them, or in the engine: received but
not archived), the program's memory (VmRSS) at the start, at its peak and
after the flood, and the latency from receipt (RECEIVED_AT) to the moment
the row could be read in the archive (polled every 20 ms).
Only loopback addresses are used; every wait has a deadline.
"""
import argparse
import datetime
import os
import re
import signal
import sqlite3
import subprocess
import sys
import threading
import time

RULES = """rules:
  - name: ssh-failure
    kind: syslog
    alert_level: 3
    filter: PROGRAM istartswith "sshd" and MESSAGE contains "Failed password"
    actions:
      email: {groups: [security]}
  - name: kernel-error
    kind: syslog
    alert_level: 3
    filter: PROGRAM == "kernel" and SEVERITY <= 3
  - name: keep-all
    kind: syslog
    alert_level: 1
defaults:
  rules: [ssh-failure, kernel-error, keep-all]
"""


def config(work, spoof, url="sqlite:archive.db"):
    text = ("general:\n  log_directory: logs\n  debug_logging: false\n  database_url: '%s'\n" % url
            + RULES)
    if spoof:
        text += ("computers:\n  - name: web01\n    sources: [web01.example.com, 192.0.2.10]\n"
                 "unknown_source_computer: unlisted\n")
    path = os.path.join(work, "config.yaml")
    with open(path, "w") as f:
        f.write(text)
    return path


def rss_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def udp_rcvbuf_errors():
    with open("/proc/net/snmp") as f:
        lines = [l.split() for l in f if l.startswith("Udp:")]
    return int(lines[1][lines[0].index("RcvbufErrors")])


def count(db):
    if isinstance(db, PgServer):
        return db.count()
    try:
        with sqlite3.connect("file:%s?mode=ro" % db, uri=True, timeout=5) as c:
            return c.execute("SELECT COALESCE(MAX(ID), 0), COUNT(*) FROM SYSLOG_MESSAGES").fetchone()
    except sqlite3.Error:
        return (0, 0)


class PgServer:
    """The test PostgreSQL server, in a folder of its own, and the processes to pause."""

    def __init__(self, root, work):
        self.script = os.path.join(root, "tests", "archive", "pg_server.sh")
        self.dir = os.path.join(work, "pg")
        self.url = subprocess.run(["bash", self.script, "start", self.dir], check=True, capture_output=True,
                                  text=True).stdout.strip()
        self.socket = os.path.join(self.dir, "socket")

    def count(self):
        out = subprocess.run(["psql", "-h", self.socket, "-U", "lptest", "-d", "lptest", "-tA", "-c",
                              "SELECT COALESCE(MAX(id), 0), COUNT(*) FROM syslog_messages"],
                             capture_output=True, text=True)
        if out.returncode != 0 or "|" not in out.stdout:
            return (0, 0)
        a, b = out.stdout.strip().split("|")
        return (int(a), int(b))

    def pids(self):
        with open(os.path.join(self.dir, "data", "postmaster.pid")) as f:
            main = int(f.readline())
        children = subprocess.run(["ps", "-o", "pid=", "--ppid", str(main)], capture_output=True,
                                  text=True).stdout.split()
        return [main] + [int(c) for c in children]

    def pause(self, seconds):
        pids = self.pids()
        for pid in pids:
            os.kill(pid, signal.SIGSTOP)
        time.sleep(seconds)  # the length of the outage being measured
        for pid in pids:
            os.kill(pid, signal.SIGCONT)

    def stop(self):
        subprocess.run(["bash", self.script, "stop", self.dir], check=False, capture_output=True)


def until(predicate, limit):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)  # a polling step, bounded by the deadline
    return predicate()


def summary_value(text, name):
    m = re.search(r"^%s: (\d+)" % re.escape(name), text, re.M)
    return int(m.group(1)) if m else None


def phase(name, args, flood_args, spoof=False, stall=False):
    work = os.path.join(args.work, name)
    subprocess.run(["rm", "-rf", work], check=True)
    os.makedirs(work)
    server = PgServer(args.root, work) if stall else None
    try:
        return run_phase(name, args, flood_args, work, spoof, server)
    finally:
        if server:
            server.stop()


def run_phase(name, args, flood_args, work, spoof, server):
    cfg = config(work, spoof, server.url if server else "sqlite:archive.db")
    db = server if server else os.path.join(work, "archive.db")
    err = open(os.path.join(work, "stderr.txt"), "w+")
    env = dict(os.environ, TZ="UTC0")
    program = subprocess.Popen([args.program, "listen", "--config", cfg, "--udp", "127.0.0.1:0", "--tcp",
                                "127.0.0.1:0", "--ready-file", "ready.txt", "--alerts", "/dev/null",
                                # every connection comes from 127.0.0.1
                                "--tcp-per-source", str(max(64, args.connections))] + args.listen_args.split(),
                               cwd=work, stdout=subprocess.DEVNULL, stderr=err, env=env)
    try:
        ready = os.path.join(work, "ready.txt")
        if not until(lambda: os.path.exists(ready), 30):
            raise RuntimeError("listen did not start")
        ports = dict(line.split() for line in open(ready))
        rss_start = rss_kib(program.pid)
        drops_before = udp_rcvbuf_errors()

        samples, polls, stop = [], [], threading.Event()

        def watch():
            while not stop.is_set():
                samples.append(rss_kib(program.pid))
                if not server:  # PostgreSQL is counted at the end only
                    polls.append((time.time(), count(db)[0]))
                stop.wait(0.02)

        watcher = threading.Thread(target=watch)
        watcher.start()
        port = ports["tcp" if flood_args[0] == "tcp" else "udp"]
        pauser = None
        if server:
            def outage():
                time.sleep(min(5, args.seconds / 4))  # the outage starts once the flood is under way
                server.pause(args.pause)
            pauser = threading.Thread(target=outage)
            pauser.start()
        out = subprocess.run([args.flood, flood_args[0], port] + flood_args[1:], capture_output=True, text=True,
                             timeout=args.seconds * 4 + 120)
        if pauser:
            pauser.join()
        if out.returncode != 0:
            raise RuntimeError("flood: " + out.stderr)
        sent = int(re.search(r"sent (\d+)", out.stdout).group(1))
        # Drained: the archive stops growing for a second (or holds everything).
        last = [-1, time.monotonic()]

        def drained():
            n = count(db)[1]
            if n != last[0]:
                last[0], last[1] = n, time.monotonic()
            return n >= sent or time.monotonic() - last[1] > (5 if server else 1.5)

        until(drained, 600 if server else 120)
        rss_end = rss_kib(program.pid)
        stop.set()
        watcher.join()
        drops = udp_rcvbuf_errors() - drops_before
        program.send_signal(signal.SIGTERM)
        program.wait(timeout=120)
        err.seek(0)
        summary = err.read()

        archived = count(db)[1]
        rows = summary_value(summary, "rows") or 0
        # Latency: for rows spread over the run, the first poll that saw them.
        picked = []
        if not server:
            with sqlite3.connect(db) as c:
                total = c.execute("SELECT MAX(ID) FROM SYSLOG_MESSAGES").fetchone()[0] or 0
                step = max(1, total // 2000)
                picked = c.execute("SELECT ID, RECEIVED_AT FROM SYSLOG_MESSAGES WHERE ID % ? = 0",
                                   (step,)).fetchall()
        latencies = []
        j = 0
        for row_id, received in picked:
            while j < len(polls) and polls[j][1] < row_id:
                j += 1
            if j == len(polls):
                break
            t = datetime.datetime.strptime(received[:26], "%Y-%m-%d %H:%M:%S.%f").replace(
                tzinfo=datetime.timezone.utc).timestamp()
            latencies.append(polls[j][0] - t)
        latencies.sort()

        def pct(p):
            return latencies[min(len(latencies) - 1, int(p * len(latencies)))] * 1000 if latencies else float("nan")

        return {
            "phase": name, "flood": out.stdout.strip(), "sent": sent, "received": rows, "archived": archived,
            "socket_drops": drops, "host_drops": summary_value(summary, "UDP datagrams dropped by the system "
                                                                     "(receive buffer full)") or 0,
            "engine_lost": rows - archived, "rss_start": rss_start, "rss_peak": max(samples or [0]),
            "rss_end": rss_end, "p50": pct(0.5), "queue": re.search(r"^queue: .*$", summary, re.M), "p99": pct(0.99), "max": pct(1.0), "status": program.returncode,
            "summary": summary,
        }
    finally:
        if program.poll() is None:
            program.kill()
            program.wait()
        err.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("program")
    p.add_argument("flood")
    p.add_argument("work")
    p.add_argument("--rate", type=int, default=100000)
    p.add_argument("--seconds", type=float, default=30)
    p.add_argument("--connections", type=int, default=200)
    p.add_argument("--phases", default="udp,tcp,spoof")
    p.add_argument("--pause", type=float, default=30, help="stall: seconds the archive server is paused")
    p.add_argument("--listen-args", default="", help="more options for listen (e.g. --queue-durable)")
    args = p.parse_args()
    args.root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    os.makedirs(args.work, exist_ok=True)
    plans = {
        "udp": (["udp", str(args.rate), str(args.seconds)], False),
        "tcp": (["tcp", str(args.rate), str(args.seconds), str(args.connections)], False),
        "spoof": (["udp", str(args.rate // 2), str(args.seconds), "1"], True),
        "stall": (["udp", str(args.rate), str(args.seconds)], False, True),
    }
    results = [phase(name, args, *plans[name]) for name in args.phases.split(",")]
    print("| phase | sent | received | archived | lost in socket buffer | lost in engine | RSS start / peak / end (MiB) "
          "| latency p50 / p99 / max (ms) |")
    print("|---|---:|---:|---:|---:|---:|---|---|")
    for r in results:
        print("| %s | %d | %d | %d | %d (system: %d) | %d | %.0f / %.0f / %.0f | %.0f / %.0f / %.0f |" % (
            r["phase"], r["sent"], r["received"], r["archived"], r["host_drops"], r["socket_drops"],
            r["engine_lost"], r["rss_start"] / 1024, r["rss_peak"] / 1024, r["rss_end"] / 1024, r["p50"], r["p99"],
            r["max"]))
    for r in results:
        print("\n%s: flood %s; listen exit status %d" % (r["phase"], r["flood"], r["status"]))
        sys.stdout.write("".join("    " + l + "\n" for l in r["summary"].splitlines() if not l.startswith("  ")))


if __name__ == "__main__":
    main()
