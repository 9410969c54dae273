// The SAX markup writer base, its buffer and flush, and the page handlers' helpers.
#include "xpsfilter/framework/SaxMarkupWriter.h"

#include "xpsfilter/framework/StreamWriters.h"
#include "xpsfilter/framework/Utf8Buffer.h"
#include "xpsfilter/framework/XDException.h"

CSaxMarkupWriter::CSaxMarkupWriter(IPrintWriteStream* output)
    : CUnknownImpl<ISAXContentHandler>(IID_ISAXContentHandler), output(output) {}

CSaxMarkupWriter::~CSaxMarkupWriter() { Flush(); }

HRESULT CSaxMarkupWriter::putDocumentLocator(ISAXLocator*) { return S_OK; }
HRESULT CSaxMarkupWriter::startDocument() { return S_OK; }
HRESULT CSaxMarkupWriter::endDocument() { return S_OK; }
HRESULT CSaxMarkupWriter::startPrefixMapping(const WCHAR*, int, const WCHAR*, int) { return S_OK; }
HRESULT CSaxMarkupWriter::endPrefixMapping(const WCHAR*, int) { return S_OK; }
HRESULT CSaxMarkupWriter::startElement(const WCHAR*, int, const WCHAR*, int, const WCHAR*, int, ISAXAttributes*) {
    return S_OK;
}
HRESULT CSaxMarkupWriter::endElement(const WCHAR*, int, const WCHAR*, int, const WCHAR*, int) { return S_OK; }
HRESULT CSaxMarkupWriter::characters(const WCHAR*, int) { return S_OK; }
HRESULT CSaxMarkupWriter::ignorableWhitespace(const WCHAR*, int) { return S_OK; }
HRESULT CSaxMarkupWriter::processingInstruction(const WCHAR*, int, const WCHAR*, int) { return S_OK; }
HRESULT CSaxMarkupWriter::skippedEntity(const WCHAR*, int) { return S_OK; }

HRESULT CSaxMarkupWriter::WriteMarkup(const CHeapStringW* markup) {
    if (!markup) return E_POINTER;
    HRESULT hr = S_OK;
    // The length is tested before the append, so the buffer can pass the threshold by the whole of
    // the last piece. At exactly 0x4ffff characters nothing is flushed; a piece of 100 then makes
    // it 0x50063, and the next call flushes.
    if (buffer.GetLength() > kMarkupFlushThreshold) hr = Flush();
    try {
        buffer.Append(*markup);
    } catch (...) {
        return HresultFromCaughtException();
    }
    return hr;
}

HRESULT CSaxMarkupWriter::WriteMarkupText(const WCHAR* markup) {
    if (!markup) return E_POINTER;
    // WriteMarkup catches its own exceptions; this block is for the temporary string, whose
    // allocation can fail.
    try {
        CHeapStringW text(markup);
        return WriteMarkup(&text);
    } catch (...) {
        return HresultFromCaughtException();
    }
}

HRESULT CSaxMarkupWriter::Flush() {
    HRESULT hr;
    try {
        CUtf8Buffer utf8(&buffer);
        BYTE* bytes = nullptr;
        ULONG count = 0;
        hr = utf8.Convert(&bytes, &count);
        if (SUCCEEDED(hr) && output) {
            ULONG written = 0;
            hr = output->WriteBytes(bytes, count, &written);
            // A stream that takes only part of the bytes gets the rest rather than losing it.
            if (SUCCEEDED(hr) && written < count) {
                ULONG more = 0;
                // If 600 of 1000 bytes were taken, this offers the other 400, starting at bytes +
                // 600.
                hr = WriteAllBytes(output.Get(), bytes + written, count - written, &more);
            }
        }
    } catch (...) {
        hr = HresultFromCaughtException();
    }
    // Emptied after a failure as well, so a later flush or the destructor does not send the same
    // text twice. The failed text is gone, and hr is the only sign of it.
    buffer.Empty();
    return hr;
}

HRESULT CSaxMarkupWriter::FinishParse(HRESULT parsed) {
    // The empty buffer is sorted out here because Flush would answer E_FAIL for it and turn a good
    // parse into a failed one.
    if (FAILED(parsed) || buffer.GetLength() == 0) return parsed;
    HRESULT hr = Flush();
    return FAILED(hr) ? hr : parsed;
}

HRESULT CSaxMarkupWriter::WriteXmlDeclaration() {
    return WriteMarkupText(u"<?xml version=\"1.0\" encoding=\"utf-8\"?>");
}

