#!/usr/bin/env python3
"""Bounded mutation fuzzer for xpspipe: mutated XPS packages and job tickets.

Run (from the repository root, after building xpspipe, preferably with sanitizers):

  python3 tests/fuzz/fuzz_xpspipe.py --bin build-fuzz/bin --seconds 600 --jobs 12 --out /tmp/xpsfuzz

Seeds: the documents in ../shared/corpus/xps (when present), examples/sample.xps, the packages
kept in tests/replay/xpspipe and packages
written by tests/support/make_xps.py. Each case is one xpspipe run with a time limit and a
memory limit. A case is a finding when it shows a sanitizer report, a signal, a time-out, the
memory limit, exit 0 with a broken or empty output, a failure without an "xpspipe: error:"
line that says what was wrong, or a file left behind next to the output. Findings are kept in
OUT/findings/<kind>-<n>/ (input, ticket, stderr, the command). The loop stops by itself after
--seconds or --cases. Not a CTest test.
"""

import argparse
import concurrent.futures
import io
import os
import random
import re
import resource
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import posixpath
import warnings
import xml.etree.ElementTree as ET
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_seeds as encodings  # noqa: E402

warnings.simplefilter("ignore")

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CORPUS = os.path.join(os.path.dirname(ROOT), "shared", "corpus")
MAKE_XPS = os.path.join(ROOT, "tests", "support", "make_xps.py")
TICKETS = os.path.join(ROOT, "examples", "tickets")

NS_PSF = "http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework"
NS_PSK = "http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords"
NS_PRIV = "http://schemas.example.com/oru/printing/2006/11/printschemakeywords"

XML_EXT = (".fdseq", ".fdoc", ".fpage", ".rels", ".xml", ".dict")

HUGE_NUMBERS = ["1e308", "-1e308", "NaN", "nan", "INF", "-Infinity", "inf", "-1", "0", "-0",
                "4294967296", "99999999999999999999", "2147483648", "-2147483649", "1e-320",
                "0x10", "", " ", "1,2", "3.4028235e38", "1e39", "65536", "100000"]


# ---------------------------------------------------------------- seeds

def in_encodings(path, folder):
    """The package again with its markup in UTF-16LE and in UTF-16BE (with a byte-order mark)."""
    out = []
    try:
        with zipfile.ZipFile(path) as z:
            entries = [(i, z.read(i.filename)) for i in z.infolist()]
    except (zipfile.BadZipFile, OSError, RuntimeError, EOFError, ValueError):
        return out
    base = os.path.splitext(os.path.basename(path))[0]
    for encoding in encodings.ENCODINGS[1:]:
        target = os.path.join(folder, "%s-%s.xps" % (base, encoding))
        with zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as z:
            for info, data in entries:
                text = encodings.as_text(data)
                z.writestr(info.filename, data if text is None else encodings.encode(text, encoding))
        out.append(target)
    return out


def make_seeds(folder, corpus):
    seeds = []
    variants = [
        ["--no-font", "--pages", "2"],
        ["--no-font", "--tickets", "--pages", "3", "--doc", "letter", "--doc", "a4"],
        ["--no-font", "--flavor", "oxps", "--tickets"],
        ["--no-font", "--interleave", "--pages", "2"],
        ["--no-font", "--store", "--thumbnail", "--image-per-page", "--pages", "3"],
        ["--no-font", "--no-image", "--doc", "300x200,5000x9000"],
        ["--tickets", "--pages", "1"],
    ]
    for i, v in enumerate(variants):
        path = os.path.join(folder, "gen%d.xps" % i)
        subprocess.run([sys.executable, MAKE_XPS, path] + v, check=True)
        seeds.append(path)
        seeds.extend(in_encodings(path, folder))
    for kind in ["no-content-types", "no-start-part", "rel-leaves-package", "source-absolute",
                 "page-twice", "document-twice", "cycle", "dictionary-cycle", "missing-page",
                 "missing-resource", "truncated-entry", "doctype"]:
        path = os.path.join(folder, "mal-%s.xps" % kind)
        subprocess.run([sys.executable, MAKE_XPS, path, "--no-font", "--malform", kind], check=True)
        seeds.append(path)
    sample = os.path.join(ROOT, "examples", "sample.xps")
    if os.path.exists(sample):
        seeds.append(sample)
    cdir = os.path.join(corpus, "xps")
    if os.path.isdir(cdir):
        for n in sorted(os.listdir(cdir)):
            p = os.path.join(cdir, n)
            if os.path.getsize(p) <= 4 << 20:
                seeds.append(p)
                seeds.extend(in_encodings(p, folder))
    # The crafted and found inputs kept for replay.
    rdir = os.path.join(ROOT, "tests", "replay", "xpspipe")
    if os.path.isdir(rdir):
        seeds.extend(os.path.join(rdir, n) for n in sorted(os.listdir(rdir)) if n.endswith(".xps"))
    return seeds


