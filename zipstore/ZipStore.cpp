// The archive library: reads a ZIP package with libzip from a spooled copy of the input stream
// and writes a new ZIP package straight to the output stream, one entry at a time (stored
// entries are copied as their compressed bytes, new entries deflated with zlib), with the
// central directory at the end. Where libzip is lenient, the package reader's ZIP layer checks
// the same spooled copy: its headers when it opens, each entry's deflate stream when it is read.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/pipeline/package/package_zip.h"
#include "platform/pipeline/package/package_zip_format.h"
#include "zipstore/PackageArchive.h"

// C linkage keeps the name unmangled for a lookup by name, and the visibility attribute keeps it
// exported when other symbols are hidden.
#define ZIPSTORE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr DWORD kErrorFileTooLarge = 223;
// Serves as the size of the copy buffers, the fill level at which pending output is flushed, and
// the largest single write to the output stream.
constexpr ULONG kBlockBytes = 0x10000;
// Bounds on what one entry may inflate to: an absolute size, and a ratio for entries above a
// small size (markup compresses well, but not a thousandfold).
constexpr uint64_t kMaxInflatedBytes = 256ull << 20;
constexpr uint64_t kRatioCheckedAbove = 1ull << 20;
constexpr uint64_t kMaxInflateRatio = 200;
constexpr uint64_t kMaxEntries = 1000000;
// No ZIP64 records are written, so sizes and offsets have to fit the 32-bit fields of the classic
// format.
constexpr uint64_t kZip32Limit = 0xFFFFFFFFull;

// The ZIP record layouts are the package ZIP layer's; the general purpose flag of a UTF-8 name.
namespace zf = xpspackage::zipformat;
constexpr uint16_t kFlagUtf8Name = 0x800;

HRESULT HrWin32(DWORD e) { return HRESULT_FROM_WIN32(e); }

// Used for creating the spool file as well as for writing it, so other errors of either kind come
// out as a write fault.
HRESULT HrFromErrno(int e) {
    if (e == ENOSPC) return HrWin32(ERROR_DISK_FULL);
    if (e == ENOMEM) return E_OUTOFMEMORY;
    return STG_E_WRITEFAULT;
}

// A name that is fit to be written to a package: not empty, relative, no "." or ".." segment,
// no empty segment and no backslash or NUL.
bool IsSafeEntryName(const char* name) {
    if (!name || !*name || *name == '/') return false;
    const char* segment = name;
    // The loop runs onto the terminator, so the last segment is tested like the others. In
    // "a/../b" the second slash closes a segment of length 2 that is "..", and the name is
    // refused.
    for (const char* p = name;; ++p) {
        if (*p == '\\') return false;
        if (*p == '/' || *p == 0) {
            size_t n = static_cast<size_t>(p - segment);
            if (n == 0) return false;  // "a//b" or a folder name "a/"
            if ((n == 1 && segment[0] == '.') || (n == 2 && segment[0] == '.' && segment[1] == '.')) return false;
            if (*p == 0) return true;
            segment = p + 1;
        }
    }
}

// Packs local time into the two 16-bit DOS fields, with years counted from 1980 and seconds
// halved. 2024-03-15 13:45:31 gives the date (44 << 9) | (3 << 5) | 15 = 0x586F and the time (13
// << 11) | (45 << 5) | 15 = 0x6DAF, so the odd second is lost.
void DosDateTime(time_t t, uint16_t* date, uint16_t* time) {
    struct tm parts {};
    // Zero is what Open stores for an entry without a time, and years before 1980 have no DOS
    // form. Both get the earliest date that the format can hold.
    if (t <= 0 || !localtime_r(&t, &parts) || parts.tm_year < 80) {
        *date = (0 << 9) | (1 << 5) | 1;  // 1980-01-01
        *time = 0;
        return;
    }
    *date = static_cast<uint16_t>(((parts.tm_year - 80) << 9) | ((parts.tm_mon + 1) << 5) | parts.tm_mday);
    *time = static_cast<uint16_t>((parts.tm_hour << 11) | (parts.tm_min << 5) | (parts.tm_sec / 2));
}


class ZipArchive;

