#!/usr/bin/python3
"""Shows a stored letter as its recipient sees it. The letter is read with Python's email package
(policy=default) as a mail program reads it; its HTML part is shown in headless Chromium the way
a webmail shows it: the cid: references of the HTML (RFC 2392) pointed at the letter's parts by
their Content-ID, each part served with its own media type, the HTML with its part's charset.
Pictures on the web are not fetched. The view is measured with the script file given.

  RecipientView.py <letter.eml> <script.js> [<screenshot.png>]

Prints one JSON object:
  structure  [content type, Content-ID, disposition, charset] of every part, in order
  html       the HTML part's text, decoded with its charset
  missing    Content-IDs the HTML names that no part has
  view       what the script gave (itself JSON text)"""

import json
import re
import sys
import urllib.parse
from email import policy
from email.parser import BytesParser

import HeadlessChromium

PREFIX = "http://letter.test/"


def main():
    path, script_path = sys.argv[1], sys.argv[2]
    shot = sys.argv[3] if len(sys.argv) > 3 else None
    with open(path, "rb") as f:
        message = BytesParser(policy=policy.default).parse(f)
    with open(script_path, encoding="utf-8") as f:
        script = f.read()

    structure = []
    by_id = {}
    for part in message.walk():
        cid = part.get("Content-ID")
        structure.append([part.get_content_type(), cid, part.get_content_disposition(), part.get_content_charset()])
        if cid and not part.is_multipart():
            by_id[cid.strip().strip("<>")] = part

    body = message.get_body(preferencelist=("html",))
    if body is None:
        print(json.dumps({"structure": structure, "error": "no HTML part"}))
        return
    charset = body.get_content_charset() or "us-ascii"
    raw = body.get_payload(decode=True)

    missing = []

    def point(match):
        cid = urllib.parse.unquote(match.group(1).decode("ascii", "replace"))
        if cid not in by_id:
            missing.append(cid)
        return (PREFIX + "part/" + urllib.parse.quote(cid, safe="")).encode()

    html = re.sub(rb"cid:([^\"'\s)>&]+)", point, raw)

    def served(url):
        if url == PREFIX + "letter.html":
            return 200, {"Content-Type": "text/html; charset=" + charset}, html
        if url.startswith(PREFIX + "part/"):
            part = by_id.get(urllib.parse.unquote(url[len(PREFIX + "part/") :]))
            if part is not None:
                return 200, {"Content-Type": part.get_content_type()}, part.get_payload(decode=True) or b""
        return None

    with HeadlessChromium.Chromium() as browser:
        browser.open(PREFIX + "letter.html", served, PREFIX)
        view = browser.evaluate(script)
        if shot:
            browser.screenshot(shot)
    print(
        json.dumps(
            {"structure": structure, "html": raw.decode(charset, "replace"), "missing": missing, "view": view},
            ensure_ascii=False,
        )
    )


if __name__ == "__main__":
    main()
