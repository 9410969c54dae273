// Walks an XPS package that arrives as a ZIP archive and writes the output package: every part
// reached from the package structure is copied once, each scope's print ticket is merged into
// the ticket manager, and each fixed page goes to the page hook.
#pragma once

#include <vector>

#include "platform/pipeline/interfaces.h"
#include "platform/xml/msxml.h"
#include "xpsfilter/filters/pjlfilt/ArchiveWrapper.h"
#include "xpsfilter/filters/pjlfilt/PackageHandlers.h"
#include "xpsfilter/filters/pjlfilt/PageHook.h"
#include "xpsfilter/framework/PTManager.h"

class CPackageProcessor {
public:
    // Binds the archive, reads and copies "[Content_Types].xml". Raises CXDException
    // (E_NOINTERFACE when the archive library cannot be bound; E_POINTER for a null argument
    // other than the property bag; the failing step's HRESULT).
    CPackageProcessor(IPrintReadStream* input, IPrintWriteStream* output, CPageHook* hook,
                      IPrintPipelinePropertyBag* propertyBag, PTManager* ticketManager);
    // Closes the output; the output package is complete only after a successful Run.
    virtual ~CPackageProcessor();
    CPackageProcessor(const CPackageProcessor&) = delete;
    CPackageProcessor& operator=(const CPackageProcessor&) = delete;

    // The rest of the pass, then the output package's central directory.
    HRESULT Run();

    // The part at which the pass failed ("" when none did).
    const char* GetFailedPart() const { return failedPart.GetPointer() ? failedPart.GetPointer() : ""; }
    // What was wrong there, when more is known than the HRESULT ("" otherwise).
    const char* GetFailureReason() const { return failureReason.GetPointer() ? failureReason.GetPointer() : ""; }

    // "_rels/.rels" for the package (""), "a/_rels/b.ext.rels" for "a/b.ext".
    static HRESULT GetRelationshipsPartName(const char* source, PartName* out);

private:
    HRESULT Walk();
    HRESULT ProcessRelationshipsPart(const char* source);
    HRESULT ProcessPartRelationships(const char* part, int level);
    HRESULT LoadScopeTicket(const char* ticketPart, int level);
    HRESULT ReadDocumentReferences(const char* sequence, std::vector<PartName>* out);
    HRESULT ReadPageContents(const char* document, std::vector<PartName>* out);
    HRESULT ReadSources(const char* part, int contentType, CSourceListHandler& handler,
                        std::vector<PartName>* out);
    HRESULT ProcessPagePart(const char* page);
    HRESULT Parse(ISequentialStream* stream, ISAXContentHandler* handler);
    // SelectPart and CopySelectedPart, then the part stream is reset.
    HRESULT CopyPart(const char* name);
    // Keeps the first part a failure was met at, with its reason, and traces it; returns hr.
    HRESULT Note(const char* part, HRESULT hr, const char* reason = nullptr);

    CArchiveWrapper archive;
    CContentTypesHandler contentTypes;
    CRelationshipsHandler relationships;
    CDocumentSequenceHandler sequenceHandler;
    CFixedDocumentHandler documentHandler;
    ComPtr<ISAXXMLReader> saxReader;
    CPageHook* hook;
    PTManager* ticketManager;
    ComPtr<IPrintPipelinePropertyBag> propertyBag;
    PartName failedPart;
    PartName failureReason;
};
