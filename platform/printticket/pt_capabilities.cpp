// Print capabilities for a ticket: the printer's capabilities with the imageable area of the
// media size and orientation the ticket selects.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <tuple>

#include "platform/printticket/pt_internal.h"

namespace pt {
namespace {

// Works out where on the sheet a ticket lets the printer print, and reports it as capabilities.
// SelectMedia reads media size and orientation from the ticket, ComputeImageableArea turns the
// printer's portrait margins into that orientation, and CapabilitiesFor writes the result into a
// copy of the printer's capabilities. The Printer is only read along this path. A selection that
// cannot be read raises no error: the printer's default media, or portrait, stays in force.
const xmlChar* X(const char* s) { return reinterpret_cast<const xmlChar*>(s); }

constexpr int64_t kMaxMediaLength = 10'000'000;  // 10 m

// The integer of a scored property of an option, given directly or through a ParameterRef to a
// ParameterInit of the document.
bool ScoredInt(const xmlNode* option, const char* local, int64_t* out) {
    const xmlNode* sp = FindNamedPsfChild(option, "ScoredProperty", QName{kPskUri, local});
    if (!sp) return false;
    if (const xmlNode* value = FindPsfChild(sp, "Value")) return ParseInt(Text(value), out);
    // Without a direct Value the reference is followed within the option's own document. For an
    // option of the capabilities that is the capabilities document, so a ParameterInit of the
    // ticket is not found from there.
    const xmlNode* ref = FindPsfChild(sp, "ParameterRef");
    QName refName;
    if (!ref || !NameOf(ref, &refName)) return false;
    const xmlNode* init = FindNamedPsfChild(xmlDocGetRootElement(option->doc), "ParameterInit", refName);
    const xmlNode* value = init ? FindPsfChild(init, "Value") : nullptr;
    return value && ParseInt(Text(value), out);
}

// A media length held to 1 micron .. 10 m and to the printer's range within them; a range
// that leaves nothing (its minimum above its maximum) is no range.
int64_t ClampLength(int64_t v, int64_t minV, int64_t maxV) {
    int64_t lo = std::max<int64_t>(1, minV), hi = std::min(kMaxMediaLength, maxV);
    // std::clamp is undefined when its lower bound exceeds the upper, so such a range is dropped
    // first. A printer range of 50000 to 20000 becomes 1 to 10000000, and a length of 30000 passes
    // unchanged.
    if (lo > hi) {
        lo = 1;
        hi = kMaxMediaLength;
    }
    return std::clamp(v, lo, hi);
}

// Range of a ParameterDef of the capabilities; false when it has none.
void ParameterRange(const Printer& printer, const char* local, int64_t* minV, int64_t* maxV) {
    // The caller passes its own limits in minV and maxV. Each is overwritten only when its
    // property holds an integer, so a definition with just a MaxValue keeps the caller's minimum.
    const xmlNode* def =
        FindNamedPsfChild(xmlDocGetRootElement(printer.capabilities.get()), "ParameterDef", QName{kPskUri, local});
    for (auto [name, target] : {std::pair{"MinValue", minV}, std::pair{"MaxValue", maxV}}) {
        const xmlNode* p = def ? FindNamedPsfChild(def, "Property", QName{kPsfUri, name}) : nullptr;
        const xmlNode* v = p ? FindPsfChild(p, "Value") : nullptr;
        int64_t x = 0;
        if (v && ParseInt(Text(v), &x)) *target = x;
    }
}

// Accepts only a declaration with a prefix, because callers paste that prefix into attribute text
// such as "psk:OriginWidth"; a default namespace would give them nothing to paste.
xmlNs* EnsureNs(xmlNode* root, const char* href, const char* preferred) {
    for (xmlNs* ns = root->nsDef; ns; ns = ns->next)
        if (ns->prefix && ns->href && std::strcmp(reinterpret_cast<const char*>(ns->href), href) == 0) return ns;
    std::string prefix = preferred;
    // The preferred prefix may already stand for another URI on the root. Then ns0000, ns0001 and
    // so on are tried until one is undeclared.
    for (int k = 0; xmlSearchNs(root->doc, root, X(prefix.c_str())); ++k) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "ns%04d", k);
        prefix = buf;
    }
    return xmlNewNs(root, X(href), X(prefix.c_str()));
}

}  // namespace

