#!/usr/bin/python3
"""Reads a stored message with Python's email package, as a mail program would, and prints what
it found, one item a line, each value as hex of its UTF-8 (or raw) bytes:
  subject <hex>     the decoded Subject
  text <hex>        the decoded content of the first text/plain or text/html part
  file <hex> <hex>  an attachment's decoded file name and its decoded bytes
  defect <text>     a defect the parser noted"""

import sys
from email import policy
from email.parser import BytesParser


def hexof(data):
    if isinstance(data, str):
        data = data.encode("utf-8")
    return data.hex() or "-"


def main():
    with open(sys.argv[1], "rb") as f:
        message = BytesParser(policy=policy.default).parse(f)
    print("subject", hexof(str(message["Subject"] or "")))
    text_done = False
    for part in message.walk():
        for defect in part.defects:
            print("defect", type(defect).__name__)
        if part.is_multipart():
            continue
        if part.get_content_disposition() == "attachment" or part.get_filename():
            print("file", hexof(part.get_filename() or ""), hexof(part.get_content()))
        elif part.get_content_maintype() == "text" and not text_done:
            print("text", hexof(part.get_content()))
            text_done = True


if __name__ == "__main__":
    main()
