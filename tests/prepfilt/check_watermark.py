#!/usr/bin/env python3
"""Reads an XPS package and reports its watermark glyphs and font parts as JSON.

Usage: check_watermark.py PACKAGE TEXT [FONTFILE]

Prints {"pages": N, "watermarked": N, "sizes": [[Width, Height] of every page, sorted], "font_uris": [...distinct FontUri of the glyphs whose
UnicodeString is TEXT...], "stored": {uri: times stored}, "content_type": {uri: type},
"obfuscated": {uri: true when the stored bytes are not a font but de-obfuscate to one},
"same_as_file": {uri: de-obfuscated bytes equal FONTFILE}}.
"""

import json
import re
import sys
import zipfile
import xml.etree.ElementTree as ET

PIECE = re.compile(r"^(.*)/\[(\d+)\](\.last)?\.piece$", re.IGNORECASE)
SFNT = (b"\x00\x01\x00\x00", b"OTTO", b"true")


def parts(path):
    out, pieces = {}, {}
    with zipfile.ZipFile(path) as z:
        for info in z.infolist():
            m = PIECE.match(info.filename)
            if m:
                pieces.setdefault(m.group(1), []).append((int(m.group(2)), z.read(info)))
            else:
                out.setdefault(info.filename.lower(), []).append((info.filename, z.read(info)))
    for name, chunks in pieces.items():
        out.setdefault(name.lower(), []).append((name, b"".join(c for _, c in sorted(chunks))))
    return out


def deobfuscate(uri, data):
    guid = re.search(r"([0-9A-Fa-f]{8})-?([0-9A-Fa-f]{4})-?([0-9A-Fa-f]{4})-?([0-9A-Fa-f]{4})-?([0-9A-Fa-f]{12})", uri)
    if not guid:
        return None
    hexes = "".join(guid.groups())
    key = bytes(int(hexes[30 - 2 * i:32 - 2 * i], 16) for i in range(16))
    head = bytes(data[i] ^ key[i % 16] for i in range(min(32, len(data))))
    return head + data[32:]


def main():
    path, text = sys.argv[1], sys.argv[2]
    font_file = open(sys.argv[3], "rb").read() if len(sys.argv) > 3 else None
    all_parts = parts(path)
    types = {}
    ct = all_parts.get("[content_types].xml")
    if ct:
        root = ET.fromstring(ct[0][1])
        for e in root:
            if e.tag.endswith("Override"):
                types[e.get("PartName").lower()] = e.get("ContentType")
            elif e.tag.endswith("Default"):
                types["*." + e.get("Extension").lower()] = e.get("ContentType")
    pages = watermarked = 0
    uris, sizes = [], []
    for key, entries in all_parts.items():
        if not key.endswith(".fpage"):
            continue
        pages += 1
        root = ET.fromstring(entries[0][1])
        sizes.append([root.get("Width"), root.get("Height")])
        found = False
        for e in root.iter():
            if e.tag.endswith("Glyphs") and e.get("UnicodeString") == text:
                found = True
                if e.get("FontUri") not in uris:
                    uris.append(e.get("FontUri"))
        watermarked += found
    stored, content_type, obfuscated, same = {}, {}, {}, {}
    for uri in uris:
        key = uri.lstrip("/").lower()
        entries = all_parts.get(key, [])
        stored[uri] = len(entries)
        content_type[uri] = types.get("/" + key, types.get("*." + key.rsplit(".", 1)[-1]))
        if entries:
            data = entries[0][1]
            clear = deobfuscate(uri, data)
            obfuscated[uri] = data[:4] not in SFNT and clear is not None and clear[:4] in SFNT
            if font_file is not None:
                same[uri] = clear == font_file
    print(json.dumps({"pages": pages, "watermarked": watermarked, "sizes": sorted(sizes), "font_uris": uris, "stored": stored,
                      "content_type": content_type, "obfuscated": obfuscated, "same_as_file": same}))


if __name__ == "__main__":
    main()
