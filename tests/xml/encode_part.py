#!/usr/bin/env python3
"""Writes one XML part (of a package, or a file) again in another encoding.

Usage:
  encode_part.py IN OUT ENCODING [--part NAME] [--attributes N]

  IN, OUT         a package (with --part) or an XML file
  ENCODING        utf-8, utf-8-bom, utf-16le, utf-16le-bom, utf-16be, utf-16be-bom, ucs-4,
                  ebcdic, ebcdic-after-name, iso-8859-1, windows-1252
  --part NAME     the part of the package to write again (e.g. Documents/1/Pages/1.fpage)
  --attributes N  N more attributes on the root element

The declaration names the encoding. "ebcdic-after-name" writes the declaration in ASCII up to
its encoding's name and the rest in EBCDIC, where a parser changes encoding.
"""

import argparse
import re
import zipfile

CODECS = {
    "utf-8": ("utf-8", b"", "UTF-8"),
    "utf-8-bom": ("utf-8", b"\xef\xbb\xbf", "UTF-8"),
    "utf-16le": ("utf-16-le", b"", "UTF-16"),
    "utf-16le-bom": ("utf-16-le", b"\xff\xfe", "UTF-16"),
    "utf-16be": ("utf-16-be", b"", "UTF-16"),
    "utf-16be-bom": ("utf-16-be", b"\xfe\xff", "UTF-16"),
    "ucs-4": ("utf-32-be", b"", "UCS-4"),
    "ebcdic": ("cp037", b"", "IBM037"),
    "iso-8859-1": ("iso-8859-1", b"", "ISO-8859-1"),
    "windows-1252": ("cp1252", b"", "windows-1252"),
}


def encode(text, encoding, attributes):
    text = re.sub(r"^\s*<\?xml[^>]*\?>\s*", "", text)
    if attributes:
        extra = "".join(' a%d="1"' % i for i in range(attributes))
        text = re.sub(r"^(<[^\s/>]+)", lambda m: m.group(1) + extra, text, count=1)
    if encoding == "ebcdic-after-name":
        return b'<?xml version="1.0" encoding="IBM037"' + ("?>" + text).encode("cp037")
    codec, mark, name = CODECS[encoding]
    return mark + ('<?xml version="1.0" encoding="%s"?>' % name + text).encode(codec)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("input")
    ap.add_argument("output")
    ap.add_argument("encoding", choices=sorted(list(CODECS) + ["ebcdic-after-name"]))
    ap.add_argument("--part")
    ap.add_argument("--attributes", type=int, default=0)
    a = ap.parse_args()
    if not a.part:
        with open(a.input, encoding="utf-8") as f:
            data = encode(f.read(), a.encoding, a.attributes)
        with open(a.output, "wb") as f:
            f.write(data)
        return
    with zipfile.ZipFile(a.input) as zin, zipfile.ZipFile(a.output, "w", zipfile.ZIP_DEFLATED) as zout:
        for info in zin.infolist():
            data = zin.read(info.filename)
            if info.filename == a.part:
                data = encode(data.decode("utf-8"), a.encoding, a.attributes)
            zout.writestr(info.filename, data)


if __name__ == "__main__":
    main()
