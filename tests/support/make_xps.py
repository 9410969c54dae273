#!/usr/bin/env python3
"""Writes small XPS packages for tests, with Python's zipfile only.

Usage:
  make_xps.py OUTPUT [options]

  --doc SIZES        add a fixed document; SIZES lists its pages, comma separated, each
                     "letter", "a4" or WIDTHxHEIGHT in 1/96 inch (repeatable; default one
                     document "letter,a4")
  --pages N          N pages per document, their sizes cycling through the --doc list
  --flavor F         "xps" (default) or "oxps" (OpenXPS namespaces and relationship types)
  --tickets          print tickets on the sequence, on every document and on every page
  --font PATH        the font embedded (obfuscated) for the text
                     (default: LiberationSans-Regular of fonts-liberation2)
  --no-font          no text and no font
  --no-image         no image
  --no-path          no path
  --image-per-page   a new image part for every page (else one image shared by all pages)
  --text TEXT        the text on each page ("Page {page} of document {doc}")
  --interleave       store every page and the font as interleaved pieces
  --store            store every entry uncompressed
  --thumbnail        a package thumbnail (JPEG-typed bytes)
  --pad-page N       N spaces before the end of the first page's markup (it compresses well)
  --restricted-font  each fixed document also names the font with a restricted-font relationship
  --malform KIND     make the package malformed, one of:
                       not-zip, no-content-types, no-start-part, rel-leaves-package,
                       source-leaves-package, source-absolute, page-twice, document-twice,
                       cycle, dictionary-cycle, missing-page, missing-resource,
                       truncated-entry, bomb, doctype
  --manifest FILE    also write a JSON manifest: every part with its content type, size and
                     SHA-256 (fonts also of their de-obfuscated bytes), and the page sizes

Part names: /FixedDocumentSequence.fdseq, /Documents/D/FixedDocument.fdoc,
/Documents/D/Pages/P.fpage, /Resources/Fonts/<GUID>.odttf, /Resources/Images/*.png,
/Metadata/Job_PT.xml, /Documents/D/Metadata/Document_PT.xml, /Documents/D/Metadata/PageP_PT.xml.
Page relationships name the font relative to the page ("../../../Resources/...").
"""

import argparse
import hashlib
import io
import json
import struct
import sys
import uuid
import zipfile
import zlib

NS = {
    "xps": "http://schemas.microsoft.com/xps/2005/06",
    "oxps": "http://schemas.openxps.org/oxps/v1.0",
}
REL_FIXEDREP = {
    "xps": "http://schemas.microsoft.com/xps/2005/06/fixedrepresentation",
    "oxps": "http://schemas.openxps.org/oxps/v1.0/fixedrepresentation",
}
REL_RESOURCE = {
    "xps": "http://schemas.microsoft.com/xps/2005/06/required-resource",
    "oxps": "http://schemas.openxps.org/oxps/v1.0/required-resource",
}
REL_TICKET = {
    "xps": "http://schemas.microsoft.com/xps/2005/06/printticket",
    "oxps": "http://schemas.openxps.org/oxps/v1.0/printticket",
}
REL_RESTRICTED_FONT = {
    "xps": "http://schemas.microsoft.com/xps/2005/06/restricted-font",
    "oxps": "http://schemas.openxps.org/oxps/v1.0/restricted-font",
}
REL_THUMBNAIL = "http://schemas.openxmlformats.org/package/2006/relationships/metadata/thumbnail"
NS_RELS = "http://schemas.openxmlformats.org/package/2006/relationships"
NS_TYPES = "http://schemas.openxmlformats.org/package/2006/content-types"
NS_PSF = "http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework"
NS_PSK = "http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords"

CT = {
    "fdseq": "application/vnd.ms-package.xps-fixeddocumentsequence+xml",
    "fdoc": "application/vnd.ms-package.xps-fixeddocument+xml",
    "fpage": "application/vnd.ms-package.xps-fixedpage+xml",
    "rels": "application/vnd.openxmlformats-package.relationships+xml",
    "odttf": "application/vnd.ms-package.obfuscated-opentype",
    "png": "image/png",
    "jpg": "image/jpeg",
    "xml": "application/vnd.ms-printing.printticket+xml",
    "dict": "application/vnd.ms-package.xps-resourcedictionary+xml",
}