// Holds what the input's directory says about one entry; the data itself is read through the
// owner's libzip handle when asked for. The plain owner pointer suffices because the archive's own
// directory owns the entries.
class ZipEntry final : public IPackageArchiveEntry {
public:
    ZipEntry(ZipArchive* owner, zip_uint64_t index, std::string name, const zip_stat_t& st)
        : owner(owner), index(index), name(std::move(name)), method(st.comp_method), size(st.size),
          compressedSize(st.comp_size), crc(st.crc), mtime(st.mtime),
          encrypted(st.encryption_method != ZIP_EM_NONE) {}

    HRESULT GetCompressionMethod(ULONG* out) override {
        if (!out) return E_POINTER;
        *out = method;
        return S_OK;
    }
    HRESULT GetUncompressedSize(ULONG* out) override;
    HRESULT Extract(void* destination, ULONG count) override;

    ZipArchive* owner;
    zip_uint64_t index;
    std::string name;
    ULONG method;
    uint64_t size;
    uint64_t compressedSize;
    uint32_t crc;
    time_t mtime;
    bool encrypted;
};

// Three views of the same entries: the vector owns them in stored order, and the two maps point
// into it by name and by interface pointer. Each entry is allocated separately, so its address
// stays the same when its unique_ptr is moved.
class ZipDirectory final : public IPackageArchiveDirectory {
public:
    IPackageArchiveEntry* Find(const char* name) const override {
        if (!name) return nullptr;
        auto it = byName.find(name);
        return it == byName.end() ? nullptr : it->second;
    }
    // The cast loses nothing, since Open refuses an input with more than kMaxEntries entries.
    ULONG GetCount() const override { return static_cast<ULONG>(entries.size()); }
    IPackageArchiveEntry* GetAt(ULONG index, const char** name) const override {
        if (index >= entries.size()) return nullptr;
        if (name) *name = entries[index]->name.c_str();
        return entries[index].get();
    }

    std::vector<std::unique_ptr<ZipEntry>> entries;
    std::map<std::string, ZipEntry*> byName;
    // Lets CopyEntry recognise a caller's pointer by comparison alone, without reading through it
    // first.
    std::unordered_map<const IPackageArchiveEntry*, ZipEntry*> byPointer;
};

// One central directory record of the output.
struct WrittenEntry {
    // The code fills this with a braced list, so the order of the fields matters; time comes
    // before date.
    std::string name;
    uint16_t flags, method, time, date;
    uint32_t crc, compressedSize, size, offset;
};

// The fields a local header and a central directory record share, from the version needed
// to extract to the extra field length (no extra field).
void PutEntryFields(std::string& out, const WrittenEntry& e) {
    zf::Put16(out, 20);
    zf::Put16(out, e.flags);
    zf::Put16(out, e.method);
    zf::Put16(out, e.time);
    zf::Put16(out, e.date);
    zf::Put32(out, e.crc);
    zf::Put32(out, e.compressedSize);
    zf::Put32(out, e.size);
    zf::Put16(out, static_cast<uint32_t>(e.name.size()));
    zf::Put16(out, 0);  // extra field length
}

// Counts the living ZipArchive objects for DllCanUnloadNow.
std::atomic<long> g_liveObjects{0};

class ZipArchive final : public IPackageArchive {
public:
    ZipArchive() { ++g_liveObjects; }
    // A non-null spool here means that Open stopped before libzip took the file over. The two
    // branches exclude each other, so the file is closed once.
    ~ZipArchive() {
        if (za) zip_discard(za);  // also closes the spool file the source owns
        else if (spool) fclose(spool);
        --g_liveObjects;
    }

    HRESULT QueryInterface(REFIID iid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IPackageArchive) {
            *ppv = static_cast<IPackageArchive*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return static_cast<ULONG>(++refs); }
    ULONG Release() override {
        long n = --refs;
        if (n == 0) delete this;
        return static_cast<ULONG>(n);
    }

