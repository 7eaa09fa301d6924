#!/usr/bin/python3
"""Debian's headless Chromium driven over its DevTools pipe: a page is opened, optionally served
from memory (the requests under a prefix answered by the caller, as a webmail serves a letter's
related parts), measured with a script, and saved as MHTML or a screenshot. Every run takes a
fresh profile folder and removes it; the browser is killed when the caller is done or hangs."""

import base64
import json
import os
import select
import shutil
import subprocess
import tempfile
import time

CHROMIUM = "/usr/bin/chromium"

FLAGS = [
    "--headless",
    "--no-sandbox",
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--hide-scrollbars",
    "--window-size=1000,800",
    "--remote-debugging-pipe",
]


def available():
    return os.access(CHROMIUM, os.X_OK)


class Chromium:
    def __init__(self, timeout=60.0):
        self.timeout = timeout
        self.profile = tempfile.mkdtemp(prefix="korvata-chromium-")
        to_browser_r, self._to_browser = os.pipe()
        self._from_browser, from_browser_w = os.pipe()

        def child_fds():
            # Chromium reads its commands on descriptor 3 and answers on 4; copies first, so that
            # a pipe end already numbered 3 or 4 is neither lost nor left to close on exec.
            read_end, write_end = os.dup(to_browser_r), os.dup(from_browser_w)
            os.dup2(read_end, 3)
            os.dup2(write_end, 4)

        self.process = subprocess.Popen(
            [CHROMIUM] + FLAGS + ["--user-data-dir=" + self.profile, "about:blank"],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            # Python's own descriptors are not inherited; the two that dup2 makes are.
            close_fds=False,
            preexec_fn=child_fds,
        )
        os.close(to_browser_r)
        os.close(from_browser_w)
        self._buffer = b""
        self._next_id = 0
        self._events = []
        self.session = None

    def close(self):
        try:
            self.command("Browser.close", session=False, timeout=10)
        except Exception:
            pass
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        os.close(self._to_browser)
        os.close(self._from_browser)
        shutil.rmtree(self.profile, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *args):
        self.close()

    def _read_message(self, deadline):
        while b"\0" not in self._buffer:
            if time.monotonic() > deadline:
                raise TimeoutError("chromium did not answer")
            ready, _, _ = select.select([self._from_browser], [], [], 0.5)
            if ready:
                chunk = os.read(self._from_browser, 1 << 16)
                if not chunk:
                    raise RuntimeError("chromium went away")
                self._buffer += chunk
        raw, self._buffer = self._buffer.split(b"\0", 1)
        return json.loads(raw)

    def send(self, method, params=None, session=True):
        self._next_id += 1
        message = {"id": self._next_id, "method": method, "params": params or {}}
        if session and self.session:
            message["sessionId"] = self.session
        data = json.dumps(message).encode() + b"\0"
        while data:
            data = data[os.write(self._to_browser, data) :]
        return self._next_id

    def command(self, method, params=None, session=True, timeout=None):
        wanted = self.send(method, params, session)
        deadline = time.monotonic() + (timeout or self.timeout)
        while True:
            message = self._read_message(deadline)
            if message.get("id") == wanted:
                if "error" in message:
                    raise RuntimeError("%s: %s" % (method, message["error"]))
                return message.get("result", {})
            if "method" in message:
                self._events.append(message)

    def wait_event(self, name, deadline, on_event=None):
        """Waits for an event, handing every other event to on_event (which may answer it)."""
        while True:
            while self._events:
                event = self._events.pop(0)
                if event["method"] == name:
                    return event.get("params", {})
                if on_event:
                    on_event(event)
            message = self._read_message(deadline)
            if "method" in message:
                self._events.append(message)

    def attach(self):
        targets = self.command("Target.getTargets", session=False)["targetInfos"]
        page = next(t for t in targets if t["type"] == "page")
        self.session = self.command(
            "Target.attachToTarget", {"targetId": page["targetId"], "flatten": True}, session=False
        )["sessionId"]
        self.command("Page.enable")
        self.command("Runtime.enable")

    def open(self, url, served=None, prefix=None):
        """Opens the url and waits for its load. Nothing is fetched from the network: with served
        (a function: url -> (status, headers, bytes) or None), every request under prefix is
        answered from memory, and every other request fails at once."""
        if self.session is None:
            self.attach()
            self.command("Fetch.enable", {"patterns": [{"urlPattern": "http*"}]})

        def on_event(event):
            if event["method"] != "Fetch.requestPaused":
                return
            params = event["params"]
            request_url = params["request"]["url"]
            answer = served(request_url) if served and prefix and request_url.startswith(prefix) else None
            if answer is None:
                self.send("Fetch.failRequest", {"requestId": params["requestId"], "errorReason": "InternetDisconnected"})
                return
            status, headers, body = answer
            self.send(
                "Fetch.fulfillRequest",
                {
                    "requestId": params["requestId"],
                    "responseCode": status,
                    "responseHeaders": [{"name": k, "value": v} for k, v in headers.items()],
                    "body": base64.b64encode(body).decode(),
                },
            )

        self.send("Page.navigate", {"url": url})
        deadline = time.monotonic() + self.timeout
        self.wait_event("Page.loadEventFired", deadline, on_event)
        # Requests that the load event did not wait for are answered too.
        end = time.monotonic() + 0.3
        while self._events and time.monotonic() < end:
            on_event(self._events.pop(0))

    def evaluate(self, expression):
        result = self.command("Runtime.evaluate", {"expression": expression, "returnByValue": True, "awaitPromise": True})
        if "exceptionDetails" in result:
            raise RuntimeError("script failed: %s" % json.dumps(result["exceptionDetails"])[:500])
        return result["result"].get("value")

    def screenshot(self, path):
        data = self.command("Page.captureScreenshot", {"format": "png"})["data"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))

    def mhtml(self):
        return self.command("Page.captureSnapshot", {"format": "mhtml"})["data"]