def load_tickets(corpus):
    """Every ticket in UTF-8, UTF-16LE and UTF-16BE."""
    out = []
    for folder in (TICKETS, os.path.join(corpus, "tickets")):
        if not os.path.isdir(folder):
            continue
        for n in sorted(os.listdir(folder)):
            if n.endswith(".xml"):
                with open(os.path.join(folder, n), "rb") as f:
                    data = f.read()
                out.append(data)
                text = encodings.as_text(data)
                if text is not None:
                    out.extend(encodings.encode(text, e) for e in encodings.ENCODINGS[1:])
    return out


# ---------------------------------------------------------------- ZIP byte mutations

def mutate_bytes(rng, data):
    data = bytearray(data)
    kind = rng.choice(["flip", "flip", "byte", "truncate", "chunk", "header", "header", "eocd", "dup"])
    if not data:
        return bytes(data), "empty"
    if kind == "flip":
        for _ in range(rng.randint(1, 16)):
            i = rng.randrange(len(data))
            data[i] ^= 1 << rng.randrange(8)
    elif kind == "byte":
        for _ in range(rng.randint(1, 8)):
            data[rng.randrange(len(data))] = rng.choice([0, 0xFF, 0x7F, 0x80, rng.randrange(256)])
    elif kind == "truncate":
        data = data[:rng.randrange(len(data))]
    elif kind == "chunk":
        i = rng.randrange(len(data))
        n = rng.randint(1, 4096)
        if rng.random() < 0.5:
            del data[i:i + n]
        else:
            data[i:i] = bytes(rng.randrange(256) for _ in range(min(n, 256)))
    elif kind == "dup":
        i = rng.randrange(len(data))
        n = rng.randint(1, 8192)
        data[i:i] = data[i:i + n]
    elif kind in ("header", "eocd"):
        sigs = {b"PK\x03\x04": [(14, 4), (18, 4), (22, 4), (26, 2), (28, 2), (8, 2), (6, 2)],
                b"PK\x01\x02": [(16, 4), (20, 4), (24, 4), (28, 2), (30, 2), (32, 2), (42, 4), (10, 2)],
                b"PK\x05\x06": [(8, 2), (10, 2), (12, 4), (16, 4), (20, 2)],
                b"PK\x06\x06": [(24, 8), (32, 8), (40, 8), (48, 8)],
                b"PK\x06\x07": [(8, 8)]}
        pick = [b"PK\x05\x06", b"PK\x06\x06"] if kind == "eocd" else list(sigs)
        sig = rng.choice(pick)
        spots = [m.start() for m in re.finditer(re.escape(sig), data)]
        if not spots:
            return mutate_bytes(rng, bytes(data))
        at = rng.choice(spots)
        off, size = rng.choice(sigs[sig])
        if at + off + size > len(data):
            return bytes(data), kind
        vals = [0, 1, (1 << (8 * size)) - 1, (1 << (8 * size - 1)), rng.randrange(1 << (8 * size)),
                int.from_bytes(data[at + off:at + off + size], "little") + rng.choice([-1, 1, 100, -100])]
        v = rng.choice(vals) % (1 << (8 * size))
        data[at + off:at + off + size] = v.to_bytes(size, "little")
        kind += "@%s+%d" % (sig[2:].hex(), off)
    return bytes(data), "bytes:" + kind


# ---------------------------------------------------------------- XML mutations

ATTR_RE = re.compile(rb'(\s)([A-Za-z_:][\w:.\-]*)="([^"]*)"')
NUM_ATTR_RE = re.compile(rb'(\s)([A-Za-z_:][\w:.\-]*)="(-?[0-9][0-9.,eE+\- ]*)"')


