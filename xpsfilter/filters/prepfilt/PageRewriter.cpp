// The SAX handler that rewrites a page to its new size, with the transform and watermark.
#include "xpsfilter/filters/prepfilt/PageRewriter.h"

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <string>

#include "xpsfilter/filters/prepfilt/PageSettings.h"
#include "xpsfilter/filters/prepfilt/PageTransform.h"
#include "xpsfilter/filters/prepfilt/Watermark.h"
#include "xpsfilter/framework/HeapString.h"
#include "xpsfilter/framework/XDException.h"

namespace {

// Streams a page through SAX events and writes it back with changed tags, gathering the markup of
// each event in a string and handing it to the stream in one write. On the FixedPage start tag it
// reads the old size and boxes, passes them to the page transform and writes the opening canvases
// and any background watermark. Elements below the root are copied, with their start tags left
// open until the next event shows whether they have children. The FixedPage end tag closes what
// was opened, in reverse order. The transform and watermark are borrowed from the settings, so
// they must stay in place while a page is being parsed.
constexpr const WCHAR* kFixedPage = u"FixedPage";
constexpr const WCHAR* kFixedPageResources = u"FixedPage.Resources";
constexpr const WCHAR* kCanvasResources = u"Canvas.Resources";

// VarBstrCmp takes BSTRs, so the constant is copied into one for each call. No ignore flags are
// passed, so case counts in the comparison.
bool BstrEquals(BSTR left, const WCHAR* right) {
    ComBstr r(right);
    return VarBstrCmp(left, r, LOCALE_USER_DEFAULT, 0) == VARCMP_EQ;
}

// Runs while the base class is being initialized, before the later initializers dereference
// settings, so a null pointer raises E_POINTER instead of crashing.
IPrintWriteStream* CheckedStream(IPrintWriteStream* output, CPageSettings* settings) {
    if (!output || !settings) throw CXDException(E_POINTER);
    return output;
}

// True when a token starts with a decimal number (after white space).
bool HoldsNumber(const CHeapStringW& token) {
    // LeadingNumber returns 0 both for "0" and for text without a number, so ParseBox needs this
    // test to tell them apart. "-3", ".5" and "+.5" pass; "-." and "abc" do not.
    const WCHAR* text = token.GetText();
    size_t i = 0;
    const size_t length = token.GetLength();
    while (i < length && (text[i] == u' ' || (text[i] >= u'\t' && text[i] <= u'\r'))) ++i;
    if (i < length && (text[i] == u'+' || text[i] == u'-')) ++i;
    if (i < length && text[i] == u'.') ++i;
    return i < length && text[i] >= u'0' && text[i] <= u'9';
}

// Reads x, y, width and height from "x,y,w,h"; commas in a row count as one, numbers after the
// fourth are ignored. False, with the box left as it was, when the value does not hold four
// numbers.
bool ParseBox(const WCHAR* value, float box[4]) {
    CHeapStringW text(value ? value : u"");
    int position = 0;
    // Numbers are gathered here and copied to the box only once all four are read, which keeps a
    // half-read value such as "1,2,x,4" out of the caller's box.
    float numbers[4] = {0, 0, 0, 0};
    for (int i = 0; i < 4; ++i) {
        CHeapStringW token;
        try {
            // position carries the place in the text from one call to the next. For "1,2,3" the
            // fourth call raises E_INVALIDARG, which means a short box here; other errors are
            // passed on.
            text.Tokenize(token, u",", position);
        } catch (const CXDException& e) {
            if (e.hr != E_INVALIDARG) throw;
            return false;  // the text ended before the fourth number
        }
        if (token.GetLength() == 0 || !HoldsNumber(token)) return false;
        numbers[i] = LeadingNumber(token.GetText(), token.GetLength());
    }
    for (int i = 0; i < 4; ++i) box[i] = numbers[i];
    return true;
}

}  // namespace

float LeadingNumber(const WCHAR* text, size_t length) {
    if (!text) return 0.0f;
    size_t i = 0;
    while (i < length && (text[i] == u' ' || (text[i] >= u'\t' && text[i] <= u'\r'))) ++i;
    // The text is counted and may run on past length, while strtod needs a terminated string, so
    // the characters that can belong to a number are copied out first. "12.5px" gives "12.5"; for
    // "1-2" all three characters are copied and strtod stops after the 1.
    std::string digits;
    for (; i < length; ++i) {
        WCHAR c = text[i];
        if ((c >= u'0' && c <= u'9') || c == u'+' || c == u'-' || c == u'.' || c == u'e' || c == u'E')
            digits.push_back(static_cast<char>(c));
        else
            break;
    }
    // Without digits strtod returns 0. The range test that follows also turns overflow into 0:
    // "1e99" fits a double but exceeds FLT_MAX, and "1e999" becomes infinity.
    double number = std::strtod(digits.c_str(), nullptr);
    // A number that a float cannot hold counts as no number.
    if (!(std::fabs(number) <= FLT_MAX)) return 0.0f;
    return static_cast<float>(number);
}

