// Throughput of the PJL filter against a plain copy of the same bytes through the same streams:
//   pjlfilt_bench [megabytes]
// Prints both rates and their ratio, and the peak resident memory.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "tests/support/FakePipeline.h"
#include "xpsfilter/filters/pjlfilt/PjlFilter.h"

using namespace testsupport;

namespace {

// Both runs move blocks of this size, so the ratio compares the work done and not the number of
// stream calls.
constexpr ULONG kBlock = 65536;

// Hands out the same block until `total` bytes have gone.
class GeneratedStream : public FakeUnknown<IPrintReadStream> {
public:
    explicit GeneratedStream(unsigned long long total) : left(total) {
        // 31 is odd, so the bytes run through all 256 values before they repeat: 7, 38, 69 and so
        // on.
        for (ULONG i = 0; i < kBlock; ++i) block[i] = static_cast<char>(i * 31 + 7);
    }
    HRESULT Seek(LONGLONG, DWORD, ULONGLONG*) override { return E_NOTIMPL; }
    HRESULT ReadBytes(void* buffer, ULONG cb, ULONG* read, BOOL* eof) override {
        // The smaller value is chosen in 64 bits and only then narrowed. With 5 GiB left and cb
        // 65536 the result is 65536, and `left` itself is never cut to 32 bits.
        ULONG n = static_cast<ULONG>(left < cb ? left : cb);
        // `block` holds no more than this, so a larger request gets a short read, which is not the
        // end.
        if (n > kBlock) n = kBlock;
        std::memcpy(buffer, block, n);
        // The end is told only by a read that brings no bytes. One MiB takes 16 reads with data
        // and a 17th with `eof` set.
        left -= n;
        *read = n;
        *eof = n == 0;
        return S_OK;
    }
    unsigned long long left;
    char block[kBlock];
};

// Counts what it takes and drops it.
class CountingStream : public FakeUnknown<IPrintWriteStream> {
public:
    HRESULT WriteBytes(const void*, ULONG cb, ULONG* written) override {
        total += cb;
        if (written) *written = cb;
        return S_OK;
    }
    HRESULT Close() override { return S_OK; }
    unsigned long long total = 0;
};

double Seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// ru_maxrss is a high-water mark that never falls, counted in KiB on Linux. The figure taken after
// the filter therefore also covers the copy before it.
long PeakKilobytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
    // Text that is not a number gives 0 here, and both runs then work on empty input.
    const unsigned long long megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512;
    const unsigned long long total = megabytes << 20;

    // A plain copy: input to a file, file back to the output, in the same blocks.
    double copySeconds;
    {
        // The scope releases the streams and the buffer before the filter run starts. Attach takes
        // over the reference that comes with `new`, without adding one.
        ComPtr<GeneratedStream> in;
        in.Attach(new GeneratedStream(total));
        ComPtr<CountingStream> out;
        out.Attach(new CountingStream);
        std::unique_ptr<char[]> buffer(new char[kBlock]);
        // Creating and closing the spool file count towards the copy time, as does generating the
        // input.
        auto start = std::chrono::steady_clock::now();
        std::FILE* spool = std::tmpfile();
        if (!spool) return 1;
        for (;;) {
            ULONG read = 0;
            BOOL eof = FALSE;
            in->ReadBytes(buffer.get(), kBlock, &read, &eof);
            if (read) std::fwrite(buffer.get(), 1, read, spool);
            if (eof) break;
        }
        // C requires a flush or a repositioning between writing and reading the same FILE.
        std::fflush(spool);
        std::rewind(spool);
        size_t n;
        while ((n = std::fread(buffer.get(), 1, kBlock, spool)) > 0) out->WriteBytes(buffer.get(), static_cast<ULONG>(n), nullptr);
        std::fclose(spool);
        copySeconds = Seconds(start);
    }
    const long peakAfterCopy = PeakKilobytes();

    double filterSeconds;
    unsigned long long written;
    {
        ComPtr<GeneratedStream> in;
        in.Attach(new GeneratedStream(total));
        ComPtr<CountingStream> out;
        out.Attach(new CountingStream);
        auto communicator = MakeFake<FakeCommunicator>(static_cast<IUnknown*>(in.Get()), static_cast<IUnknown*>(out.Get()));
        auto control = MakeFake<FakeManagerControl>();
        auto bag = MakeFake<FakePropertyBag>();
        ComPtr<CPjlFilter> filter;
        filter.Attach(new CPjlFilter);
        filter->InitializeFilter(communicator, bag, control);
        // Setting up the fakes and InitializeFilter stay outside the measured time; the whole of
        // StartOperation is inside it.
        auto start = std::chrono::steady_clock::now();
        HRESULT hr = filter->StartOperation();
        filterSeconds = Seconds(start);
        written = out->total;
        if (FAILED(hr)) {
            std::fprintf(stderr, "the PJL job failed: 0x%08X\n", static_cast<unsigned>(hr));
            return 1;
        }
    }
    const double mb = static_cast<double>(total) / (1 << 20);
    std::printf("bytes: %llu in, %llu out\n", total, written);
    std::printf("plain copy:  %.1f MiB/s\n", mb / copySeconds);
    std::printf("PJL filter:  %.1f MiB/s\n", mb / filterSeconds);
    // The size cancels out, so the ratio of rates is the inverse ratio of times. A copy of 2.0 s
    // against a filter run of 2.5 s prints 0.80; below 1 the filter is the slower one.
    std::printf("ratio (PJL / copy): %.2f\n", copySeconds / filterSeconds);
    std::printf("peak resident memory: %ld KiB after the copy, %ld KiB after the filter\n", peakAfterCopy,
                PeakKilobytes());
    return 0;
}
