#!/usr/bin/env python3
"""Writes hostile or unusual ZIP archives for tests, byte by byte, from a valid package.

Usage:
  craft_zip.py CASE BASE OUTPUT    BASE is a package (e.g. from make_xps.py); OUTPUT gets its
                                   entries again, written with the fault CASE
  craft_zip.py --list              the cases, one a line

Every case keeps the entries of BASE in their order and changes one thing (the first page,
"Documents/1/Pages/1.fpage", is the entry changed where one is). See CASES below.
"""

import struct
import sys
import zipfile
import zlib

PAGE = "Documents/1/Pages/1.fpage"


def deflate(data):
    z = zlib.compressobj(6, zlib.DEFLATED, -15)
    return z.compress(data) + z.flush()


class Entry:
    def __init__(self, name, data, method=8):
        self.name = name
        self.data = data
        self.method = method
        self.raw = None        # compressed bytes as stored (default: from data and method)
        self.pad = b""         # bytes after the compressed data, counted in its size
        self.flags = 0
        self.descriptor = None  # None, "sig" or "nosig": a data descriptor after the data
        self.descriptor_crc = None
        self.local = {}        # local header fields to override: name, method, flags, crc, csize, usize
        self.central = {}      # the same for the central record, and "offset"

    def body(self):
        if self.raw is not None:
            return self.raw + self.pad
        return (deflate(self.data) if self.method == 8 else self.data) + self.pad

    def crc(self):
        return zlib.crc32(self.data) & 0xFFFFFFFF


def local_header(name, method, flags, crc, csize, usize):
    n = name.encode()
    return struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, flags, method, 0, 0x21, crc, csize, usize, len(n), 0) + n


def central_record(name, method, flags, crc, csize, usize, offset):
    n = name.encode()
    return struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, flags, method, 0, 0x21, crc, csize, usize,
                       len(n), 0, 0, 0, 0, 0, offset) + n


def build(entries, extra_central=(), count=None):
    """The archive of `entries`; `extra_central` adds (name, index) records that point at the
    local header of entries[index]; `count` overrides the end record's entry count."""
    out = bytearray()
    records = []
    for e in entries:
        body = e.body()
        f = dict(name=e.name, method=e.method, flags=e.flags, crc=e.crc(), csize=len(body), usize=len(e.data))
        lf = dict(f)
        if e.descriptor:
            lf.update(crc=0, csize=0, usize=0)
        lf.update(e.local)
        offset = len(out)
        out += local_header(**lf) + body
        if e.descriptor:
            crc = f["crc"] if e.descriptor_crc is None else e.descriptor_crc
            sig = struct.pack("<I", 0x08074B50) if e.descriptor == "sig" else b""
            out += sig + struct.pack("<III", crc, f["csize"], f["usize"])
        cf = dict(f, offset=offset)
        cf.update(e.central)
        records.append(cf)
    for name, index in extra_central:
        records.append(dict(records[index], name=name))
    cd_offset = len(out)
    for r in records:
        out += central_record(**r)
    n = len(records) if count is None else count
    out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, n & 0xFFFF, n & 0xFFFF, len(out) - cd_offset, cd_offset, 0)
    return bytes(out)


def base_entries(path):
    with zipfile.ZipFile(path) as z:
        return [Entry(i.filename, z.read(i), 8 if i.compress_type == zipfile.ZIP_DEFLATED else 0)
                for i in z.infolist()]


def page(entries):
    return next(e for e in entries if e.name == PAGE)


def overlap_bomb(entries, copies=8, zeros=900_000):
    """Entries that quote the next one's local header in a stored deflate block and so run into
    its body, down to one shared deflate stream of zeros: each inflates to the zeros and more,
    while the file holds the zeros once. Each part stays under the per-part limits."""
    raw, data = deflate(bytes(zeros)), bytes(zeros)
    chain = []  # the first entry first
    for k in reversed(range(copies)):
        e = Entry("Resources/zeros%d.bin" % k, data)
        e.raw = raw
        chain.insert(0, e)
        header = local_header(e.name, 8, 0, e.crc(), len(raw), len(data))
        raw = b"\x00" + struct.pack("<HH", len(header), len(header) ^ 0xFFFF) + header + raw
        data = header + data
    # Only the first of the chain is written as an entry; the others lie inside its body.
    archive = build(entries + chain[:1])
    cd_offset = struct.unpack("<I", archive[-6:-2])[0]
    records = archive[cd_offset:-22]
    offset = cd_offset
    for e in chain:
        header = local_header(e.name, 8, 0, e.crc(), len(e.raw), len(e.data))
        offset = archive.index(header, 0 if e is chain[0] else offset + 1)
        if e is not chain[0]:
            records += central_record(e.name, 8, 0, e.crc(), len(e.raw), len(e.data), offset)
    n = len(entries) + copies
    return archive[:cd_offset] + records + struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, n, n, len(records), cd_offset, 0)


def padded_page(entries):
    page(entries).pad = bytes(4096)
    return build(entries)


def unended_page(entries):
    # The first page's deflate stream gives all its bytes but never has its final block.
    e = page(entries)
    z = zlib.compressobj(6, zlib.DEFLATED, -15)
    e.raw = z.compress(e.data) + z.flush(zlib.Z_SYNC_FLUSH)
    e.method = 8
    return build(entries)


def shared_header(entries):
    # Seven more records at the first page's local header, under its own name.
    i = entries.index(page(entries))
    return build(entries, extra_central=[(PAGE, i)] * 7)


def local_field(field, value):
    def make(entries):
        page(entries).local[field] = value(page(entries))
        return build(entries)
    return make


def descriptor(kind, crc_delta=0):
    def make(entries):
        e = page(entries)
        e.flags = 8
        e.descriptor = kind
        if crc_delta:
            e.descriptor_crc = e.crc() ^ crc_delta
        return build(entries)
    return make


def wrapped_count(entries, total=70_000, count_delta=0):
    extra = [Entry("Resources/x/%05d" % k, b"", 0) for k in range(total - len(entries))]
    return build(entries + extra, count=total + count_delta)


CASES = {
    "plain": build,
    "overlap-bomb": overlap_bomb,
    "shared-header": shared_header,
    "padded-page": padded_page,
    "unended-page": unended_page,
    "local-name": local_field("name", lambda e: e.name[:-1] + "X"),
    "local-method": local_field("method", lambda e: 0 if e.method == 8 else 8),
    "local-encrypted": local_field("flags", lambda e: e.flags | 1),
    "local-crc": local_field("crc", lambda e: e.crc() ^ 1),
    "local-size": local_field("usize", lambda e: len(e.data) + 1),
    "local-descriptor-flag": local_field("flags", lambda e: e.flags | 8),
    "descriptor": descriptor("sig"),
    "descriptor-unsigned": descriptor("nosig"),
    "descriptor-bad-crc": descriptor("sig", 0x10),
    "trailing-bytes": lambda entries: build(entries) + bytes(14),
    "wrapped-count": wrapped_count,
    "wrong-count": lambda entries: wrapped_count(entries, count_delta=1),
}


def main(argv):
    if argv[1:] == ["--list"]:
        print("\n".join(CASES))
        return 0
    if len(argv) != 4 or argv[1] not in CASES:
        sys.stderr.write(__doc__)
        return 2
    data = CASES[argv[1]](base_entries(argv[2]))
    with open(argv[3], "wb") as f:
        f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
