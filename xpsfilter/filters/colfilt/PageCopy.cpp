// The SAX handler that re-emits a page into a duplicate, and the making of that duplicate.
#include "xpsfilter/filters/colfilt/PageCopy.h"

#include <cstdlib>
#include <string>

#include "platform/win32/win32.h"
#include "xpsfilter/filters/colfilt/CopyCollateFilter.h"
#include "xpsfilter/framework/HeapString.h"
#include "xpsfilter/framework/PartReference.h"
#include "xpsfilter/framework/StreamAdapters.h"
#include "xpsfilter/framework/XDException.h"

namespace {

// Called in the initializer list so that a null stream raises before the base class is constructed
// with it; a check in the constructor body would come too late.
IPrintWriteStream* CheckedStream(IPrintWriteStream* output) {
    if (!output) throw CXDException(E_POINTER);
    return output;
}

// The name from the SAX reader comes with a length and need not be null-terminated, so lengths are
// compared first. A null kept string has length 0 and matches an empty name without being
// dereferenced.
bool SameName(BSTR kept, const WCHAR* name, int length) {
    UINT keptLength = SysStringLen(kept);
    if (length < 0 || keptLength != static_cast<UINT>(length)) return false;
    for (int i = 0; i < length; ++i)
        if (kept[i] != name[i]) return false;
    return true;
}

}  // namespace

CPageCopyHandler::CPageCopyHandler(IPrintWriteStream* output)
    : CSaxMarkupWriter(CheckedStream(output)), startTagOpen(0) {}

CPageCopyHandler::~CPageCopyHandler() = default;

// Has to be called before the parse, since startElement resolves each reference against sourceName
// as it arrives.
void CPageCopyHandler::SetSourceUri(const WCHAR* pageUri) {
    sourceName = AbsolutePartName(pageUri);
}

HRESULT CPageCopyHandler::startDocument() { return WriteXmlDeclaration(); }

// The start tag is left without its ">" until the next event shows whether the element has
// children. For an element A holding an empty B the writes are "<A", then "><B", then "/>", then
// "</A>".
HRESULT CPageCopyHandler::startElement(const WCHAR*, int, const WCHAR*, int, const WCHAR* qName, int qNameLength,
                                       ISAXAttributes* attributes) {
    return ComBoundary([&]() -> HRESULT {
        elementName.Empty();
        if (qNameLength > 0) elementName.Attach(CountedBstr(qName, qNameLength));

        CHeapStringW markup;
        markup.EnsureBuffer();
        // The old flag belongs to the enclosing element, so it is read before being set for this
        // one.
        const bool closeParent = startTagOpen != 0;
        startTagOpen = 1;
        if (closeParent) markup.Append(u">");
        markup.Append(u"<");
        if (elementName) markup.Append(elementName);

        auto visit = [&](const WCHAR* name, int nameLength, const WCHAR* value, int valueLength) -> HRESULT {
            // The copy lives at the package root: its references name their parts absolutely.
            std::u16string storage;
            // The call may point value and valueLength at storage, which therefore has to live
            // until AppendAttribute has used them. The length test keeps a negative length from
            // becoming a huge size_t.
            HRESULT result = ValueWithPartNames(
                sourceName, std::u16string_view(qName, qNameLength > 0 ? static_cast<size_t>(qNameLength) : 0), name,
                nameLength, value, valueLength, "colfilt", &storage, &value, &valueLength);
            if (FAILED(result)) return result;
            AppendAttribute(markup, name, nameLength, value, valueLength);
            return S_OK;
        };
        HRESULT hr = ForEachAttribute(attributes, UnreadableValue::Fail, visit);
        if (FAILED(hr)) return hr;
        // The whole tag goes out in one write after the attributes succeeded, so a failing
        // attribute leaves no partial tag in the output.
        return WriteMarkup(&markup);
    });
}