    HRESULT SetInputStream(IPrintReadStream* stream) override {
        if (!stream) return E_POINTER;
        // The input has already been spooled by then, and a different stream would have no effect
        // on the open archive.
        if (za) return E_UNEXPECTED;
        input = stream;
        return S_OK;
    }
    HRESULT SetOutputStream(IPrintWriteStream* stream) override {
        if (!stream) return E_POINTER;
        // Recorded offsets count from the start of one stream, so the output cannot be exchanged
        // once an entry has begun.
        if (outputStarted) return E_UNEXPECTED;
        output = stream;
        return S_OK;
    }
    HRESULT Open() override;
    HRESULT GetEntries(IPackageArchiveDirectory** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (!za) return E_PENDING;
        *out = &directory;
        return S_OK;
    }
    HRESULT AddEntry(const char* name, const void* data, ULONG size, ULONG method) override;
    HRESULT CopyEntry(IPackageArchiveEntry* entry) override;
    HRESULT FinishOutput() override;

    zip_t* za = nullptr;
    std::unique_ptr<xpspackage::ZipReader> checker;  // the same spooled file, by the ZIP layer

private:
    HRESULT Check(int fd);
    HRESULT SpoolInput(int fd);
    HRESULT BeginEntry(const std::string& name);
    HRESULT WriteRaw(const void* data, size_t size);
    HRESULT WriteLocalHeader(const WrittenEntry& e);
    HRESULT FlushOut();

    // Starts at 1 for the creator, which gives that reference up with Release.
    std::atomic<long> refs{1};
    ComPtr<IPrintReadStream> input;
    ComPtr<IPrintWriteStream> output;
    FILE* spool = nullptr;
    ZipDirectory directory;

    bool outputStarted = false;
    bool finished = false;
    HRESULT outputError = S_OK;  // once writing failed, the output is unusable
    uint64_t outputOffset = 0;
    std::string pending;  // bytes not yet handed to the output stream
    std::vector<WrittenEntry> written;
    std::set<std::string> writtenNames;
    std::vector<std::string> checkedNames;  // the entries the ZIP layer listed, while opening
};

// The ZIP layer's checks of the spooled input: each local header against its central record,
// data descriptors, no two entries sharing bytes, nothing after the end record.
HRESULT ZipArchive::Check(int fd) {
    auto reader = std::make_unique<xpspackage::ZipReader>();
    xpspackage::ZipReader::OpenError error = xpspackage::ZipReader::OpenError::None;
    std::string why;
    bool ok = reader->OpenDescriptor(
        fd, [&](uint32_t, std::string_view name, const xpspackage::ZipReader::Record&) { checkedNames.emplace_back(name); },
        &error, &why);
    if (!ok) {
        checkedNames.clear();
        if (error == xpspackage::ZipReader::OpenError::Memory) return E_OUTOFMEMORY;
        if (error == xpspackage::ZipReader::OpenError::NotZip) return HrWin32(ERROR_BAD_FORMAT);
        return HrWin32(ERROR_FILE_CORRUPT);
    }
    checker = std::move(reader);
    return S_OK;
}

HRESULT ZipEntry::GetUncompressedSize(ULONG* out) {
    if (!out) return E_POINTER;
    *out = 0;
    if (size > kZip32Limit) return HrWin32(kErrorFileTooLarge);
    if (size > kMaxInflatedBytes) return HrWin32(ERROR_INVALID_DATA);
    // The quotient is cut to a whole number. For 10 MiB, 64 KiB of compressed data gives 160 and
    // passes, while 40 KiB gives 256 and is refused. A compressed size of 0 is divided as 1, and
    // stored entries are exempt because they do not expand.
    if (method != kArchiveMethodStored && size > kRatioCheckedAbove &&
        size / (compressedSize ? compressedSize : 1) > kMaxInflateRatio)
        return HrWin32(ERROR_INVALID_DATA);
    *out = static_cast<ULONG>(size);
    return S_OK;
}

