#!/usr/bin/env python3
"""Compares an XPS package that went through the pipeline with the one that went in.

Usage: check_package.py INPUT OUTPUT [--job-ticket FILE]

Reads both packages with Python's zipfile (interleaved pieces joined) and checks:
  - no part is stored twice in OUTPUT (names compared without regard to ASCII case);
  - the same documents with the same pages in the same order;
  - every part of INPUT other than relationships, content types, the sequence and the
    documents (which the writer makes again) is in OUTPUT with the same bytes and content type,
    and OUTPUT has no part INPUT did not have;
  - the print tickets at all three levels: where INPUT has one, OUTPUT has the same (with
    --job-ticket the sequence's ticket is the bytes of FILE instead);
  - every page keeps the same required resources.
Prints one problem per line and exits 1 when there is any; on success prints a JSON summary
{"pages": N, "sizes": [[w, h], ...]} (page sizes in 1/96 inch from the page markup).
"""

import json
import posixpath
import re
import sys
import urllib.parse
import zipfile
import xml.etree.ElementTree as ET

PIECE = re.compile(r"^(.*)/\[(\d+)\](\.last)?\.piece$", re.IGNORECASE)
REGENERATED = ("fdseq", "fdoc")


def local(tag):
    return tag.rsplit("}", 1)[-1]


class Package:
    def __init__(self, path):
        self.problems = []
        self.parts = {}  # key (lower case) -> (name, bytes)
        self.stored = []  # every stored part name, for the twice-check
        with zipfile.ZipFile(path) as z:
            pieces = {}
            for info in z.infolist():
                if info.filename.endswith("/"):
                    continue
                name = "/" + urllib.parse.unquote(info.filename)
                m = PIECE.match(name)
                data = z.read(info)
                if m:
                    pieces.setdefault(m.group(1), []).append((int(m.group(2)), bool(m.group(3)), data))
                    continue
                self.add(name, data)
            for name, items in pieces.items():
                items.sort()
                self.add(name, b"".join(d for _, _, d in items))
        self.types_default = {}
        self.types_override = {}
        ct = self.get("/[Content_Types].xml")
        if ct is not None:
            for e in ET.fromstring(ct):
                if local(e.tag) == "Default":
                    self.types_default[e.get("Extension", "").lower()] = e.get("ContentType", "")
                elif local(e.tag) == "Override":
                    self.types_override[e.get("PartName", "").lower()] = e.get("ContentType", "")

    def add(self, name, data):
        self.stored.append(name)
        self.parts[name.lower()] = (name, data)

    def get(self, name):
        p = self.parts.get(name.lower())
        return p[1] if p else None

    def content_type(self, name):
        t = self.types_override.get(name.lower())
        if t is None:
            ext = name.rsplit(".", 1)[-1].lower() if "." in name.rsplit("/", 1)[-1] else ""
            t = self.types_default.get(ext, "")
        return t.lower()

    def rels(self, name):
        """[(type, absolute target)] of the part `name` ('/' for the package)."""
        folder, base = posixpath.split(name)
        rels_name = posixpath.join(folder, "_rels", base + ".rels") if name != "/" else "/_rels/.rels"
        data = self.get(rels_name)
        out = []
        if data is None:
            return out
        for e in ET.fromstring(data):
            if local(e.tag) != "Relationship" or e.get("TargetMode", "").lower() == "external":
                continue
            out.append((e.get("Type", ""), resolve(name, e.get("Target", ""))))
        return out

    def structure(self):
        """The sequence name and [(document, [pages])]."""
        seq = None
        for t, target in self.rels("/"):
            if t.lower().endswith("/fixedrepresentation"):
                seq = target
        docs = []
        if seq is None or self.get(seq) is None:
            return seq, docs
        for e in ET.fromstring(self.get(seq)).iter():
            if local(e.tag) == "DocumentReference":
                doc = resolve(seq, e.get("Source", ""))
                pages = []
                data = self.get(doc)
                if data is not None:
                    for p in ET.fromstring(data).iter():
                        if local(p.tag) == "PageContent":
                            pages.append(resolve(doc, p.get("Source", "")))
                docs.append((doc, pages))
        return seq, docs

    def ticket(self, name):
        for t, target in self.rels(name):
            if t.lower().endswith("/printticket"):
                return target
        return None

    def resources(self, name):
        return sorted(target.lower() for t, target in self.rels(name) if t.lower().endswith("/required-resource"))


