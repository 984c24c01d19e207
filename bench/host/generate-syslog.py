#!/usr/bin/env python3
"""Writes a realistic syslog corpus for the host benchmark: LINES lines
(default 1,000,000) from fifty hosts, mostly RFC 3164 with a priority and a
fifth RFC 5424, with the traffic of a small site: sshd logins and brute-force
bursts, sudo, cron, systemd, kernel, postfix and nginx. The seed is fixed, so
every run writes the same bytes.

    generate-syslog.py OUTPUT [LINES [HOSTS]]

With HOSTS above fifty, the traffic is spread over that many hosts (the fifty
and hostNNNNN.example.com after them); fifty writes the same bytes as before.
"""
import datetime
import random
import sys

def main():
    out_path = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 1_000_000
    rng = random.Random(5_000_042)
    hosts = (["web01.example.com", "db01.example.com", "audit01.example.com", "lab01.example.com"]
             + ["10.20.%d.%d" % (1 + i // 8, 10 + i) for i in range(16)]
             + ["app%02d.example.com" % i for i in range(1, 31)])
    assert len(hosts) == 50
    host_count = int(sys.argv[3]) if len(sys.argv) > 3 else 50
    hosts += ["host%05d.example.com" % i for i in range(50, host_count)]
    users = ["alice", "bob", "carol", "deploy", "backup", "postgres", "www-data"]
    attackers = ["203.0.113.%d" % i for i in range(1, 40)]
    t = datetime.datetime(2026, 12, 14, 0, 0, 0)
    step = datetime.timedelta(microseconds=86_400_000_000 // count)
    months = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]
    burst = 0
    burst_host = burst_ip = None
    with open(out_path, "w", buffering=1 << 20) as f:
        for n in range(count):
            t += step
            if burst == 0 and rng.random() < 0.002:
                burst = rng.randint(5, 30)
                burst_host = rng.choice(hosts)
                burst_ip = rng.choice(attackers)
            if burst > 0:
                burst -= 1
                host = burst_host
                fac, sev, tag = 10, 6, "sshd[%d]" % rng.randint(1000, 60000)
                msg = rng.choice([
                    "Failed password for invalid user %s from %s port %d ssh2" % (rng.choice(["admin", "test", "oracle", "git"]), burst_ip, rng.randint(30000, 60000)),
                    "Failed password for root from %s port %d ssh2" % (burst_ip, rng.randint(30000, 60000)),
                    "Invalid user %s from %s port %d" % (rng.choice(["admin", "test", "ubnt"]), burst_ip, rng.randint(30000, 60000)),
                    "pam_unix(sshd:auth): authentication failure; logname= uid=0 euid=0 tty=ssh ruser= rhost=%s" % burst_ip])
            else:
                host = rng.choice(hosts)
                r = rng.random()
                if r < 0.22:
                    fac, sev, tag = 9, 6, "CRON[%d]" % rng.randint(1000, 60000)
                    msg = "(%s) CMD (%s)" % (rng.choice(users), rng.choice(["run-parts /etc/cron.hourly", "/usr/local/bin/backup.sh --incremental", "php /srv/www/cron.php", "[ -x /usr/lib/php/sessionclean ] && /usr/lib/php/sessionclean"]))
                elif r < 0.42:
                    fac, sev, tag = 3, 6, "systemd[1]"
                    msg = rng.choice(["Started session-%d.scope - Session %d of User %s." % (n % 9999, n % 9999, rng.choice(users)),
                                      "Starting logrotate.service - Rotate log files...",
                                      "logrotate.service: Deactivated successfully.",
                                      "Finished man-db.service - Daily man-db regeneration."])
                elif r < 0.57:
                    fac, sev, tag = 4, 6, "sshd[%d]" % rng.randint(1000, 60000)
                    u = rng.choice(users)
                    msg = rng.choice(["Accepted publickey for %s from 192.0.2.%d port %d ssh2: ED25519 SHA256:%016x" % (u, rng.randint(1, 254), rng.randint(30000, 60000), rng.getrandbits(64)),
                                      "pam_unix(sshd:session): session opened for user %s(uid=%d) by (uid=0)" % (u, 1000 + users.index(u)),
                                      "Received disconnect from 192.0.2.%d port %d:11: disconnected by user" % (rng.randint(1, 254), rng.randint(30000, 60000))])
                elif r < 0.72:
                    fac, sev, tag = 2, 6, "postfix/smtpd[%d]" % rng.randint(1000, 60000)
                    msg = rng.choice(["connect from mail%d.example.net[198.51.100.%d]" % (rng.randint(1, 9), rng.randint(1, 254)),
                                      "%010X: client=mail%d.example.net[198.51.100.%d]" % (rng.getrandbits(40), rng.randint(1, 9), rng.randint(1, 254)),
                                      "disconnect from mail%d.example.net[198.51.100.%d] ehlo=1 mail=1 rcpt=1 data=1 quit=1 commands=5" % (rng.randint(1, 9), rng.randint(1, 254))])
                elif r < 0.87:
                    fac, sev, tag = 3, 6, "nginx[%d]" % rng.randint(100, 999)
                    msg = '198.51.100.%d - - "GET /%s HTTP/1.1" %d %d "-" "Mozilla/5.0 (X11; Linux x86_64)"' % (rng.randint(1, 254), rng.choice(["", "index.html", "api/v1/items?id=%d" % rng.randint(1, 9999), "static/app.js"]), rng.choice([200, 200, 200, 304, 404, 500]), rng.randint(100, 90000))
                elif r < 0.93:
                    fac, sev, tag = 10, rng.choice([5, 3]), "sudo"
                    msg = rng.choice(["   %s : TTY=pts/%d ; PWD=/home/%s ; USER=root ; COMMAND=/usr/bin/systemctl status nginx" % (rng.choice(users), rng.randint(0, 9), rng.choice(users)),
                                      "pam_unix(sudo:session): session opened for user root(uid=0) by %s(uid=1000)" % rng.choice(users),
                                      "pam_unix(sudo:auth): authentication failure; logname=%s uid=1001 euid=0 tty=/dev/pts/1 ruser=%s rhost=  user=%s" % ((rng.choice(users),) * 3)])
                else:
                    fac, sev, tag = 0, rng.choice([6, 6, 4, 3]), "kernel"
                    msg = rng.choice(["[%d.%06d] IPv4: martian source 10.0.0.%d from 10.0.0.1, on dev eth0" % (n // 100, n % 1000000, rng.randint(1, 254)),
                                      "[%d.%06d] EXT4-fs (sda1): re-mounted. Opts: errors=remount-ro" % (n // 100, n % 1000000),
                                      "[%d.%06d] blk_update_request: I/O error, dev sdb, sector %d op 0x0:(READ)" % (n // 100, n % 1000000, rng.randint(1, 10**9))])
            pri = fac * 8 + sev
            if rng.random() < 0.2:
                app, _, rest = tag.partition("[")
                pid = rest.rstrip("]") or "-"
                f.write("<%d>1 %s.%06dZ %s %s %s - - %s\n" % (pri, t.strftime("%Y-%m-%dT%H:%M:%S"), t.microsecond, host, app, pid, msg))
            else:
                f.write("<%d>%s %2d %s %s %s: %s\n" % (pri, months[t.month - 1], t.day, t.strftime("%H:%M:%S"), host, tag, msg))

if __name__ == "__main__":
    main()
