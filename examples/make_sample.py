#!/usr/bin/env python3
"""Writes the sample documents, with text in an embedded (obfuscated) font, a path and an
image on every page, and print tickets on the sequence, the document and every page; each
page ticket names its page's media, as a driver writes them.

  sample.xps         three pages: Letter, A4, Letter (a change of paper inside the job)
  sample-letter.xps  four Letter pages (one paper size: N-up fills its sheets)

Usage: make_sample.py [--letter] [OUTPUT]
  (default: sample.xps, or sample-letter.xps with --letter, next to this script)
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))

import make_xps  # noqa: E402
import set_page_media  # noqa: E402

SAMPLES = {
    "sample.xps": ["letter", "a4", "letter"],
    "sample-letter.xps": ["letter"] * 4,
}


def main(argv):
    name = "sample.xps"
    if argv and argv[0] == "--letter":
        name = "sample-letter.xps"
        argv = argv[1:]
    output = argv[0] if argv else os.path.join(HERE, name)
    plain = output + ".tmp"
    make_xps.build(plain, docs=[SAMPLES[name]], tickets=True,
                   text="Sample page {page}: text, a path and an image")
    try:
        set_page_media.main(plain, output)
    finally:
        os.remove(plain)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
