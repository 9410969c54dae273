#include "xpsfilter/filters/pjlfilt/ArchiveWrapper.h"

#include <cstdio>
#include <vector>

#include "platform/win32/win32.h"
#include "xpsfilter/framework/FilterLibrary.h"
#include "xpsfilter/framework/XDException.h"

namespace {

// Room for any path the system gives; a cut path is never used.
constexpr DWORD kModulePathChars = 4096;

}  // namespace

CArchiveWrapper::CArchiveWrapper(IPrintReadStream* input, IPrintWriteStream* output) : writer(output) {
    HRESULT hr = S_OK;
    try {
        std::vector<WCHAR> path(kModulePathChars, 0);
        DWORD n = GetModuleFileNameW(FilterModuleHandle(), path.data(), kModulePathChars);
        if (n == 0) {
            DWORD error = GetLastError();
            throw CXDException(error ? HRESULT_FROM_WIN32(error) : E_FAIL);
        }
        if (n >= kModulePathChars - 1) throw CXDException(HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));
        PathRemoveFileSpecW(path.data());
        CHeapStringW libraryPath(path.data());
        libraryPath.Append(u"/");
        libraryPath.Append(kArchiveLibraryName);

        // An absolute path only: the library is never looked up on a search path.
        const WCHAR* text = libraryPath.GetText();
        if (text[0] != u'/') throw CXDException(E_NOINTERFACE);
        module = LoadLibraryW(text);
        if (!module) throw CXDException(E_NOINTERFACE);
        auto getClassObject =
            reinterpret_cast<PackageArchiveGetClassObject>(GetProcAddress(module, "DllGetClassObject"));
        if (!getClassObject) throw CXDException(E_NOINTERFACE);
        IPackageArchive* object = nullptr;
        ThrowIfFailed(getClassObject(CLSID_PackageArchive, IID_IPackageArchive, reinterpret_cast<void**>(&object)));
        if (!object) throw CXDException(E_NOINTERFACE);
        archiveObject.Attach(object);

        if (!input || !output) throw CXDException(E_POINTER);
        // Bound: from here E_NOINTERFACE would be mistaken for a missing library.
        HRESULT bound = archiveObject->SetInputStream(input);
        if (SUCCEEDED(bound)) bound = archiveObject->SetOutputStream(output);
        if (SUCCEEDED(bound)) bound = archiveObject->Open();
        if (bound == E_NOINTERFACE) bound = E_FAIL;
        ThrowIfFailed(bound);
        return;
    } catch (...) {
        hr = HresultFromCaughtException();
    }
    // Unbound again: nothing was written, and the writer stays open for the caller.
    archiveObject = nullptr;
    writer = nullptr;
    if (module) FreeLibrary(module);
    module = nullptr;
    throw CXDException(hr);
}

CArchiveWrapper::~CArchiveWrapper() { Release(); }

void CArchiveWrapper::Release() {
    // The queued entries belong to the archive object.
    partStream.Reset();
    archiveObject = nullptr;
    if (writer) {
        writer->Close();
        writer = nullptr;
    }
    if (module) FreeLibrary(module);
    module = nullptr;
}

HRESULT CArchiveWrapper::Finish() {
    if (!archiveObject) return E_NOINTERFACE;
    if (finished) return S_OK;
    HRESULT hr = archiveObject->FinishOutput();
    if (FAILED(hr)) return hr;
    finished = true;
    if (writer) {
        hr = writer->Close();
        writer = nullptr;
    }
    return SUCCEEDED(hr) ? S_OK : hr;
}

bool CArchiveWrapper::IsWritten(const char* name) const {
    if (!name) return false;
    try {
        auto it = writtenParts.find(PartName(name));
        return it != writtenParts.end() && it->second;
    } catch (...) {
        return false;
    }
}

HRESULT CArchiveWrapper::SelectPart(const char* name) {
    if (!name) return E_POINTER;
    return ComBoundary([&] {
        ThrowIfFailed(partStream.BeginPart(name));
        return QueueEntries(name);
    });
}

HRESULT CArchiveWrapper::OpenPart(const char* name, ISequentialStream** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    HRESULT hr = SelectPart(name);
    if (FAILED(hr)) return hr;
    return partStream.QueryInterface(IID_ISequentialStream, reinterpret_cast<void**>(out));
}

HRESULT CArchiveWrapper::QueueEntries(const char* name) {
    if (!archiveObject) return E_NOINTERFACE;
    if (!name) return E_POINTER;
    return ComBoundary([&]() -> HRESULT {
        IPackageArchiveDirectory* directory = nullptr;
        HRESULT hr = archiveObject->GetEntries(&directory);
        if (FAILED(hr)) return hr;
        if (!directory) return E_POINTER;
        if (IPackageArchiveEntry* entry = directory->Find(name)) return partStream.QueueEntry(name, entry);

        // Interleaved: pieces 0, 1, ... and a last piece; there cannot be more pieces than entries.
        CHeapStringA pieceName;
        ULONG count = directory->GetCount();
        for (ULONG i = 0; i <= count; ++i) {
            pieceName.Format("%s/[%u].piece", name, i);
            if (IPackageArchiveEntry* piece = directory->Find(pieceName.GetText())) {
                hr = partStream.QueueEntry(name, piece);
                if (FAILED(hr)) return hr;
                continue;
            }
            pieceName.Format("%s/[%u].last.piece", name, i);
            if (IPackageArchiveEntry* last = directory->Find(pieceName.GetText()))
                return partStream.QueueEntry(name, last);
            return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
        }
        return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    });
}

HRESULT CArchiveWrapper::CopySelectedPart() {
    if (!archiveObject) return E_NOINTERFACE;
    const char* name = nullptr;
    HRESULT hr = partStream.GetPartName(&name);
    if (FAILED(hr)) return hr;
    return ComBoundary([&]() -> HRESULT {
        PartName key(name);
        auto it = writtenParts.find(key);
        if (it != writtenParts.end() && it->second) return S_OK;
        size_t count = partStream.GetQueueLength();
        if (count == 0) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
        for (size_t i = 0; i < count; ++i) {
            HRESULT copied = archiveObject->CopyEntry(partStream.GetQueuedEntry(i));
            if (FAILED(copied)) return copied;
        }
        writtenParts[key] = 1;
        return S_OK;
    });
}

HRESULT CArchiveWrapper::AddPart(const char* name, const BYTE* data, ULONG size) {
    if (!archiveObject) return E_NOINTERFACE;
    if (!name || !data) return E_POINTER;
    return ComBoundary([&]() -> HRESULT {
        PartName key(name);
        auto it = writtenParts.find(key);
        if (it != writtenParts.end() && it->second) return S_OK;
        HRESULT hr = archiveObject->AddEntry(name, data, size, kArchiveMethodDeflated);
        if (SUCCEEDED(hr)) writtenParts[key] = 1;
        return hr;
    });
}
