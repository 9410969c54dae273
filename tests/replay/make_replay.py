#!/usr/bin/env python3
"""Writes the replay inputs under tests/replay/, with Python's zipfile only.

Usage:
  make_replay.py [OUTDIR]      (default: the folder of this script)

Each case is NAME.<input> plus NAME.expect:
  outcome: refused | ok
  stderr: TEXT            (zero or more; TEXT must appear in the program's output)
  args: ARG ...           (optional; extra arguments, paths relative to the repository root)

xpspipe/   whole jobs: NAME.xps, and NAME.ticket.xml where the case has a job ticket
sax/ dom/ ptmerge/ ptcaps/   markup for parse_harness: NAME.xml
package/   packages for parse_harness: NAME.xps

Files are written with fixed timestamps, so running this again changes nothing. Cases found
by hand or by the fuzzers can also be dropped into these folders directly.
"""

import io
import os
import sys
import zipfile

NS_XPS = "http://schemas.microsoft.com/xps/2005/06"
NS_RELS = "http://schemas.openxmlformats.org/package/2006/relationships"
NS_PSF = "http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework"
NS_PSK = "http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords"
NS_XSD = "http://www.w3.org/2001/XMLSchema"
NS_XSI = "http://www.w3.org/2001/XMLSchema-instance"

PAGE = "Documents/1/Pages/1.fpage"
DOCUMENT = "Documents/1/FixedDocument.fdoc"


def page(body="<Canvas/>"):
    return '<FixedPage xmlns="%s" Width="816" Height="1056">%s</FixedPage>' % (NS_XPS, body)


def package_entries(replace=None):
    """A one-document, one-page package by entry name; `replace` swaps or adds entries."""
    entries = {
        "[Content_Types].xml":
            '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
            '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
            '<Default Extension="fdseq" ContentType="application/vnd.ms-package.xps-fixeddocumentsequence+xml"/>'
            '<Default Extension="fdoc" ContentType="application/vnd.ms-package.xps-fixeddocument+xml"/>'
            '<Default Extension="fpage" ContentType="application/vnd.ms-package.xps-fixedpage+xml"/>'
            '<Default Extension="xml" ContentType="application/vnd.ms-printing.printticket+xml"/></Types>',
        "_rels/.rels":
            '<Relationships xmlns="%s"><Relationship Id="R1" Type="%s/fixedrepresentation" '
            'Target="/FixedDocumentSequence.fdseq"/></Relationships>' % (NS_RELS, NS_XPS),
        "FixedDocumentSequence.fdseq":
            '<FixedDocumentSequence xmlns="%s"><DocumentReference Source="/%s"/></FixedDocumentSequence>'
            % (NS_XPS, DOCUMENT),
        DOCUMENT: '<FixedDocument xmlns="%s"><PageContent Source="Pages/1.fpage"/></FixedDocument>' % NS_XPS,
        PAGE: page(),
    }
    entries.update(replace or {})
    return entries


def zip_bytes(entries):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for name in sorted(entries):
            info = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o644 << 16
            z.writestr(info, entries[name])
    return out.getvalue()


def ticket(attrs="", body="", version="1"):
    return ('<psf:PrintTicket xmlns:psf="%s" xmlns:psk="%s" xmlns:xsd="%s"%s version="%s">%s</psf:PrintTicket>'
            % (NS_PSF, NS_PSK, NS_XSD, attrs, version, body))


def copies(value):
    return ('<psf:ParameterInit name="psk:JobCopiesAllDocuments"><psf:Value xsi:type="xsd:integer">%s'
            '</psf:Value></psf:ParameterInit>' % value)


XSI = ' xmlns:xsi="%s"' % NS_XSI
ERROR = "xpspipe: error: "
PAGE_TICKETS = ["", "nup-4", "poster-2x2", "watermark"]


def expect(outcome, says=(), args=None):
    text = "outcome: %s\n" % outcome + "".join("stderr: %s\n" % s for s in says)
    if args:
        text += "args: %s\n" % " ".join(args)
    return text


