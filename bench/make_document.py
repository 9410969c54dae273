#!/usr/bin/env python3
"""Writes an N-page XPS document for benchmarks: every page has text in an embedded
(obfuscated) font shared by all pages, a path and an image of its own; page sizes alternate
Letter and A4.

Usage: make_document.py OUTPUT --pages N [--tickets] [--flavor xps|oxps]
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))

import make_xps  # noqa: E402


def main(argv):
    ap = argparse.ArgumentParser(description="Writes an N-page XPS document for benchmarks.")
    ap.add_argument("output")
    ap.add_argument("--pages", type=int, required=True)
    ap.add_argument("--tickets", action="store_true")
    ap.add_argument("--flavor", choices=["xps", "oxps"], default="xps")
    a = ap.parse_args(argv)
    if a.pages < 1:
        ap.error("--pages must be at least 1")
    make_xps.build(a.output, docs=[["letter", "a4"]], pages=a.pages, image_per_page=True,
                   tickets=a.tickets, flavor=a.flavor, text="Benchmark page {page}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