// Takes raw pointers out of the settings once. The settings must therefore be read, and the
// watermark attached or dropped, before the rewriter is made; replacing either object later would
// leave these pointers dangling.
CPageRewriter::CPageRewriter(IPrintWriteStream* output, CPageSettings* settings)
    : CSaxMarkupWriter(CheckedStream(output, settings)),
      startTagOpen(0),
      watermark(settings->watermark.get()),
      pageTransform(settings->pageTransform.get()),
      resourcesWrapped(0) {}

CPageRewriter::~CPageRewriter() = default;

HRESULT CPageRewriter::startDocument() { return WriteXmlDeclaration(); }

HRESULT CPageRewriter::startElement(const WCHAR*, int, const WCHAR*, int, const WCHAR* qName, int qNameLength,
                                    ISAXAttributes* attributes) {
    return ComBoundary([&]() -> HRESULT {
        ComBstr name;
        // SAX passes names as a pointer and a length, without promising a terminator, so a counted
        // copy is made before any comparison.
        name.Attach(CountedBstr(qName, qNameLength));
        return StartElement(name, attributes);
    });
}

HRESULT CPageRewriter::StartElement(BSTR name, ISAXAttributes* attributes) {
    CHeapStringW markup;
    markup.EnsureBuffer();
    // The previous start tag had no child until now. Its ">" is written only here, so that
    // EndElement could still have closed it as an empty element.
    if (startTagOpen) markup.Append(u">");

    elementName.Empty();
    // A FixedPage.Resources element may not stand inside a Canvas, where the page's content now
    // lies. It becomes the dictionary of a new Canvas, giving "<Canvas><Canvas.Resources". That
    // Canvas stays open until the page ends, so the elements after the dictionary can still look
    // up its resources.
    if (BstrEquals(name, kFixedPageResources)) {
        markup.Append(u"<Canvas>");
        elementName.Attach(AllocBstrOrThrow(kCanvasResources));
        resourcesWrapped = 1;
    } else {
        elementName.Attach(CountedBstr(name, static_cast<int>(SysStringLen(name))));
    }
    markup.Append(u"<");
    markup.Append(elementName);
    startTagOpen = 1;
    const bool isRoot = BstrEquals(elementName, kFixedPage);

    float width = 0, height = 0;
    float contentBox[4] = {0, 0, 0, 0};
    float bleedBox[4] = {0, 0, 0, 0};
    bool hasContentBox = false, hasBleedBox = false;

    int count = 0;
    HRESULT hr = GetAttributeCount(attributes, &count);
    if (FAILED(hr)) return hr;
    HRESULT lastFailure = S_OK;  // failure of the attribute handled last
    for (int i = 0; i < count; ++i) {
        lastFailure = S_OK;
        const WCHAR* qualified = nullptr;
        int qualifiedLength = 0;
        hr = GetAttributeQName(attributes, i, &qualified, &qualifiedLength);
        if (FAILED(hr)) {
            lastFailure = hr;
            continue;
        }
        const WCHAR* value = nullptr;
        int valueLength = 0;
        if (FAILED(attributes->getValue(i, &value, &valueLength))) continue;

        try {
            ComBstr attributeName;
            attributeName.Attach(CountedBstr(qualified, qualifiedLength));
            ComBstr attributeValue;
            attributeValue.Attach(CountedBstr(value, valueLength));

            if (isRoot) {
                const bool isWidth = CHeapStringW::Compare(attributeName, u"Width") == 0;
                const bool isHeight = !isWidth && CHeapStringW::Compare(attributeName, u"Height") == 0;
                if (isWidth || isHeight) {
                    // The old size is kept for the transform and the watermark, while the
                    // attribute itself gets the new page's size.
                    float number = LeadingNumber(attributeValue, attributeValue.Length());
                    ComBstr newValue;
                    if (isWidth) {
                        width = number;
                        hr = pageTransform ? pageTransform->GetWidthText(&newValue) : S_OK;
                    } else {
                        height = number;
                        hr = pageTransform ? pageTransform->GetHeightText(&newValue) : S_OK;
                    }
                    if (FAILED(hr)) return hr;
                    // Without a transform, or with an empty text from it, the incoming value is
                    // written unchanged.
                    if (newValue.Length() > 0) attributeValue = newValue;
                } else if (BstrEquals(attributeName, u"ContentBox")) {
                    // Both boxes are taken out of the markup, readable or not, because their
                    // numbers refer to the incoming page's coordinates. An unreadable box leaves
                    // the flag false, and the whole page is used below.
                    hasContentBox = ParseBox(attributeValue, contentBox);
                    continue;
                } else if (BstrEquals(attributeName, u"BleedBox")) {
                    hasBleedBox = ParseBox(attributeValue, bleedBox);
                    continue;
                }
            }

            AppendAttribute(markup, attributeName.Get(), static_cast<int>(attributeName.Length()),
                            attributeValue.Get(), static_cast<int>(attributeValue.Length()));
        } catch (...) {
            lastFailure = HresultFromCaughtException();
        }
    }
    if (FAILED(lastFailure)) return lastFailure;

    if (isRoot) {
        // Done after the loop because attributes can come in any order, and the width and height
        // are complete only now. For a page of 816 by 1056 a missing box becomes 0,0,816,1056.
        if (!hasBleedBox) {
            bleedBox[2] = width;
            bleedBox[3] = height;
        }
        if (!hasContentBox) {
            contentBox[2] = width;
            contentBox[3] = height;
        }
        if (pageTransform) {
            // The source size must be set first: SetBleedBox and SetContentBox replace a box of
            // four zeros with the page rectangle built from it.
            pageTransform->SetSourceSize(width, height);
            pageTransform->SetBleedBox(bleedBox);
            pageTransform->SetContentBox(contentBox);
        }
        // The root's tag is closed at once because canvases and watermark markup may follow it as
        // children. The flag is cleared so that the next element does not add a second ">".
        markup.Append(u">");
        startTagOpen = 0;
        if (pageTransform) {
            ComBstr opener;
            HRESULT hr = pageTransform->GetOpenerText(&opener);
            if (FAILED(hr)) return hr;
            if (opener.Get()) markup.Append(opener.Get());
        }
        if (watermark) {
            // Built for a foreground watermark too, whose markup EndElement fetches later. It gets
            // the old page size because the watermark is written inside the transform's canvases
            // and is scaled and moved with the content.
            HRESULT hr = watermark->BuildMarkup(width, height);
            if (FAILED(hr)) return hr;
            if (watermark->IsBackground()) {
                ComBstr background;
                hr = watermark->GetMarkup(&background, 1);
                if (FAILED(hr)) return hr;
                if (background.Get()) markup.Append(background.Get());
            }
        }
    }
    return WriteMarkup(&markup);
}