def xpspipe_cases():
    """(name, package entries, job ticket or None, expect text)."""
    yield "small-package-prints", package_entries(), None, expect("ok")
    # Pages the filters took for something else: the job succeeded with broken page markup (a
    # second FixedPage inside the first) or with the N-up, poster and watermark settings
    # silently not applied (a prefixed root).
    roots = [
        ("nested-fixedpage", page('<Canvas><FixedPage Width="1" Height="1"/></Canvas>'),
         "a FixedPage element inside the page"),
        ("prefixed-root",
         '<x:FixedPage xmlns:x="%s" Width="816" Height="1056"><x:Canvas/></x:FixedPage>' % NS_XPS,
         "x:FixedPage has a namespace prefix"),
    ]
    for name, markup, says in roots:
        for t in PAGE_TICKETS:
            args = ["--ticket", "examples/tickets/%s.xml" % t] if t else None
            yield ("%s%s" % (name, "-" + t if t else ""), package_entries({PAGE: markup}), None,
                   expect("refused", [ERROR, says, "/" + PAGE], args))
    # A document without pages printed an empty job with success.
    yield ("document-without-pages", package_entries({DOCUMENT: '<FixedDocument xmlns="%s"/>' % NS_XPS}), None,
           expect("refused", [ERROR, "the fixed document '/%s' names no page" % DOCUMENT]))
    # Job tickets the merge refuses: the job failed in the first filter with a bare HRESULT.
    job_tickets = [
        ("ticket-undeclared-xsi", ticket(body=copies("2")), "Namespace prefix xsi for type on Value is not defined"),
        ("ticket-integer-not-a-number", ticket(XSI, copies("lots")), 'typed xsd:integer but holds "lots"'),
        ("ticket-unknown-version", ticket(version="7"), 'version "7"'),
    ]
    for name, text, says in job_tickets:
        path = "tests/replay/xpspipe/%s.ticket.xml" % name
        yield (name, package_entries(), text,
               expect("refused", [ERROR, says, "ticket " + path], ["--ticket", path]))
    # A page ticket the merge refuses: prepfilt failed on the page with a bare HRESULT.
    page_rels = ('<Relationships xmlns="%s"><Relationship Id="T" Type="%s/printticket" '
                 'Target="/Metadata/Page1_PT.xml"/></Relationships>' % (NS_RELS, NS_XPS))
    page_ticket = ('<psf:PrintTicket xmlns:psf="%s" xmlns:psk="%s" version="1">'
                   '<psf:ParameterInit name="psk:PageCopies"><psf:ParameterRef name="{}"/></psf:ParameterInit>'
                   '</psf:PrintTicket>' % (NS_PSF, NS_PSK))
    # One start tag of many attributes held the job in the parser for a time growing with their
    # square; the limit refuses it before the parser reads the tag.
    wide = page("<Canvas %s/>" % " ".join('a%d="%d"' % (i, i) for i in range(2001)))
    yield ("page-element-2001-attributes", package_entries({PAGE: wide}), None,
           expect("refused", [ERROR, "an element has more than 2000 attributes (line 1)", "/" + PAGE]))
    yield ("page-element-2001-attributes-limit-raised", package_entries({PAGE: wide}), None,
           expect("ok", [], ["--max-attributes", "2001"]))
    path = "tests/replay/xpspipe/ticket-element-9-attributes.ticket.xml"
    yield ("ticket-element-9-attributes", package_entries(),
           ticket(body='<psf:Property %s/>' % " ".join('xmlns:n%d="u"' % i for i in range(9))),
           expect("refused", [ERROR, "ticket " + path + ": an element has more than 8 attributes (line 1)"],
                  ["--max-attributes", "8", "--ticket", path]))
    yield ("page-ticket-bad-parameter-ref",
           package_entries({"Documents/1/Pages/_rels/1.fpage.rels": page_rels, "Metadata/Page1_PT.xml": page_ticket}),
           None, expect("refused", [ERROR, "part '/Metadata/Page1_PT.xml': not a valid print ticket: ", '"{}"']))


def deep(levels):
    return "<a>" * levels + "</a>" * levels


def many_attributes(n):
    return "<a %s/>" % " ".join('a%d="%d"' % (i, i) for i in range(n))


XXE = '<!DOCTYPE a [<!ENTITY e SYSTEM "file:///etc/hostname">]><a>&e;</a>'
NO_DTD = "a document type declaration (DTD) is not allowed"
LAUGHS = '<!DOCTYPE a [<!ENTITY e "x"><!ENTITY f "&e;&e;&e;&e;">]><a>&f;</a>'


def markup_cases():
    """(mode, name, bytes, expect text) for the XML readers alone."""
    for mode in ("sax", "dom"):
        yield mode, "valid-page", page('<Path Data="M 0,0 L 10,10" Fill="#FF000000"/>'), expect("ok")
        yield mode, "many-attributes", many_attributes(500), expect("ok")
        yield mode, "deep-nesting-in-limit", deep(200), expect("ok")
        # The DOM keeps libxml2's depth limit (256); the SAX reader builds no tree and reads on.
        yield mode, "deep-nesting", deep(300), expect("ok" if mode == "sax" else "refused", [] if mode == "sax" else ["depth"])
        yield mode, "unclosed-element", "<a><b></a>", expect("refused")
        yield mode, "truncated", page()[:40], expect("refused")
        yield mode, "not-utf8", b"<a>\xff\xfe</a>", expect("refused")
        yield mode, "doctype-external-entity", XXE, expect("refused", [NO_DTD])
        yield mode, "doctype-entity-expansion", LAUGHS, expect("refused", [NO_DTD])
    # Found by the parser fuzzer: a long namespace name used by every element of a deep page was
    # converted again for each of them.
    name = "urn:" + "n" * 60000
    yield ("sax", "long-namespace-name-deep-page",
           '<a xmlns="%s">%s%s</a>' % (name, "<a>" * 250, "</a>" * 250), expect("ok"))


