#!/usr/bin/python3
"""Reads every stored letter named on the command line with Python's email package
(policy=default), as a mail program would, and prints what it found, one item a line, each value
as hex of its UTF-8 (or raw) bytes ("-" for an empty value):
  letter <path>
  subject <hex>     the decoded Subject
  name <hex>        the display name of the first From address
  to <hex>          the To addresses, each as display name, " <", address, ">", one a line
  cc <hex>          the same for Cc
  text <hex>        the decoded content of the first text part that is no attachment (with
                    --every-part first on the command line: of every leaf part that is none)
  file <hex> <hex>  an attachment's decoded file name and its decoded bytes
  defect <text>     a defect the parser noted
  error <text>      reading the letter failed
  end"""

import sys
import traceback
from email import policy
from email.parser import BytesParser


def hexof(data):
    if isinstance(data, str):
        # Bytes that are no UTF-8 come from the parser as surrogates: they go out as they came.
        data = data.encode("utf-8", "surrogateescape")
    return data.hex() or "-"


def report(path, every_part):
    with open(path, "rb") as f:
        message = BytesParser(policy=policy.default).parse(f)
    print("subject", hexof(str(message["Subject"] or "")))
    sender = message["From"]
    name = sender.addresses[0].display_name if sender is not None and sender.addresses else ""
    print("name", hexof(name))
    for field in ("to", "cc"):
        header = message[field]
        if header is not None:
            print(field, hexof("\n".join(f"{a.display_name} <{a.addr_spec}>" for a in header.addresses)))
    text_done = False
    for part in message.walk():
        for defect in part.defects:
            print("defect", type(defect).__name__)
        if part.is_multipart():
            continue
        if part.get_content_disposition() == "attachment" or part.get_filename():
            print("file", hexof(part.get_filename() or ""), hexof(part.get_payload(decode=True) or b""))
        elif every_part:
            print("text", hexof(part.get_payload(decode=True) or b""))
        elif part.get_content_maintype() == "text" and not text_done:
            print("text", hexof(part.get_content()))
            text_done = True


def main():
    paths = sys.argv[1:]
    every_part = bool(paths) and paths[0] == "--every-part"
    if every_part:
        paths = paths[1:]
    for path in paths:
        print("letter", path)
        try:
            report(path, every_part)
        except Exception:
            print("error", traceback.format_exc().replace("\n", " | "))
        print("end")


if __name__ == "__main__":
    main()
