// The archive library's contract: one archive object, handed out by the library's
// DllGetClassObject, that reads a ZIP package from a pipeline read stream and writes a new one
// to a pipeline write stream, entry by entry.
//
// The library file is "zipstore.so"; its only export is
//   extern "C" HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** object);
// which, for CLSID_PackageArchive and IID_IPackageArchive, stores a new archive object (one
// reference for the caller). There is no class factory.
#pragma once

#include "platform/com/com.h"
#include "platform/pipeline/interfaces.h"

inline constexpr CLSID CLSID_PackageArchive = {0x5A0F4115, 0xD4D3, 0x401E, {0x80, 0x71, 0xA4, 0x40, 0xD6, 0xD0, 0x70, 0x92}};

// Stored compression methods in ZIP numbering.
constexpr ULONG kArchiveMethodStored = 0;
constexpr ULONG kArchiveMethodDeflated = 8;

// One stored entry of the input package. Owned by the archive (no reference counting); valid
// while the archive object lives.
struct IPackageArchiveEntry {
    virtual HRESULT GetCompressionMethod(ULONG* method) = 0;
    // The number of bytes Extract delivers. Fails for an entry whose inflated size is out of
    // bounds (HRESULT_FROM_WIN32(ERROR_INVALID_DATA)).
    virtual HRESULT GetUncompressedSize(ULONG* size) = 0;
    // Writes exactly `size` uncompressed bytes (size must be the uncompressed size); the data
    // is checked against its stored CRC (HRESULT_FROM_WIN32(ERROR_FILE_CORRUPT) when it fails).
    virtual HRESULT Extract(void* destination, ULONG size) = 0;

protected:
    ~IPackageArchiveEntry() = default;
};

// The stored entries by name (narrow, as stored, no leading '/'). Owned by the archive.
struct IPackageArchiveDirectory {
    // The entry of that exact name, or null.
    virtual IPackageArchiveEntry* Find(const char* name) const = 0;
    virtual ULONG GetCount() const = 0;
    // Entries in stored order; null beyond the count. `name` (may be null) receives the entry's name.
    virtual IPackageArchiveEntry* GetAt(ULONG index, const char** name) const = 0;

protected:
    ~IPackageArchiveDirectory() = default;
};

struct IPackageArchive : IUnknown {
    static constexpr GUID kIid = {0xBDBBDF56, 0xC742, 0x4EFD, {0x80, 0x75, 0xAF, 0x2C, 0x7B, 0x24, 0x7F, 0x38}};
    virtual HRESULT SetInputStream(IPrintReadStream* input) = 0;
    virtual HRESULT SetOutputStream(IPrintWriteStream* output) = 0;
    // Reads the whole input (spooled to an unlinked temporary file) and its directory.
    virtual HRESULT Open() = 0;
    virtual HRESULT GetEntries(IPackageArchiveDirectory** directory) = 0;
    // Adds a new entry with these bytes (method 0 stored or 8 deflated).
    virtual HRESULT AddEntry(const char* name, const void* data, ULONG size, ULONG method) = 0;
    // Writes a stored entry of this archive unchanged (its compressed bytes), under its name,
    // once its data inflated whole to its size and matched its CRC: nothing is written for an
    // entry that does not (HRESULT_FROM_WIN32(ERROR_FILE_CORRUPT)) or whose method cannot be
    // inflated (HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED)).
    virtual HRESULT CopyEntry(IPackageArchiveEntry* entry) = 0;
    // Writes the central directory; nothing can be added afterwards.
    virtual HRESULT FinishOutput() = 0;
};
inline constexpr const IID& IID_IPackageArchive = IPackageArchive::kIid;

using PackageArchiveGetClassObject = HRESULT (*)(REFCLSID clsid, REFIID iid, void** object);
