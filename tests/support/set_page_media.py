#!/usr/bin/env python3
"""Gives every page of an XPS package made by make_xps.py --tickets a page ticket whose
PageMediaSize matches the page's own Width and Height (Letter or A4), as a driver would.

Usage: set_page_media.py INPUT OUTPUT
"""

import re
import sys
import zipfile

PSF = "http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework"
PSK = "http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords"
SIZES = {"letter": ("NorthAmericaLetter", 215900, 279400), "a4": ("ISOA4", 210000, 297000)}


def media_of(markup):
    m = re.search(rb'<FixedPage[^>]*\bWidth="([0-9.]+)"', markup)
    width = float(m.group(1)) if m else 816.0
    return SIZES["a4"] if abs(width - 793.7) < 2 else SIZES["letter"]


def ticket(name, width, height):
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<psf:PrintTicket xmlns:psf="%s" xmlns:psk="%s" '
            'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xmlns:xsd="http://www.w3.org/2001/XMLSchema" '
            'version="1"><psf:Feature name="psk:PageMediaSize"><psf:Option name="psk:%s">'
            '<psf:ScoredProperty name="psk:MediaSizeWidth"><psf:Value xsi:type="xsd:integer">%d</psf:Value>'
            '</psf:ScoredProperty><psf:ScoredProperty name="psk:MediaSizeHeight">'
            '<psf:Value xsi:type="xsd:integer">%d</psf:Value></psf:ScoredProperty></psf:Option></psf:Feature>'
            '</psf:PrintTicket>\n' % (PSF, PSK, name, width, height)).encode()


def main(source, target):
    with zipfile.ZipFile(source) as zin:
        names = zin.namelist()
        pages = {}
        for name in names:
            m = re.fullmatch(r"Documents/(\d+)/Pages/(\d+)\.fpage", name)
            if m:
                pages["Documents/%s/Metadata/Page%s_PT.xml" % m.groups()] = media_of(zin.read(name))
        missing = [t for t in pages if t not in names]
        if missing:
            sys.exit("no page ticket %s (make the package with --tickets)" % missing[0])
        with zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as zout:
            for info in zin.infolist():
                data = zin.read(info.filename)
                if info.filename in pages:
                    data = ticket(*pages[info.filename])
                zout.writestr(info, data)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2])
