#!/usr/bin/python3
"""Makes the letter fixtures of this folder with Debian's headless Chromium: the pictures (drawn
on a canvas and saved in each format), newsletter.mht, a small newsletter page served as if
from http://newsletter.example/ and saved by Chromium itself as a web archive (MHTML) with its
stylesheet and pictures, columns.mht, a two-column page of the same site with its styles in its
head, saved-from-disk.mht, the newsletter saved by Chromium from a folder on the disk, and
styled.mht, a page one folder down whose pictures stand only in its styles (a head style, a rule
inside a media query, a style attribute, a stylesheet of another folder), imports.mht and
imports-from-disk.mht, a page whose stylesheet imports another one folder down (@import), whose
picture stands beside it, saved from the site and from the disk, and background.mht, a page
whose only content is a background of its head style. Run from anywhere:
python3 tests/data/letters/make-fixtures.py [fixture names, all without]"""

import base64
import os
import pathlib
import sys
import tempfile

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


# A newsletter in the shape of mjml's: its styles in <style> elements of the head (a media query
# makes the two columns), which Chromium saves as parts named by a cid: URL as their location.
COLUMNS = """<!DOCTYPE html>
<html lang="ru">
<head>
<meta charset="utf-8">
<title>Колонки</title>
<style>
#banner { color: rgb(31, 78, 121); font-size: 26px; text-align: center; }
.col { display: inline-block; vertical-align: top; width: 100%; font-size: 15px; }
</style>
<style>
@media only screen and (min-width: 480px) { .col { width: 290px !important; } }
</style>
</head>
<body>
<div id="banner">Вестник → декабрь</div>
<div style="font-size: 0"><div class="col" id="left"><img src="logo.png" alt="">Встреча ✓</div><div class="col" id="right">Взнос 500 ₽</div></div>
</body>
</html>
"""

# Pictures named only by CSS, each relative to where its rule stands: the head style's and the
# style attribute's to the page (one folder down the site), the linked stylesheet's to its own
# folder. White text on the pictures: without them a reader sees nothing.
STYLED = """<!DOCTYPE html>
<html lang="ru">
<head>
<meta charset="utf-8">
<title>Картинки в стилях</title>
<style>
#hero { background-image: url("img/hero.png"); color: white; width: 70px; height: 50px; }
@media screen { #band { background: url(img/band.gif) repeat-x; height: 30px; } }
</style>
<link rel="stylesheet" href="../css/deep.css">
</head>
<body>
<div id="hero">Привет</div>
<div id="band">Полоса</div>
<div id="stripe" style="background-image: url('img/stripe.jpg'); width: 60px; height: 40px">Лента</div>
<div id="deep">Глубже</div>
</body>
</html>
"""

DEEP = """#deep { background-image: url("../news/img/deep.png"); width: 30px; height: 80px; }
"""


# A stylesheet that imports another one folder down, whose picture is named from its own place.
IMPORTS = """<!DOCTYPE html>
<html lang="ru">
<head>
<meta charset="utf-8">
<title>Импорт стилей</title>
<link rel="stylesheet" href="css/a.css">
</head>
<body>
<p id="note">Стили из @import →</p>
<div id="tile"></div>
</body>
</html>
"""

IMPORTS_A = """@import url("parts/b.css");
#note { color: rgb(20, 40, 60); }
"""

IMPORTS_B = """#note { font-size: 19px; }
#tile { background: url("../../img/tile.png"); width: 7px; height: 5px; }
"""

# Nothing but a background: without its picture a reader sees nothing.
BACKGROUND = """<!DOCTYPE html>
<html lang="ru">
<head>
<meta charset="utf-8">
<title>Фон</title>
<style>
#bg { background: url("img/tile.png"); width: 70px; height: 50px; }
</style>
</head>
<body><div id="bg"></div></body>
</html>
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
    names = sys.argv[1:]

    def wanted(name):
        return not names or name in names

    with HeadlessChromium.Chromium() as browser:
        browser.open("about:blank")
        files = {}
        for name, mime, w, h, colour in PICTURES:
            files[name] = draw(browser, mime, w, h, colour)
        files["gold-2x3.gif"] = GIF_2X3
        files["grey-9x2.svg"] = SVG_9X2.encode()
        for name, data in files.items():
            if not wanted(name):
                continue
            with open(os.path.join(HERE, name), "wb") as f:
                f.write(data)

        site = {
            "issue.html": ("text/html; charset=utf-8", PAGE.encode()),
            "style.css": ("text/css", STYLE.encode()),
            "logo.png": ("image/png", files["red-7x5.png"]),
            "pics/photo.jpg": ("image/jpeg", files["green-6x4.jpg"]),
            "pics/back.png": ("image/png", files["red-7x5.png"]),
            "columns.html": ("text/html; charset=utf-8", COLUMNS.encode()),
            "news/styled.html": ("text/html; charset=utf-8", STYLED.encode()),
            "news/img/hero.png": ("image/png", files["red-7x5.png"]),
            "news/img/band.gif": ("image/gif", files["gold-2x3.gif"]),
            "news/img/stripe.jpg": ("image/jpeg", files["green-6x4.jpg"]),
            "news/img/deep.png": ("image/png", files["red-7x5.png"]),
            "css/deep.css": ("text/css", DEEP.encode()),
            "imports.html": ("text/html; charset=utf-8", IMPORTS.encode()),
            "css/a.css": ("text/css", IMPORTS_A.encode()),
            "css/parts/b.css": ("text/css", IMPORTS_B.encode()),
            "img/tile.png": ("image/png", files["red-7x5.png"]),
            "background.html": ("text/html; charset=utf-8", BACKGROUND.encode()),
        }
        prefix = "http://newsletter.example/"

        def served(url):
            entry = site.get(url[len(prefix) :])
            return None if entry is None else (200, {"Content-Type": entry[0]}, entry[1])

        archives = {}
        pages = (
            ("issue.html", "newsletter.mht"),
            ("columns.html", "columns.mht"),
            ("news/styled.html", "styled.mht"),
            ("imports.html", "imports.mht"),
            ("background.html", "background.mht"),
        )
        for page, name in pages:
            if wanted(name):
                browser.open(prefix + page, served, prefix)
                archives[name] = browser.mhtml()
        # The same newsletter saved from the disk: its parts stand at file: URLs of a folder that
        # is gone once the archive is made.
        with tempfile.TemporaryDirectory(prefix="korvata-newsletter-") as folder:
            for path, (_, data) in site.items():
                os.makedirs(os.path.dirname(os.path.join(folder, path)), exist_ok=True)
                with open(os.path.join(folder, path), "wb") as f:
                    f.write(data)
            for page, name in (("issue.html", "saved-from-disk.mht"), ("imports.html", "imports-from-disk.mht")):
                if wanted(name):
                    browser.open(pathlib.Path(folder, page).as_uri())
                    archives[name] = browser.mhtml()
    for name, mhtml in archives.items():
        with open(os.path.join(HERE, name), "w", newline="") as f:
            f.write(mhtml)


if __name__ == "__main__":
    main()