HRESULT CPageCopyHandler::endElement(const WCHAR*, int, const WCHAR*, int, const WCHAR* qName, int qNameLength) {
    // The element is empty when no other start tag came after its own. The flag is read here
    // before it is reset; after the reset the parent's end event gets a full end tag.
    const bool empty = startTagOpen != 0 && SameName(elementName, qName, qNameLength);
    startTagOpen = 0;
    return ComBoundary([&]() -> HRESULT {
        CHeapStringW markup;
        markup.EnsureBuffer();
        AppendEndTag(markup, qName, qNameLength, empty);
        return WriteMarkup(&markup);
    });
}

// Takes the consumer from the filter and leaves the check of source to the other overload.
HRESULT CreateDuplicatePage(CCopyCollateFilter* filter, IFixedPage** duplicate, IFixedPage* source) {
    if (!duplicate) return E_POINTER;
    *duplicate = nullptr;
    if (!filter || !filter->GetConsumer()) return E_PENDING;
    return CreateDuplicatePage(filter->GetConsumer(), duplicate, source);
}

HRESULT CreateDuplicatePage(IXpsDocumentConsumer* consumer, IFixedPage** duplicate, IFixedPage* source) {
    if (!duplicate) return E_POINTER;
    *duplicate = nullptr;
    if (!consumer) return E_PENDING;
    if (!source) return E_POINTER;
    return ComBoundary([&]() -> HRESULT {
        // The random number is drawn before the tick count is taken.
        const unsigned random = static_cast<unsigned>(std::rand());
        // Copies made within one timer tick share the tick count, and the random number tells
        // their names apart. Ticks 5000 and random 41 give "/Pad_page_5000_41.xaml".
        const unsigned ticks = GetTickCount();
        CHeapStringW name;
        name.Format(u"/Pad_page_%u_%u.xaml", ticks, random);

        ComPtr<IFixedPage> page;
        ComPtr<IPrintWriteStream> output;
        HRESULT hr = consumer->GetNewEmptyPart(name.GetText(), IID_IFixedPage, reinterpret_cast<void**>(&page),
                                               &output);
        if (FAILED(hr)) return hr;
        // A success without a page or a stream counts as a failure, because both are used below.
        if (!page || !output) return E_POINTER;

        ComPtr<ISAXXMLReader> reader;
        hr = CoCreateInstance(CLSID_SAXXMLReader60, nullptr, CLSCTX_ALL, ISAXXMLReader::kIid,
                              reinterpret_cast<void**>(&reader));
        if (FAILED(hr)) return hr;
        if (!reader) return E_POINTER;

        // From here on the write stream is closed whatever happens.
        hr = ComBoundary([&]() -> HRESULT {
            ComPtr<CPageCopyHandler> handler;
            handler.Attach(new CPageCopyHandler(output));
            ComBstr sourceUri;
            // A source without a URI is no error: sourceName stays empty and its references are
            // copied unchanged.
            if (SUCCEEDED(source->GetUri(&sourceUri)) && sourceUri.Get()) handler->SetSourceUri(sourceUri.Get());
            HRESULT result = reader->putContentHandler(handler);
            if (SUCCEEDED(result)) {
                ComPtr<IPrintReadStream> input;
                result = source->GetStream(&input);
                if (SUCCEEDED(result) && !input) result = E_POINTER;
                if (SUCCEEDED(result)) {
                    ComPtr<ISequentialStream> adapter;
                    adapter.Attach(new CSequentialStreamAdapter(input));
                    // The reader's parse takes a VARIANT; the cast to IUnknown makes it one
                    // holding an object, which the reader queries for a stream.
                    ComVariant value(static_cast<IUnknown*>(adapter.Get()));
                    result = reader->parse(value);
                }
            }
            // The reader lets go of the handler, which writes the markup left.
            reader->putContentHandler(nullptr);
            // FinishParse receives the parse result and its return value replaces it, so a failure
            // while writing the remaining markup also fails the copy.
            result = handler->FinishParse(result);
            // The handler was built on output, so it is let go before the stream is closed below.
            handler = nullptr;
            return result;
        });
        HRESULT closed = output->Close();
        // A parse failure wins over a close failure, but either one keeps the page from the
        // caller; the ComPtr then releases it.
        if (FAILED(hr)) return hr;
        if (FAILED(closed)) return closed;
        *duplicate = page.Detach();
        return S_OK;
    });
}
