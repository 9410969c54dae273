// Which of libxml2's namespace complaints a reader may pass over (header only: every user
// already parses with libxml2).
#pragma once

#include <libxml/xmlerror.h>

#include <cstring>

// libxml2 reports a namespace name that is not a valid or absolute URI at error level, but with
// a warning code; the name is still bound and the tree is complete. Such a name is passed over
// unless it holds '<' or '&': libxml2's serialiser writes namespace names as they are, so those
// would come out as markup that is not well-formed.
inline bool XmlNamespaceWarningOnly(const xmlError* err) {
    if (!err || err->domain != XML_FROM_NAMESPACE) return false;
    if (err->code != XML_WAR_NS_URI && err->code != XML_WAR_NS_URI_RELATIVE && err->code != XML_WAR_NS_COLUMN)
        return false;
    for (const char* s : {err->str1, err->str2, err->str3})
        if (s && std::strpbrk(s, "<&")) return false;
    return true;
}
