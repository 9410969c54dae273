// The archive library's wrapper: loading, binding to the streams, finding and copying parts.
#include "xpsfilter/filters/pjlfilt/ArchiveWrapper.h"

#include <cstdint>
#include <cstdio>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/pipeline/package/package.h"
#include "platform/win32/win32.h"
#include "xpsfilter/framework/FilterLibrary.h"
#include "xpsfilter/framework/XDException.h"

namespace {

// Room for any path the system gives; a cut path is never used.
constexpr DWORD kModulePathChars = 4096;

// "[n].piece" or "[n].last.piece" in any letter case; the piece number goes to *number.
bool IsPieceSegment(std::string_view segment, uint64_t* number) {
    size_t close = segment.find(']');
    // The shortest match, "[0].piece", has 9 characters. The bracket must close at index 2 to 12,
    // which allows 1 to 11 digits, so the number built below cannot overflow 64 bits.
    if (segment.size() < 9 || segment[0] != '[' || close == std::string_view::npos || close == 1 || close > 12)
        return false;
    *number = 0;
    // Leading zeros do not count: "[01].piece" and "[1].piece" both give 1. When a later test
    // fails, *number may hold a partial value, so it is to be used only after a true result.
    for (char c : segment.substr(1, close - 1)) {
        if (c < '0' || c > '9') return false;
        *number = *number * 10 + static_cast<uint64_t>(c - '0');
    }
    std::string rest(segment.substr(close + 1));
    for (char& c : rest)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return rest == ".piece" || rest == ".last.piece";
}

std::string Quoted(std::string_view name) { return "'" + std::string(name) + "'"; }

}  // namespace

// A constructor that throws gets no destructor call, so all the work is done inside the try and
// undone by hand after the catch. Whatever was thrown leaves as a CXDException with the matching
// HRESULT.
CArchiveWrapper::CArchiveWrapper(IPrintReadStream* input, IPrintWriteStream* output) : writer(output) {
    HRESULT hr = S_OK;
    try {
        std::vector<WCHAR> path(kModulePathChars, 0);
        DWORD n = GetModuleFileNameW(FilterModuleHandle(), path.data(), kModulePathChars);
        if (n == 0) {
            DWORD error = GetLastError();
            throw CXDException(error ? HRESULT_FROM_WIN32(error) : E_FAIL);
        }
        // The count leaves out the terminator, and a cut path fills the buffer. Both 4095 and 4096
        // are refused, so a path that only just fits is turned down as well.
        if (n >= kModulePathChars - 1) throw CXDException(HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));
        // Only the folder is kept: "/opt/x/filter.so" becomes "/opt/x", and the library is then
        // sought as "/opt/x/zipstore.so".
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
        // Takes over the reference that came with the object, without adding one.
        archiveObject.Attach(object);

        // Tested only after the library is loaded, so a missing library is reported as
        // E_NOINTERFACE even when a stream is null too.
        if (!input || !output) throw CXDException(E_POINTER);
        // Bound: from here E_NOINTERFACE would be mistaken for a missing library.
        HRESULT bound = archiveObject->SetInputStream(input);
        if (SUCCEEDED(bound)) bound = archiveObject->SetOutputStream(output);
        if (SUCCEEDED(bound)) bound = archiveObject->Open();
        if (bound == E_NOINTERFACE) bound = E_FAIL;
        ThrowIfFailed(bound);
        return;
    } catch (...) {
        // Kept in hr so that the clean-up can run before the new exception is thrown.
        hr = HresultFromCaughtException();
    }
    // Unbound again: nothing was written, and the writer stays open for the caller.
    archiveObject = nullptr;
    writer = nullptr;
    // Only after the archive object is released, because the code that its release runs lives in
    // this library.
    if (module) FreeLibrary(module);
    module = nullptr;
    throw CXDException(hr);
}

CArchiveWrapper::~CArchiveWrapper() { Release(); }

// The order matters. The queue is emptied by hand because the partStream member is destroyed only
// after the destructor's body, when the library is already unloaded. The archive object goes
// before the library that holds its code. After a successful Finish the writer is already null and
// is not closed again.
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

// A call after a completed one returns S_OK. When FinishOutput fails, finished stays false and the
// writer stays open until Release closes it. The writer is let go whatever Close returns, so it is
// closed only once.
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

// An exception while the key is built or looked up reads as "not written".
bool CArchiveWrapper::IsWritten(const char* name) const {
    if (!name) return false;
    try {
        auto it = writtenParts.find(PartName(name));
        return it != writtenParts.end() && it->second;
    } catch (...) {
        return false;
    }
}

