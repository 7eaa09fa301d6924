#!/usr/bin/python3
"""Makes the letter fixtures of this folder with Debian's headless Chromium: the pictures (drawn
on a canvas and saved in each format) and newsletter.mht, a small newsletter page served as if
from http://newsletter.example/ and saved by Chromium itself as a web archive (MHTML) with its
stylesheet and pictures. Run from anywhere: python3 tests/data/letters/make-fixtures.py"""

import base64
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))
import HeadlessChromium  # noqa: E402

# Each picture has its own size, by which a rendering tells them apart.
PICTURES = [
    ("red-7x5.png", "image/png", 7, 5, "#d00000"),
    ("green-6x4.jpg", "image/jpeg", 6, 4, "#00a000"),
    ("blue-3x8.webp", "image/webp", 3, 8, "#0000d0"),
]

# A GIF of 2 x 3 pixels in one colour (GIF89a, a global table of two colours, LZW code size 2).
GIF_2X3 = bytes.fromhex(
    "474946383961" "0200" "0300" "80" "00" "00" "ffcc00" "000000"
    "2c" "0000" "0000" "0200" "0300" "00" "02" "03" "848f08" "00" "3b"
)

SVG_9X2 = (
    '<?xml version="1.0" encoding="UTF-8"?>\n'
    '<svg xmlns="http://www.w3.org/2000/svg" width="9" height="2" viewBox="0 0 9 2">'
    '<rect width="9" height="2" fill="#808080"/></svg>\n'
)

PAGE = """<!DOCTYPE html>
<html lang="ru">
<head>
<meta charset="utf-8">
<title>Вестник</title>
<link rel="stylesheet" href="style.css">
</head>
<body>
<h1 id="title">Вестник клуба, декабрь</h1>
<div class="row">
<div class="col" id="left"><img src="logo.png" alt="логотип"><p>Встреча → в субботу ✓</p></div>
<div class="col" id="right"><img src="pics/photo.jpg" alt="фото"><p>Взнос 500 ₽ (5 €), α-версия 😀</p></div>
</div>
<p class="note" id="note">Ждём всех!</p>
</body>
</html>
"""

STYLE = """.row { width: 600px; }
.col { display: inline-block; width: 290px; vertical-align: top; }
#title { color: rgb(0, 102, 204); font-size: 22px; }
.note { background-color: rgb(255, 240, 200); font-style: italic; background-image: url("pics/back.png"); }
"""


def draw(browser, mime, width, height, colour):
    script = (
        "(function(){ var c = document.createElement('canvas'); c.width = %d; c.height = %d;"
        " var g = c.getContext('2d'); g.fillStyle = '%s'; g.fillRect(0, 0, %d, %d);"
        " return c.toDataURL('%s', 0.9); })()" % (width, height, colour, width, height, mime)
    )
    url = browser.evaluate(script)
    return base64.b64decode(url.split(",", 1)[1])


def main():
    with HeadlessChromium.Chromium() as browser:
        browser.open("about:blank")
        files = {}
        for name, mime, w, h, colour in PICTURES:
            files[name] = draw(browser, mime, w, h, colour)
        files["gold-2x3.gif"] = GIF_2X3
        files["grey-9x2.svg"] = SVG_9X2.encode()
        for name, data in files.items():
            with open(os.path.join(HERE, name), "wb") as f:
                f.write(data)

        site = {
            "issue.html": ("text/html; charset=utf-8", PAGE.encode()),
            "style.css": ("text/css", STYLE.encode()),
            "logo.png": ("image/png", files["red-7x5.png"]),
            "pics/photo.jpg": ("image/jpeg", files["green-6x4.jpg"]),
            "pics/back.png": ("image/png", files["red-7x5.png"]),
        }
        prefix = "http://newsletter.example/"

        def served(url):
            entry = site.get(url[len(prefix) :])
            return None if entry is None else (200, {"Content-Type": entry[0]}, entry[1])

        browser.open(prefix + "issue.html", served, prefix)
        mhtml = browser.mhtml()
    with open(os.path.join(HERE, "newsletter.mht"), "w", newline="") as f:
        f.write(mhtml)


if __name__ == "__main__":
    main()