// Reads the entry's uncompressed bytes to their end through the ZIP layer, which checks the
// size and CRC and that the deflate stream ends exactly at the entry's compressed size: into
// `destination` (the whole entry), or, when it is null, only checked. libzip opens the entry
// first, for its verdict on the method and encryption.
HRESULT ReadChecked(zip_t* za, const xpspackage::ZipReader& checker, const ZipEntry& entry, char* destination) {
    zip_file_t* file = zip_fopen_index(za, entry.index, 0);
    if (!file) {
        int code = zip_error_code_zip(zip_get_error(za));
        return code == ZIP_ER_COMPNOTSUPP || code == ZIP_ER_ENCRNOTSUPP ? HrWin32(ERROR_NOT_SUPPORTED)
                                                                         : HrWin32(ERROR_FILE_CORRUPT);
    }
    zip_fclose(file);
    std::unique_ptr<char[]> scratch;
    if (!destination) scratch.reset(new (std::nothrow) char[kBlockBytes]);
    if (!destination && !scratch) return E_OUTOFMEMORY;
    xpspackage::ZipReader::File in(checker, static_cast<uint32_t>(entry.index));
    uint64_t done = 0;
    for (;;) {
        size_t cap = destination ? static_cast<size_t>(std::min<uint64_t>(entry.size - done, kBlockBytes)) : kBlockBytes;
        char extra[16];
        // Past the size: one more read, which must find the end.
        int64_t n = in.Read(destination ? (cap ? destination + done : extra) : scratch.get(), cap ? cap : sizeof extra);
        if (n < 0) return HrWin32(ERROR_FILE_CORRUPT);  // damaged, or not the size its record says
        if (n == 0) break;
        done += static_cast<uint64_t>(n);
        if (done > entry.size) return HrWin32(ERROR_FILE_CORRUPT);
    }
    return done == entry.size ? S_OK : HrWin32(ERROR_FILE_CORRUPT);
}

HRESULT ZipEntry::Extract(void* destination, ULONG count) {
    if (!destination && count) return E_POINTER;
    ULONG expected = 0;
    HRESULT hr = GetUncompressedSize(&expected);
    if (FAILED(hr)) return hr;
    if (count != expected) return E_INVALIDARG;
    if (encrypted) return HrWin32(ERROR_NOT_SUPPORTED);
    if (count == 0) return ReadChecked(owner->za, *owner->checker, *this, nullptr);
    return ReadChecked(owner->za, *owner->checker, *this, static_cast<char*>(destination));
}

HRESULT ZipArchive::SpoolInput(int fd) {
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[kBlockBytes]);
    if (!buffer) return E_OUTOFMEMORY;
    for (;;) {
        ULONG got = 0;
        BOOL eof = FALSE;
        HRESULT hr = input->ReadBytes(buffer.get(), kBlockBytes, &got, &eof);
        if (FAILED(hr)) return hr;
        // A count beyond the buffer is refused before the write loop would read past its end.
        if (got > kBlockBytes) return E_UNEXPECTED;
        size_t done = 0;
        while (done < got) {
            // A write may take fewer bytes than offered, so the loop goes on from where it
            // stopped, and a call interrupted by a signal is repeated.
            ssize_t w = ::write(fd, buffer.get() + done, got - done);
            if (w < 0) {
                if (errno == EINTR) continue;
                return HrFromErrno(errno);
            }
            done += static_cast<size_t>(w);
        }
        // Tested after writing, because the last bytes may arrive in the same call as the end
        // mark.
        if (eof || got == 0) return S_OK;
    }
}

