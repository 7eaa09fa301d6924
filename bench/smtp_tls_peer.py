#!/usr/bin/python3
"""The two Python sides of the TLS delivery benchmark, each in a process of its own.

sink: a lean SMTP server on 127.0.0.1 with three ports the system picks: one that switches with
STARTTLS, one that speaks TLS from the first byte, and one that switches with STARTTLS and leaves
Nagle's algorithm on, as Postfix's smtpd does (after the handshake it sends its session tickets
and then the EHLO reply, and the reply waits until the client has acknowledged the tickets). All
have AUTH LOGIN (any user and password are taken) and PIPELINING; the sink takes every letter and
throws it away. Prints "PORTS <starttls> <implicit> <starttls-nagle>" once it listens and stops
when its standard input closes.

client: Python's smtplib with one SSL context for the whole run, as a well-made client holds it.
Reads "<mode> <port> <count>" lines (mode starttls or implicit), delivers the letter <count>
times, one session each (connect, EHLO, STARTTLS, EHLO, AUTH LOGIN, MAIL, RCPT, DATA, QUIT), and
answers "<real seconds> <CPU seconds>" for the whole batch."""

import argparse
import smtplib
import socket
import ssl
import sys
import threading
import time


def serve_session(conn, context, implicit):
    if implicit:
        conn = context.wrap_socket(conn, server_side=True)
    reader = conn.makefile("rb")
    encrypted = implicit

    def send(text):
        conn.sendall(text.encode("ascii"))

    send("220 sink.example.org ESMTP\r\n")
    while True:
        line = reader.readline()
        if not line:
            return
        word = line[:4].upper()
        if word in (b"EHLO", b"HELO"):
            reply = "250-sink.example.org\r\n250-PIPELINING\r\n250-SIZE 52428800\r\n"
            reply += "250-AUTH LOGIN\r\n" if encrypted else "250-STARTTLS\r\n"
            send(reply + "250 8BITMIME\r\n")
        elif word == b"STAR":
            send("220 go ahead\r\n")
            reader.close()
            conn = context.wrap_socket(conn, server_side=True)
            reader = conn.makefile("rb")
            encrypted = True
        elif word == b"AUTH":
            # A user name already on the AUTH line (an initial response) skips its question.
            if len(line.split()) < 3:
                send("334 VXNlcm5hbWU6\r\n")
                reader.readline()
            send("334 UGFzc3dvcmQ6\r\n")
            reader.readline()
            send("235 2.7.0 accepted\r\n")
        elif word == b"DATA":
            send("354 go ahead\r\n")
            while True:
                data = reader.readline()
                if not data or data == b".\r\n":
                    break
            send("250 2.0.0 queued\r\n")
        elif word == b"QUIT":
            send("221 bye\r\n")
            return
        else:
            send("250 ok\r\n")


def listen():
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.bind(("127.0.0.1", 0))
    server.listen(64)
    return server


def accept_loop(server, context, implicit, nodelay=True):
    while True:
        conn, _ = server.accept()
        if nodelay:
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            serve_session(conn, context, implicit)
        except (OSError, ssl.SSLError):
            pass
        finally:
            conn.close()


def sink(args):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    starttls, implicit, nagle = listen(), listen(), listen()
    for server, is_implicit, nodelay in ((starttls, False, True), (implicit, True, True), (nagle, False, False)):
        threading.Thread(target=accept_loop, args=(server, context, is_implicit, nodelay), daemon=True).start()
    ports = (starttls.getsockname()[1], implicit.getsockname()[1], nagle.getsockname()[1])
    print("PORTS %d %d %d" % ports, flush=True)
    sys.stdin.buffer.read()


LETTER = (
    "From: mailer@example.org\r\nTo: reader@example.net\r\nSubject: report\r\n"
    "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=windows-1251\r\n\r\n"
    "The report is attached.\r\n"
)


def client(args):
    # One context for the run: the trust store is read once, here.
    context = ssl.create_default_context(cafile=args.cafile)
    for request in sys.stdin:
        mode, port, count = request.split()
        port, count = int(port), int(count)
        real, cpu = time.perf_counter(), time.process_time()
        for _ in range(count):
            if mode == "implicit":
                session = smtplib.SMTP_SSL("127.0.0.1", port, context=context, timeout=30)
            else:
                session = smtplib.SMTP("127.0.0.1", port, timeout=30)
                session.starttls(context=context)
            session.login("mailer@example.org", "bench pass")
            session.sendmail("mailer@example.org", ["reader@example.net"], LETTER)
            session.quit()
        print("%.9f %.9f" % (time.perf_counter() - real, time.process_time() - cpu), flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("role", choices=["sink", "client"])
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--cafile")
    args = parser.parse_args()
    sink(args) if args.role == "sink" else client(args)


if __name__ == "__main__":
    main()
