// Base of the SAX content handlers that rewrite page markup: every callback answers S_OK and
// does nothing; derived handlers emit markup with WriteMarkup, which collects it and writes it
// to the part's write stream as UTF-8 in large pieces.
#pragma once

#include "platform/pipeline/interfaces.h"
#include "platform/xml/msxml.h"
#include "xpsfilter/framework/HeapString.h"
#include "xpsfilter/framework/UnknownImpl.h"

// The buffer is written out once it holds more than this many characters (at the start of the
// next WriteMarkup) and when the writer is destroyed.
constexpr int kMarkupFlushThreshold = 0x4ffff;

class CSaxMarkupWriter : public CUnknownImpl<ISAXContentHandler> {
public:
    // output may be null: the markup is then discarded at each flush.
    explicit CSaxMarkupWriter(IPrintWriteStream* output);
    // Flushes what is left (a failure there cannot be reported): a handler calls FinishParse
    // after its parse, or is released before its write stream is closed.
    ~CSaxMarkupWriter() override;

    HRESULT putDocumentLocator(ISAXLocator* locator) override;
    HRESULT startDocument() override;
    HRESULT endDocument() override;
    HRESULT startPrefixMapping(const WCHAR* prefix, int prefixLength, const WCHAR* uri, int uriLength) override;
    HRESULT endPrefixMapping(const WCHAR* prefix, int prefixLength) override;
    HRESULT startElement(const WCHAR* namespaceUri, int namespaceUriLength, const WCHAR* localName,
                         int localNameLength, const WCHAR* qName, int qNameLength,
                         ISAXAttributes* attributes) override;
    HRESULT endElement(const WCHAR* namespaceUri, int namespaceUriLength, const WCHAR* localName,
                       int localNameLength, const WCHAR* qName, int qNameLength) override;
    HRESULT characters(const WCHAR* chars, int charsLength) override;
    HRESULT ignorableWhitespace(const WCHAR* chars, int charsLength) override;
    HRESULT processingInstruction(const WCHAR* target, int targetLength, const WCHAR* data,
                                  int dataLength) override;
    HRESULT skippedEntity(const WCHAR* name, int nameLength) override;

    // Appends markup; flushes first when the buffer holds more than 0x4ffff characters and
    // returns the flush's result (the text is appended also when the flush failed). E_POINTER
    // for null; E_OUTOFMEMORY when the text cannot be appended.
    HRESULT WriteMarkup(const CHeapStringW* markup);
    // The same for a plain 0-terminated text.
    HRESULT WriteMarkupText(const WCHAR* markup);
    // Converts the buffer to UTF-8 and writes it to the output (dropped without one); the buffer
    // is emptied whatever happened. E_FAIL for an empty buffer.
    HRESULT Flush();
    // For a handler whose parse ended with `parsed`: after a successful parse the markup left
    // in the buffer is flushed and a failing flush is the result (an empty buffer is fine);
    // a failed parse is returned as it is.
    HRESULT FinishParse(HRESULT parsed);
    // "<?xml version="1.0" encoding="utf-8"?>", no line break; the page handlers' startDocument.
    HRESULT WriteXmlDeclaration();

protected:
    // Characters waiting in the buffer.
    size_t BufferedLength() const { return static_cast<size_t>(buffer.GetLength()); }

    // Pieces of the markup that the page handlers write back.
    // Appends  name="value"  with a blank before it and the value escaped with EscapeXml; on a
    // failure (raised as CXDException, as by CountedBstr) markup is left as it was.
    static void AppendAttribute(CHeapStringW& markup, const WCHAR* name, int nameLength, const WCHAR* value,
                                int valueLength);
    // Closes an element: "/>" when it is childless (its start tag still open), else "</", the
    // counted name and ">".
    static void AppendEndTag(CHeapStringW& markup, const WCHAR* name, int nameLength, bool childless);

    ComPtr<IPrintWriteStream> output;

private:
    CHeapStringW buffer;
};

// Escapes &, <, >, " and ' of *text (in that order) as entities and replaces *text with a new
// BSTR. An empty or null string stays as it is. E_POINTER for a null pointer; on failure the
// caller's string is left as it was.
HRESULT EscapeXml(BSTR* text);

// A BSTR copy of a counted SAX text (an empty text gives an empty BSTR). Raises CXDException:
// E_INVALIDARG for a negative length or a null text with a length, E_OUTOFMEMORY.
BSTR CountedBstr(const WCHAR* text, int length);
// Whole, case-sensitive comparison of a counted SAX name with a 0-terminated one.
bool NameIs(const WCHAR* name, int length, const WCHAR* expected);
// The number of attributes in *count: 0 for null attributes, else getLength's result.
HRESULT GetAttributeCount(ISAXAttributes* attributes, int* count);
// The qualified name of attribute `index` (getName without its namespace and local name).
HRESULT GetAttributeQName(ISAXAttributes* attributes, int index, const WCHAR** qName, int* qNameLength);

// What a walk over the attributes does with one whose value cannot be read.
enum class UnreadableValue { Skip, Fail };

// Calls visit(name, nameLength, value, valueLength), an HRESULT, for each attribute in the
// reader's order. A failure to count or to name the attributes, of a value read with
// UnreadableValue::Fail, or of visit ends the walk and is the result.
template <class Visit>
HRESULT ForEachAttribute(ISAXAttributes* attributes, UnreadableValue unreadable, Visit&& visit) {
    int count = 0;
    HRESULT hr = GetAttributeCount(attributes, &count);
    if (FAILED(hr)) return hr;
    for (int i = 0; i < count; ++i) {
        const WCHAR* name = nullptr;
        int nameLength = 0;
        hr = GetAttributeQName(attributes, i, &name, &nameLength);
        if (FAILED(hr)) return hr;
        const WCHAR* value = nullptr;
        int valueLength = 0;
        hr = attributes->getValue(i, &value, &valueLength);
        if (FAILED(hr)) {
            if (unreadable == UnreadableValue::Skip) continue;
            return hr;
        }
        hr = visit(name, nameLength, value, valueLength);
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}