HRESULT CPageRewriter::endElement(const WCHAR*, int, const WCHAR*, int, const WCHAR* qName, int qNameLength) {
    HRESULT hr = ComBoundary([&]() -> HRESULT {
        ComBstr name;
        name.Attach(CountedBstr(qName, qNameLength));
        return EndElement(name);
    });
    // Cleared only after EndElement has read it, and also when that failed. A parent that ends
    // next has had a child and needs a full end tag.
    startTagOpen = 0;
    return hr;
}

HRESULT CPageRewriter::EndElement(BSTR qualifiedName) {
    CHeapStringW markup;
    markup.EnsureBuffer();
    ComBstr name;
    // The same renaming as in StartElement, so that the end tag matches the start tag that was
    // written.
    if (BstrEquals(qualifiedName, kFixedPageResources))
        name = kCanvasResources;
    else
        name = qualifiedName;

    if (BstrEquals(name, kFixedPage)) {
        // Closing mirrors the opening order: first the resources' Canvas, then the transform's
        // canvases. The foreground watermark goes between them, after the content, so it is
        // painted on top yet still within the page transform.
        if (resourcesWrapped) markup.Append(u"</Canvas>");
        if (watermark && watermark->IsForeground()) {
            ComBstr foreground;
            // A foreground that cannot be fetched is left out and the page is still finished. A
            // missing closer is an error, since the canvases would stay open.
            if (SUCCEEDED(watermark->GetMarkup(&foreground, 0)) && foreground.Get()) markup.Append(foreground.Get());
        }
        if (pageTransform) {
            ComBstr closer;
            HRESULT hr = pageTransform->GetCloserText(&closer);
            if (FAILED(hr)) return hr;
            if (closer.Get()) markup.Append(closer.Get());
        }
        markup.Append(u"</FixedPage>\n");
    } else {
        // The short form needs both a start tag still open and the same name. For "<A><B/></A>", B
        // ends while its tag is open; that clears the flag, so A gets "</A>".
        AppendEndTag(markup, name.Get(), static_cast<int>(name.Length()),
                     startTagOpen && BstrEquals(name, elementName ? elementName.Get() : u""));
    }
    return WriteMarkup(&markup);
}
