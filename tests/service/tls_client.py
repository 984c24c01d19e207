"""A syslog sender over TLS for the tests: standard input goes to the server
as it is (the test frames it), then the client waits for the server's word
on the handshake, says goodbye and waits for the server's, so that when it
ends the server has read everything.

Under TLS 1.3 a client's handshake ends before the server has looked at the
client's certificate: the server's verdict comes after, as a session ticket
(accepted) or an alert (refused). The client waits for one or the other.

usage: tls_client.py PORT CA [CERT KEY]
  CA: the certificate the server's must come from (its name: localhost)
  CERT KEY: the client's certificate and key, for mutual TLS

Exit status: 0 sent and closed by both sides; 3 the server refused the
connection (the reason on standard output); 1 anything else.
"""
import select
import socket
import ssl
import sys
import time


def wait_for_verdict(tls):
    """Returns once the server has sent its session ticket; raises its alert."""
    tls.setblocking(False)
    deadline = time.monotonic() + 30
    while not (tls.session is not None and tls.session.has_ticket):
        if time.monotonic() > deadline:
            raise TimeoutError("no word from the server on the handshake")
        try:
            if tls.recv(1) == b"":
                raise ConnectionError("the server closed the connection")
        except ssl.SSLWantReadError:
            select.select([tls], [], [], 1)
    tls.setblocking(True)


def main():
    port, ca = int(sys.argv[1]), sys.argv[2]
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.load_verify_locations(ca)
    if len(sys.argv) > 4:
        context.load_cert_chain(sys.argv[3], sys.argv[4])
    data = sys.stdin.buffer.read()
    with socket.create_connection(("127.0.0.1", port), timeout=30) as raw:
        try:
            with context.wrap_socket(raw, server_hostname="localhost") as tls:
                tls.sendall(data)
                wait_for_verdict(tls)
                tls.unwrap()
        except (ssl.SSLError, ConnectionError) as error:
            print("refused:", error)
            return 3
    print("sent")
    return 0


if __name__ == "__main__":
    sys.exit(main())