BSTR CountedBstr(const WCHAR* text, int length) {
    if (length < 0 || (!text && length > 0)) throw CXDException(E_INVALIDARG);
    // Copies exactly `length` characters and adds the terminator that SAX text may lack. The
    // caller owns the result and must free it, as AppendAttribute does by attaching it to a
    // ComBstr.
    BSTR s = SysAllocStringLen(text ? text : u"", static_cast<UINT>(length));
    if (!s) throw CXDException(E_OUTOFMEMORY);
    return s;
}

bool NameIs(const WCHAR* name, int length, const WCHAR* expected) {
    size_t n = CHeapStringW::TextLength(expected);
    // Comparing the lengths first keeps "PathGeometry" from matching "Path". A null name matches
    // only an empty expected text.
    if (length < 0 || static_cast<size_t>(length) != n || (n > 0 && !name)) return false;
    for (size_t i = 0; i < n; ++i)
        if (name[i] != expected[i]) return false;
    return true;
}

HRESULT GetAttributeCount(ISAXAttributes* attributes, int* count) {
    if (!count) return E_POINTER;
    *count = 0;
    return attributes ? attributes->getLength(count) : S_OK;
}

HRESULT GetAttributeQName(ISAXAttributes* attributes, int index, const WCHAR** qName, int* qNameLength) {
    if (!attributes || !qName || !qNameLength) return E_POINTER;
    const WCHAR* uri = nullptr;
    const WCHAR* local = nullptr;
    int uriLength = 0, localLength = 0;
    return attributes->getName(index, &uri, &uriLength, &local, &localLength, qName, qNameLength);
}

void CSaxMarkupWriter::AppendAttribute(CHeapStringW& markup, const WCHAR* name, int nameLength, const WCHAR* value,
                                       int valueLength) {
    ComBstr attributeName;
    attributeName.Attach(CountedBstr(name, nameLength));
    BSTR escaped = CountedBstr(value, valueLength);
    // On failure `escaped` still holds the unescaped copy. It is attached before hr is tested, so
    // that the string is freed also when the exception is raised.
    HRESULT hr = EscapeXml(&escaped);
    ComBstr attributeValue;
    attributeValue.Attach(escaped);
    if (FAILED(hr)) throw CXDException(hr);

    CHeapStringW piece;
    // The 4 stands for the blank, the equals sign and the two quotes: name "Width" with value "10"
    // reserves 5 + 2 + 4 = 11 characters. The piece is built apart and appended whole, so a
    // failure on the way leaves markup untouched.
    piece.Reserve(static_cast<size_t>(attributeName.Length()) + attributeValue.Length() + 4);
    piece.Append(u" ");
    piece.Append(attributeName.Get());
    piece.Append(u"=\"");
    piece.Append(attributeValue.Get());
    piece.Append(u"\"");
    markup.Append(piece);
}

void CSaxMarkupWriter::AppendEndTag(CHeapStringW& markup, const WCHAR* name, int nameLength, bool childless) {
    if (childless) {
        markup.Append(u"/>");
        return;
    }
    markup.Append(u"</");
    if (name && nameLength > 0) markup.Append(CHeapStringW(name, nameLength));
    markup.Append(u">");
}

HRESULT EscapeXml(BSTR* text) {
    if (!text) return E_POINTER;
    UINT length = SysStringLen(*text);
    if (length == 0) return S_OK;
    // Most values hold nothing to escape: then the text stays as it is.
    bool plain = true;
    for (UINT i = 0; i < length && plain; ++i) {
        WCHAR c = (*text)[i];
        // A 0 character also leads to the rebuild below, which works on 0-terminated text and so
        // ends at that character.
        plain = c != 0 && c != u'&' && c != u'<' && c != u'>' && c != u'"' && c != u'\'';
    }
    if (plain) return S_OK;
    try {
        CHeapStringW escaped(*text);
        // The ampersand has to come first, or it would escape the entities made by the other
        // steps. "a<b&c" becomes "a<b&amp;c" and then "a&lt;b&amp;c"; in the reverse order the
        // "&lt;" would turn into "&amp;lt;". Entities already in the text are escaped once more.
        escaped.Replace(u"&", u"&amp;");
        escaped.Replace(u"<", u"&lt;");
        escaped.Replace(u">", u"&gt;");
        escaped.Replace(u"\"", u"&quot;");
        escaped.Replace(u"'", u"&apos;");
        // Allocated before the old string is freed, so a failure here still leaves the caller a
        // valid BSTR.
        BSTR result = AllocBstrOrThrow(escaped.GetText());
        SysFreeString(*text);
        *text = result;
        return S_OK;
    } catch (...) {
        return HresultFromCaughtException();
    }
}
