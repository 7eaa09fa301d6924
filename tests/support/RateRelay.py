#!/usr/bin/python3
"""A slow line for the tests: a TCP relay on 127.0.0.1 with a port the system picks, in front of a
server on 127.0.0.1 (--target-port). What the client sends reaches the server at --rate bytes a
second at most; what the server sends reaches the client at once. With --stop-after N the relay
stops passing the client's bytes for good once it has passed N bytes of a connection (a server
that stops taking in the letter), and keeps the connection open.

The relay takes in only what it passes: its listening socket has a small receive buffer (set
before listen, so every accepted socket has it and the window it offers stays small), and it
reads no more than it may pass right now. So the client's kernel counts as received only what is
about to reach the server, as on a real slow line.

Prints "PORT <n>" once it listens. Reads commands from its standard input, one a line:
  PASSED  answers "PASSED <bytes> <stopped>": the client's bytes passed to the server so far,
          over all connections, and the moment (CLOCK_MONOTONIC, nanoseconds) at which a
          connection stopped passing under --stop-after, or -1.
Stops when its standard input closes (the test ends) or after --lifetime seconds, so it never
outlives a test that hangs."""

import argparse
import os
import socket
import sys
import threading
import time

lock = threading.Lock()
passed_total = 0
stopped_at = -1


def pipe_back(upstream, client):
    """The server's bytes to the client, unthrottled."""
    try:
        while True:
            data = upstream.recv(65536)
            if not data:
                break
            client.sendall(data)
    except OSError:
        pass
    try:
        client.shutdown(socket.SHUT_WR)
    except OSError:
        pass


def pipe_forth(client, upstream, rate, stop_after):
    """The client's bytes to the server, at the rate, each taken from the socket only when it
    may be passed now: a bucket of tokens that fills at the rate, read from a fiftieth of a
    second's worth at a time."""
    global passed_total, stopped_at
    burst = max(rate // 50, 1024)
    bucket = 0.0
    last = time.monotonic()
    passed = 0
    try:
        while True:
            if stop_after and passed >= stop_after:
                with lock:
                    if stopped_at < 0:
                        stopped_at = time.clock_gettime_ns(time.CLOCK_MONOTONIC)
                # Takes nothing more, and holds the connection until the relay ends.
                threading.Event().wait()
            now = time.monotonic()
            # Twice as deep as what is read at once, so that a sleep that overshoots loses no
            # tokens.
            bucket = min(bucket + (now - last) * rate, 2.0 * burst)
            last = now
            allowed = int(bucket)
            if stop_after:
                allowed = min(allowed, stop_after - passed)
            wanted = min(burst, stop_after - passed) if stop_after else burst
            if allowed < wanted:
                time.sleep((wanted - bucket) / rate)
                continue
            data = client.recv(allowed)
            if not data:
                break
            upstream.sendall(data)
            bucket -= len(data)
            passed += len(data)
            with lock:
                passed_total += len(data)
    except OSError:
        pass
    try:
        upstream.shutdown(socket.SHUT_WR)
    except OSError:
        pass


def serve(client, args):
    try:
        upstream = socket.create_connection(("127.0.0.1", args.target_port))
    except OSError:
        client.close()
        return
    upstream.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    back = threading.Thread(target=pipe_back, args=(upstream, client), daemon=True)
    back.start()
    pipe_forth(client, upstream, args.rate, args.stop_after)
    back.join()
    client.close()
    upstream.close()


def accept_loop(listener, args):
    while True:
        client, _ = listener.accept()
        threading.Thread(target=serve, args=(client, args), daemon=True).start()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--target-port", type=int, required=True)
    parser.add_argument("--rate", type=int, required=True)
    parser.add_argument("--stop-after", type=int, default=0)
    parser.add_argument("--receive-buffer", type=int, default=16384)
    parser.add_argument("--lifetime", type=float, default=600.0)
    args = parser.parse_args()

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, args.receive_buffer)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print("PORT %d" % listener.getsockname()[1], flush=True)
    threading.Thread(target=accept_loop, args=(listener, args), daemon=True).start()
    timer = threading.Timer(args.lifetime, lambda: os._exit(0))
    timer.daemon = True
    timer.start()

    for line in sys.stdin:
        if line.strip() == "PASSED":
            with lock:
                answer = "PASSED %d %d" % (passed_total, stopped_at)
            print(answer, flush=True)
    os._exit(0)


if __name__ == "__main__":
    main()
