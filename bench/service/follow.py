#!/usr/bin/env python3
"""Files followed by `logicprocessor run`: how many lines a second it takes
from a file that grows at full speed, and how long a line waits between its
write and the commit of its row (p50, p99).

    follow.py PROGRAM CORPUS WORK [--archive-all] [PACED_RATE ...]

PROGRAM: a Release `logicprocessor`; CORPUS: syslog lines
(bench/host/generate-syslog.py); WORK: an empty folder for the run. The
configuration is bench/host/rules-20.yaml with one more rule last in the set,
which every row not matched before matches, so that every row is archived
and can be seen in the archive (the 20 rules are still tried on each).
With --archive-all, rows are archived without any rule being tried (the
cost of following, parsing and storing alone).

Each line gets " #N" appended to its message. A writer process appends the
lines to WORK/growing.log; this process polls the SQLite archive (read-only,
WAL) and notes when each N is first seen there. The lag of a line is that
moment less the moment its write() returned (CLOCK_MONOTONIC in both
processes), so it is over by at most one poll (about a millisecond plus the
query).

Phases, one run of the service:
  1. full speed: the whole corpus in 64 KiB writes, as fast as the writer
     goes; the rate is the lines over the time from the first write to the
     last row seen. Its lag is mostly the backlog of the burst.
  2. paced: for each PACED_RATE (lines a second, default 1000 and 20000),
     10 s of lines written every 5 ms; the lag is what a line waits when the
     service keeps up.
"""
import json
import multiprocessing
import os
import re
import sqlite3
import subprocess
import sys
import time
import urllib.request

TAG = re.compile(r" #(\d+)$")


def config_text(root, archive_all):
    rules = open(os.path.join(root, "bench/host/rules-20.yaml")).read()
    if archive_all:
        rules = rules.replace("\ndefaults:\n", "\ndefaults:\n  archive_all: [syslog]\n", 1)
    rules = rules.replace("actions: {archive: false}", "actions: {archive: true}")
    rules = rules.replace("syslog-errors]", "syslog-errors, keep-the-rest]")
    rules = rules.replace("\nrules:\n", "\nrules:\n  - {name: keep-the-rest, kind: syslog, alert_level: 1}\n", 1)
    return rules + ("\ninputs:\n  files:\n    - path: growing.log\n  positions: positions.txt\n"
                    "metrics:\n  listen: 127.0.0.1:0\n")


def writer(path, chunks, pace, times):
    """Appends each chunk (bytes, lines) and notes when its write returned."""
    with open(path, "ab", buffering=0) as out:
        start = time.monotonic()
        for i, (data, _) in enumerate(chunks):
            if pace:
                due = start + i * pace
                while time.monotonic() < due:
                    time.sleep(max(0.0, due - time.monotonic()))
            out.write(data)
            times.append(time.monotonic())


def chunks_of(lines, first, per_chunk=None, chunk_bytes=65536):
    """Tagged lines in chunks: of `per_chunk` lines, else of about chunk_bytes."""
    chunks, data, count, n = [], [], 0, first
    size = 0
    for line in lines:
        text = "%s #%d\n" % (line, n)
        n += 1
        data.append(text)
        size += len(text)
        count += 1
        if (per_chunk and count == per_chunk) or (not per_chunk and size >= chunk_bytes):
            chunks.append(("".join(data).encode(), count))
            data, count, size = [], 0, 0
    if data:
        chunks.append(("".join(data).encode(), count))
    return chunks


class Archive:
    def __init__(self, path):
        self.path, self.db, self.last, self.seen = path, None, 0, {}

    def poll(self):
        if self.db is None:
            if not os.path.exists(self.path):
                return
            self.db = sqlite3.connect("file:%s?mode=ro" % self.path, uri=True)
        try:
            rows = self.db.execute("SELECT rowid, MESSAGE FROM SYSLOG_MESSAGES WHERE rowid > ? ORDER BY rowid",
                                   (self.last,)).fetchall()
        except sqlite3.OperationalError:
            return  # the table is not made yet
        now = time.monotonic()
        for rowid, message in rows:
            self.last = rowid
            m = TAG.search(message or "")
            if m:
                self.seen.setdefault(int(m.group(1)), now)


