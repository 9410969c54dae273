// The PJL filter: the spool file, the paper names and the PJL job written around the input.
#include "xpsfilter/filters/pjlfilt/PjlFilter.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "platform/win32/win32.h"
#include "xpsfilter/framework/DebugTrace.h"
#include "xpsfilter/framework/StreamWriters.h"
#include "xpsfilter/framework/XDException.h"

const PjlPaperRow kPjlPaperTable[18] = {
    {u"NorthAmericaLetter", "LETTER"},
    {u"NorthAmericaLegal", "LEGAL"},
    {u"NorthAmericaExecutive", "EXECUTIVE"},
    {u"ISOA4", "A4"},
    {u"ISOA5", "A5"},
    {u"JISB5", "JISB5"},
    {u"OtherMetricFolio", "FOLIO"},
    {u"NorthAmericaNumber10Envelope", "COM10"},
    {u"ISODLEnvelope", "DL"},
    {u"ISOC5Envelope", "C5"},
    {u"ISOB5Envelope", "B5"},
    {u"NorthAmericaMonarchEnvelope", "MONARCH"},
    {u"JapanHagakiPostcard", "POSTCARD"},
    {u"ISOA6", "A6"},
    {u"JapanChou3Envelope", "ENVCHOU3"},
    {u"JISB6", "JISB6"},
    {u"JapanYou4Envelope", "ENVYOU4"},
    {u"Ks3x5", "P3X5"},
};

namespace {

constexpr size_t kTextBufferBytes = 256;

// The thread's last error as an HRESULT; E_FAIL when the call left none.
HRESULT LastErrorResult() {
    DWORD error = GetLastError();
    return error != ERROR_SUCCESS ? HRESULT_FROM_WIN32(error) : E_FAIL;
}

// The spool file: a name reserved in the temporary folder (mode 0600) and the file opened on it.
// The name is removed as soon as the file is open; the file is closed, and the name deleted if it
// is still there (also when the file never opened), when the spool goes.
class CSpoolFile {
public:
    CSpoolFile() { name[0] = 0; }
    ~CSpoolFile() { Discard(); }
    CSpoolFile(const CSpoolFile&) = delete;
    CSpoolFile& operator=(const CSpoolFile&) = delete;

    HRESULT Open() {
        WCHAR folder[MAX_PATH];
        SetLastError(ERROR_SUCCESS);
        DWORD length = GetTempPathW(MAX_PATH, folder);
        if (length == 0) return LastErrorResult();
        if (length >= MAX_PATH) return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);

        SetLastError(ERROR_SUCCESS);
        if (GetTempFileNameW(folder, kPjlSpoolPrefix, 0, name) == 0) {
            name[0] = 0;
            return LastErrorResult();
        }
        reserved = true;

        SetLastError(ERROR_SUCCESS);
        handle = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            handle = nullptr;
            return LastErrorResult();
        }
        // The open handle keeps the file; without its name nothing is left behind even when
        // the process ends without cleaning up. Where the name cannot go now, it goes at the end.
        if (DeleteFileW(name)) reserved = false;
        return S_OK;
    }

    HRESULT Write(const BYTE* data, DWORD size) {
        DWORD written = 0;
        SetLastError(ERROR_SUCCESS);
        if (!WriteFile(handle, data, size, &written, nullptr)) return LastErrorResult();
        if (written != size) return HRESULT_FROM_WIN32(ERROR_DISK_FULL);
        spooled += size;
        return S_OK;
    }

    HRESULT Rewind() {
        SetLastError(ERROR_SUCCESS);
        LONG high = 0;
        DWORD low = SetFilePointer(handle, 0, &high, FILE_BEGIN);
        if (low == INVALID_SET_FILE_POINTER && GetLastError() != ERROR_SUCCESS) return LastErrorResult();
        return S_OK;
    }

    HRESULT Read(BYTE* data, DWORD size, DWORD* read) {
        *read = 0;
        SetLastError(ERROR_SUCCESS);
        if (!ReadFile(handle, data, size, read, nullptr)) return LastErrorResult();
        return S_OK;
    }

    unsigned long long Spooled() const { return spooled; }

    void Discard() {
        if (handle) {
            CloseHandle(handle);
            handle = nullptr;
        }
        if (reserved) {
            reserved = false;
            if (!DeleteFileW(name))
                DebugPrint("pjlfilt: the spool file could not be deleted: error %u\n",
                           static_cast<unsigned>(GetLastError()));
        }
    }

private:
    WCHAR name[MAX_PATH];
    bool reserved = false;
    HANDLE handle = nullptr;
    unsigned long long spooled = 0;
};

HRESULT WritePiece(IPrintWriteStream* out, const void* data, size_t size) {
    return WriteAllBytes(out, static_cast<const BYTE*>(data), static_cast<ULONG>(size), nullptr);
}

}  // namespace

