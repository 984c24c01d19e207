#!/usr/bin/python3
"""Servers the delivery tests deliver to, on a loopback port of their own.

  servers.py smtp --ready FILE --dir DIR [--tls none|starttls|implicit --cert C --key K] [--login USER:PASS]
  servers.py http --ready FILE --log FILE [--fail N] [--status CODE] [--port P]
  servers.py read-mail DIR

read-mail prints the messages of DIR as JSON, read with Python's email package:
[{"from", "to", "envelope_to", "subject", "content_type", "charset",
  "transfer_encoding", "body", "message_id", "date", "headers"}], in order.

Each writes its port to the --ready file (whole, by renaming) once it listens.
The SMTP server (aiosmtpd) writes every message it accepts to DIR as N.eml
with N.json beside it ({"from", "to"}), and refuses recipients whose address
starts with "refuse" with 550. The HTTP server answers a POST with 500 for the
first N requests, then with CODE (200 by default), and appends one JSON line
per request to the log: {"path", "status", "headers", "body"}.
"""
import argparse
import asyncio
import http.server
import json
import os
import ssl
import sys
import threading


def announce(ready, port):
    with open(ready + ".part", "w") as f:
        f.write(f"{port}\n")
    os.rename(ready + ".part", ready)


def run_smtp(args):
    from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

    class Handler:
        count = 0

        async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
            if address.lower().startswith("refuse"):
                return "550 5.1.1 no such user here"
            envelope.rcpt_tos.append(address)
            return "250 OK"

        async def handle_DATA(self, server, session, envelope):
            Handler.count += 1
            base = os.path.join(args.dir, f"{Handler.count:06d}")
            with open(base + ".json.part", "w") as f:
                json.dump({"from": envelope.mail_from, "to": envelope.rcpt_tos}, f)
            with open(base + ".eml", "wb") as f:
                f.write(envelope.original_content or envelope.content)
            os.rename(base + ".json.part", base + ".json")  # the message is whole once this is there
            return "250 OK message accepted"

    def authenticator(server, session, envelope, mechanism, auth_data):
        if not isinstance(auth_data, LoginPassword):
            return AuthResult(success=False, handled=False)
        user, password = args.login.split(":", 1)
        ok = auth_data.login.decode() == user and auth_data.password.decode() == password
        return AuthResult(success=ok)

    context = None
    if args.tls != "none":
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args.cert, args.key)
    os.makedirs(args.dir, exist_ok=True)

    def factory():
        options = dict(hostname="lp-test", decode_data=False)
        if args.tls == "starttls":
            options.update(tls_context=context, require_starttls=True)
        if args.login:
            # Over implicit TLS the whole session is encrypted already.
            options.update(authenticator=authenticator, auth_required=True,
                           auth_require_tls=args.tls == "starttls")
        return SMTP(Handler(), **options)

    async def main():
        loop = asyncio.get_running_loop()
        server = await loop.create_server(factory, "127.0.0.1", 0,
                                          ssl=context if args.tls == "implicit" else None)
        announce(args.ready, server.sockets[0].getsockname()[1])
        await asyncio.Event().wait()

    asyncio.run(main())


def run_http(args):
    lock = threading.Lock()
    state = {"requests": 0}

    class Recorder(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            with lock:
                state["requests"] += 1
                status = 500 if state["requests"] <= args.fail else args.status
                with open(args.log, "a") as f:
                    f.write(json.dumps({"path": self.path, "status": status,
                                        "headers": dict(self.headers.items()),
                                        "body": body.decode("utf-8", "replace")}) + "\n")
            answer = b'{"ok": true}' if status < 300 else b"refused by the test server"
            self.send_response(status)
            self.send_header("Content-Length", str(len(answer)))
            self.end_headers()
            self.wfile.write(answer)

        def log_message(self, *a):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Recorder)
    announce(args.ready, server.server_address[1])
    server.serve_forever()


def read_mail(directory):
    import email
    import email.policy
    messages = []
    for name in sorted(os.listdir(directory)):
        if not name.endswith(".json"):
            continue
        base = os.path.join(directory, name[:-5])
        with open(base + ".json") as f:
            envelope = json.load(f)
        with open(base + ".eml", "rb") as f:
            message = email.message_from_binary_file(f, policy=email.policy.default)
        messages.append({
            "from": str(message["From"]), "to": str(message["To"]), "envelope_to": envelope["to"],
            "subject": str(message["Subject"]), "content_type": message.get_content_type(),
            "charset": message.get_content_charset(),
            "transfer_encoding": str(message["Content-Transfer-Encoding"]),
            "body": message.get_content(), "message_id": str(message["Message-ID"]),
            "date": str(message["Date"]), "defects": [str(d) for d in message.defects],
            "headers": {k: str(v) for k, v in message.items()},
        })
    print(json.dumps(messages))


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "read-mail":
        read_mail(sys.argv[2])
        return
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="kind", required=True)
    smtp = sub.add_parser("smtp")
    smtp.add_argument("--ready", required=True)
    smtp.add_argument("--dir", required=True)
    smtp.add_argument("--tls", choices=["none", "starttls", "implicit"], default="none")
    smtp.add_argument("--cert")
    smtp.add_argument("--key")
    smtp.add_argument("--login", default="")
    web = sub.add_parser("http")
    web.add_argument("--ready", required=True)
    web.add_argument("--log", required=True)
    web.add_argument("--port", type=int, default=0)
    web.add_argument("--fail", type=int, default=0)
    web.add_argument("--status", type=int, default=200)
    args = parser.parse_args()
    sys.stdout.reconfigure(line_buffering=True)
    run_smtp(args) if args.kind == "smtp" else run_http(args)


if __name__ == "__main__":
    main()