SIZES = {"letter": (816.0, 1056.0), "a4": (793.7, 1122.5)}
MALFORMATIONS = [
    "not-zip", "no-content-types", "no-start-part", "rel-leaves-package", "source-leaves-package",
    "source-absolute", "page-twice", "document-twice", "cycle", "dictionary-cycle", "missing-page",
    "missing-resource", "truncated-entry", "bomb", "doctype",
]
DEFAULT_FONT = "/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf"


def font_key(guid_text):
    """The 16-byte key of an obfuscated font from its GUID, as written in the part name."""
    digits = guid_text.replace("-", "").replace("{", "").replace("}", "")
    return bytes(int(digits[2 * i:2 * i + 2], 16) for i in range(16))


def obfuscate(data, guid_text):
    """XORs the first 32 bytes with the key read backwards; its own inverse."""
    key = font_key(guid_text)
    head = bytearray(data[:32])
    for i in range(len(head)):
        head[i] ^= key[15 - (i % 16)]
    return bytes(head) + data[32:]


def make_png(width, height, seed=0):
    """A small RGB gradient as a PNG."""
    rows = bytearray()
    for y in range(height):
        rows.append(0)
        for x in range(width):
            rows += bytes(((x * 255 // max(width - 1, 1) + seed * 37) & 255,
                           (y * 255 // max(height - 1, 1)) & 255,
                           (128 + seed * 11) & 255))

    def chunk(tag, body):
        c = struct.pack(">I", len(body)) + tag + body
        return c + struct.pack(">I", zlib.crc32(tag + body) & 0xFFFFFFFF)

    ihdr = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(bytes(rows))) + chunk(b"IEND", b"")


def ticket(scope, marker):
    """A small print ticket; `marker` makes each one's bytes distinct."""
    if scope == "job":
        body = ('<psf:Feature name="psk:JobCopiesAllDocuments"><psf:Option/></psf:Feature>'
                '<psf:ParameterInit name="psk:JobCopiesAllDocuments"><psf:Value xsi:type="xsd:integer">1</psf:Value>'
                '</psf:ParameterInit>')
    elif scope == "document":
        body = '<psf:Feature name="psk:DocumentCollate"><psf:Option name="psk:Collated"/></psf:Feature>'
    else:
        body = ('<psf:Feature name="psk:PageOrientation"><psf:Option name="psk:Portrait"/></psf:Feature>')
    return ('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<psf:PrintTicket xmlns:psf="%s" xmlns:psk="%s" '
            'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xmlns:xsd="http://www.w3.org/2001/XMLSchema" '
            'version="1"><!-- %s -->%s</psf:PrintTicket>\n' % (NS_PSF, NS_PSK, marker, body)).encode()


def rels_xml(rels):
    out = ['<?xml version="1.0" encoding="UTF-8"?>\n<Relationships xmlns="%s">' % NS_RELS]
    for i, (rtype, target) in enumerate(rels):
        out.append('<Relationship Id="R%d" Type="%s" Target="%s"/>' % (i + 1, rtype, target))
    out.append("</Relationships>")
    return "".join(out).encode()


def esc(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace('"', "&quot;")


def parse_size(text):
    text = text.strip().lower()
    if text in SIZES:
        return SIZES[text]
    w, h = text.split("x")
    return float(w), float(h)


def fmt(v):
    return ("%.2f" % v).rstrip("0").rstrip(".")


class Package:
    def __init__(self, store=False):
        self.parts = []  # (name, bytes, content type, interleave, compress, plain bytes or None)
        self.store = store

    def add(self, name, data, ctype, interleave=False, plain=None):
        self.parts.append((name, data, ctype, interleave, plain))


def build(output, docs=None, pages=None, flavor="xps", tickets=False, font=DEFAULT_FONT, image=True,
          path=True, image_per_page=False, text="Page {page} of document {doc}", interleave=False,
          store=False, thumbnail=False, malform=None, manifest=None, pad_page=0, restricted_font=False):
    """Writes the package; returns the manifest (a dict)."""
    if malform == "not-zip":
        with open(output, "wb") as f:
            f.write(b"This is plain text, not a ZIP archive.\n" * 4)
        return {"malform": malform}
    docs = docs or [["letter", "a4"]]
    ns = NS[flavor]
    pkg = Package(store)
    seq_name = "/FixedDocumentSequence.fdseq"
    font_name = None
    if font:
        font_guid = str(uuid.uuid5(uuid.NAMESPACE_URL, "make_xps-font:" + font)).upper()
        font_name = "/Resources/Fonts/%s.odttf" % font_guid
        with open(font, "rb") as f:
            plain = f.read()
        pkg.add(font_name, obfuscate(plain, font_guid), CT["odttf"], interleave, plain)
    shared_image = "/Resources/Images/image.png"
    if image and not image_per_page:
        pkg.add(shared_image, make_png(64, 48), CT["png"])
    dict_name = None
    if malform == "dictionary-cycle":
        dict_name = "/Resources/Dictionaries/loop.dict"
        # A remote dictionary that merges itself.
        pkg.add(dict_name, ('<ResourceDictionary xmlns="%s"><ResourceDictionary.MergedDictionaries>'
                            '<ResourceDictionary Source="%s"/></ResourceDictionary.MergedDictionaries>'
                            '</ResourceDictionary>' % (ns, dict_name)).encode(), CT["dict"])

    page_sizes = []
    doc_refs = []
    for d, sizes in enumerate(docs, start=1):
        doc_name = "/Documents/%d/FixedDocument.fdoc" % d
        doc_refs.append(doc_name)
        count = pages if pages else len(sizes)
        contents = []
        doc_sizes = []
        for p in range(1, count + 1):
            w, h = parse_size(sizes[(p - 1) % len(sizes)])
            doc_sizes.append([w, h])
            page_name = "/Documents/%d/Pages/%d.fpage" % (d, p)
            rels = []
            body = []
            if path:
                body.append('<Path Data="M 48,48 L %s,48 L %s,%s L 48,%s Z" Stroke="#FF000080" StrokeThickness="3" '
                            'Fill="#FFE8F0FF"/>' % (fmt(w - 48), fmt(w - 48), fmt(h - 48), fmt(h - 48)))
            if font_name:
                rel_font = "../../.." + font_name
                rels.append((REL_RESOURCE[flavor], rel_font))
                body.append('<Glyphs FontUri="%s" FontRenderingEmSize="28" OriginX="96" OriginY="140" '
                            'Fill="#FF000000" UnicodeString="%s"/>' % (rel_font, esc(text.format(page=p, doc=d))))
            if image:
                img = shared_image
                if image_per_page:
                    img = "/Resources/Images/d%dp%d.png" % (d, p)
                    pkg.add(img, make_png(64, 48, seed=d * 1000 + p), CT["png"])
                rels.append((REL_RESOURCE[flavor], img))
                body.append('<Path Data="M 96,200 L 352,200 L 352,392 L 96,392 Z"><Path.Fill>'
                            '<ImageBrush ImageSource="%s" Viewbox="0,0,64,48" ViewboxUnits="Absolute" '
                            'Viewport="96,200,256,192" ViewportUnits="Absolute"/></Path.Fill></Path>' % img)
            if dict_name and p == 1:
                rels.append((REL_RESOURCE[flavor], dict_name))
                body.insert(0, '<FixedPage.Resources><ResourceDictionary Source="%s"/></FixedPage.Resources>' % dict_name)
            if malform == "missing-resource" and p == 1:
                rels.append((REL_RESOURCE[flavor], "/Resources/Fonts/missing.odttf"))
            if malform == "rel-leaves-package" and p == 1:
                rels.append((REL_RESOURCE[flavor], "../../../../../etc/passwd"))
            if tickets:
                pt = "/Documents/%d/Metadata/Page%d_PT.xml" % (d, p)
                pkg.add(pt, ticket("page", "page %d of document %d" % (p, d)), CT["xml"])
                rels.append((REL_TICKET[flavor], "../Metadata/Page%d_PT.xml" % p))
            doctype = ""
            if malform == "doctype" and p == 1:
                doctype = '<!DOCTYPE FixedPage [<!ENTITY boom "boom">]>'
            markup = ('<?xml version="1.0" encoding="UTF-8"?>%s<FixedPage xmlns="%s" Width="%s" Height="%s" xml:lang="en-US">'
                      '%s</FixedPage>' % (doctype, ns, fmt(w), fmt(h), "".join(body))).encode()
            if malform == "bomb" and d == 1 and p == 1:
                markup = markup.replace(b"</FixedPage>", b" " * (64 << 20) + b"</FixedPage>")
            if pad_page and d == 1 and p == 1:
                markup = markup.replace(b"</FixedPage>", b" " * pad_page + b"</FixedPage>")
            pkg.add(page_name, markup, CT["fpage"], interleave)
            if rels:
                pkg.add("/Documents/%d/Pages/_rels/%d.fpage.rels" % (d, p), rels_xml(rels), CT["rels"])
            contents.append(page_name)
        page_sizes.append(doc_sizes)
        if malform == "page-twice" and d == 1:
            contents.append(contents[0])
        if malform == "missing-page" and d == 1:
            contents.append("/Documents/1/Pages/99.fpage")
        if malform == "cycle" and d == 1:
            contents.append(doc_name)
        fdoc = ['<?xml version="1.0" encoding="UTF-8"?><FixedDocument xmlns="%s">' % ns]
        for c in contents:
            fdoc.append('<PageContent Source="%s"/>' % c)
        fdoc.append("</FixedDocument>")
        pkg.add(doc_name, "".join(fdoc).encode(), CT["fdoc"])
        doc_rels = []
        if tickets:
            pkg.add("/Documents/%d/Metadata/Document_PT.xml" % d, ticket("document", "document %d" % d), CT["xml"])
            doc_rels.append((REL_TICKET[flavor], "Metadata/Document_PT.xml"))
        if restricted_font and font_name:
            doc_rels.append((REL_RESTRICTED_FONT[flavor], "../.." + font_name))
        if doc_rels:
            pkg.add("/Documents/%d/_rels/FixedDocument.fdoc.rels" % d, rels_xml(doc_rels), CT["rels"])

    if malform == "document-twice":
        doc_refs.append(doc_refs[0])
    if malform == "source-leaves-package":
        doc_refs.append("../../Documents/1/FixedDocument.fdoc")
    if malform == "source-absolute":
        doc_refs.append("file:///etc/passwd")
    fdseq = ['<?xml version="1.0" encoding="UTF-8"?><FixedDocumentSequence xmlns="%s">' % ns]
    for r in doc_refs:
        fdseq.append('<DocumentReference Source="%s"/>' % r)
    fdseq.append("</FixedDocumentSequence>")
    pkg.add(seq_name, "".join(fdseq).encode(), CT["fdseq"])
    if tickets:
        pkg.add("/Metadata/Job_PT.xml", ticket("job", "job"), CT["xml"])
        pkg.add("/_rels/FixedDocumentSequence.fdseq.rels", rels_xml([(REL_TICKET[flavor], "Metadata/Job_PT.xml")]),
                CT["rels"])
    pkg_rels = []
    if malform != "no-start-part":
        pkg_rels.append((REL_FIXEDREP[flavor], seq_name))
    if thumbnail:
        pkg.add("/Metadata/thumbnail.jpg", b"\xff\xd8\xff\xe0 thumbnail \xff\xd9", CT["jpg"])
        pkg_rels.append((REL_THUMBNAIL, "/Metadata/thumbnail.jpg"))
    pkg.add("/_rels/.rels", rels_xml(pkg_rels), CT["rels"])

    types = ['<?xml version="1.0" encoding="UTF-8"?><Types xmlns="%s">' % NS_TYPES]
    for ext in ("fdseq", "fdoc", "fpage", "rels", "odttf", "png", "jpg", "xml", "dict"):
        types.append('<Default Extension="%s" ContentType="%s"/>' % (ext, CT[ext]))
    types.append("</Types>")

    write_zip(output, pkg, "".join(types).encode() if malform != "no-content-types" else None,
              truncate=(malform == "truncated-entry"))

    result = {"flavor": flavor, "malform": malform, "page_sizes": page_sizes, "parts": []}
    for name, data, ctype, _inter, plain in pkg.parts:
        entry = {"name": name, "content_type": ctype, "size": len(data), "sha256": hashlib.sha256(data).hexdigest()}
        if plain is not None:
            entry["plain_sha256"] = hashlib.sha256(plain).hexdigest()
        result["parts"].append(entry)
    if manifest:
        with open(manifest, "w") as f:
            json.dump(result, f, indent=1)
    return result


def write_zip(output, pkg, types, truncate=False):
    method = zipfile.ZIP_STORED if pkg.store else zipfile.ZIP_DEFLATED
    victim = None
    with zipfile.ZipFile(output, "w", method) as z:
        if types is not None:
            z.writestr("[Content_Types].xml", types)
        for name, data, _ctype, inter, _plain in pkg.parts:
            item = name[1:]
            if inter:
                size = max(1, (len(data) + 2) // 3)
                chunks = [data[i:i + size] for i in range(0, len(data), size)] or [b""]
                for i, c in enumerate(chunks):
                    last = ".last" if i == len(chunks) - 1 else ""
                    z.writestr("%s/[%d]%s.piece" % (item, i, last), c)
            elif truncate and victim is None and name.endswith(".fpage"):
                # Stored, so that damaging its bytes gives a CRC mismatch.
                info = zipfile.ZipInfo(item)
                info.compress_type = zipfile.ZIP_STORED
                z.writestr(info, data)
                victim = item
            else:
                z.writestr(item, data)
    if victim:
        with zipfile.ZipFile(output) as z:
            info = z.getinfo(victim)
        with open(output, "r+b") as f:
            f.seek(info.header_offset + 26)
            name_len, extra_len = struct.unpack("<HH", f.read(4))
            start = info.header_offset + 30 + name_len + extra_len
            f.seek(start)
            data = f.read(info.file_size)
            # Digits changed in place: still well-formed markup, but the CRC no longer matches.
            at = data.find(b"48,48")
            f.seek(start + at)
            f.write(b"49,49")


def main(argv):
    ap = argparse.ArgumentParser(description="Writes small XPS packages for tests.")
    ap.add_argument("output")
    ap.add_argument("--doc", action="append", help="page sizes of one document, comma separated")
    ap.add_argument("--pages", type=int, default=0)
    ap.add_argument("--flavor", choices=["xps", "oxps"], default="xps")
    ap.add_argument("--tickets", action="store_true")
    ap.add_argument("--font", default=DEFAULT_FONT)
    ap.add_argument("--no-font", action="store_true")
    ap.add_argument("--no-image", action="store_true")
    ap.add_argument("--no-path", action="store_true")
    ap.add_argument("--image-per-page", action="store_true")
    ap.add_argument("--text", default="Page {page} of document {doc}")
    ap.add_argument("--interleave", action="store_true")
    ap.add_argument("--store", action="store_true")
    ap.add_argument("--thumbnail", action="store_true")
    ap.add_argument("--malform", choices=MALFORMATIONS)
    ap.add_argument("--manifest")
    ap.add_argument("--pad-page", type=int, default=0)
    ap.add_argument("--restricted-font", action="store_true")
    a = ap.parse_args(argv)
    docs = [d.split(",") for d in a.doc] if a.doc else None
    build(a.output, docs=docs, pages=a.pages, flavor=a.flavor, tickets=a.tickets,
          font=None if a.no_font else a.font, image=not a.no_image, path=not a.no_path,
          image_per_page=a.image_per_page, text=a.text, interleave=a.interleave, store=a.store,
          thumbnail=a.thumbnail, malform=a.malform, manifest=a.manifest, pad_page=a.pad_page,
          restricted_font=a.restricted_font)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
