#!/usr/bin/env python3
"""Writes seed inputs for the libFuzzer targets, in every encoding the XML gate accepts.

  make_seeds.py pipeline OUT PACKAGE... [--tickets FILE...] [--max-binary N]
      Entry lists for pipeline_fuzz (see pipeline_fuzz.cpp): each package as it is, and again
      with its markup in UTF-16LE and UTF-16BE (with a byte-order mark); the UTF-8 one also
      with each ticket, the tickets in the three encodings in turn. Binary entries (fonts,
      images) longer than N bytes (default 4096) are cut to N: the filters still see a part of
      that kind. Seeds are added to OUT.
  make_seeds.py xml OUT FILE...
      Each XML file in UTF-8, UTF-16LE and UTF-16BE (with a byte-order mark), for the parser
      targets.
"""

import argparse
import hashlib
import os
import re
import sys
import zipfile

ENCODINGS = ("utf-8", "utf-16-le", "utf-16-be")
BOM = {"utf-8": b"", "utf-16-le": b"\xff\xfe", "utf-16-be": b"\xfe\xff"}
DECLARED = {"utf-8": "UTF-8", "utf-16-le": "UTF-16", "utf-16-be": "UTF-16"}


def as_text(data):
    """The markup as text, or None when it is not XML this script can read."""
    for bom, codec in ((b"\xef\xbb\xbf", "utf-8"), (b"\xff\xfe", "utf-16-le"), (b"\xfe\xff", "utf-16-be")):
        if data.startswith(bom):
            try:
                return data[len(bom):].decode(codec)
            except UnicodeDecodeError:
                return None
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        return None
    return text if text.lstrip().startswith("<") else None


def encode(text, encoding):
    """The markup in `encoding`, its declaration saying so."""
    text = re.sub(r"""(<\?xml[^>]*?encoding\s*=\s*)(["'])[^"']*\2""", lambda m: m.group(1) + '"%s"' % DECLARED[encoding],
                  text, count=1)
    return BOM[encoding] + text.encode(encoding)


def entry_list(entries, ticket):
    out = b""
    for name, data in entries:
        out += b"@@ /" + name.encode("utf-8") + b"\n" + data + b"\n"
    if ticket is not None:
        out += b"@@ ticket\n" + ticket
    return out


def write(out, data, label):
    name = "%s-%s" % (label, hashlib.sha1(data).hexdigest()[:12])
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)


def pipeline_seeds(a):
    tickets = []
    for i, t in enumerate(a.tickets):
        text = as_text(open(t, "rb").read())
        if text is not None:
            tickets.append(encode(text, ENCODINGS[i % len(ENCODINGS)]))
    n = 0
    for path in a.inputs:
        try:
            z = zipfile.ZipFile(path)
            raw = [(i.filename, z.read(i.filename)) for i in z.infolist() if not i.is_dir()]
        except (zipfile.BadZipFile, OSError, RuntimeError, EOFError, ValueError) as e:
            print("%s: left out (%s)" % (path, e))
            continue
        base = os.path.splitext(os.path.basename(path))[0]
        for encoding in ENCODINGS:
            entries = []
            for name, data in raw:
                text = as_text(data)
                entries.append((name, data[:a.max_binary] if text is None else encode(text, encoding)))
            write(a.out, entry_list(entries, None), base)
            n += 1
            if encoding == "utf-8":
                for ticket in tickets:
                    write(a.out, entry_list(entries, ticket), base)
                    n += 1
    print("%d seeds in %s" % (n, a.out))


def xml_seeds(a):
    n = 0
    for path in a.inputs:
        text = as_text(open(path, "rb").read())
        if text is None:
            continue
        base = os.path.splitext(os.path.basename(path))[0]
        for encoding in ENCODINGS:
            write(a.out, encode(text, encoding), base + "-" + encoding)
            n += 1
    print("%d seeds in %s" % (n, a.out))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("kind", choices=("pipeline", "xml"))
    ap.add_argument("out")
    ap.add_argument("inputs", nargs="+")
    ap.add_argument("--tickets", nargs="*", default=[])
    ap.add_argument("--max-binary", type=int, default=4096)
    a = ap.parse_args()
    os.makedirs(a.out, exist_ok=True)
    (pipeline_seeds if a.kind == "pipeline" else xml_seeds)(a)


if __name__ == "__main__":
    sys.exit(main())