def mutate_xml(rng, text, name, names):
    kind = rng.choice(["drop-attr", "dup-attr", "num", "num", "num", "nest", "ns", "target",
                       "huge-attr", "utf16", "bad-utf8", "truncate", "element", "entity", "value",
                       "drop-elem", "dup-elem", "bom", "pi", "xmlspace", "path-data", "text", "prefix"])
    attrs = list(ATTR_RE.finditer(text))
    if kind == "drop-attr" and attrs:
        m = rng.choice(attrs)
        text = text[:m.start()] + text[m.end():]
    elif kind == "dup-attr" and attrs:
        m = rng.choice(attrs)
        text = text[:m.end()] + m.group(0) + text[m.end():]
    elif kind == "num":
        nums = list(NUM_ATTR_RE.finditer(text))
        if nums:
            for _ in range(rng.randint(1, 3)):
                m = rng.choice(nums)
                v = rng.choice(HUGE_NUMBERS).encode()
                if rng.random() < 0.3 and b"," in m.group(3):
                    parts = m.group(3).split(b",")
                    parts[rng.randrange(len(parts))] = v
                    v = b",".join(parts)
                text = text[:m.start(3)] + v + text[m.end(3):]
                nums = list(NUM_ATTR_RE.finditer(text))
                if not nums:
                    break
        else:
            kind = "num-none"
    elif kind == "nest":
        depth = rng.choice([50, 300, 3000, 100000])
        tag = rng.choice([b"Canvas", b"Path", b"a", b"psf:Feature"])
        close = text.rfind(b"</")
        if close < 0:
            close = len(text)
        text = text[:close] + (b"<" + tag + b">") * depth + (b"</" + tag + b">") * depth + text[close:]
        kind += str(depth)
    elif kind == "ns":
        uris = re.findall(rb'xmlns(?::\w+)?="([^"]*)"', text)
        if uris:
            u = rng.choice(uris)
            text = text.replace(u, rng.choice([b"http://example.com/wrong", b"", b"urn:x",
                                               b"http://schemas.openxps.org/oxps/v1.0",
                                               b"http://schemas.microsoft.com/xps/2005/06"]), 1)
    elif kind == "target":
        m = list(re.finditer(rb'(Target|Source|ImageSource|FontUri|PartName|ContentType)="([^"]*)"', text))
        if m:
            m = rng.choice(m)
            v = rng.choice([b"", b"/", b"../../../../etc/passwd", b"/nonexistent.fpage", b"%00", b"//x",
                            b"/Documents/1/Pages/1.fpage", b"/FixedDocumentSequence.fdseq",
                            b"/_rels/.rels", b"/[Content_Types].xml", b"http://example.com/x",
                            b"file:///etc/passwd", b"a" * 5000, b"/%2e%2e/x", b"\\Documents\\1",
                            b"/Resources/Fonts/nothing.odttf", b"{StaticResource x}",
                            b"application/octet-stream", b"text/xml", b"/Documents/1/FixedDocument.fdoc",
                            b"/\xc3\xa9t\xc3\xa9.fpage", b"/a b.fpage", b"#frag", b"?q"])
            if names and rng.random() < 0.3:
                v = ("/" + rng.choice(names)).encode()
            text = text[:m.start(2)] + v + text[m.end(2):]
    elif kind == "huge-attr" and attrs:
        m = rng.choice(attrs)
        n = rng.choice([70000, 1 << 20, 8 << 20])
        text = text[:m.start(3)] + (m.group(3) or b"x") * (n // max(1, len(m.group(3)) or 1)) + text[m.end(3):]
        kind += str(n)
    elif kind == "utf16":
        try:
            s = text.decode("utf-8")
            s = s.replace('encoding="UTF-8"', 'encoding="UTF-16"') if rng.random() < 0.7 else s
            text = s.encode(rng.choice(["utf-16", "utf-16-le", "utf-16-be"]))
        except UnicodeDecodeError:
            pass
    elif kind == "bad-utf8":
        i = rng.randrange(len(text) + 1)
        text = text[:i] + rng.choice([b"\xff", b"\xc3", b"\xed\xa0\x80", b"\xf4\x90\x80\x80", b"\xc0\xaf", b"\x00", b"\xe2\x82"]) + text[i:]
    elif kind == "truncate":
        text = text[:rng.randrange(len(text) + 1)]
    elif kind == "element":
        close = text.rfind(b"</")
        if close < 0:
            close = len(text)
        el = rng.choice([b'<Glyphs OriginX="1" OriginY="2" FontRenderingEmSize="12" UnicodeString="x" FontUri="/nope.odttf"/>',
                         b'<Path Data="M 0,0 L 1e308,1e308 Z" Fill="#FF000000"/>',
                         b'<Canvas RenderTransform="NaN,0,0,1,0,0"/>',
                         b'<Path Data="F2 M NaN"/>',
                         b'<Relationship Type="http://schemas.microsoft.com/xps/2005/06/required-resource" Target="/x.png" Id="R99"/>',
                         b'<PageContent Source="/Documents/1/Pages/1.fpage" Width="-5"/>',
                         b'<DocumentReference Source="/Documents/1/FixedDocument.fdoc"/>',
                         b'<Override PartName="/Documents/1/Pages/1.fpage" ContentType="image/png"/>',
                         b'<Default Extension="fpage" ContentType="text/plain"/>',
                         b'<FixedPage Width="1" Height="1"/>',
                         b'<Unknown xmlns="urn:x"><Deep/></Unknown>'])
        text = text[:close] + el + text[close:]
    elif kind == "entity":
        text = re.sub(rb"^(<\?xml[^>]*\?>)?", lambda m: (m.group(0) or b"") + rng.choice([
            b'<!DOCTYPE x [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;"><!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;">]>',
            b'<!DOCTYPE x SYSTEM "file:///etc/passwd">', b'<!-- c -->', b'&#0;', b'<!DOCTYPE x>']), text, count=1)
    elif kind == "value" and attrs:
        m = rng.choice(attrs)
        v = rng.choice([b"", b"&amp;&lt;", b"\t\n", b"&#xFFFF;", b"&#x1F600;", b"{}", b"#", b"#GG",
                        b"#FFFFFFFFFF", b"sc#1,2", b"ContextColor /x.icc 1,1", b"xx:yy", b"psk:",
                        b":", b"ns9:Unknown", b"psk:JobCopiesAllDocuments", b"psk:PageMediaSize",
                        b"ns0000:PageKsPoster", b"ns0000:Poster4x4", b"ns0000:PageKsWatermark"])
        text = text[:m.start(3)] + v + text[m.end(3):]
    elif kind in ("drop-elem", "dup-elem"):
        els = list(re.finditer(rb"<([A-Za-z][\w:.]*)\b[^>]*/>", text))
        if els:
            m = rng.choice(els)
            if kind == "drop-elem":
                text = text[:m.start()] + text[m.end():]
            else:
                text = text[:m.end()] + m.group(0) * rng.choice([1, 2, 100, 5000]) + text[m.end():]
    elif kind == "bom":
        text = rng.choice([b"\xef\xbb\xbf", b"\xff\xfe", b"\xfe\xff", b"  \n"]) + text
    elif kind == "pi":
        text = text.replace(b'version="1.0"', rng.choice([b'version="2.0"', b'version="1.1"', b'']), 1)
    elif kind == "xmlspace":
        text = text.replace(b'encoding="UTF-8"', rng.choice([b'encoding="ISO-8859-1"', b'encoding="bogus"', b'encoding="UTF-32"', b'encoding="EBCDIC-US"']), 1)
    elif kind == "path-data":
        m = list(re.finditer(rb'(Data|Points|Indices|RenderTransform|Viewbox|Viewport|Clip)="([^"]*)"', text))
        if m:
            m = rng.choice(m)
            v = rng.choice([b"M", b"M 0,0 C", b"M 0 0 A 1e308 1e308 0 1 1 NaN 5", b"F7 M 0,0",
                            b"M 0,0 " + b"L 1,1 " * 20000, b"1,0,0,1", b"0,0,0,0,0,0", b"NaN,NaN,NaN,NaN",
                            b"0,0,-1,-1", b"1e38,1e38,1e38,1e38", b"0,0,0,0"])
            text = text[:m.start(2)] + v + text[m.end(2):]
    elif kind == "prefix":
        m = re.search(rb'xmlns="([^"]*)"', text)
        if m:
            text = re.sub(rb"<(/?)([A-Za-z])", rb"<\1p:\2", text).replace(b'xmlns="', b'xmlns:p="', 1)
    elif kind == "text":
        text = text.replace(b"UnicodeString=\"", b"UnicodeString=\"" + "\u202e\ud7ff\U0001F600".encode() * rng.choice([1, 1000]), 1)
    return text, "xml:%s:%s" % (name, kind)


def mutate_package(rng, data):
    try:
        z = zipfile.ZipFile(io.BytesIO(data))
        infos = z.infolist()
        entries = [(i.filename, z.read(i.filename), i.compress_type) for i in infos]
    except Exception:
        return mutate_bytes(rng, data)
    names = [n for n, _, _ in entries]
    what = []
    for _ in range(rng.choice([1, 1, 1, 2, 3])):
        kind = rng.choice(["xml"] * 8 + ["drop", "dup", "rename", "ct", "binary", "empty", "order"])
        if kind == "xml":
            xmls = [i for i, (n, _, _) in enumerate(entries) if n.lower().endswith(XML_EXT) or n.endswith("].xml")]
            if not xmls:
                continue
            i = rng.choice(xmls)
            n, b, c = entries[i]
            b, w = mutate_xml(rng, b, n, names)
            entries[i] = (n, b, c)
            what.append(w)
        elif kind == "drop" and entries:
            i = rng.randrange(len(entries))
            what.append("drop:" + entries[i][0])
            del entries[i]
        elif kind == "dup" and entries:
            i = rng.randrange(len(entries))
            entries.insert(rng.randrange(len(entries) + 1), entries[i])
            what.append("dup:" + entries[i][0])
        elif kind == "rename" and entries:
            i = rng.randrange(len(entries))
            n, b, c = entries[i]
            nn = rng.choice([n.upper(), n + "x", "/" + n, n.replace("/", "\\"), "../" + n, n.replace(".", "%2E"),
                             n + "/", "a" * 300 + n, n.replace("/", "//")])
            entries[i] = (nn, b, c)
            what.append("rename:%s->%s" % (n, nn[:60]))
        elif kind == "ct":
            for i, (n, b, c) in enumerate(entries):
                if n == "[Content_Types].xml":
                    b = re.sub(rb'ContentType="[^"]*"', lambda m: rng.choice([m.group(0), b'ContentType=""', b'ContentType="text/xml"',
                               b'ContentType="application/vnd.ms-package.obfuscated-opentype"',
                               b'ContentType="application/vnd.ms-package.xps-fixedpage+xml"', b'ContentType="image/png"']), b)
                    entries[i] = (n, b, c)
                    what.append("ct")
        elif kind == "binary" and entries:
            bins = [i for i, (n, _, _) in enumerate(entries) if not n.lower().endswith(XML_EXT)]
            if bins:
                i = rng.choice(bins)
                n, b, c = entries[i]
                b2, _ = mutate_bytes(rng, b)
                entries[i] = (n, b2, c)
                what.append("binary:" + n)
        elif kind == "empty" and entries:
            i = rng.randrange(len(entries))
            n, b, c = entries[i]
            entries[i] = (n, b"", c)
            what.append("empty:" + n)
        elif kind == "order":
            rng.shuffle(entries)
            what.append("order")
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as w:
        for n, b, c in entries:
            zi = zipfile.ZipInfo(n, date_time=(2020, 1, 1, 0, 0, 0))
            zi.compress_type = c if rng.random() < 0.9 else rng.choice([zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED])
            try:
                w.writestr(zi, b)
            except Exception:
                pass
    data = out.getvalue()
    if rng.random() < 0.1:
        data, w2 = mutate_bytes(rng, data)
        what.append(w2)
    return data, ";".join(what) or "xml:none"


# ---------------------------------------------------------------- tickets

def feature(name, option=None, props=""):
    opt = '<psf:Option%s>%s</psf:Option>' % (' name="%s"' % option if option else "", props)
    return '<psf:Feature name="%s">%s</psf:Feature>' % (name, opt)


def scored(name, value, typ="xsd:integer"):
    return '<psf:ScoredProperty name="%s"><psf:Value xsi:type="%s">%s</psf:Value></psf:ScoredProperty>' % (name, typ, value)


def param(name, value, typ="xsd:integer"):
    return '<psf:ParameterInit name="%s"><psf:Value xsi:type="%s">%s</psf:Value></psf:ParameterInit>' % (name, typ, value)


def ticket_xml(body, extra_ns=""):
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<psf:PrintTicket xmlns:psf="%s" xmlns:psk="%s" '
            'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xmlns:xsd="http://www.w3.org/2001/XMLSchema" '
            'xmlns:ns0000="%s"%s version="1">%s</psf:PrintTicket>' % (NS_PSF, NS_PSK, NS_PRIV, extra_ns, body)).encode()