HRESULT ZipArchive::Open() {
    if (za) return E_UNEXPECTED;
    if (!input) return E_PENDING;

    // The input in an unlinked temporary file: the archive needs random access.
    const char* dir = getenv("TMPDIR");
    std::string pattern = (dir && dir[0] == '/') ? dir : "/tmp";
    pattern += "/zipstoreXXXXXX";
    int fd = mkstemp(pattern.data());
    if (fd < 0) return HrFromErrno(errno);
    unlink(pattern.c_str());
    HRESULT hr = SpoolInput(fd);
    if (FAILED(hr)) {
        close(fd);
        return hr;
    }
    if (lseek(fd, 0, SEEK_SET) != 0) {
        close(fd);
        return STG_E_READFAULT;
    }
    hr = Check(fd);
    if (FAILED(hr)) {
        close(fd);
        return hr;
    }
    spool = fdopen(fd, "rb");
    if (!spool) {
        close(fd);
        return E_OUTOFMEMORY;
    }

    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_filep_create(spool, 0, -1, &error);
    if (!source) {
        zip_error_fini(&error);
        return E_OUTOFMEMORY;  // spool is closed by the destructor
    }
    // Not ZIP_CHECKCONS: real packages often differ between local and central headers in
    // harmless ways; every read is checked against its CRC instead.
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (!archive) {
        zip_source_free(source);  // closes the spool file
        spool = nullptr;
        int code = zip_error_code_zip(&error);
        zip_error_fini(&error);
        if (code == ZIP_ER_MEMORY) return E_OUTOFMEMORY;
        return HrWin32(code == ZIP_ER_NOZIP ? ERROR_BAD_FORMAT : ERROR_FILE_CORRUPT);
    }
    zip_error_fini(&error);
    za = archive;
    spool = nullptr;  // owned by the archive's source now

    zip_int64_t count = zip_get_num_entries(za, 0);
    if (count < 0 || static_cast<uint64_t>(count) > kMaxEntries || static_cast<uint64_t>(count) != checkedNames.size())
        return HrWin32(ERROR_FILE_CORRUPT);
    try {
        directory.entries.reserve(static_cast<size_t>(count));
        struct Clear {
            std::vector<std::string>& names;
            ~Clear() { std::vector<std::string>().swap(names); }
        } clear{checkedNames};
        for (zip_int64_t i = 0; i < count; ++i) {
            zip_stat_t st;
            zip_stat_init(&st);
            if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) != 0) return HrWin32(ERROR_FILE_CORRUPT);
            const zip_uint64_t need = ZIP_STAT_NAME | ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD |
                                      ZIP_STAT_CRC;
            if ((st.valid & need) != need || !st.name) return HrWin32(ERROR_FILE_CORRUPT);
            std::string name = st.name;
            if (static_cast<uint64_t>(i) >= checkedNames.size() || checkedNames[static_cast<size_t>(i)] != name)
                return HrWin32(ERROR_FILE_CORRUPT);  // the two readers list other entries
            if (name.empty() || name.back() == '/') continue;  // folders are not parts
            if (!(st.valid & ZIP_STAT_ENCRYPTION_METHOD)) st.encryption_method = ZIP_EM_NONE;
            if (!(st.valid & ZIP_STAT_MTIME)) st.mtime = 0;
            auto entry = std::make_unique<ZipEntry>(this, static_cast<zip_uint64_t>(i), name, st);
            // Two entries of one name make the package ambiguous.
            if (!directory.byName.emplace(name, entry.get()).second) return HrWin32(ERROR_FILE_CORRUPT);
            directory.byPointer.emplace(entry.get(), entry.get());
            directory.entries.push_back(std::move(entry));
        }
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

// Hands pending over in pieces of at most 64 KiB, each starting after the bytes taken so far. If
// everything is accepted, 150000 bytes go out as 65536, 65536 and 18928.
HRESULT ZipArchive::FlushOut() {
    size_t done = 0;
    while (done < pending.size()) {
        ULONG chunk = static_cast<ULONG>(std::min<size_t>(pending.size() - done, kBlockBytes));
        ULONG took = 0;
        HRESULT hr = output->WriteBytes(pending.data() + done, chunk, &took);
        // The error is kept, because outputOffset already counts bytes that the stream did not
        // get; later writes then fail at once.
        if (FAILED(hr)) return outputError = hr;
        // Taking nothing would keep this loop running for ever, and a count above the chunk would
        // move the position past the data.
        if (took == 0 || took > chunk) return outputError = STG_E_MEDIUMFULL;
        done += took;
    }
    pending.clear();
    return S_OK;
}

