#!/usr/bin/env python3
"""Writes examples/sample.xps: three pages (Letter, A4, Letter) with text in an embedded
(obfuscated) font, a path and an image, and print tickets on the sequence, the document and
every page; each page ticket names its page's media, as a driver writes them.

Usage: make_sample.py [OUTPUT]   (default: sample.xps next to this script)
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))

import make_xps  # noqa: E402
import set_page_media  # noqa: E402


def main(argv):
    output = argv[0] if argv else os.path.join(HERE, "sample.xps")
    plain = output + ".tmp"
    make_xps.build(plain, docs=[["letter", "a4", "letter"]], tickets=True,
                   text="Sample page {page}: text, a path and an image")
    try:
        set_page_media.main(plain, output)
    finally:
        os.remove(plain)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