def random_ticket(rng):
    n = lambda: rng.choice(["1", "2", "3", "4", "6", "8", "9", "16", "0", "-1", "65535", "2147483647",
                             "4294967297", "1e9", "NaN", "", "x", "99999999999999999999", "7"])
    parts = []
    for _ in range(rng.randint(1, 6)):
        k = rng.choice(["copies", "copiesdoc", "nup", "nupdoc", "poster", "wm", "wmtext", "media", "orient",
                        "collate", "unknown", "dup", "duplex", "mediasize", "scaling", "pagecopies", "mirror"])
        if k == "copies":
            parts.append(param("psk:JobCopiesAllDocuments", n() if rng.random() < 0.05 else rng.choice(["0", "-1", "2", "3", "x", "", "1.5", "65537", "-65535"])))
        elif k == "copiesdoc":
            parts.append(param("psk:DocumentCopiesAllPages", n()))
        elif k == "pagecopies":
            parts.append(param("psk:PageCopies", n()))
        elif k == "nup":
            parts.append(feature("psk:JobNUpAllDocumentsContiguously", None, scored("psk:PagesPerSheet", n())))
        elif k == "nupdoc":
            parts.append(feature("psk:DocumentNUp", None, scored("psk:PagesPerSheet", n()) +
                                 feature("psk:PresentationDirection", rng.choice(["psk:RightBottom", "psk:BottomLeft", "psk:Bogus", ""]))))
        elif k == "poster":
            parts.append(feature("ns0000:PageKsPoster", rng.choice(["ns0000:Poster2x2", "ns0000:Poster3x3", "ns0000:Poster4x4",
                                                                     "ns0000:Poster0x0", "ns0000:Poster99x99", "psk:None", "ns0000:PosterX"])))
        elif k == "wm":
            parts.append(feature("ns0000:PageKsWatermark", rng.choice(["ns0000:DRAFT", "ns0000:CONFIDENTIAL", "psk:None", "ns0000:Nope", "ns0000:Text"])))
        elif k == "wmtext":
            parts.append(param(rng.choice(["ns0000:PageKsWatermarkText", "ns0000:PageKsWatermarkFontSize",
                                           "ns0000:PageKsWatermarkAngle", "ns0000:PageKsWatermarkTransparency",
                                           "ns0000:PageKsWatermarkOffsetWidth", "ns0000:PageKsWatermarkFontColor"]),
                               rng.choice(["x" * rng.choice([1, 1000, 100000]), n(), "\u202e\U0001F600", "#FF00FF00"]),
                               rng.choice(["xsd:string", "xsd:integer", "xsd:decimal"])))
        elif k == "media":
            parts.append(feature("psk:PageMediaSize", rng.choice(["psk:ISOA4", "psk:NorthAmericaLetter", "psk:ISOA6",
                                                                   "psk:Bogus", "ns0000:Custom", "psk:CustomMediaSize"]),
                                 scored("psk:MediaSizeWidth", n()) + scored("psk:MediaSizeHeight", n())))
        elif k == "mediasize":
            parts.append(param(rng.choice(["psk:PageMediaSizeMediaSizeWidth", "psk:PageMediaSizeMediaSizeHeight"]), n()))
        elif k == "orient":
            parts.append(feature("psk:PageOrientation", rng.choice(["psk:Landscape", "psk:Portrait", "psk:ReverseLandscape",
                                                                     "psk:ReversePortrait", "psk:Sideways"])))
        elif k == "collate":
            parts.append(feature(rng.choice(["psk:DocumentCollate", "psk:JobCollateAllDocuments"]),
                                 rng.choice(["psk:Collated", "psk:Uncollated", "psk:Maybe"])))
        elif k == "duplex":
            parts.append(feature(rng.choice(["psk:JobDuplexAllDocumentsContiguously", "psk:DocumentDuplex"]),
                                 rng.choice(["psk:OneSided", "psk:TwoSidedLongEdge", "psk:TwoSidedShortEdge", "psk:Zz"])))
        elif k == "mirror":
            parts.append(feature("ns0000:PageKsMirror", rng.choice(["ns0000:Horizontal", "ns0000:Vertical", "ns0000:Both", "psk:None"])))
        elif k == "scaling":
            parts.append(feature("psk:PageScaling", rng.choice(["psk:Custom", "psk:FitApplicationBleedSizeToPageImageableSize", "psk:None"])))
        elif k == "unknown":
            parts.append(feature(rng.choice(["psk:NoSuchFeature", "zz:Unbound", "Unprefixed", ":", "psk:"]), rng.choice(["psk:X", None, "q:q"])))
        elif k == "dup" and parts:
            parts.append(rng.choice(parts))
    return ticket_xml("".join(parts))


