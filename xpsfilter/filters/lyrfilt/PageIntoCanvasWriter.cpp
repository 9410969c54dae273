// The page-into-canvas SAX handler, the page handlers' name helpers, the page parse driver.
#include "xpsfilter/filters/lyrfilt/PageIntoCanvasWriter.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "xpsfilter/framework/HeapString.h"
#include "xpsfilter/framework/PartReference.h"
#include "xpsfilter/framework/StreamAdapters.h"
#include "xpsfilter/framework/XDException.h"

namespace lyrfilt_detail {

// The caller owns the returned BSTR and has to attach or free it. The writers pass both start and
// end tag names through here, so a renamed element gets the same name in both of its tags.
BSTR ElementNameBstr(const WCHAR* qName, int qNameLength) {
    BSTR name = CountedBstr(qName, qNameLength);
    if (WideCompare(name, u"FixedPage.Resources") == 0) {
        // The first copy is freed before the replacement is requested, so nothing leaks if
        // AllocBstrOrThrow throws.
        SysFreeString(name);
        name = AllocBstrOrThrow(u"Canvas.Resources");
    }
    return name;
}

bool SameElementName(BSTR a, const WCHAR* b) {
    // A null name matches nothing, not even another null, so elementName can be compared before
    // any element has set it.
    if (!a || !b) return false;
    ComBstr other(b);
    return VarBstrCmp(a, other.Get(), LOCALE_USER_DEFAULT, 0) == VARCMP_EQ;
}

// Copies the characters a number may hold into a narrow buffer and lets from_chars read the
// longest valid number at its start. "12.5in" collects "12.5" and gives 12.5; "1.5em" collects
// "1.5e" and still gives 1.5, since an exponent without digits is not consumed. Text that starts
// with no number gives 0.
float LeadingNumber(const WCHAR* text, int length) {
    if (!text || length <= 0) return 0.0f;
    int i = 0;
    while (i < length && (text[i] == u' ' || text[i] == u'\t' || text[i] == u'\n' || text[i] == u'\r')) ++i;
    // Only the characters a decimal number can hold; the rest ends it.
    std::string digits;
    for (; i < length; ++i) {
        WCHAR c = text[i];
        bool numberChar = (c >= u'0' && c <= u'9') || c == u'.' || c == u'-' || c == u'+' || c == u'e' || c == u'E';
        if (!numberChar) break;
        digits.push_back(static_cast<char>(c));
    }
    const char* begin = digits.data();
    const char* end = begin + digits.size();
    // from_chars accepts a leading minus but not a leading plus, so "+8" would otherwise be read
    // as no number.
    if (begin != end && *begin == '+') ++begin;
    double value = 0.0;
    // from_chars ignores the locale, so the point stays the decimal separator on systems that
    // write a comma.
    auto result = std::from_chars(begin, end, value, std::chars_format::general);
    // A number that a float cannot hold counts as no number.
    if (result.ec != std::errc() || !(std::fabs(value) <= FLT_MAX)) return 0.0f;
    return static_cast<float>(value);
}

bool ReadPageSize(const WCHAR* name, int nameLength, const WCHAR* value, int valueLength, float* width,
                  float* height) {
    if (NameIs(name, nameLength, u"Width")) {
        *width = LeadingNumber(value, valueLength);
        return true;
    }
    if (NameIs(name, nameLength, u"Height")) {
        *height = LeadingNumber(value, valueLength);
        return true;
    }
    return false;
}

}  // namespace lyrfilt_detail

using namespace lyrfilt_detail;