def resolve(source, target):
    target = urllib.parse.unquote(target.split("#", 1)[0])
    if not target.startswith("/"):
        target = posixpath.join(posixpath.dirname(source), target)
    return posixpath.normpath(target)


def is_regenerated(pkg, name):
    low = name.lower()
    if low == "/[content_types].xml" or low.endswith(".rels"):
        return True
    return low.rsplit(".", 1)[-1] in REGENERATED


def page_size(data):
    root = ET.fromstring(data)
    return [float(root.get("Width", "0")), float(root.get("Height", "0"))]


def main(argv):
    args = argv[1:]
    job_ticket = None
    if "--job-ticket" in args:
        i = args.index("--job-ticket")
        with open(args[i + 1], "rb") as f:
            job_ticket = f.read()
        del args[i:i + 2]
    inp, out = Package(args[0]), Package(args[1])
    problems = []

    seen = {}
    for name in out.stored:
        seen[name.lower()] = seen.get(name.lower(), 0) + 1
    problems += ["part stored %d times: %s" % (n, k) for k, n in sorted(seen.items()) if n > 1]

    in_seq, in_docs = inp.structure()
    out_seq, out_docs = out.structure()
    if out_seq is None:
        problems.append("no start part in the output")
    in_layout = [[p.lower() for p in pages] for _, pages in in_docs]
    out_layout = [[p.lower() for p in pages] for _, pages in out_docs]
    if in_layout != out_layout:
        problems.append("documents and pages differ: in %s, out %s" % (in_layout, out_layout))

    replaced = set()
    if job_ticket is not None and in_seq is not None and inp.ticket(in_seq):
        replaced.add(inp.ticket(in_seq).lower())
    for key, (name, data) in sorted(inp.parts.items()):
        if is_regenerated(inp, name) or key in replaced:
            continue
        got = out.get(name)
        if got is None:
            problems.append("missing part: " + name)
        elif got != data:
            problems.append("content differs: %s (%d bytes in, %d out)" % (name, len(data), len(got)))
        elif inp.content_type(name) != out.content_type(name):
            problems.append("content type differs: %s: %r, %r" % (name, inp.content_type(name), out.content_type(name)))
    for key, (name, data) in sorted(out.parts.items()):
        if not is_regenerated(out, name) and inp.get(name) is None:
            if job_ticket is not None and out_seq is not None and (out.ticket(out_seq) or "").lower() == key:
                continue
            problems.append("part not in the input: " + name)

    # Tickets at every level.
    levels = []
    if in_seq and out_seq:
        levels.append(("sequence", in_seq, out_seq))
    for (din, pin), (dout, pout) in zip(in_docs, out_docs):
        levels.append(("document " + din, din, dout))
        levels += [("page " + a, a, b) for a, b in zip(pin, pout)]
    for label, a, b in levels:
        if label.startswith("page ") and inp.resources(a) != out.resources(b):
            problems.append("%s: resources differ: in %s, out %s" % (label, inp.resources(a), out.resources(b)))
        ta, tb = inp.ticket(a), out.ticket(b)
        if label == "sequence" and job_ticket is not None:
            if tb is None or out.get(tb) != job_ticket:
                problems.append("the job ticket is not the sequence's ticket")
            continue
        if ta is None:
            if tb is not None and label != "sequence":
                problems.append("%s: a ticket it did not have: %s" % (label, tb))
            continue
        if tb is None:
            problems.append("%s: its ticket %s is gone" % (label, ta))
        elif inp.get(ta) != out.get(tb):
            problems.append("%s: its ticket differs (%s, %s)" % (label, ta, tb))

    if problems:
        print("\n".join(problems))
        return 1
    sizes = [page_size(out.get(p)) for _, pages in out_docs for p in pages]
    print(json.dumps({"pages": len(sizes), "sizes": sizes}))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