HRESULT ZipArchive::WriteRaw(const void* data, size_t size) {
    if (FAILED(outputError)) return outputError;
    try {
        pending.append(static_cast<const char*>(data), size);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    // Advanced only after the append, so running out of memory does not shift the offsets.
    outputOffset += size;
    if (pending.size() >= kBlockBytes) return FlushOut();
    return S_OK;
}

// Makes the checks shared by new and copied entries and writes nothing itself, so a refusal here
// leaves the output as it was.
HRESULT ZipArchive::BeginEntry(const std::string& name) {
    if (!output) return E_PENDING;
    if (finished) return E_UNEXPECTED;
    if (FAILED(outputError)) return outputError;
    // The name length goes into a 16-bit field of the headers.
    if (!IsSafeEntryName(name.c_str()) || name.size() > 0xFFFF) return HrWin32(ERROR_INVALID_NAME);
    if (writtenNames.count(name)) return HrWin32(ERROR_ALREADY_EXISTS);
    // The end record counts entries in 16 bits, so the 65535th is the last one accepted.
    if (written.size() >= 0xFFFF || outputOffset >= kZip32Limit) return HrWin32(kErrorFileTooLarge);
    outputStarted = true;
    return S_OK;
}

HRESULT ZipArchive::WriteLocalHeader(const WrittenEntry& e) {
    std::string h;
    zf::Put32(h, zf::kSigLocal);
    PutEntryFields(h, e);
    h += e.name;
    return WriteRaw(h.data(), h.size());
}

HRESULT ZipArchive::AddEntry(const char* name, const void* data, ULONG size, ULONG method) {
    if (!name || (!data && size)) return E_POINTER;
    if (method != kArchiveMethodStored && method != kArchiveMethodDeflated) return HrWin32(ERROR_NOT_SUPPORTED);
    try {
        std::string entryName = name;
        HRESULT hr = BeginEntry(entryName);
        if (FAILED(hr)) return hr;

        WrittenEntry e{entryName, 0, static_cast<uint16_t>(method), 0, 0, 0, 0, size, 0};
        if (zf::NonAscii(entryName)) e.flags |= kFlagUtf8Name;
        DosDateTime(time(nullptr), &e.date, &e.time);
        e.crc = static_cast<uint32_t>(crc32(crc32(0, nullptr, 0), static_cast<const Bytef*>(data), size));

        std::string packed;
        const void* body = data;
        uint64_t bodySize = size;
        if (method == kArchiveMethodDeflated) {
            z_stream z{};
            if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
                return E_OUTOFMEMORY;
            packed.resize(deflateBound(&z, size));
            z.next_in = const_cast<Bytef*>(static_cast<const Bytef*>(data));
            z.avail_in = size;
            z.next_out = reinterpret_cast<Bytef*>(packed.data());
            z.avail_out = static_cast<uInt>(packed.size());
            int rc = deflate(&z, Z_FINISH);
            uint64_t produced = z.total_out;
            deflateEnd(&z);
            if (rc != Z_STREAM_END) return E_FAIL;
            packed.resize(produced);
            body = packed.data();
            bodySize = produced;
        }
        if (bodySize > kZip32Limit || outputOffset + 30 + entryName.size() + bodySize > kZip32Limit)
            return HrWin32(kErrorFileTooLarge);
        e.compressedSize = static_cast<uint32_t>(bodySize);
        e.offset = static_cast<uint32_t>(outputOffset);
        hr = WriteLocalHeader(e);
        if (SUCCEEDED(hr)) hr = WriteRaw(body, bodySize);
        if (FAILED(hr)) return outputError = FAILED(outputError) ? outputError : hr;
        written.push_back(std::move(e));
        writtenNames.insert(written.back().name);
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT ZipArchive::CopyEntry(IPackageArchiveEntry* entryInterface) {
    if (!entryInterface) return E_POINTER;
    if (!za) return E_PENDING;
    // Only entries of this archive's own directory.
    auto found = directory.byPointer.find(entryInterface);
    if (found == directory.byPointer.end()) return E_INVALIDARG;
    ZipEntry* entry = found->second;
    if (entry->encrypted) return HrWin32(ERROR_NOT_SUPPORTED);
    if (entry->size > kZip32Limit || entry->compressedSize > kZip32Limit) return HrWin32(kErrorFileTooLarge);
    try {
        HRESULT hr = BeginEntry(entry->name);
        if (FAILED(hr)) return hr;
        // Copied as stored, but only once its data inflated whole and matched its CRC.
        hr = ReadChecked(za, *checker, *entry, nullptr);
        if (FAILED(hr)) return hr;
        if (outputOffset + 30 + entry->name.size() + entry->compressedSize > kZip32Limit)
            return HrWin32(kErrorFileTooLarge);

        WrittenEntry e{entry->name, 0, static_cast<uint16_t>(entry->method), 0, 0, entry->crc,
                       static_cast<uint32_t>(entry->compressedSize), static_cast<uint32_t>(entry->size),
                       static_cast<uint32_t>(outputOffset)};
        if (zf::NonAscii(entry->name)) e.flags |= kFlagUtf8Name;
        DosDateTime(entry->mtime, &e.date, &e.time);

        zip_file_t* file = zip_fopen_index(za, entry->index, ZIP_FL_COMPRESSED);
        if (!file) return HrWin32(ERROR_FILE_CORRUPT);
        hr = WriteLocalHeader(e);
        std::unique_ptr<char[]> buffer(new (std::nothrow) char[kBlockBytes]);
        if (!buffer && SUCCEEDED(hr)) hr = E_OUTOFMEMORY;
        uint64_t done = 0;
        while (SUCCEEDED(hr) && done < entry->compressedSize) {
            uint64_t want = std::min<uint64_t>(kBlockBytes, entry->compressedSize - done);
            zip_int64_t n = zip_fread(file, buffer.get(), want);
            if (n <= 0) {
                hr = HrWin32(ERROR_FILE_CORRUPT);  // the stored bytes end early
                break;
            }
            hr = WriteRaw(buffer.get(), static_cast<size_t>(n));
            done += static_cast<uint64_t>(n);
        }
        zip_fclose(file);
        if (FAILED(hr)) {
            // A partly written entry leaves the output unusable.
            if (SUCCEEDED(outputError)) outputError = hr;
            return hr;
        }
        written.push_back(std::move(e));
        writtenNames.insert(written.back().name);
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT ZipArchive::FinishOutput() {
    if (!output) return E_PENDING;
    if (finished) return S_OK;
    if (FAILED(outputError)) return outputError;
    try {
        uint64_t start = outputOffset;
        std::string cd;
        for (const WrittenEntry& e : written) {
            zf::Put32(cd, zf::kSigCentral);
            zf::Put16(cd, 0x0314);  // made by: unix, 2.0
            PutEntryFields(cd, e);
            zf::Put16(cd, 0);                // comment length
            zf::Put16(cd, 0);                // disk number start
            zf::Put16(cd, 0);                // internal attributes
            zf::Put32(cd, 0100644u << 16);   // external attributes: a regular file, rw-r--r--
            zf::Put32(cd, e.offset);         // offset of the local header
            cd += e.name;
        }
        if (start + cd.size() + zf::eocd::kFixed > kZip32Limit) return outputError = HrWin32(kErrorFileTooLarge);
        uint32_t cdSize = static_cast<uint32_t>(cd.size());
        zf::Put32(cd, zf::kSigEnd);
        zf::Put16(cd, 0);                                       // this disk
        zf::Put16(cd, 0);                                       // disk of the central directory
        zf::Put16(cd, static_cast<uint32_t>(written.size()));  // entries on this disk
        zf::Put16(cd, static_cast<uint32_t>(written.size()));  // entries in all
        zf::Put32(cd, cdSize);                                  // size of the central directory
        zf::Put32(cd, static_cast<uint32_t>(start));            // its offset
        zf::Put16(cd, 0);                                       // comment length
        HRESULT hr = WriteRaw(cd.data(), cd.size());
        if (SUCCEEDED(hr)) hr = FlushOut();
        if (FAILED(hr)) return hr;
        finished = true;
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

}  // namespace

ZIPSTORE_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (clsid != CLSID_PackageArchive) return CLASS_E_CLASSNOTAVAILABLE;
    auto* archive = new (std::nothrow) ZipArchive;
    if (!archive) return E_OUTOFMEMORY;
    // The new object has one reference and a successful query adds the caller's. The Release below
    // drops the first, which leaves the caller with one, or deletes the object when the interface
    // is not supported.
    HRESULT hr = archive->QueryInterface(iid, object);
    archive->Release();
    return hr;
}

// S_OK means that no archive object is alive, so the library's code is no longer needed by one.
ZIPSTORE_EXPORT HRESULT DllCanUnloadNow() { return g_liveObjects.load() == 0 ? S_OK : S_FALSE; }