def ticket_cases():
    """(mode, name, bytes, expect text) for the print-ticket merge and capabilities."""
    orientation = ('<psf:Feature name="psk:PageOrientation"><psf:Option name="psk:Landscape"/></psf:Feature>')
    many = '<psf:Property %s name="psk:P"/>' % " ".join('xmlns:n%d="u"' % i for i in range(1100))
    merge = [
        ("valid-orientation", ticket(body=orientation), expect("ok")),
        ("valid-copies", ticket(XSI, copies("3")), expect("ok")),
        ("undeclared-xsi", ticket(body=copies("2")),
         expect("refused", ["Namespace prefix xsi for type on Value is not defined"])),
        ("undeclared-element-prefix", ticket(body="<zz:Extra/>"), expect("refused", ["not namespace-well-formed"])),
        ("integer-not-a-number", ticket(XSI, copies("lots")), expect("refused", ['typed xsd:integer but holds "lots"'])),
        ("unknown-version", ticket(version="7"), expect("refused", ['version "7"'])),
        ("bad-parameter-ref", ticket(body='<psf:ParameterInit name="psk:PageCopies"><psf:ParameterRef name="{}"/>'
                                          '</psf:ParameterInit>'), expect("refused", ['"{}"'])),
        ("many-namespace-declarations", ticket(body=many), expect("refused", ["more than 1024 namespace declarations"])),
        ("doctype-external-entity", '<!DOCTYPE t [<!ENTITY x SYSTEM "file:///etc/passwd">]>' + ticket(body=orientation),
         expect("refused", ["DOCTYPE"])),
        ("doctype-entity-expansion",
         '<!DOCTYPE t [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">]>' + ticket(body=orientation),
         expect("refused", ["DOCTYPE"])),
        ("malformed", ticket(body=orientation)[:-5], expect("refused", ["not well-formed XML"])),
        ("deep-nesting", ticket(body=deep(300)), expect("refused")),
        # libxml2 only warns about namespace names that are no URI, but writes them back as they
        # are: one with '<' or '&' would make the merged ticket malformed.
        ("namespace-name-leading-space", ticket(' xmlns:n=" http://example.com/n"', orientation), expect("ok")),
        ("namespace-name-with-markup", ticket(' xmlns:n="&amp;&lt;"', orientation),
         expect("refused", ["not namespace-well-formed", "is not a valid URI"])),
    ]
    for name, text, exp in merge:
        yield "ptmerge", name, text, exp
    caps = [
        ("valid-orientation", ticket(body=orientation), expect("ok")),
        ("malformed", ticket(body=orientation)[:-5], expect("refused", ["not well-formed XML"])),
        ("doctype-external-entity", '<!DOCTYPE t [<!ENTITY x SYSTEM "file:///etc/passwd">]>' + ticket(body=orientation),
         expect("refused", ["DOCTYPE"])),
        ("deep-nesting", ticket(body=deep(300)), expect("refused")),
    ]
    for name, text, exp in caps:
        yield "ptcaps", name, text, exp


def package_cases():
    """(name, bytes, expect text) for the package reader alone."""
    yield "small-package", zip_bytes(package_entries()), expect("ok")
    yield ("nested-fixedpage",
           zip_bytes(package_entries({PAGE: page('<Canvas><FixedPage Width="1" Height="1"/></Canvas>')})),
           expect("refused", ["'/%s': a FixedPage element inside the page" % PAGE]))
    yield ("document-without-pages", zip_bytes(package_entries({DOCUMENT: '<FixedDocument xmlns="%s"/>' % NS_XPS})),
           expect("refused", ["the fixed document '/%s' names no page" % DOCUMENT]))
    yield "page-with-doctype", zip_bytes(package_entries({PAGE: XXE})), expect("refused", ["DOCTYPE"])
    yield "not-a-zip", b"PK\x03\x04 this is not an archive", expect("refused")
    whole = zip_bytes(package_entries())
    yield "truncated-archive", whole[: len(whole) // 2], expect("refused")


def write(path, data):
    if isinstance(data, str):
        data = data.encode("utf-8")
    with open(path, "wb") as f:
        f.write(data)


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    for mode in ("xpspipe", "sax", "dom", "ptmerge", "ptcaps", "package"):
        os.makedirs(os.path.join(root, mode), exist_ok=True)
    for name, entries, job_ticket, exp in xpspipe_cases():
        base = os.path.join(root, "xpspipe", name)
        write(base + ".xps", zip_bytes(entries))
        if job_ticket is not None:
            write(base + ".ticket.xml", job_ticket)
        write(base + ".expect", exp)
    for mode, name, data, exp in list(markup_cases()) + list(ticket_cases()):
        write(os.path.join(root, mode, name + ".xml"), data)
        write(os.path.join(root, mode, name + ".expect"), exp)
    for name, data, exp in package_cases():
        write(os.path.join(root, "package", name + ".xps"), data)
        write(os.path.join(root, "package", name + ".expect"), exp)


if __name__ == "__main__":
    main()