namespace {

// Called from the base class initializer, so a null argument is refused before the base ever
// receives the stream.
IPrintWriteStream* CheckedOutput(IPrintWriteStream* output, CPlacementMatrix* placement) {
    if (!output || !placement) throw CXDException(E_PENDING);
    return output;
}

// SAX names are counted and need not end in a null, so the length is checked before any character
// is read. The plain name "xmlns" is shorter than the prefix "xmlns:" and does not match.
bool NameStartsWith(const WCHAR* name, int length, const WCHAR* prefix) {
    size_t n = CHeapStringW::TextLength(prefix);
    if (length < 0 || static_cast<size_t>(length) < n) return false;
    for (size_t i = 0; i < n; ++i)
        if (name[i] != prefix[i]) return false;
    return true;
}

}  // namespace

CPageIntoCanvasWriter::CPageIntoCanvasWriter(IPrintWriteStream* output, CPlacementMatrix* placementMatrix)
    : CSaxMarkupWriter(CheckedOutput(output, placementMatrix)),
      startTagOpen(false),
      placement(placementMatrix) {}

CPageIntoCanvasWriter::~CPageIntoCanvasWriter() = default;

void CPageIntoCanvasWriter::SetSourceUri(const WCHAR* pageUri) {
    sourceName = AbsolutePartName(pageUri);
}

HRESULT CPageIntoCanvasWriter::startElement(const WCHAR*, int, const WCHAR*, int, const WCHAR* qName, int qNameLength,
                                            ISAXAttributes* attributes) {
    // The helpers report failure by throwing, and a C++ exception must not unwind through the SAX
    // reader that calls this method, so the whole body runs inside ComBoundary.
    return ComBoundary([&]() -> HRESULT {
        ComBstr name;
        name.Attach(ElementNameBstr(qName, qNameLength));
        const bool root = SameElementName(name.Get(), u"FixedPage");

        // The output of one event is gathered here and written by the single WriteMarkup at the
        // end, so an error on the way writes no part of the element.
        CHeapStringW markup;
        markup.EnsureBuffer();
        // A start tag is left without its end until the next event shows whether the element has
        // content. A child arriving here means that it has, so the parent's tag is closed first.
        if (startTagOpen) markup.Append(u">");

        elementName.Empty();
        // endElement compares this name with the one being closed to choose between "/>" and a
        // full end tag.
        elementName.Attach(AllocBstrOrThrow(name.Get()));

        if (!root) {
            markup.Append(u"<");
            markup.Append(name.Get());
            startTagOpen = true;
        }

        float width = 0.0f;
        float height = 0.0f;
        std::vector<std::pair<std::u16string, std::u16string>> declarations;
        auto visit = [&](const WCHAR* attributeName, int nameLength, const WCHAR* value, int valueLength) -> HRESULT {
            if (root) {
                // The root's attributes are only collected here, because the canvas tag needs the
                // transform and clip first and those depend on values known after the loop. Width
                // and Height feed the fallback clip, prefixed namespace declarations are kept for
                // the canvas, and the rest is dropped.
                if (!ReadPageSize(attributeName, nameLength, value, valueLength, &width, &height) &&
                    NameStartsWith(attributeName, nameLength, u"xmlns:"))
                    declarations.emplace_back(std::u16string(attributeName, static_cast<size_t>(nameLength)),
                                              std::u16string(value ? value : u"", value ? valueLength : 0));
                return S_OK;
            }
            // The call below may point value at text held in storage, so storage has to live until
            // AppendAttribute has copied it.
            std::u16string storage;
            HRESULT result = ValueWithPartNames(sourceName, std::u16string_view(name.Get(), name.Length()),
                                                attributeName, nameLength, value, valueLength, "lyrfilt", &storage,
                                                &value, &valueLength);
            if (FAILED(result)) return result;
            AppendAttribute(markup, attributeName, nameLength, value, valueLength);
            return S_OK;
        };
        HRESULT hr = ForEachAttribute(attributes, UnreadableValue::Skip, visit);
        if (FAILED(hr)) return hr;

        if (root) {
            ComBstr transform;
            // Without a transform the page cannot be placed, so a failure or a null text ends the
            // element with an error. A missing clip is tolerated below.
            hr = placement->GetTransformText(&transform);
            if (FAILED(hr)) return hr;
            if (!transform.Get()) return E_POINTER;

            ComBstr clip;
            CHeapStringW clipText;
            if (SUCCEEDED(placement->GetClipText(&clip)) && clip.Get()) {
                clipText = clip.Get();
            } else {
                // The fallback clip is the page's own rectangle. Canvas attributes are in the
                // coordinates that RenderTransform maps, so the size is used unscaled: 816 by 1056
                // gives "M 0,0 L 816.00,0 L 816.00,1056.00 L 0,1056.00 Z". A Width or Height that
                // was absent counts as 0.
                clipText.Format(u"M 0,0 L %.2f,0 L %.2f,%.2f L 0,%.2f Z", static_cast<double>(width),
                                static_cast<double>(width), static_cast<double>(height), static_cast<double>(height));
            }

            CHeapStringW canvas;
            canvas.Format(u"<Canvas RenderTransform=\"%s\" Clip=\"%s\"", transform.Get(), clipText.GetText());
            markup.Append(canvas.GetText());
            for (const auto& [declName, declValue] : declarations)
                AppendAttribute(markup, declName.c_str(), static_cast<int>(declName.size()), declValue.c_str(),
                                static_cast<int>(declValue.size()));
            markup.Append(u">");
            // The canvas tag is closed; a parent tag that was open has been closed above.
            startTagOpen = false;
        }
        return WriteMarkup(&markup);
    });
}

