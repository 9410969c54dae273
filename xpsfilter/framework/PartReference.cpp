// Resolving the part references of page markup against the page's own part name.
#include "xpsfilter/framework/PartReference.h"

#include "platform/pipeline/package/part_reference.h"
#include "xpsfilter/framework/DebugTrace.h"
#include "xpsfilter/framework/XDException.h"

namespace {

// The four white-space characters of XML; other Unicode spaces count as part of a word.
bool IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r'; }

// For trace text only: each UTF-16 unit outside ASCII becomes '?', so a surrogate pair gives two.
std::string Narrow(std::u16string_view text) {
    std::string out;
    for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
}

// Kept as it stands: nothing to resolve, or not a part of this package.
bool KeptAsItIs(std::u16string_view pageName, std::u16string_view reference) {
    // Without an absolute page name there is no base to resolve against.
    if (pageName.empty() || pageName[0] != u'/' || reference.empty()) return true;
    const char16_t first = reference[0];
    // A leading '/' is already absolute, '{' opens a markup extension, and '#' or '?' holds only a
    // fragment or query.
    if (first == u'/' || first == u'{' || first == u'#' || first == u'?') return true;
    if (reference.find(u'\\') != std::u16string_view::npos) return true;
    // A scheme ("http:", "mailto:") ends at the first ':' before any '/', '?' or '#'.
    for (char16_t c : reference) {
        if (c == u':') return true;
        // A colon after one of these belongs to the path, so "../a:b.png" is still resolved.
        if (c == u'/' || c == u'?' || c == u'#') break;
    }
    return false;
}

// Replaces the whitespace-separated words `first` to `last` of `value` (word 0 is the first)
// with their resolved references; the text between the words stays as it is. A word ends at
// white space or at `stop`.
HRESULT ResolveWords(std::u16string_view pageName, std::u16string_view value, int first, int last, char16_t stop,
                     std::u16string* resolved, std::string* why) {
    // With first and last both 1, "ContextColor ../p.icc 1,0" copies word 0, copies the blank
    // before word 1 and resolves "../p.icc"; the loop then ends and the tail " 1,0" is appended
    // unchanged.
    std::u16string out;
    size_t pos = 0;
    for (int word = 0; pos < value.size(); ++word) {
        size_t start = pos;
        while (start < value.size() && IsBlank(value[start])) ++start;
        size_t end = start;
        while (end < value.size() && !IsBlank(value[end]) && value[end] != stop) ++end;
        out.append(value.substr(pos, start - pos));
        std::u16string_view text = value.substr(start, end - start);
        if (word >= first && word <= last) {
            std::u16string name;
            HRESULT hr = ResolvePartReference(pageName, text, &name, why);
            if (FAILED(hr)) return hr;
            out += name;
        } else {
            out.append(text);
        }
        pos = end;
        // An empty word means the end of the value or the stop character was reached, so there are
        // no more words to take. The stop character itself is copied with the tail.
        if (word >= last || end == start) break;
    }
    out.append(value.substr(pos));
    *resolved = std::move(out);
    return S_OK;
}

bool StartsWithWord(std::u16string_view value, std::u16string_view word) {
    size_t i = 0;
    while (i < value.size() && IsBlank(value[i])) ++i;
    value.remove_prefix(i);
    // The word must be followed by a blank, so neither "ContextColor" alone nor "ContextColors 1"
    // matches. The strict size test also keeps the index after the word in range.
    return value.size() > word.size() && value.substr(0, word.size()) == word && IsBlank(value[word.size()]);
}

}  // namespace

std::u16string AbsolutePartName(const WCHAR* uri) {
    try {
        // A null or relative name gives an empty string, which makes ValueWithPartNames pass
        // values through unchanged.
        return uri && uri[0] == u'/' ? std::u16string(uri) : std::u16string();
    } catch (const std::bad_alloc&) {
        throw CXDException(E_OUTOFMEMORY);
    }
}

HRESULT ResolvePartReference(std::u16string_view pageName, std::u16string_view reference,
                             std::u16string* resolved, std::string* why) {
    if (!resolved) return E_POINTER;
    if (KeptAsItIs(pageName, reference)) {
        resolved->assign(reference);
        return S_OK;
    }
    std::string reason;
    if (!xpspackage::ResolveReference(pageName, reference, resolved, &reason)) {
        // why is written only on failure and may be null.
        if (why) *why = "the reference \"" + Narrow(reference) + "\" of " + Narrow(pageName) + " " + reason;
        return E_INVALIDARG;
    }
    return S_OK;
}

bool MayHoldPartReference(std::u16string_view element, std::u16string_view attribute) {
    // Source counts only on ResourceDictionary. Fill, Stroke and Color are listed because a
    // ContextColor value names a profile part; other values of theirs are copied as they are.
    return attribute == u"FontUri" || attribute == u"ImageSource" || attribute == u"FixedPage.NavigateUri" ||
           (attribute == u"Source" && element == u"ResourceDictionary") || attribute == u"Fill" ||
           attribute == u"Stroke" || attribute == u"Color";
}

HRESULT ResolveAttributeReferences(std::u16string_view pageName, std::u16string_view element,
                                   std::u16string_view attribute, std::u16string_view value,
                                   std::u16string* resolved, std::string* why) {
    if (!resolved) return E_POINTER;
    if (!MayHoldPartReference(element, attribute)) {
        resolved->assign(value);
        return S_OK;
    }
    if (attribute == u"Fill" || attribute == u"Stroke" || attribute == u"Color") {
        // Word 1 is the profile. The stop of 0 leaves white space as the word end in ordinary
        // text.
        if (StartsWithWord(value, u"ContextColor")) return ResolveWords(pageName, value, 1, 1, 0, resolved, why);
        resolved->assign(value);
        return S_OK;
    }
    // Words 1 and 2 are the image and the profile. In "{ColorConvertedBitmap a.png b.icc}" the
    // stop at '}' keeps the brace out of the second name. Other values starting with '{' fall
    // through and are kept by ResolvePartReference.
    if (attribute == u"ImageSource" && StartsWithWord(value, u"{ColorConvertedBitmap"))
        return ResolveWords(pageName, value, 1, 2, u'}', resolved, why);
    return ResolvePartReference(pageName, value, resolved, why);
}

HRESULT ValueWithPartNames(std::u16string_view pageName, std::u16string_view element, const WCHAR* name,
                           int nameLength, const WCHAR* value, int valueLength, const char* tag,
                           std::u16string* storage, const WCHAR** written, int* writtenLength) {
    if (!storage || !written || !writtenLength) return E_POINTER;
    *written = value;
    *writtenLength = valueLength;
    // The name is taken by length and need not end in a null; a null name or a length below 1
    // gives an empty view that matches no attribute.
    const std::u16string_view attribute(name, name && nameLength > 0 ? static_cast<size_t>(nameLength) : 0);
    if (pageName.empty() || !value || !MayHoldPartReference(element, attribute)) return S_OK;
    std::string why;
    HRESULT hr;
    try {
        hr = ResolveAttributeReferences(pageName, element, attribute,
                                        std::u16string_view(value, valueLength > 0 ? static_cast<size_t>(valueLength) : 0),
                                        storage, &why);
    } catch (const std::bad_alloc&) {
        throw CXDException(E_OUTOFMEMORY);
    }
    if (FAILED(hr)) {
        DebugPrint("%s: %s\n", tag ? tag : "", why.c_str());
        return hr;
    }
    *written = storage->c_str();
    *writtenLength = static_cast<int>(storage->size());
    return S_OK;
}
