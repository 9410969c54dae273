// A DOM document whose stream refuses what is written into it.
#include "tests/partloop/UnparsableDocument.h"

#include "xpsfilter/framework/UnknownImpl.h"

namespace partloop {

namespace {

// Takes every write and collects the bytes in the document's string, but from the first byte on it
// reports a parse error from Seek, Commit and Clone. A caller therefore learns of the bad content
// only when it goes on after writing, not from the write itself.
class UnparsableStream final : public CUnknownImpl<IStream> {
public:
    // Keeps the document that holds `data` alive.
    UnparsableStream(IUnknown* document, std::string* written)
        : CUnknownImpl<IStream>(IID_IStream), owner(document), data(written) {
        // `data` points into the document, so the document must not go away before the stream
        // does. This reference is given back in the destructor.
        owner->AddRef();
    }
    ~UnparsableStream() override { owner->Release(); }

    // Reports success with 0 bytes, which a reader takes as the end of the data.
    HRESULT Read(void*, ULONG, ULONG* read) override {
        if (read) *read = 0;
        return S_OK;
    }
    // The bytes are appended wherever the caller believes the position to be, and the full count
    // is reported, so a write loop runs to its end.
    HRESULT Write(const void* pv, ULONG cb, ULONG* written) override {
        data->append(static_cast<const char*>(pv), cb);
        if (written) *written = cb;
        return S_OK;
    }
    // Before anything is written this succeeds, so a caller may rewind the stream first. Rewinding
    // after the write is where the parse error shows.
    HRESULT Seek(LARGE_INTEGER, DWORD, ULARGE_INTEGER*) override { return Refused(); }
    // Succeeds without touching the collected bytes, so a caller may set a size before it writes.
    HRESULT SetSize(ULARGE_INTEGER) override { return S_OK; }
    HRESULT CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override { return E_NOTIMPL; }
    HRESULT Commit(DWORD) override { return Refused(); }
    HRESULT Revert() override { return E_NOTIMPL; }
    HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    HRESULT Stat(STATSTG*, DWORD) override { return E_NOTIMPL; }
    HRESULT Clone(IStream**) override { return Refused(); }

private:
    // The answer depends on the document's string and not on this stream. A second stream over the
    // same document refuses as well once the first has been given a byte.
    HRESULT Refused() const { return data->empty() ? S_OK : XML_E_PARSE_FAILED; }
    IUnknown* owner;
    // Not owned: it belongs to the document that `owner` keeps alive.
    std::string* data;
};

// Stands in for a DOM document of which only the stream is used. Everything but QueryInterface
// answers E_NOTIMPL, so code that takes another way to the content gets an error instead of a
// wrong result.
class UnparsableDocument final : public CUnknownImpl<IXMLDOMDocument2> {
public:
    UnparsableDocument() : CUnknownImpl<IXMLDOMDocument2>(IID_IXMLDOMDocument2) {}
    // Each IStream asked for is a new stream over the document.
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        // A null result pointer and all other interfaces are left to the base class; only IStream
        // is answered here.
        if (!ppv || riid != IID_IStream) return CUnknownImpl<IXMLDOMDocument2>::QueryInterface(riid, ppv);
        *ppv = static_cast<IStream*>(new UnparsableStream(this, &written));
        // No AddRef is needed, because the reference the new stream starts with goes to the
        // caller.
        return S_OK;
    }
    HRESULT get_nodeName(BSTR*) override { return E_NOTIMPL; }
    HRESULT get_nodeValue(VARIANT*) override { return E_NOTIMPL; }
    HRESULT put_nodeValue(VARIANT) override { return E_NOTIMPL; }
    HRESULT get_nodeType(DOMNodeType*) override { return E_NOTIMPL; }
    HRESULT get_parentNode(IXMLDOMNode**) override { return E_NOTIMPL; }
    HRESULT get_childNodes(IXMLDOMNodeList**) override { return E_NOTIMPL; }
    HRESULT get_firstChild(IXMLDOMNode**) override { return E_NOTIMPL; }
    HRESULT get_lastChild(IXMLDOMNode**) override { return E_NOTIMPL; }
    HRESULT get_previousSibling(IXMLDOMNode**) override { return E_NOTIMPL; }
    HRESULT get_nextSibling(IXMLDOMNode**) override { return E_NOTIMPL; }
    HRESULT get_attributes(IXMLDOMNamedNodeMap**) override { return E_NOTIMPL; }
    HRESULT insertBefore(IXMLDOMNode*, VARIANT, IXMLDOMNode**) override { return E_NOTIMPL; }
    HRESULT replaceChild(IXMLDOMNode*, IXMLDOMNode*, IXMLDOMNode**) override { return E_NOTIMPL; }
    HRESULT removeChild(IXMLDOMNode*, IXMLDOMNode**) override { return E_NOTIMPL; }
    HRESULT appendChild(IXMLDOMNode*, IXMLDOMNode**) override { return E_NOTIMPL; }
    HRESULT hasChildNodes(VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT get_ownerDocument(IXMLDOMDocument**) override { return E_NOTIMPL; }
    HRESULT cloneNode(VARIANT_BOOL, IXMLDOMNode**) override { return E_NOTIMPL; }
    HRESULT get_nodeTypeString(BSTR*) override { return E_NOTIMPL; }
    HRESULT get_text(BSTR*) override { return E_NOTIMPL; }
    HRESULT put_text(BSTR) override { return E_NOTIMPL; }
    HRESULT get_specified(VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT get_nodeTypedValue(VARIANT*) override { return E_NOTIMPL; }
    HRESULT put_nodeTypedValue(VARIANT) override { return E_NOTIMPL; }
    HRESULT get_dataType(VARIANT*) override { return E_NOTIMPL; }
    HRESULT put_dataType(BSTR) override { return E_NOTIMPL; }
    HRESULT get_xml(BSTR*) override { return E_NOTIMPL; }
    HRESULT selectNodes(BSTR, IXMLDOMNodeList**) override { return E_NOTIMPL; }
    HRESULT selectSingleNode(BSTR, IXMLDOMNode**) override { return E_NOTIMPL; }
    HRESULT get_parsed(VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT get_namespaceURI(BSTR*) override { return E_NOTIMPL; }
    HRESULT get_prefix(BSTR*) override { return E_NOTIMPL; }
    HRESULT get_baseName(BSTR*) override { return E_NOTIMPL; }
    HRESULT get_documentElement(IXMLDOMElement**) override { return E_NOTIMPL; }
    HRESULT putref_documentElement(IXMLDOMElement*) override { return E_NOTIMPL; }
    HRESULT createElement(BSTR, IXMLDOMElement**) override { return E_NOTIMPL; }
    HRESULT createDocumentFragment(IXMLDOMDocumentFragment**) override { return E_NOTIMPL; }
    HRESULT createTextNode(BSTR, IXMLDOMText**) override { return E_NOTIMPL; }
    HRESULT createComment(BSTR, IXMLDOMComment**) override { return E_NOTIMPL; }
    HRESULT createCDATASection(BSTR, IXMLDOMCDATASection**) override { return E_NOTIMPL; }
    HRESULT createProcessingInstruction(BSTR, BSTR, IXMLDOMProcessingInstruction**) override { return E_NOTIMPL; }
    HRESULT createAttribute(BSTR, IXMLDOMAttribute**) override { return E_NOTIMPL; }
    HRESULT getElementsByTagName(BSTR, IXMLDOMNodeList**) override { return E_NOTIMPL; }
    HRESULT createNode(VARIANT, BSTR, BSTR, IXMLDOMNode**) override { return E_NOTIMPL; }
    HRESULT load(VARIANT, VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT get_readyState(LONG*) override { return E_NOTIMPL; }
    HRESULT get_parseError(IXMLDOMParseError**) override { return E_NOTIMPL; }
    HRESULT get_async(VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT put_async(VARIANT_BOOL) override { return E_NOTIMPL; }
    HRESULT loadXML(BSTR, VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT save(VARIANT) override { return E_NOTIMPL; }
    HRESULT get_validateOnParse(VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT put_validateOnParse(VARIANT_BOOL) override { return E_NOTIMPL; }
    HRESULT get_resolveExternals(VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT put_resolveExternals(VARIANT_BOOL) override { return E_NOTIMPL; }
    HRESULT get_preserveWhiteSpace(VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT put_preserveWhiteSpace(VARIANT_BOOL) override { return E_NOTIMPL; }
    HRESULT setProperty(BSTR, VARIANT) override { return E_NOTIMPL; }
    HRESULT getProperty(BSTR, VARIANT*) override { return E_NOTIMPL; }

    // Shared by all streams of this document and not cleared anywhere, so a document that was
    // written to once keeps refusing.
    std::string written;  // what the document's streams were given
};

}  // namespace

// The caller receives the first reference and has to release it, for example by attaching it to a
// ComPtr.
IXMLDOMDocument2* NewUnparsableDocument() { return new UnparsableDocument; }

const std::string& WrittenInto(IXMLDOMDocument2* unparsable) {
    // The cast is not checked at run time, so the pointer must come from NewUnparsableDocument.
    // The returned reference is valid only as long as that document lives.
    return static_cast<UnparsableDocument*>(unparsable)->written;
}

}  // namespace partloop