def mutate_ticket(rng, tickets):
    base = rng.choice(tickets) if rng.random() < 0.4 else random_ticket(rng)
    r = rng.random()
    if r < 0.5:
        return base, "ticket:gen"
    if r < 0.9:
        t, w = mutate_xml(rng, base, "ticket", [])
        while len(t) > (2 << 20):
            t, w = mutate_xml(rng, base, "ticket", [])
        return t, "ticket:" + w
    t, w = mutate_bytes(rng, base)
    return t, "ticket:" + w


# ---------------------------------------------------------------- running and judging

def well_formed_parts(data):
    """Names of the XML parts of a package that parse, or None when it is no ZIP."""
    try:
        z = zipfile.ZipFile(io.BytesIO(data))
        out = set()
        for n in z.namelist():
            try:
                ET.fromstring(z.read(n))
                out.add(n)
            except Exception:
                pass
        return out
    except Exception:
        return None


def check_output(path, input_ok=None, skip=()):
    """None when the output looks sound, else why not. Parts that were not well-formed in the
    input (`input_ok` lists those that were) may be carried as they came."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        return "no output: %s" % e
    if not data:
        return "empty output"
    start = data.find(b"PK\x03\x04")
    if start < 0:
        return "no package in the output"
    end = data.rfind(b"\x1b%-12345X")
    if end < start:
        end = len(data)
    try:
        z = zipfile.ZipFile(io.BytesIO(data[start:end]))
        bad = z.testzip()
        if bad:
            return "bad entry %s in the output package" % bad
        names = set(z.namelist())
        if "_rels/.rels" not in names or "[Content_Types].xml" not in names:
            return "output package without its relationships or content types"
        pages = 0
        for n in names:
            low = n.lower()
            structural = low.endswith((".rels", ".fdseq", ".fdoc", ".fpage")) or n == "[Content_Types].xml" or "LO_" in n
            if not structural and (input_ok is None or n not in input_ok or n in skip or not low.endswith((".xml", ".dict"))):
                continue  # carried as it came (or replaced by the job ticket)
            try:
                root = ET.fromstring(z.read(n))
            except Exception as e:
                return "output part %s is not well-formed: %s" % (n, e)
            if low.endswith(".fdoc"):
                for el in root.iter():
                    if el.tag.endswith("}PageContent"):
                        src = el.get("Source", "")
                        full = posixpath.normpath(posixpath.join("/" + posixpath.dirname(n), src))
                        if full.lstrip("/") not in names:
                            return "output page %s of %s is missing" % (src, n)
                        pages += 1
        if pages == 0:
            return "output package without pages"
    except Exception as e:
        return "output package unreadable: %s" % e
    return None


GOOD_ERROR = re.compile(r"^xpspipe: error: (.+)$", re.M)
HRESULT_TAIL = re.compile(r":\s*(HRESULT 0x[0-9A-Fa-f]+|[A-Z][A-Z0-9_]*(\([A-Z0-9_]+\))? \(0x[0-9A-Fa-f]+\))$")
VAGUE = re.compile(r"^(the job failed: [^:]*|E_FAIL.*|unspecified.*|out of memory)$", re.I)


def judge(rc, err, timed_out, maxrss_kb, out_path, folder, mem_limit_mb, data=b"", skip=()):
    if "AddressSanitizer" in err or "LeakSanitizer" in err or "runtime error:" in err or "UndefinedBehaviorSanitizer" in err:
        m = re.search(r"(SUMMARY: .*)", err)
        return "sanitizer", (m.group(1) if m else err[:200])
    if timed_out:
        return "timeout", ""
    if "hard rss limit" in err or "allocation-size-too-big" in err or "out of memory" in err.lower() and rc < 0:
        return "memory", ""
    if maxrss_kb > mem_limit_mb * 1024:
        return "memory", "%d MiB" % (maxrss_kb // 1024)
    if rc < 0:
        return "signal", signal.Signals(-rc).name if -rc in signal.Signals._value2member_map_ else str(rc)
    if "std::bad_alloc" in err or "terminate called" in err:
        return "abort", err[-200:]
    left = [n for n in os.listdir(folder) if n not in ("out.prn", "in.xps", "ticket.xml")]
    if left:
        return "leftover", ",".join(left)
    if rc == 0:
        why = check_output(out_path, well_formed_parts(data), skip)
        if why:
            return "bad-output", why
        return None, ""
    if os.path.exists(out_path):
        return "leftover", "output written by a failed job"
    lines = GOOD_ERROR.findall(err)
    if not lines:
        return "no-error-line", err.strip()[-200:]
    def vague(line):
        line = line.strip()
        if VAGUE.match(line):
            return True
        # Only an HRESULT after the stage and part: nothing says what was wrong.
        reason = HRESULT_TAIL.sub("", line)
        return reason != line and re.search(r"(failed( on part \S+)?|the job failed)$", reason) is not None
    if all(vague(l) for l in lines):
        return "vague-error", lines[0]
    return None, ""


def run_case(bindir, data, ticket, folder, timeout, mem_limit_mb, asan, extra_env):
    for n in os.listdir(folder):
        os.unlink(os.path.join(folder, n))
    inp = os.path.join(folder, "in.xps")
    with open(inp, "wb") as f:
        f.write(data)
    cmd = [os.path.join(bindir, "xpspipe"), inp, "-o", os.path.join(folder, "out.prn")]
    if ticket is not None:
        tp = os.path.join(folder, "ticket.xml")
        with open(tp, "wb") as f:
            f.write(ticket)
        cmd[1:1] = ["--ticket", tp]
    env = dict(os.environ)
    env.update(extra_env)
    env["TMPDIR"] = folder + ".tmp"
    os.makedirs(env["TMPDIR"], exist_ok=True)

    def limits():
        os.setsid()
        if not asan:
            resource.setrlimit(resource.RLIMIT_AS, (mem_limit_mb << 20, mem_limit_mb << 20))
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))

    p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                         env=env, preexec_fn=limits)
    timed_out = False
    err_chunks = []
    t = threading.Thread(target=lambda: err_chunks.append(p.stderr.read()))
    t.start()
    deadline = time.time() + timeout
    status = None
    while True:
        pid, st, ru = os.wait4(p.pid, os.WNOHANG)
        if pid:
            status, rusage = st, ru
            break
        if time.time() > deadline:
            timed_out = True
            os.killpg(p.pid, signal.SIGKILL)
            pid, status, rusage = os.wait4(p.pid, 0)
            break
        time.sleep(0.02)
    p.returncode = os.waitstatus_to_exitcode(status)
    t.join(5)
    err = (err_chunks[0] if err_chunks else b"").decode("utf-8", "replace")
    leftover_tmp = os.listdir(env["TMPDIR"])
    for n in leftover_tmp:
        try:
            os.unlink(os.path.join(env["TMPDIR"], n))
        except OSError:
            pass
    kind, why = judge(p.returncode, err, timed_out, rusage.ru_maxrss, os.path.join(folder, "out.prn"), folder, mem_limit_mb, data,
                      ("Metadata/Job_PT.xml",) if ticket is not None else ())
    if kind is None and leftover_tmp:
        kind, why = "leftover", "temporary files: " + ",".join(leftover_tmp)
    return kind, why, p.returncode, err, cmd


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(ROOT, "build-fuzz", "bin"))
    ap.add_argument("--seconds", type=float, default=300)
    ap.add_argument("--cases", type=int, default=10 ** 9)
    ap.add_argument("--jobs", type=int, default=8)
    ap.add_argument("--timeout", type=float, default=20)
    ap.add_argument("--mem-mb", type=int, default=2048)
    ap.add_argument("--seed", type=int, default=int(time.time()))
    ap.add_argument("--out", default=os.path.join(tempfile.gettempdir(), "xpsfuzz"))
    ap.add_argument("--mode", default="mix", choices=["mix", "bytes", "xml", "ticket"])
    ap.add_argument("--no-asan", action="store_true", help="the build has no sanitizers: use RLIMIT_AS")
    ap.add_argument("--corpus", default=CORPUS, help="the real documents and tickets (default: ../shared/corpus)")
    a = ap.parse_args()

    os.makedirs(a.out, exist_ok=True)
    seeddir = os.path.join(a.out, "seeds")
    os.makedirs(seeddir, exist_ok=True)
    seeds = make_seeds(seeddir, a.corpus)
    seed_data = []
    for s in seeds:
        with open(s, "rb") as f:
            seed_data.append((os.path.basename(s), f.read()))
    tickets = load_tickets(a.corpus)
    asan = not a.no_asan
    extra_env = {
        "ASAN_OPTIONS": "detect_leaks=1:abort_on_error=1:hard_rss_limit_mb=%d:allocator_may_return_null=0:"
                        "malloc_limit_mb=%d:verify_asan_link_order=0" % (a.mem_mb, a.mem_mb),
        "UBSAN_OPTIONS": "halt_on_error=1:print_stacktrace=1",
    }
    if asan:
        # The filter libraries are unloaded before the leak check; keeping them mapped keeps
        # their symbols and their globals (process-lifetime data is not a leak of a case).
        shim = os.path.join(a.out, "noclose.so")
        src = os.path.join(a.out, "noclose.c")
        with open(src, "w") as f:
            f.write("int dlclose(void* h) { (void)h; return 0; }\n")
        if subprocess.run(["cc", "-shared", "-fPIC", "-o", shim, src]).returncode == 0:
            extra_env["LD_PRELOAD"] = shim
        supp = os.path.join(a.out, "lsan.supp")
        with open(supp, "w") as f:
            f.write("leak:libfontconfig.so\n")
        extra_env["LSAN_OPTIONS"] = "suppressions=" + supp
    findings_dir = os.path.join(a.out, "findings")
    os.makedirs(findings_dir, exist_ok=True)
    stop_at = time.time() + a.seconds
    lock = threading.Lock()
    stats = {"cases": 0, "ok": 0, "failed": 0, "findings": 0}
    signatures = {}
    master = random.Random(a.seed)
    print("seed %d, %d seeds, %d tickets, %d jobs, %.0f s" % (a.seed, len(seeds), len(tickets), a.jobs, a.seconds), flush=True)

    def worker(wid):
        rng = random.Random(master.randrange(1 << 30) + wid)
        folder = os.path.join(a.out, "w%d" % wid)
        os.makedirs(folder, exist_ok=True)
        while time.time() < stop_at:
            with lock:
                if stats["cases"] >= a.cases:
                    return
                stats["cases"] += 1
            name, data = rng.choice(seed_data)
            mode = a.mode if a.mode != "mix" else rng.choice(["bytes", "xml", "xml", "xml", "ticket", "both"])
            ticket, what = None, []
            if mode == "bytes":
                data, w = mutate_bytes(rng, data)
                what.append(w)
            if mode in ("xml", "both"):
                data, w = mutate_package(rng, data)
                what.append(w)
            if mode in ("ticket", "both") or rng.random() < 0.2:
                ticket, w = mutate_ticket(rng, tickets)
                what.append(w)
            kind, why, rc, err, cmd = run_case(a.bin, data, ticket, folder, a.timeout, a.mem_mb, asan, extra_env)
            if kind == "timeout" and ticket is not None and re.search(rb"Copies[^<]*<psf:Value[^>]*>\s*(\d{4,}|[1-9]e)", ticket):
                kind = "slow-many-copies"  # thousands of copies asked for: long, not hung
            with lock:
                if kind is None:
                    stats["ok" if rc == 0 else "failed"] += 1
                    continue
                sig = kind + ":" + re.sub(r"\d+", "N", why)[:120]
                signatures[sig] = signatures.get(sig, 0) + 1
                if signatures[sig] > 3:
                    continue
                stats["findings"] += 1
                d = os.path.join(findings_dir, "%s-%d" % (kind, stats["findings"]))
            os.makedirs(d, exist_ok=True)
            with open(os.path.join(d, "in.xps"), "wb") as f:
                f.write(data)
            if ticket is not None:
                with open(os.path.join(d, "ticket.xml"), "wb") as f:
                    f.write(ticket)
            with open(os.path.join(d, "stderr.txt"), "w") as f:
                f.write(err)
            with open(os.path.join(d, "info.txt"), "w") as f:
                f.write("seed file: %s\nmutation: %s\nkind: %s\nwhy: %s\nstatus: %d\ncommand: %s\n" %
                        (name, " | ".join(what), kind, why, rc, " ".join(cmd)))
            print("FINDING %s: %s (%s; %s)" % (kind, why[:150], name, " | ".join(what)[:150]), flush=True)

    t0 = time.time()
    with concurrent.futures.ThreadPoolExecutor(a.jobs) as ex:
        list(ex.map(worker, range(a.jobs)))
    print("%d cases in %.0f s: %d ok, %d failed cleanly, %d findings kept" %
          (stats["cases"], time.time() - t0, stats["ok"], stats["failed"], stats["findings"]))
    for s, c in sorted(signatures.items(), key=lambda x: -x[1]):
        print("  %4d  %s" % (c, s))
    return 0


if __name__ == "__main__":
    sys.exit(main())