// A failure in QueueEntries does not undo BeginPart, and pieces queued before it stay queued.
// CopySelectedPart may therefore follow only a successful call.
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
    // The stream is a member of this object, so the caller's reference is of use only while the
    // wrapper lives, and the next SelectPart changes what it reads.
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
        // An entry that stores the part whole is taken first; pieces are looked for only without
        // one.
        if (IPackageArchiveEntry* entry = directory->Find(name)) return partStream.QueueEntry(name, entry);

        // Interleaved: pieces 0, 1, ... and a last piece; there cannot be more pieces than entries.
        CHeapStringA pieceName;
        ULONG count = directory->GetCount();
        // For a part stored as "[0].piece" and "[1].last.piece", i = 0 queues the first and goes
        // on, and i = 1 misses ".piece", finds ".last.piece" and returns. A part with one piece
        // has just "[0].last.piece".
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
            // A gap in the numbering or a missing last piece ends here, with the pieces found so
            // far still queued.
            return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
        }
        return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    });
}

// Goes through the entries once and remembers, for each part key, the first whole entry and the
// first piece. *entry follows the walk, so on a refusal it names the entry just met; on success it
// is cleared, and *why is not touched.
HRESULT CArchiveWrapper::CheckPartNames(std::string* entry, std::string* why) {
    if (!archiveObject) return E_NOINTERFACE;
    if (!entry || !why) return E_POINTER;
    return ComBoundary([&]() -> HRESULT {
        IPackageArchiveDirectory* directory = nullptr;
        HRESULT hr = archiveObject->GetEntries(&directory);
        if (FAILED(hr)) return hr;
        if (!directory) return E_POINTER;
        const HRESULT invalid = HRESULT_FROM_WIN32(ERROR_INVALID_NAME);
        // By part key: the first entry that stores the part whole, and the first of its pieces.
        std::unordered_map<std::string, std::pair<std::string, std::string>> parts;
        std::unordered_map<std::string, std::string> pieces;  // by part key and piece number
        const char* name = nullptr;
        for (ULONG i = 0; directory->GetAt(i, &name); ++i) {
            std::string_view stored(name ? name : "");
            size_t slash = stored.rfind('/');
            uint64_t number = 0;
            // "Docs/1.fpage/[0].piece" gives the part "Docs/1.fpage" and the number 0. An entry
            // without a slash is never taken for a piece.
            bool isPiece = slash != std::string_view::npos && IsPieceSegment(stored.substr(slash + 1), &number);
            std::string_view part = isPiece ? stored.substr(0, slash) : stored;
            std::string key = xpspackage::PartKey("/" + std::string(part));
            // A key met for the first time gets two empty names, and empty stands for "none met
            // yet". Both names are references into the map, so the assignments below are stored
            // there.
            auto& [whole, piece] = parts[key];
            *entry = stored;
            // The name kept for the opposite kind; if there is one, the part is stored both ways.
            const std::string& other = isPiece ? whole : piece;
            if (!isPiece && !whole.empty()) {
                *why = "two entries name the same part: " + Quoted(whole) + " and " + Quoted(stored);
                return invalid;
            }
            if (!other.empty()) {
                *why = "part " + Quoted(part) + " is stored both whole and in pieces: " + Quoted(other) + " and " +
                       Quoted(stored);
                return invalid;
            }
            if (!isPiece) {
                whole = stored;
                continue;
            }
            // The key holds the number and not the stored text, so "[1].piece", "[01].piece" and
            // "[1].last.piece" of one part all collide.
            auto [first, added] = pieces.emplace(key + "/" + std::to_string(number), stored);
            if (!added) {
                *why = "two entries name the same piece: " + Quoted(first->second) + " and " + Quoted(stored);
                return invalid;
            }
            if (piece.empty()) piece = stored;
        }
        entry->clear();
        return S_OK;
    });
}

// Shares writtenParts with AddPart, so whichever of the two writes a part first wins, and the
// later call returns S_OK without writing. A part to be replaced must be added before its original
// is copied.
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
        // Entries are copied one by one in queue order, so a part stored in pieces stays in
        // pieces.
        for (size_t i = 0; i < count; ++i) {
            HRESULT copied = archiveObject->CopyEntry(partStream.GetQueuedEntry(i));
            if (FAILED(copied)) return copied;
        }
        // Marked only once every entry is copied; after a failure midway the part still counts as
        // not written.
        writtenParts[key] = 1;
        return S_OK;
    });
}

// Null data is refused even with a size of 0, so an empty part still needs a valid pointer. A
// failed AddEntry leaves the part unmarked, and a later call tries again.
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
