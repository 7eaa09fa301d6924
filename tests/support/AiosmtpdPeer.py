#!/usr/bin/python3
"""A real SMTP server for the delivery test: aiosmtpd on 127.0.0.1 with a port the system picks,
STARTTLS and AUTH LOGIN required (--mode starttls), or TLS from the first byte and AUTH LOGIN
required (--mode implicit, the port standing for 465). Prints "PORT <n>" once it listens, stores every accepted
message as <out>/message-<n>.eml, and stops when its standard input closes (the test ends) or
after --lifetime seconds, so it never outlives a test that hangs."""

import argparse
import logging
import asyncio
import os
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

# aiosmtpd logs a warning about its own legacy session field on every log-in.
logging.getLogger("mail.log").setLevel(logging.ERROR)


class StoringHandler:
    def __init__(self, out_dir):
        self.out_dir = out_dir
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        path = os.path.join(self.out_dir, "message-%d.eml" % self.count)
        with open(path + ".part", "wb") as f:
            f.write(envelope.original_content or envelope.content)
        with open(path + ".envelope", "w", encoding="utf-8") as f:
            f.write("MAIL %s\n" % envelope.mail_from)
            for rcpt in envelope.rcpt_tos:
                f.write("RCPT %s\n" % rcpt)
        os.rename(path + ".part", path)
        return "250 2.0.0 stored"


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
    parser.add_argument("--mode", choices=["starttls", "implicit"], default="starttls")
    args = parser.parse_args()

    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(args.cert, args.key)
    handler = StoringHandler(args.out)
    loop = asyncio.get_running_loop()

    implicit = args.mode == "implicit"

    def factory():
        return SMTP(
            handler,
            hostname="peer.example.org",
            tls_context=None if implicit else context,
            require_starttls=not implicit,
            auth_required=True,
            # With TLS from the first byte the channel is encrypted before aiosmtpd sees it, and
            # it knows only its own STARTTLS as encryption.
            auth_require_tls=not implicit,
            auth_exclude_mechanism=["PLAIN"],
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
