#!/usr/bin/env python3
"""Runs the README's N-up example (the xpspipe line with an nup-N.xml ticket) as written, but
with the given xpspipe and a temporary output, and checks that it prints fewer sheets than the
document has pages: the FixedPage parts of the XPS package inside the PJL job against those
of the input.

Usage: readme_nup.py XPSPIPE REPOSITORY
"""

import io
import os
import re
import shlex
import subprocess
import sys
import tempfile
import zipfile
import xml.etree.ElementTree as ET

FIXED_PAGE = "application/vnd.ms-package.xps-fixedpage+xml"
TYPES = "{http://schemas.openxmlformats.org/package/2006/content-types}"


def fixed_pages(package):
    """The names of the parts whose content type is a fixed page."""
    names = [n for n in package.namelist() if not n.endswith("/")]
    types = ET.fromstring(package.read("[Content_Types].xml"))
    defaults = {d.get("Extension").lower(): d.get("ContentType") for d in types.iter(TYPES + "Default")}
    overrides = {o.get("PartName").lstrip("/").lower(): o.get("ContentType") for o in types.iter(TYPES + "Override")}
    pages = []
    for name in names:
        kind = overrides.get(name.lower(), defaults.get(name.rsplit(".", 1)[-1].lower()))
        if kind == FIXED_PAGE:
            pages.append(name)
    return pages


def package_in_job(data):
    """The XPS package between the PJL header and its end."""
    start = data.find(b"PK\x03\x04")
    end = data.rfind(b"\x1b%-12345X")
    if start < 0 or end < start:
        raise SystemExit("FAIL: the output holds no XPS package inside a PJL job")
    return zipfile.ZipFile(io.BytesIO(data[start:end]))


def main(xpspipe, repo):
    with open(os.path.join(repo, "README.md"), encoding="utf-8") as f:
        examples = [line.strip() for line in f if re.search(r"xpspipe .*--ticket \S*nup-\d+\.xml", line)]
    if len(examples) != 1:
        raise SystemExit("FAIL: the README should show one N-up example, found %d" % len(examples))
    words = shlex.split(examples[0])
    if "-o" not in words:
        raise SystemExit("FAIL: the example has no -o: " + examples[0])
    per_sheet = int(re.search(r"nup-(\d+)\.xml", examples[0]).group(1))
    document = next(w for w in words[1:] if w.endswith(".xps"))
    with tempfile.TemporaryDirectory() as tmp:
        output = os.path.join(tmp, "job.prn")
        words[words.index("-o") + 1] = output
        run = subprocess.run([xpspipe] + words[1:], cwd=repo, capture_output=True, text=True)
        if run.returncode != 0:
            raise SystemExit("FAIL: %s exited %d: %s" % (examples[0], run.returncode, run.stderr))
        with open(output, "rb") as f:
            sheets = len(fixed_pages(package_in_job(f.read())))
    with zipfile.ZipFile(os.path.join(repo, document)) as f:
        pages = len(fixed_pages(f))
    print("%s: pages %d, sheets %d" % (document, pages, sheets))
    if not 0 < sheets < pages:
        raise SystemExit("FAIL: the N-up example prints %d sheets for %d pages" % (sheets, pages))
    if sheets != -(-pages // per_sheet):
        raise SystemExit("FAIL: %d pages at %d per sheet should give %d sheets, not %d"
                         % (pages, per_sheet, -(-pages // per_sheet), sheets))
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