// Starts from the printer's defaults and replaces name, width and height only together, so the
// result never mixes two media. Orientation is read separately and still counts when the size is
// unusable.
MediaSelection SelectMedia(const Printer& printer, xmlDoc* ticket) {
    MediaSelection m;
    m.optionName = printer.defaultMediaName;
    m.width = printer.defaultMediaWidth;
    m.height = printer.defaultMediaHeight;
    if (!ticket) return m;
    const xmlNode* root = xmlDocGetRootElement(ticket);
    const xmlNode* capsRoot = xmlDocGetRootElement(printer.capabilities.get());

    const xmlNode* feature = FindNamedPsfChild(root, "Feature", QName{kPskUri, "PageMediaSize"});
    const xmlNode* option = feature ? FindPsfChild(feature, "Option") : nullptr;
    QName optionName;
    if (option && NameOf(option, &optionName)) {
        const xmlNode* capFeature = FindNamedPsfChild(capsRoot, "Feature", QName{kPskUri, "PageMediaSize"});
        const xmlNode* capOption = capFeature ? FindNamedPsfChild(capFeature, "Option", optionName) : nullptr;
        bool custom = optionName == QName{kPskUri, "CustomMediaSize"};
        int64_t w = 0, h = 0;
        // A listed size takes the printer's dimensions even if the ticket states others. A custom
        // size is kept out of this branch because its dimensions come from the ticket.
        if (capOption && !custom && ScoredInt(capOption, "MediaSizeWidth", &w) && ScoredInt(capOption, "MediaSizeHeight", &h)) {
            // A size the printer knows: its own dimensions, up to 10 m like any other.
            w = std::min(w, kMaxMediaLength);
            h = std::min(h, kMaxMediaLength);
        } else if (ScoredInt(option, "MediaSizeWidth", &w) && ScoredInt(option, "MediaSizeHeight", &h) && w > 0 && h > 0) {
            int64_t minW = 1, maxW = kMaxMediaLength, minH = 1, maxH = kMaxMediaLength;
            // Only a custom size is held to the printer's parameter range; an unlisted named size
            // gets just the general limits. With a printer minimum of 70000, a custom width of
            // 5000 becomes 70000.
            if (custom) {
                ParameterRange(printer, "PageMediaSizeMediaSizeWidth", &minW, &maxW);
                ParameterRange(printer, "PageMediaSizeMediaSizeHeight", &minH, &maxH);
            }
            w = ClampLength(w, minW, maxW);
            h = ClampLength(h, minH, maxH);
        } else {
            // The width may have been read before the height failed, so both are cleared and the
            // defaults set at the top remain.
            w = h = 0;
        }
        if (w > 0 && h > 0) {
            m.optionName = optionName.local;
            m.width = w;
            m.height = h;
        }
    }

    const xmlNode* orientation = FindNamedPsfChild(root, "Feature", QName{kPskUri, "PageOrientation"});
    const xmlNode* orientationOption = orientation ? FindPsfChild(orientation, "Option") : nullptr;
    QName oq;
    if (orientationOption && NameOf(orientationOption, &oq) && oq.ns == kPskUri) {
        // The position in this array is the orientation number that ComputeImageableArea switches
        // on, so the order must not change. An unknown name leaves portrait.
        static const char* const kNames[] = {"Landscape", "Portrait", "ReverseLandscape", "ReversePortrait"};
        for (int i = 0; i < 4; ++i)
            if (oq.local == kNames[i]) m.orientation = i;
    }
    return m;
}

