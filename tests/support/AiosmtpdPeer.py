#!/usr/bin/python3
"""A real SMTP server for the delivery test: aiosmtpd on 127.0.0.1 with a port the system picks,
STARTTLS and a login required (--mode starttls), or TLS from the first byte and a login required
(--mode implicit, the port standing for 465), or plain without TLS and without a login (--mode
plain, a local relay). The login mechanisms offered are --mechanisms
(LOGIN by default; an empty list offers no AUTH at all), SIZE is announced with --size-limit
(0: no SIZE). Prints "PORT <n>" once it listens, stores every accepted message as
<out>/message-<n>.eml with its envelope beside it, writes every command line it receives to
<out>/commands.log, and stops when its standard input closes (the test ends) or after --lifetime
seconds, so it never outlives a test that hangs."""

import argparse
import logging
import asyncio
import os
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

MECHANISMS = ("LOGIN", "PLAIN")


class CommandLog(logging.Handler):
    """Keeps the command lines aiosmtpd reports receiving ("%r >> %r"), one a line; the
    credentials of a login are answers to its questions, not commands, and never reach it."""

    def __init__(self, path):
        super().__init__()
        self.file = open(path, "w", encoding="latin-1")

    def emit(self, record):
        if record.msg == "%r >> %r" and len(record.args) == 2:
            line = record.args[1]
            self.file.write((line.decode("latin-1") if isinstance(line, bytes) else str(line)) + "\n")
            self.file.flush()


def log_commands(path):
    log = logging.getLogger("mail.log")
    # Nothing else of aiosmtpd's log (its warning about its own legacy session field on every
    # log-in among it) reaches the test's output.
    log.propagate = False
    log.setLevel(logging.INFO)
    log.addHandler(CommandLog(path))


class StoringHandler:
    def __init__(self, out_dir, no_auth):
        self.out_dir = out_dir
        self.no_auth = no_auth
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        path = os.path.join(self.out_dir, "message-%d.eml" % self.count)
        with open(path + ".part", "wb") as f:
            f.write(envelope.original_content or envelope.content)
        with open(path + ".envelope", "w", encoding="utf-8") as f:
            f.write("MAIL %s\n" % " ".join([envelope.mail_from] + envelope.mail_options))
            for rcpt in envelope.rcpt_tos:
                f.write("RCPT %s\n" % rcpt)
        os.rename(path + ".part", path)
        return "250 2.0.0 stored"

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        if self.no_auth:
            responses = [r for r in responses if not r[4:].upper().startswith("AUTH")]
        return responses


def make_authenticator(user, password):
    def authenticate(server, session, envelope, mechanism, auth_data):
        ok = (
            mechanism == "LOGIN"
            and isinstance(auth_data, LoginPassword)
            and auth_data.login == user.encode("utf-8")
            and auth_data.password == password.encode("utf-8")
        )
        return AuthResult(success=ok, handled=False)

    return authenticate


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--lifetime", type=float, default=600.0)
    parser.add_argument("--mode", choices=["starttls", "implicit", "plain"], default="starttls")
    parser.add_argument("--mechanisms", default="LOGIN")
    parser.add_argument("--size-limit", type=int, default=33554432)
    args = parser.parse_args()
    offered = [m for m in args.mechanisms.upper().split(",") if m]
    log_commands(os.path.join(args.out, "commands.log"))

    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(args.cert, args.key)
    handler = StoringHandler(args.out, no_auth=not offered)
    loop = asyncio.get_running_loop()

    implicit = args.mode == "implicit"
    plain = args.mode == "plain"

    def factory():
        return SMTP(
            handler,
            hostname="peer.example.org",
            tls_context=None if implicit or plain else context,
            require_starttls=not implicit and not plain,
            auth_required=not plain,
            # With TLS from the first byte the channel is encrypted before aiosmtpd sees it, and
            # it knows only its own STARTTLS as encryption.
            auth_require_tls=not implicit,
            auth_exclude_mechanism=[m for m in MECHANISMS if m not in offered],
            data_size_limit=args.size_limit or None,
            authenticator=make_authenticator(args.user, args.password),
            # Longer than any wait of the tests' clients, which are patient on a busy machine.
            timeout=120,
        )

    server = await loop.create_server(
        factory, host="127.0.0.1", port=0, ssl=context if implicit else None
    )
    port = server.sockets[0].getsockname()[1]
    print("PORT %d" % port, flush=True)

    stdin_closed = loop.create_future()

    def on_stdin():
        if not sys.stdin.buffer.read1(4096) and not stdin_closed.done():
            stdin_closed.set_result(None)

    loop.add_reader(sys.stdin.fileno(), on_stdin)
    try:
        await asyncio.wait_for(stdin_closed, timeout=args.lifetime)
    except asyncio.TimeoutError:
        pass
    server.close()
    await server.wait_closed()


if __name__ == "__main__":
    asyncio.run(main())
