// Routes libxml2's errors that carry no parser context to a parse's own handlers (header only:
// every user already parses with libxml2).
#pragma once

#include <libxml/xmlerror.h>

// While alive, the errors that libxml2 raises on this thread without a parser context (a failed
// input conversion, I/O) and the plain texts it prints beside them go to `structured` and
// `generic` with `context`, not to stderr; the thread's earlier handlers come back after.
class XmlErrorRoute {
public:
    XmlErrorRoute(void* context, xmlStructuredErrorFunc structured, xmlGenericErrorFunc generic)
        : structured_(xmlStructuredError), structuredContext_(xmlStructuredErrorContext),
          generic_(xmlGenericError), genericContext_(xmlGenericErrorContext) {
        xmlSetStructuredErrorFunc(context, structured);
        xmlSetGenericErrorFunc(context, generic);
    }
    ~XmlErrorRoute() {
        xmlSetStructuredErrorFunc(structuredContext_, structured_);
        xmlSetGenericErrorFunc(genericContext_, generic_);
    }
    XmlErrorRoute(const XmlErrorRoute&) = delete;
    XmlErrorRoute& operator=(const XmlErrorRoute&) = delete;

private:
    xmlStructuredErrorFunc structured_;
    void* structuredContext_;
    xmlGenericErrorFunc generic_;
    void* genericContext_;
};
