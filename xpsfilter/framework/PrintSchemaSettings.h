// Namespace URIs of the Print Schema documents the filters read and write.
#pragma once

#include "platform/com/com.h"

// Published namespaces of the Print Schema and of XML Schema.
inline constexpr const WCHAR* kPrintSchemaFrameworkUri =
    u"http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework";
inline constexpr const WCHAR* kPrintSchemaKeywordsUri =
    u"http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords";
inline constexpr const WCHAR* kXmlSchemaInstanceUri = u"http://www.w3.org/2001/XMLSchema-instance";
inline constexpr const WCHAR* kXmlSchemaUri = u"http://www.w3.org/2001/XMLSchema";

// The maker's private keywords namespace: "http://" + host + kPrivateNamespacePath.
inline constexpr const char* kPrivateNamespaceHostVariable = "XPSFILTER_PRIVATE_NAMESPACE_HOST";
inline constexpr const char* kPrivateNamespaceDefaultHost = "schemas.example.com";
inline constexpr const WCHAR* kPrivateNamespacePath = u"/oru/printing/2006/11/printschemakeywords";

// URI of the private keywords namespace. The host comes from the environment variable
// XPSFILTER_PRIVATE_NAMESPACE_HOST when it is set to a plain host name (at most 253 letters,
// digits, '.', '-' or ':'); otherwise the default host is used. Read once per
// process; the text stays valid for the life of the process.
const WCHAR* GetPrivateNamespaceUri();

// Builds the URI for a given host value (null or unusable: the default host).
// Exposed for tests; the result is a new BSTR owned by the caller, or null when no memory.
BSTR MakePrivateNamespaceUri(const char* host);