// The margins are those of the media in portrait. Landscape turns the content a quarter turn
// counter-clockwise (its top lies at the media's left edge), ReverseLandscape a quarter turn
// clockwise, ReversePortrait half a turn; the area is given in the content's own orientation.
ImageableArea ComputeImageableArea(const Printer& printer, const MediaSelection& media) {
    int64_t w = media.width, h = media.height;
    int64_t left = printer.marginLeft, top = printer.marginTop, right = printer.marginRight,
            bottom = printer.marginBottom;
    switch (media.orientation) {
        case 0:  // Landscape
            // With media 210000 by 297000 and margins left 5000, top 10000, right 6000, bottom
            // 12000, landscape gives a size of 297000 by 210000, origin 12000, 5000 and extent
            // 275000 by 199000.
            std::swap(w, h);
            std::tie(left, top, right, bottom) = std::tuple(printer.marginBottom, printer.marginLeft,
                                                            printer.marginTop, printer.marginRight);
            break;
        case 2:  // ReverseLandscape
            std::swap(w, h);
            std::tie(left, top, right, bottom) = std::tuple(printer.marginTop, printer.marginRight,
                                                            printer.marginBottom, printer.marginLeft);
            break;
        case 3:  // ReversePortrait
            std::tie(left, top, right, bottom) = std::tuple(printer.marginRight, printer.marginBottom,
                                                            printer.marginLeft, printer.marginTop);
            break;
        default:
            break;
    }
    ImageableArea a;
    a.sizeWidth = w;
    a.sizeHeight = h;
    // Margins may exceed a small sheet. A width of 8000 with margins of 5000 and 6000 gives origin
    // 5000 and extent 0 instead of a negative number.
    a.originWidth = std::min(left, w);
    a.originHeight = std::min(top, h);
    a.extentWidth = std::max<int64_t>(0, w - left - right);
    a.extentHeight = std::max<int64_t>(0, h - top - bottom);
    return a;
}

XmlDoc CapabilitiesFor(const Printer& printer, xmlDoc* ticket) {
    ImageableArea area = ComputeImageableArea(printer, SelectMedia(printer, ticket));
    // A deep copy, so that the edits below leave the printer's own document as it was for later
    // calls.
    XmlDoc doc(xmlCopyDoc(printer.capabilities.get(), 1));
    if (!doc) Fail(E_OUTOFMEMORY, "out of memory");
    xmlNode* root = xmlDocGetRootElement(doc.get());
    // Old answers go first, so that the one computed here is the only one. xmlFreeNode does not
    // detach a node from its parent, hence the unlinking before it.
    while (xmlNode* old = FindNamedPsfChild(root, "Property", QName{kPskUri, "PageImageableSize"})) {
        xmlUnlinkNode(old);
        xmlFreeNode(old);
    }
    xmlNs* psf = EnsureNs(root, kPsfUri, "psf");
    xmlNs* psk = EnsureNs(root, kPskUri, "psk");
    xmlNs* xsi = EnsureNs(root, kXsiUri, "xsi");
    xmlNs* xsd = EnsureNs(root, kXsdUri, "xsd");
    // libxml2 treats names inside attribute values as plain text and does not adjust their
    // prefixes, so they are built from the prefixes actually declared on the root.
    std::string pskPrefix = reinterpret_cast<const char*>(psk->prefix);
    std::string integerType = std::string(reinterpret_cast<const char*>(xsd->prefix)) + ":integer";
    auto property = [&](xmlNode* parent, const char* local) {
        xmlNode* p = xmlNewChild(parent, psf, X("Property"), nullptr);
        xmlNewProp(p, X("name"), X((pskPrefix + ":" + local).c_str()));
        return p;
    };
    auto integer = [&](xmlNode* parent, const char* local, int64_t value) {
        xmlNode* p = property(parent, local);
        std::string digits = std::to_string(value);
        xmlNode* v = xmlNewChild(p, psf, X("Value"), X(digits.c_str()));
        xmlNewNsProp(v, xsi, X("type"), X(integerType.c_str()));
    };
    xmlNode* size = property(root, "PageImageableSize");
    integer(size, "ImageableSizeWidth", area.sizeWidth);
    integer(size, "ImageableSizeHeight", area.sizeHeight);
    xmlNode* imageable = property(size, "ImageableArea");
    integer(imageable, "OriginWidth", area.originWidth);
    integer(imageable, "OriginHeight", area.originHeight);
    integer(imageable, "ExtentWidth", area.extentWidth);
    integer(imageable, "ExtentHeight", area.extentHeight);
    return doc;
}

}  // namespace pt
