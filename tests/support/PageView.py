#!/usr/bin/python3
"""Opens saved pages (web archives or HTML files) in headless Chromium from their files, one
after another in one browser, and measures each with the script file given; prints what the
script gave for each page, one line a page. Nothing is fetched from the network.

  PageView.py <script.js> <file>..."""

import pathlib
import sys

import HeadlessChromium


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        script = f.read()
    with HeadlessChromium.Chromium() as browser:
        for path in sys.argv[2:]:
            browser.open(pathlib.Path(path).resolve().as_uri())
            print(browser.evaluate(script))


if __name__ == "__main__":
    main()
