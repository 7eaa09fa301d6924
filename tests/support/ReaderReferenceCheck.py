#!/usr/bin/python3
"""Reads every stored message named on the command line with Python's email package
(policy=default) and prints what a mail program shows of it, one item a line, each value as hex
of its UTF-8 (or raw) bytes ("-" for an empty value):
  letter <path>
  subject <hex>     the decoded Subject
  text <hex>        the decoded content of a leaf part that is no attachment
  file <hex> <hex>  an attachment's decoded file name and its decoded bytes
  error <text>      reading the message failed
  end"""

import sys
import traceback
from email import policy
from email.parser import BytesParser


def hexof(data):
    if isinstance(data, str):
        data = data.encode("utf-8")
    return data.hex() or "-"


def report(path):
    with open(path, "rb") as f:
        message = BytesParser(policy=policy.default).parse(f)
    print("subject", hexof(str(message["Subject"] or "")))
    for part in message.walk():
        if part.is_multipart():
            continue
        payload = part.get_payload(decode=True) or b""
        if part.get_content_disposition() == "attachment" or part.get_filename():
            print("file", hexof(part.get_filename() or ""), hexof(payload))
        else:
            print("text", hexof(payload))


def main():
    for path in sys.argv[1:]:
        print("letter", path)
        try:
            report(path)
        except Exception:
            print("error", traceback.format_exc().replace("\n", " | "))
        print("end")


if __name__ == "__main__":
    main()