HRESULT CPageIntoCanvasWriter::endElement(const WCHAR*, int, const WCHAR*, int, const WCHAR* qName, int qNameLength) {
    return ComBoundary([&]() -> HRESULT {
        ComBstr name;
        name.Attach(ElementNameBstr(qName, qNameLength));
        CHeapStringW markup;
        markup.EnsureBuffer();
        // The canvas start tag was completed in startElement, so even an empty page needs the full
        // end tag. startTagOpen is already false here, as each child's end has cleared it.
        if (SameElementName(name.Get(), u"FixedPage")) {
            markup.Append(u"</Canvas>");
        } else {
            // The short form is right only if nothing came after the start tag. For <A><B/></A>, B
            // ends with the flag set and gets "/>"; the flag is then cleared, so A gets "</A>".
            AppendEndTag(markup, name.Get(), static_cast<int>(name.Length()),
                         startTagOpen && SameElementName(elementName, name.Get()));
            startTagOpen = false;
        }
        return WriteMarkup(&markup);
    });
}

HRESULT ParsePageMarkup(IFixedPage* page, ISAXContentHandler* handler) {
    if (!page || !handler) return E_POINTER;
    return ComBoundary([&]() -> HRESULT {
        ComPtr<IPrintReadStream> input;
        HRESULT hr = page->GetStream(&input);
        if (FAILED(hr)) return hr;
        if (!input) return E_POINTER;

        ComPtr<ISequentialStream> adapter;
        // Attach takes over the reference the new object starts with; assigning it would add a
        // second one and leak the adapter.
        adapter.Attach(new (std::nothrow) CSequentialStreamAdapter(input));
        if (!adapter) return E_OUTOFMEMORY;

        ComPtr<ISAXXMLReader> reader;
        // COM must already be initialized on the calling thread.
        hr = CoCreateInstance(CLSID_SAXXMLReader60, nullptr, CLSCTX_ALL, IID_ISAXXMLReader,
                              reinterpret_cast<void**>(&reader));
        if (FAILED(hr)) return hr;
        if (!reader) return E_POINTER;

        hr = reader->putContentHandler(handler);
        if (FAILED(hr)) return hr;

        // The reader takes its input as a VARIANT, here one holding the stream as IUnknown.
        // Parsing is synchronous, so the variant can be cleared as soon as parse returns.
        ComVariant source(static_cast<IUnknown*>(adapter.Get()));
        hr = reader->parse(source);
        source.Clear();
        return hr;
    });
}