HRESULT LookUpPjlPaper(const WCHAR* optionName, char* word, size_t size) {
    if (!word || size == 0) return E_POINTER;
    word[0] = 0;
    BSTR option = nullptr;
    if (optionName) {
        option = SysAllocString(optionName);
        if (!option) return E_OUTOFMEMORY;
    }
    HRESULT hr = S_OK;
    for (const PjlPaperRow& row : kPjlPaperTable) {
        BSTR rowName = SysAllocString(row.optionName);
        if (!rowName) {
            hr = E_OUTOFMEMORY;
            break;
        }
        const bool equal = VarBstrCmp(option, rowName, LOCALE_USER_DEFAULT, 0) == VARCMP_EQ;
        SysFreeString(rowName);
        if (equal) {
            std::snprintf(word, size, "%s", row.paperWord);
            break;
        }
    }
    SysFreeString(option);
    return hr;
}

CPjlFilter::CPjlFilter() = default;

CPjlFilter::~CPjlFilter() = default;

HRESULT CPjlFilter::StartOperation() {
    HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    const bool entered = SUCCEEDED(hr);
    if (entered) hr = ComBoundary([&] { return RunJob(); });

    // A cancelled job ends quietly.
    return EndOperation(hr, entered);
}

HRESULT CPjlFilter::RunJob() {
    HRESULT hr = ConnectStreams();
    if (FAILED(hr)) return hr;
    if (!reader || !writer) return E_POINTER;
    ComPtr<IPrintReadStream> in = ComQuery<IPrintReadStream>(reader);
    ComPtr<IPrintWriteStream> out = ComQuery<IPrintWriteStream>(writer);
    if (!in || !out) return E_FAIL;

    std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[kPjlTransferBytes]);
    if (!buffer) return E_OUTOFMEMORY;

    // From here on the writer is closed on every path; the spool goes with `spool`.
    struct WriterCloser {
        IPrintWriteStream* stream;
        HRESULT Close() {
            IPrintWriteStream* s = stream;
            stream = nullptr;
            return s ? s->Close() : S_OK;
        }
        ~WriterCloser() { Close(); }
    } closer{out};

    CSpoolFile spool;
    hr = spool.Open();
    if (FAILED(hr)) {
        DebugPrint("pjlfilt: no spool file in the temporary folder: 0x%08X\n", static_cast<unsigned>(hr));
        return hr;
    }

    // Spooling: the whole input goes to disk before anything is written.
    BOOL eof = FALSE;
    while (!eof && !IsFinished()) {
        ULONG read = 0;
        hr = in->ReadBytes(buffer.get(), kPjlTransferBytes, &read, &eof);
        if (FAILED(hr)) return hr;
        if (read > kPjlTransferBytes) return E_UNEXPECTED;
        if (read > 0) {
            hr = spool.Write(buffer.get(), read);
            if (FAILED(hr)) return hr;
        }
    }

    // The paper, published by a filter before this one once its whole input went through.
    char word[kTextBufferBytes] = "";
    char line[kTextBufferBytes] = "";
    {
        ComVariant paper;
        const WCHAR* optionName = kPjlDefaultPaper;
        HRESULT got = propertyBag ? propertyBag->GetProperty(kPaperSizeProperty, &paper) : E_PENDING;
        // Only a string names a paper; anything else counts as no property.
        if (SUCCEEDED(got) && paper.vt == VT_BSTR) optionName = paper.bstrVal;
        hr = LookUpPjlPaper(optionName, word, sizeof word);
        if (FAILED(hr)) return hr;
    }
    std::snprintf(line, sizeof line, kPjlPaperFormat, word);
    // 16 + the word's length, within the buffer also for a word that did not fit.
    const size_t lineLength = std::strlen(line);

    hr = WritePiece(out, kPjlJobHeader, sizeof kPjlJobHeader - 1);
    if (SUCCEEDED(hr)) hr = WritePiece(out, line, lineLength);
    if (SUCCEEDED(hr)) hr = WritePiece(out, kPjlEnterLanguage, sizeof kPjlEnterLanguage - 1);
    if (SUCCEEDED(hr)) hr = spool.Rewind();
    unsigned long long copied = 0;
    while (SUCCEEDED(hr)) {
        DWORD read = 0;
        hr = spool.Read(buffer.get(), kPjlTransferBytes, &read);
        if (FAILED(hr) || read == 0) break;
        copied += read;
        hr = WritePiece(out, buffer.get(), read);
    }
    // The spool must give back every byte it took.
    if (SUCCEEDED(hr) && copied != spool.Spooled()) hr = HRESULT_FROM_WIN32(ERROR_HANDLE_EOF);
    // A job cut short gets no end-of-job mark.
    if (SUCCEEDED(hr)) hr = WritePiece(out, kPjlTrailer, sizeof kPjlTrailer - 1);

    spool.Discard();
    HRESULT closed = closer.Close();
    if (SUCCEEDED(hr) && FAILED(closed)) hr = closed;
    return hr;
}
