// The namespace URIs of the Print Schema documents.
#include "xpsfilter/framework/PrintSchemaSettings.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// A host name, optionally with a port: letters, digits, '.', '-' and ':' only, so nothing can
// break out of the URI. The print-ticket provider applies the same rule, so both always agree
// on the URI.
bool IsPlainHost(const char* host) {
    if (!host || !*host) return false;
    size_t length = std::strlen(host);
    if (length > 253) return false;
    for (size_t i = 0; i < length; ++i) {
        char c = host[i];
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        bool digit = c >= '0' && c <= '9';
        if (!letter && !digit && c != '.' && c != '-' && c != ':') return false;
    }
    return true;
}

}  // namespace

BSTR MakePrivateNamespaceUri(const char* host) {
    const char* chosen = IsPlainHost(host) ? host : kPrivateNamespaceDefaultHost;
    std::u16string uri = u"http://";
    for (const char* p = chosen; *p; ++p) uri.push_back(static_cast<char16_t>(*p));
    uri += kPrivateNamespacePath;
    return SysAllocStringLen(uri.data(), static_cast<UINT>(uri.size()));
}

const WCHAR* GetPrivateNamespaceUri() {
    static const std::u16string uri = [] {
        std::u16string text;
        BSTR made = MakePrivateNamespaceUri(std::getenv(kPrivateNamespaceHostVariable));
        if (made) {
            text.assign(made, SysStringLen(made));
            SysFreeString(made);
        } else {
            text = u"http://";
            for (const char* p = kPrivateNamespaceDefaultHost; *p; ++p)
                text.push_back(static_cast<char16_t>(*p));
            text += kPrivateNamespacePath;
        }
        return text;
    }();
    return uri.c_str();
}
