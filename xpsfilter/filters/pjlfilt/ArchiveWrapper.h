// Binds the archive library's archive object to the pipeline's streams, finds the stored
// entries of a part (also when it is stored as interleaved pieces) and writes parts to the
// output package once each.
#pragma once

#include <map>
#include <string>

#include "platform/com/com.h"
#include "platform/pipeline/interfaces.h"
#include "xpsfilter/filters/pjlfilt/PackageHandlers.h"
#include "xpsfilter/filters/pjlfilt/PackageStreams.h"
#include "zipstore/PackageArchive.h"

// File name of the archive library; it is loaded only from the folder of the filter library.
inline constexpr const WCHAR* kArchiveLibraryName = u"zipstore.so";

class CArchiveWrapper {
public:
    // Loads the archive library from the filter library's own folder and binds the archive
    // object to the streams. Raises CXDException: E_NOINTERFACE when the library, its export
    // or the object is missing (nothing is then written or closed), E_POINTER for a null
    // stream, or the failing call's HRESULT.
    CArchiveWrapper(IPrintReadStream* input, IPrintWriteStream* output);
    // Releases the archive, closes the writer and unloads the library. The output package is
    // completed only by Finish: after a failure it is left incomplete.
    virtual ~CArchiveWrapper();
    CArchiveWrapper(const CArchiveWrapper&) = delete;
    CArchiveWrapper& operator=(const CArchiveWrapper&) = delete;

    // Makes the part the selected one and queues its stored entries.
    HRESULT SelectPart(const char* name);
    // SelectPart, then the part read stream (one reference for the caller).
    HRESULT OpenPart(const char* name, ISequentialStream** out);
    // Copies the selected part's entries to the output, once per part name.
    HRESULT CopySelectedPart();
    // Adds a new deflated entry for the part, once per part name.
    HRESULT AddPart(const char* name, const BYTE* data, ULONG size);
    // Queues the part's entry, or its pieces "name/[i].piece" ... "name/[n].last.piece".
    // HRESULT_FROM_WIN32(ERROR_NOT_FOUND) when the archive holds neither.
    HRESULT QueueEntries(const char* name);
    // Refuses stored entries that name one part twice, as the package reader of the pipeline
    // does: names equal once percent-decoded and folded to lower case, a part stored both whole
    // and in pieces, a piece stored twice. HRESULT_FROM_WIN32(ERROR_INVALID_NAME), with the
    // entry met second in *entry and what was wrong in *why.
    HRESULT CheckPartNames(std::string* entry, std::string* why);
    // Completes the output package (its central directory) and closes the writer.
    HRESULT Finish();

    CPartReadStream& GetPartStream() { return partStream; }
    bool IsWritten(const char* name) const;

private:
    void Release();

    HMODULE module = nullptr;
    ComPtr<IPackageArchive> archiveObject;
    CPartReadStream partStream;
    std::map<PartName, LONG> writtenParts;
    ComPtr<IPrintWriteStream> writer;
    bool finished = false;
};
