#!/usr/bin/python3
"""The console's pages in a real browser (headless Chromium, driven through
its DevTools protocol): each page loads and shows what the API says, the rule
filter narrows the alerts, search finds a known row, hostile text stays text,
a silent computer is marked. A screenshot of each page goes to --out.

Usage: browser_test.py --program PATH --source DIR --out DIR
"""
import argparse
import base64
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
import urllib.request

import websocket  # Debian's python3-websocket

HOSTILE = "<img src=x onerror=\"window.__pwned=1\"><script>window.__pwned=2</script> '; DROP TABLE x; --"
DEADLINE = 30.0


def wait_for(what, check, limit=DEADLINE):
    end = time.monotonic() + limit
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)  # a polling step, bounded by the deadline


class DevToolsError(AssertionError):
    pass


class Browser:
    """One headless Chromium with one page, spoken to over DevTools."""

    def __init__(self, profile):
        chromium = shutil.which("chromium") or shutil.which("chromium-browser")
        if not chromium:
            raise SystemExit("chromium is not installed (scripts/setup.sh installs it)")
        flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--user-data-dir=" + profile, "--remote-debugging-port=0", "--window-size=1280,900",
                 "about:blank"]
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            flags.insert(0, "--no-sandbox")  # Chromium refuses to start as root otherwise
        self.process = subprocess.Popen([chromium] + flags, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        port_file = os.path.join(profile, "DevToolsActivePort")
        wait_for("Chromium's DevTools port", lambda: os.path.exists(port_file) and open(port_file).read().strip())
        port = open(port_file).read().split()[0]
        targets = json.load(urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list"))
        page = next(t for t in targets if t["type"] == "page")
        self.ws = websocket.create_connection(page["webSocketDebuggerUrl"], timeout=DEADLINE, suppress_origin=True)
        self.next_id = 0
        self.call("Page.enable")
        self.call("Runtime.enable")

    def call(self, method, **params):
        self.next_id += 1
        self.ws.send(json.dumps({"id": self.next_id, "method": method, "params": params}))
        while True:
            message = json.loads(self.ws.recv())
            if message.get("id") == self.next_id:
                if "error" in message:
                    raise DevToolsError(f"{method}: {message['error']}")
                return message.get("result", {})

    def eval(self, expression):
        """The expression's value; None while a navigation replaces the page
        (the old page's context is gone before the new one has one)."""
        try:
            result = self.call("Runtime.evaluate", expression=expression, returnByValue=True, awaitPromise=True)
        except DevToolsError as error:
            if "navigated" in str(error) or "context" in str(error).lower():
                return None
            raise
        if "exceptionDetails" in result:
            raise AssertionError(f"{expression}: {result['exceptionDetails']}")
        return result["result"].get("value")

    def open(self, url):
        self.call("Page.navigate", url=url)
        self.wait_ready()

    def wait_ready(self):
        state = wait_for("the page to load", lambda: self.eval(
            "document.readyState === 'complete' && document.body && ['ready','error'].includes(document.body.dataset.state) && document.body.dataset.state"))
        if state != "ready":
            raise AssertionError("the page says: " + str(self.eval("document.getElementById('page').innerText")))

    def screenshot(self, path):
        data = self.call("Page.captureScreenshot", format="png", captureBeyondViewport=True)["data"]
        with open(path, "wb") as out:
            out.write(base64.b64decode(data))

    def close(self):
        self.ws.close()
        self.process.kill()
        self.process.wait()


def api(base, path):
    return json.load(urllib.request.urlopen(base + "/api" + path))


def fill_archive(program, source, work):
    config = open(os.path.join(source, "examples", "config.yaml")).read()
    start = config.index("database_url:")
    config = config[:start] + "database_url: sqlite:archive.db" + config[config.index("\n", start):]
    with open(os.path.join(work, "config.yaml"), "w") as out:
        out.write(config)
    shutil.copytree(os.path.join(source, "examples", "logs"), os.path.join(work, "logs"))
    with open(os.path.join(work, "logs", "syslog", "hostile.log"), "w") as out:
        out.write("<13>Dec 14 10:00:00 audit01 app[1]: " + HOSTILE + "\n")
    subprocess.run([program, "process", "--config", "config.yaml", "--no-progress", "--no-summary",
                    "--alerts", "alerts.xml", "logs"], cwd=work, check=True)
    # A computer that last reported a day ago: the computers page marks it silent.
    db = sqlite3.connect(os.path.join(work, "archive.db"))
    db.execute("INSERT INTO MONITOR_DATA (ROWS_COUNT, ARCHIVED_LEVEL4, ARCHIVED_LEVEL3, ARCHIVED_LEVEL2, "
               "ARCHIVED_LEVEL1, ARCHIVED_OTHER_LEVEL, ARCHIVED_LEVEL5, KIND, COMPUTER, REPORTED_AT) "
               "VALUES (3, 0, 0, 0, 1, 0, 0, 'Syslog', 'quiet01', datetime('now', 'localtime', '-1 day'))")
    db.commit()
    db.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="lp-console-")
    serve = browser = None
    try:
        fill_archive(args.program, args.source, work)
        ready = os.path.join(work, "ready")
        serve = subprocess.Popen([args.program, "serve", "--config", "config.yaml", "--listen", "127.0.0.1:0",
                                  "--ready-file", ready], cwd=work, stdout=subprocess.DEVNULL)
        port = wait_for("the console", lambda: os.path.exists(ready) and open(ready).read().split()[1])
        base = f"http://127.0.0.1:{port}"
        browser = Browser(os.path.join(work, "profile"))

        # Alerts: the table holds the API's rows; filtering by a rule narrows it.
        browser.open(base + "/alerts")
        # They are the rows the archive marks as fired, not those a threshold held back.
        assert browser.eval("document.querySelector('main h1').textContent") == "Recent alerts"
        listed = browser.eval("[...document.querySelectorAll('main a.row-link')].map(a => +a.textContent.slice(1))")
        db = sqlite3.connect(os.path.join(work, "archive.db"))
        fired = [r[0] for r in db.execute("SELECT ID FROM SYSLOG_MESSAGES WHERE FIRED = 1 ORDER BY ID DESC LIMIT 50")]
        held = db.execute("SELECT COUNT(*) FROM SYSLOG_MESSAGES WHERE RULE_NAME <> '' AND FIRED <> 1").fetchone()[0]
        db.close()
        assert listed == fired and held > 0, (listed, fired, held)
        rows = len(listed)
        assert rows == len(api(base, "/alerts")["rows"]) and rows > 0, rows
        browser.screenshot(os.path.join(args.out, "alerts.png"))
        browser.eval("document.querySelector('input[name=rule]').value = 'ssh-brute-force';"
                     "document.querySelector('form.filters button').click()")
        wait_for("the filtered table", lambda: browser.eval("location.search.includes('rule=ssh-brute-force')"))
        browser.wait_ready()
        rules = browser.eval("[...document.querySelectorAll('main td.rule')].map(c => c.textContent)")
        expected = len(api(base, "/alerts?rule=ssh-brute-force")["rows"])
        assert rules and set(rules) == {"ssh-brute-force"} and len(rules) == expected < rows, (rules, expected, rows)

        # Rule hits: a chart per rule, the noisiest first, each with its two
        # series drawn: the rows matched, and the rows fired on (fewer where a
        # threshold held rows back).
        browser.open(base + "/rules?bucket=minute")
        hits = api(base, "/hits?bucket=minute")["rules"]
        charts = browser.eval("""[...document.querySelectorAll('.chart')].map(c => {
            const drawn = (s) => [...c.querySelectorAll(`g.series.${s} rect`)];
            const sum = (s) => drawn(s).reduce((n, b) => n + (+b.getAttribute('height') > 0 ? 1 : 0), 0);
            return [c.dataset.rule, drawn('matched').length, sum('matched'), sum('fired')]; })""")
        assert [c[0] for c in charts] == [h["rule"] for h in hits] and all(c[1] >= 60 and c[2] > 0 for c in charts), charts
        for chart, rule in zip(charts, hits):
            assert (chart[3] > 0) == (rule["fired"] > 0), (chart, rule)
        assert any(h["fired"] < h["total"] for h in hits), hits  # the example's thresholds hold rows back
        browser.screenshot(os.path.join(args.out, "rules.png"))

        # Computers: one row each, the quiet one marked silent.
        browser.open(base + "/computers")
        silent = browser.eval("[...document.querySelectorAll('tr.silent td:first-child')].map(c => c.textContent)")
        computers = api(base, "/computers")["computers"]
        assert "quiet01" in silent and silent == [c["computer"] for c in computers if c["silent"]], silent
        assert browser.eval("document.querySelectorAll('main tbody tr').length") == len(computers)
        browser.screenshot(os.path.join(args.out, "computers.png"))

        # Search: a known row is found; hostile text is shown as text and runs nothing.
        browser.open(base + "/search")
        browser.eval("document.querySelector('input[name=text]').value = 'onerror';"
                     "document.querySelector('form.filters button').click()")
        wait_for("the search", lambda: browser.eval("location.search.includes('text=onerror')"))
        browser.wait_ready()
        cells = browser.eval("[...document.querySelectorAll('main td.text')].map(c => c.textContent)")
        assert cells == [HOSTILE], cells
        assert 'null' not in browser.eval("document.getElementById('page').innerText")
        assert browser.eval("window.__pwned === undefined && document.querySelectorAll('main img, main script').length === 0")
        browser.screenshot(os.path.join(args.out, "search.png"))
        browser.eval("document.querySelector('a.row-link').click()")
        wait_for("the row page", lambda: browser.eval("location.pathname === '/row'"))
        browser.wait_ready()
        fields = browser.eval("Object.fromEntries([...document.querySelectorAll('dl.row dt')].map(d => [d.textContent, d.nextElementSibling.textContent]))")
        assert fields.get("MESSAGE") == HOSTILE and fields.get("SOURCE_COMPUTER") == "audit01", (fields, browser.eval("document.body.innerText"))

        # Configuration: a section per computer, the defaults last.
        browser.open(base + "/config")
        headings = browser.eval("[...document.querySelectorAll('main h2')].map(h => h.textContent)")
        assert len(headings) == len(api(base, "/config")["computers"]) and headings[-1] == "Every other computer", headings
        browser.screenshot(os.path.join(args.out, "config.png"))
        print(f"console pages checked in Chromium; screenshots in {args.out}")
    finally:
        if browser:
            browser.close()
        if serve:
            serve.terminate()
            serve.wait(timeout=DEADLINE)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
