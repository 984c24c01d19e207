#!/usr/bin/env python3
"""Writes a W3C extended-format corpus for the host benchmark: LINES entries
(default 1,000,000) of SERVERS web servers (default 16) in one file, as a
collector that appends each server's log in pieces of RUN entries (default
250) leaves it: every entry names its server in s-computername. The traffic
of a small site: pages, images, API calls, bots, 404 scans, a few 5xx bursts
and password-guessing bursts on the login page. The header is written again
now and then (a server restart), every fourth time with other fields (cs-host
added and cs(Referer) left out), so the entries after it are read with other
names. A few entries are cut short (too few values: not parsed). The seed is
fixed, so every run writes the same bytes.

    generate-w3c.py OUTPUT [LINES [SERVERS [RUN]]]
"""
import datetime
import random
import sys

FIELDS_A = ("date time s-sitename s-computername s-ip cs-method cs-uri-stem cs-uri-query s-port cs-username "
            "c-ip cs(User-Agent) cs(Referer) sc-status sc-substatus sc-win32-status sc-bytes cs-bytes time-taken")
FIELDS_B = ("date time s-sitename s-computername s-ip cs-method cs-uri-stem cs-uri-query s-port cs-username "
            "c-ip cs(User-Agent) cs-host sc-status sc-substatus sc-win32-status sc-bytes cs-bytes time-taken")

AGENTS = ["Mozilla/5.0+(Windows+NT+10.0;+Win64;+x64)+AppleWebKit/537.36+(KHTML,+like+Gecko)+Chrome/120.0+Safari/537.36",
          "Mozilla/5.0+(Macintosh;+Intel+Mac+OS+X+14_2)+AppleWebKit/605.1.15+(KHTML,+like+Gecko)+Version/17.2+Safari/605.1.15",
          "Mozilla/5.0+(compatible;+bingbot/2.0;++http://www.bing.com/bingbot.htm)",
          "Mozilla/5.0+(compatible;+Googlebot/2.1;++http://www.google.com/bot.html)",
          "curl/8.5.0", "python-requests/2.31.0"]
PAGES = ["/", "/index.html", "/products/list.aspx", "/products/item.aspx", "/cart/add", "/search",
         "/images/logo.png", "/images/banner.jpg", "/css/site.css", "/js/app.js", "/api/v1/orders",
         "/api/v1/items", "/favicon.ico", "/robots.txt"]
SCANS = ["/wp-login.php", "/.env", "/phpmyadmin/index.php", "/admin/config.php", "/cgi-bin/test.cgi",
         "/.git/config", "/backup.zip"]


def header(f, t, fields):
    f.write("#Software: Web Server 10.0\n#Version: 1.0\n#Date: %s\n#Fields: %s\n" % (t.strftime("%Y-%m-%d %H:%M:%S"), fields))


def main():
    out_path = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 1_000_000
    server_count = int(sys.argv[3]) if len(sys.argv) > 3 else 16
    run = int(sys.argv[4]) if len(sys.argv) > 4 else 250
    rng = random.Random(7_310_017)
    servers = ["WEB%02d" % (i + 1) for i in range(server_count)]
    clients = ["198.51.100.%d" % i for i in range(1, 200)] + ["10.1.%d.%d" % (i // 50, i % 50) for i in range(200)]
    attackers = ["203.0.113.%d" % i for i in range(1, 40)]
    t = datetime.datetime(2026, 12, 14, 0, 0, 0)
    step = datetime.timedelta(microseconds=86_400_000_000 // count)
    fields = FIELDS_A
    headers = 0
    burst = 0
    burst_kind = burst_ip = None
    with open(out_path, "w", buffering=1 << 20) as f:
        header(f, t, fields)
        n = 0
        while n < count:
            server = rng.choice(servers)
            ip = "10.0.0.%d" % (10 + servers.index(server))
            if rng.random() < 0.01:
                headers += 1
                fields = FIELDS_B if headers % 4 == 0 else FIELDS_A
                header(f, t, fields)
            for _ in range(min(run, count - n)):
                n += 1
                t += step
                if burst == 0 and rng.random() < 0.001:
                    burst = rng.randint(10, 40)
                    burst_kind = rng.choice(["5xx", "login"])
                    burst_ip = rng.choice(attackers)
                client, agent, method, query, user = rng.choice(clients), rng.choice(AGENTS), "GET", "-", "-"
                if burst > 0:
                    burst -= 1
                    if burst_kind == "5xx":
                        stem, status, win32 = "/api/v1/orders", rng.choice([500, 502, 503]), 0
                    else:
                        stem, status, win32, method, client = "/account/login", 401, 5, "POST", burst_ip
                        query, user = "ReturnUrl=%2F", rng.choice(["admin", "test", "root"])
                elif rng.random() < 0.04:
                    stem, status, win32, client, agent = rng.choice(SCANS), 404, 2, rng.choice(attackers), "curl/8.5.0"
                else:
                    stem = rng.choice(PAGES)
                    status = rng.choices([200, 304, 302, 404], [85, 8, 4, 3])[0]
                    win32 = 2 if status == 404 else 0
                    if stem.startswith("/api/"):
                        method = rng.choice(["GET", "POST"])
                        query = "page=%d" % rng.randint(1, 50)
                third = "https://www.example.com/" if fields == FIELDS_A else "www.example.com"
                values = [t.strftime("%Y-%m-%d"), t.strftime("%H:%M:%S"), "W3SVC1", server, ip, method, stem, query,
                          "443", user, client, agent, third, str(status), "0", str(win32),
                          str(rng.randint(200, 90000)), str(rng.randint(150, 2000)), str(rng.randint(1, 900))]
                if rng.random() < 0.0005:
                    values = values[:9]  # a line cut short
                f.write(" ".join(values) + "\n")


if __name__ == "__main__":
    main()