def scrape(port):
    """Rows the engine handled, and messages waiting in the queue."""
    text = urllib.request.urlopen("http://127.0.0.1:%d/metrics" % port, timeout=5).read().decode()
    handled, waiting = 0, 0
    for line in text.splitlines():
        if line.startswith("logicprocessor_rows_total{"):
            handled += int(float(line.split()[-1]))
        elif line.startswith("logicprocessor_queue_messages "):
            waiting = int(float(line.split()[-1]))
    return handled, waiting


def phase(name, archive, port, path, chunks, pace, first, expected_total):
    times = multiprocessing.Manager().list()
    w = multiprocessing.Process(target=writer, args=(path, chunks, pace, times))
    w.start()
    deadline = time.monotonic() + 600
    next_scrape, queue_peak = 0.0, 0
    while time.monotonic() < deadline:
        archive.poll()
        if time.monotonic() >= next_scrape:
            handled, waiting = scrape(port)
            queue_peak = max(queue_peak, waiting)
            next_scrape = time.monotonic() + 0.1
            if not w.is_alive() and handled >= expected_total:
                archive.poll()
                break
        time.sleep(0.001)
    w.join()
    written = list(times)
    lags, n = [], first
    for (_, count), t in zip(chunks, written):
        for k in range(n, n + count):
            if k in archive.seen:
                lags.append(archive.seen[k] - t)
        n += count
    lines = n - first
    lags.sort()
    last_seen = max(archive.seen[k] for k in range(first, n) if k in archive.seen)
    result = {
        "phase": name,
        "lines": lines,
        "archived": len(lags),
        "write_s": written[-1] - written[0] if len(written) > 1 else 0.0,
        "follow_lines_per_s": lines / (last_seen - written[0]),
        "lag_p50_ms": 1000 * lags[len(lags) // 2],
        "lag_p99_ms": 1000 * lags[min(len(lags) - 1, (len(lags) * 99) // 100)],
        "lag_max_ms": 1000 * lags[-1],
        "queue_peak": queue_peak,  # messages waiting for the engine, sampled every 0.1 s
    }
    print(json.dumps(result), flush=True)


def main():
    program, corpus, work = sys.argv[1:4]
    archive_all = "--archive-all" in sys.argv[4:]
    rates = [int(r) for r in sys.argv[4:] if r != "--archive-all"] or [1000, 20000]
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    open(os.path.join(work, "config.yaml"), "w").write(config_text(root, archive_all))
    path = os.path.join(work, "growing.log")
    open(path, "w").close()
    lines = [l.rstrip("\n") for l in open(corpus)]
    service = subprocess.Popen([program, "run", "--config", "config.yaml", "--ready-file", "ready"], cwd=work,
                               stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, "stderr.txt"), "w"))
    try:
        while not os.path.exists(os.path.join(work, "ready")):
            if service.poll() is not None:
                sys.exit("the service ended: " + open(os.path.join(work, "stderr.txt")).read())
            time.sleep(0.01)
        port = int(dict(l.split() for l in open(os.path.join(work, "ready")))["metrics"])
        archive = Archive(os.path.join(work, "archive.db"))
        phase("full speed", archive, port, path, chunks_of(lines, 0), None, 0, len(lines))
        first, total = len(lines), len(lines)
        for rate in rates:
            per_chunk = max(1, rate // 200)  # a write every 5 ms
            count = rate * 10
            paced = (lines * (count // len(lines) + 1))[:count]
            total += count
            phase("paced %d lines/s" % rate, archive, port, path, chunks_of(paced, first, per_chunk),
                  per_chunk / rate, first, total)
            first += count
    finally:
        service.terminate()
        service.wait(60)


if __name__ == "__main__":
    main()
