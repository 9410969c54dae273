// The PJL filter: the envelope byte for byte, spooling, cancellation and every failure path,
// driven through the fake pipeline objects.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/win32/win32.h"
#include "tests/support/FakePipeline.h"
#include "xpsfilter/filters/pjlfilt/PjlFilter.h"

using namespace testsupport;

namespace {

// The hex escape ends at '%', which is not a hex digit. The escape sequence is 9 bytes and the job
// line another 9, which gives the 18 that the write size checks expect.
const std::string kHeader = "\x1B%-12345X@PJL JOB\n";
const std::string kLanguage = "@PJL ENTER LANGUAGE=XPS\n";
const std::string kTrailer = std::string("\x1B%-12345X@PJL EOJ\n\x1B%-12345X");

// The expected output for one job. An empty word still leaves the line "@PJL SET PAPER=" in place,
// with nothing after the equals sign.
std::string Envelope(const std::string& word, const std::string& data) {
    return kHeader + "@PJL SET PAPER=" + word + "\n" + kLanguage + data + kTrailer;
}

// Repeatable noise: the seed is fixed and the unsigned product wraps at 32 bits, so a given size
// gives the same bytes on every run. A lost, doubled or swapped block would show up in a
// comparison with the output.
std::string Pattern(size_t size) {
    std::string s(size, '\0');
    uint32_t x = 12345;
    for (char& c : s) {
        x = x * 1103515245u + 12345u;
        // The low bits of such a generator have short periods, so the byte is taken from bits 23
        // to 30.
        c = static_cast<char>(x >> 23);
    }
    return s;
}

// A read stream that plays a script of reads; `onRead(n)` runs before the n-th read.
class ScriptedReadStream : public FakeUnknown<IPrintReadStream> {
public:
    // `hr` has a default, so a plain step is written as {"abc", FALSE} and only a failing one
    // names its result.
    struct Step {
        std::string bytes;
        BOOL eof;
        HRESULT hr = S_OK;
    };
    HRESULT Seek(LONGLONG, DWORD, ULONGLONG*) override { return E_NOTIMPL; }
    HRESULT ReadBytes(void* buffer, ULONG cb, ULONG* read, BOOL* eof) override {
        // The number is taken before the hook runs and counts from 0. A hook that acts on n == 1
        // therefore runs inside the second read, after the first step was delivered and before the
        // second one is.
        int n = reads++;
        if (onRead) onRead(n);
        *read = 0;
        *eof = FALSE;
        // Past the script the stream reports an empty end of input, so a reader that goes on
        // asking still finishes, and `reads` shows the surplus calls.
        if (static_cast<size_t>(n) >= steps.size()) {
            *eof = TRUE;
            return S_OK;
        }
        const Step& s = steps[n];
        // A failing step delivers nothing: the count stays 0, `eof` stays FALSE and its bytes are
        // ignored.
        if (FAILED(s.hr)) return s.hr;
        // A step is handed over whole and is never split over two reads, so its bytes must fit the
        // block the filter asks for.
        EXPECT_LE(s.bytes.size(), cb);
        std::memcpy(buffer, s.bytes.data(), s.bytes.size());
        *read = static_cast<ULONG>(s.bytes.size());
        *eof = s.eof;
        return S_OK;
    }
    std::vector<Step> steps;
    std::function<void(int)> onRead;
    int reads = 0;
};

class PjlFilterTest : public ::testing::Test {
protected:
    // TMPDIR belongs to the whole process, so its old value is kept here and put back in the
    // destructor, which runs after TearDown. `hadTmp` tells an unset variable from an empty one.
    PjlFilterTest() {
        const char* old = std::getenv("TMPDIR");
        hadTmp = old != nullptr;
        oldTmp = old ? old : "";
    }
    ~PjlFilterTest() override {
        if (hadTmp)
            ::setenv("TMPDIR", oldTmp.c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }
    void SetUp() override { Fresh(); }
    void TearDown() override { Clean(); }

    // A new temporary folder and new fakes (for each case of a table).
    void Fresh() {
        // Table tests call Fresh once per case on top of the call from SetUp, so the folder of the
        // previous case has to go first.
        Clean();
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/pjlfilt_test.XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(pattern));
        tempDir = pattern;
        ::setenv("TMPDIR", tempDir.c_str(), 1);
        // The filter of the previous case is let go before the fakes it worked with are replaced.
        filter = nullptr;
        input_ = nullptr;
        writer = MakeFake<FakeWriteStream>();
        control = MakeFake<FakeManagerControl>();
        bag = MakeFake<FakePropertyBag>();
    }
    void Clean() {
        // Faults are armed for the process and not for one filter. One that a test never triggered
        // would hit the next case, so both kinds are switched off before the early return below.
        Win32TestFailNext(Win32Fault::None, 0);
        ComTestFailBstrAllocationsAfter(-1);
        if (tempDir.empty()) return;
        // rmdir removes only an empty folder, so whatever a failed test left behind is unlinked
        // first.
        for (const std::string& f : TempFiles()) ::unlink((tempDir + "/" + f).c_str());
        ::rmdir(tempDir.c_str());
        tempDir.clear();
    }

    // Lists names and not open files: a file that was unlinked while still open does not appear
    // here. OpenSpoolFiles finds those.
    std::vector<std::string> TempFiles() const {
        std::vector<std::string> names;
        if (DIR* d = ::opendir(tempDir.c_str())) {
            while (dirent* e = ::readdir(d)) {
                std::string n = e->d_name;
                if (n != "." && n != "..") names.push_back(n);
            }
            ::closedir(d);
        }
        return names;
    }

    // Call this after Fresh, which puts a new, empty bag in place.
    void SetPaper(const WCHAR* name) {
        ComVariant v(name);
        bag->Set(u"PaperSize", v);
    }

    // Runs one job reading from `reader`.
    HRESULT Run(IUnknown* reader) {
        // Each run gets its own communicator and filter but shares the writer, control and bag
        // that Fresh made. A second run without Fresh would add to the same counters and output.
        communicator = MakeFake<FakeCommunicator>(reader, static_cast<IUnknown*>(writer.Get()));
        filter.Attach(new CPjlFilter);
        EXPECT_EQ(S_OK, filter->InitializeFilter(communicator, bag, control));
        // The control fake needs the filter before the job starts, because read hooks ask it for a
        // shutdown in the middle of StartOperation.
        control->SetFilter(filter.Get());
        return filter->StartOperation();
    }
    HRESULT RunBytes(const std::string& input) {
        // The stream stays in the fixture so that a test can look at `readSizes` after the job.
        input_ = MakeFake<FakeReadStream>(input);
        return Run(static_cast<IUnknown*>(input_.Get()));
    }

    // A failed job: reported once with that result, finished once, the writer closed, nothing
    // left in the temporary folder, and no complete job in the output.
    void ExpectFailedJob(HRESULT hr, HRESULT result) {
        // The first argument is the expected code and the second is what StartOperation returned.
        EXPECT_EQ(hr, result);
        EXPECT_EQ(std::vector<HRESULT>{hr}, control->ShutdownReasons());
        EXPECT_EQ(1, control->FilterFinishedCount());
        EXPECT_EQ(1, writer->closeCount);
        EXPECT_TRUE(TempFiles().empty());
        // Of the envelope parts only the trailer holds this text, so its absence shows that the
        // trailer never went out. The input must not contain the text itself.
        EXPECT_EQ(std::string::npos, writer->data.find("@PJL EOJ"));
    }
    void ExpectGoodJob(HRESULT result) {
        EXPECT_EQ(S_OK, result);
        // A good job reports no shutdown at all, not even one with a success code.
        EXPECT_TRUE(control->ShutdownReasons().empty());
        EXPECT_EQ(1, control->FilterFinishedCount());
        EXPECT_EQ(1, writer->closeCount);
        EXPECT_TRUE(TempFiles().empty());
    }

    std::string tempDir, oldTmp;
    bool hadTmp = false;
    ComPtr<FakeReadStream> input_;
    ComPtr<FakeWriteStream> writer;
    ComPtr<FakeCommunicator> communicator;
    ComPtr<FakeManagerControl> control;
    ComPtr<FakePropertyBag> bag;
    ComPtr<CPjlFilter> filter;
};

// ---- the envelope ------------------------------------------------------------------------------

struct PaperCase {
    const char* label;
    std::function<void(FakePropertyBag*)> setUp;
    std::string word;
};

TEST_F(PjlFilterTest, EnvelopeAroundEmptyInputForEachPaperProperty) {
    auto string = [](const WCHAR* s) {
        // The inner lambda keeps only the pointer. That is enough because string literals live as
        // long as the program.
        return [s](FakePropertyBag* b) {
            ComVariant v(s);
            b->Set(u"PaperSize", v);
        };
    };
    // Two outcomes are kept apart. A property that is missing, unreadable or not a string falls
    // back to LETTER, while a string that matches no row gives an empty word. The match is exact,
    // so "isoa4" counts as unknown.
    const std::vector<PaperCase> cases = {
        {"no property", [](FakePropertyBag*) {}, "LETTER"},
        {"ISOA4", string(u"ISOA4"), "A4"},
        {"Ks3x5", string(u"Ks3x5"), "P3X5"},
        {"unknown name", string(u"ISOA3"), ""},
        {"other case", string(u"isoa4"), ""},
        {"empty string", string(u""), ""},
        {"null string",
         [](FakePropertyBag* b) {
             ComVariant v;
             // The variant is filled by hand to get a string type with a null pointer. The filter
             // must treat it as an empty string and not as a missing property.
             v.vt = VT_BSTR;
             v.bstrVal = nullptr;
             b->Set(u"PaperSize", v);
         },
         ""},
        {"not a string",
         [](FakePropertyBag* b) {
             ComVariant v(static_cast<LONG>(4));
             b->Set(u"PaperSize", v);
         },
         "LETTER"},
        {"unreadable",
         [](FakePropertyBag* b) {
             ComVariant v(u"ISOA4");
             b->Set(u"PaperSize", v);
             // The bag still holds ISOA4, so LETTER in the output shows that a failed read takes
             // the default and not the stored value.
             b->failGet[u"PaperSize"] = E_FAIL;
         },
         "LETTER"},
    };
    for (const PaperCase& c : cases) {
        SCOPED_TRACE(c.label);
        Fresh();
        c.setUp(bag.Get());
        ExpectGoodJob(RunBytes(""));
        const std::string expected = Envelope(c.word, "");
        EXPECT_EQ(expected, writer->data);
        // 18 for the header, 16 for the paper line without its word, 24 for the language line and
        // 27 for the trailer make 85. LETTER brings the total to 91.
        EXPECT_EQ(85u + c.word.size(), writer->data.size());
        // Each envelope piece is one write. Empty input causes no data write at all, not even one
        // of zero bytes.
        EXPECT_EQ((std::vector<ULONG>{18, static_cast<ULONG>(16 + c.word.size()), 24, 27}), writer->writeSizes);
        EXPECT_EQ(std::string::npos, writer->data.find('\r'));
        // A string terminator sent along with a piece would show up here.
        EXPECT_EQ(std::string::npos, writer->data.find('\0'));
    }
}

TEST_F(PjlFilterTest, A4JobIsEightySevenBytes) {
    SetPaper(u"ISOA4");
    ExpectGoodJob(RunBytes(""));
    // Spelled out in full and not built by Envelope, so a mistake in the shared constants cannot
    // hide in both the expected and the actual text.
    const std::string expected =
        "\x1B%-12345X@PJL JOB\n@PJL SET PAPER=A4\n@PJL ENTER LANGUAGE=XPS\n\x1B%-12345X@PJL EOJ\n\x1B%-12345X";
    EXPECT_EQ(87u, writer->data.size());
    EXPECT_EQ(expected, writer->data);
}

TEST_F(PjlFilterTest, EveryRowOfThePaperTable) {
    const std::vector<std::pair<std::u16string, std::string>> rows = {
        {u"NorthAmericaLetter", "LETTER"},   {u"NorthAmericaLegal", "LEGAL"},
        {u"NorthAmericaExecutive", "EXECUTIVE"}, {u"ISOA4", "A4"},
        {u"ISOA5", "A5"},                    {u"JISB5", "JISB5"},
        {u"OtherMetricFolio", "FOLIO"},      {u"NorthAmericaNumber10Envelope", "COM10"},
        {u"ISODLEnvelope", "DL"},            {u"ISOC5Envelope", "C5"},
        {u"ISOB5Envelope", "B5"},            {u"NorthAmericaMonarchEnvelope", "MONARCH"},
        {u"JapanHagakiPostcard", "POSTCARD"}, {u"ISOA6", "A6"},
        {u"JapanChou3Envelope", "ENVCHOU3"}, {u"JISB6", "JISB6"},
        {u"JapanYou4Envelope", "ENVYOU4"},   {u"Ks3x5", "P3X5"},
    };
    for (const auto& [name, word] : rows) {
        // The buffer starts with other text, so a lookup that returned S_OK without writing would
        // not pass.
        char out[256] = "x";
        EXPECT_EQ(S_OK, LookUpPjlPaper(name.c_str(), out, sizeof out));
        EXPECT_EQ(word, std::string(out)) << Narrow(name.c_str());
    }
    // A word that does not fit is cut and still answers S_OK: three chars hold "LE" and the
    // terminator.
    char small[3] = "x";
    EXPECT_EQ(S_OK, LookUpPjlPaper(u"NorthAmericaLetter", small, sizeof small));
    EXPECT_EQ("LE", std::string(small));
}

TEST_F(PjlFilterTest, InputLargerThanTheBufferPassesUnchangedInBlocks) {
    // 200929 bytes: three full blocks and a rest of 4321, so both the full and the partial block
    // go through the spool.
    const std::string input = Pattern(3 * 65536 + 4321);
    ExpectGoodJob(RunBytes(input));
    EXPECT_EQ(Envelope("LETTER", input), writer->data);
    // The filter asks for a full block each time, also when little or nothing is left.
    for (ULONG asked : input_->readSizes) EXPECT_EQ(65536u, asked);
    EXPECT_EQ(5u, input_->readSizes.size());  // four with data, one at the end
    // Header, paper, language, four blocks of the spool, trailer.
    EXPECT_EQ((std::vector<ULONG>{18, 22, 24, 65536, 65536, 65536, 4321, 27}), writer->writeSizes);
}

TEST_F(PjlFilterTest, BytesWithEndOfFileAndEmptyReadsWithout) {
    auto stream = MakeFake<ScriptedReadStream>();
    // Three rules in one script: an empty read without `eof` does not end the job, bytes that
    // arrive together with `eof` are kept, and nothing is read after it. The step "never" would
    // break the count of four if it were asked for.
    stream->steps = {{"abc", FALSE}, {"", FALSE}, {"", FALSE}, {"defg", TRUE}, {"never", FALSE}};
    ExpectGoodJob(Run(static_cast<IUnknown*>(stream.Get())));
    EXPECT_EQ(4, stream->reads);
    EXPECT_EQ(Envelope("LETTER", "abcdefg"), writer->data);
}

// ---- cancellation ------------------------------------------------------------------------------

TEST_F(PjlFilterTest, ShutdownDuringSpoolingWrapsWhatArrivedAndStaysQuiet) {
    for (bool failTrailer : {false, true}) {
        SCOPED_TRACE(failTrailer ? "trailer write fails" : "all writes succeed");
        Fresh();
        auto stream = MakeFake<ScriptedReadStream>();
        stream->steps = {{"first", FALSE}, {"second", FALSE}, {"third", FALSE}, {"", TRUE}};
        // The shutdown comes inside the second read, which still delivers "second". The filter
        // stops before asking for a third block, hence two reads and the data "firstsecond".
        stream->onRead = [this](int n) {
            if (n == 1) control->ShutdownFilterOnThread();
        };
        // Writes count from 0, so 4 is the trailer when the data fits in one block.
        if (failTrailer) writer->failWriteAt = 4;  // header, paper, language, data, trailer
        HRESULT hr = Run(static_cast<IUnknown*>(stream.Get()));
        EXPECT_EQ(S_OK, hr);
        EXPECT_EQ(2, stream->reads);
        EXPECT_TRUE(control->ShutdownReasons().empty());
        EXPECT_EQ(1, control->FilterFinishedCount());
        EXPECT_EQ(1, writer->closeCount);
        EXPECT_TRUE(TempFiles().empty());
        const std::string full = Envelope("LETTER", "firstsecond");
        // When the trailer write fails, the output ends right after the data. The job still
        // answers S_OK and reports nothing, because the shutdown was asked for from outside.
        EXPECT_EQ(failTrailer ? full.substr(0, full.size() - kTrailer.size()) : full, writer->data);
    }
}

TEST_F(PjlFilterTest, FailureAfterShutdownIsNotReported) {
    auto stream = MakeFake<ScriptedReadStream>();
    stream->steps = {{"first", FALSE}, {"second", FALSE}};
    stream->onRead = [this](int n) {
        if (n == 1) {
            control->ShutdownFilter();
            // The input comes from a fake stream that does not use ReadFile, so this fault waits
            // until the filter reads its spool file back.
            Win32TestFailNext(Win32Fault::ReadFile, ERROR_READ_FAULT);
        }
    };
    EXPECT_EQ(S_OK, Run(static_cast<IUnknown*>(stream.Get())));
    EXPECT_TRUE(control->ShutdownReasons().empty());
    EXPECT_EQ(1, control->FilterFinishedCount());
    EXPECT_EQ(1, writer->closeCount);
    EXPECT_TRUE(TempFiles().empty());
    // The spool could not be read back: no end-of-job mark.
    EXPECT_EQ(std::string::npos, writer->data.find("@PJL EOJ"));
}

// ---- failures ----------------------------------------------------------------------------------

TEST_F(PjlFilterTest, SpoolFileFailuresFailTheJobWithTheirError) {
    // Each row breaks one Win32 call of the spool file. The job must end with that very error,
    // wrapped as an HRESULT.
    struct Case {
        const char* label;
        Win32Fault fault;
        DWORD error;
        bool envelopeStarted;  // the fault comes after the header went out
    };
    const Case cases[] = {
        {"temporary path", Win32Fault::TempPath, ERROR_PATH_NOT_FOUND, false},
        {"temporary name", Win32Fault::TempFileName, ERROR_ACCESS_DENIED, false},
        {"create", Win32Fault::CreateFile, ERROR_ACCESS_DENIED, false},
        {"spool write", Win32Fault::WriteFile, ERROR_DISK_FULL, false},
        {"rewind", Win32Fault::SetFilePointer, ERROR_INVALID_HANDLE, true},
        {"spool read", Win32Fault::ReadFile, ERROR_READ_FAULT, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Fresh();
        Win32TestFailNext(c.fault, c.error);
        // 70000 bytes make two blocks, 65536 and 4464, so a fault in the first block leaves input
        // that must not be sent on.
        HRESULT hr = RunBytes(Pattern(70000));
        ExpectFailedJob(HRESULT_FROM_WIN32(c.error), hr);
        // The header goes out only after the whole input is spooled. Faults up to the spool write
        // therefore leave the output empty, while rewind and read-back faults come with the
        // envelope already begun.
        if (c.envelopeStarted)
            EXPECT_EQ(0u, writer->data.find(kHeader));
        else
            EXPECT_TRUE(writer->data.empty());
        // Spool faults come before the input is read.
        if (c.fault == Win32Fault::TempPath || c.fault == Win32Fault::TempFileName ||
            c.fault == Win32Fault::CreateFile) {
            // The spool file is made before the first read, so a job that cannot have one takes
            // nothing from its input.
            EXPECT_TRUE(input_->readSizes.empty());
        }
    }
}

TEST_F(PjlFilterTest, SecondSpoolWriteFailingLosesNothingSilently) {
    // The last argument lets one write pass before the fault. The input of 65546 bytes is spooled
    // as 65536 and 10, so the short second write is the one that fails.
    Win32TestFailNext(Win32Fault::WriteFile, ERROR_DISK_FULL, 1);
    HRESULT hr = RunBytes(Pattern(65536 + 10));
    ExpectFailedJob(HRESULT_FROM_WIN32(ERROR_DISK_FULL), hr);
    EXPECT_TRUE(writer->data.empty());
}

TEST_F(PjlFilterTest, FailedInputReadWritesNothing) {
    auto stream = MakeFake<ScriptedReadStream>();
    const HRESULT readFailure = MakeHr(0x80070026u);
    // The first block is already spooled when the read fails. It must be dropped and not sent as a
    // shortened job, and the stream's own code must come back unchanged.
    stream->steps = {{"abc", FALSE}, {"", FALSE, readFailure}};
    ExpectFailedJob(readFailure, Run(static_cast<IUnknown*>(stream.Get())));
    EXPECT_TRUE(writer->data.empty());
}

TEST_F(PjlFilterTest, FailedEnvelopeWriteFailsTheJob) {
    const HRESULT writeFailure = STG_E_WRITEFAULT;
    // In order: header, paper line, language line, data, trailer. "data" fits in one block, so
    // these five are all the writes of the job.
    for (int failAt : {0, 1, 2, 3, 4}) {
        SCOPED_TRACE(failAt);
        Fresh();
        writer->failWriteAt = failAt;
        writer->failHr = writeFailure;
        HRESULT hr = RunBytes("data");
        EXPECT_EQ(writeFailure, hr);
        EXPECT_EQ(std::vector<HRESULT>{writeFailure}, control->ShutdownReasons());
        EXPECT_EQ(1, control->FilterFinishedCount());
        EXPECT_EQ(1, writer->closeCount);
        EXPECT_TRUE(TempFiles().empty());
        // Nothing is written after the failed piece.
        EXPECT_EQ(static_cast<size_t>(failAt + 1), writer->writeSizes.size());
    }
}

TEST_F(PjlFilterTest, OutOfMemoryForThePaperComparison) {
    auto stream = MakeFake<ScriptedReadStream>();
    stream->steps = {{"abc", FALSE}, {"", TRUE}};
    stream->onRead = [](int n) {
        // Armed during the second read, so everything up to then runs with working allocations.
        // The empty output shows that the paper name is looked up after spooling but before the
        // header is written.
        if (n == 1) ComTestFailBstrAllocationsAfter(0);
    };
    HRESULT hr = Run(static_cast<IUnknown*>(stream.Get()));
    ComTestFailBstrAllocationsAfter(-1);
    ExpectFailedJob(E_OUTOFMEMORY, hr);
    EXPECT_TRUE(writer->data.empty());
}

TEST_F(PjlFilterTest, StreamsThatAreNotByteStreams) {
    // This object offers no stream interface, so the connection to the pipeline fails before any
    // data moves.
    auto notAStream = MakeFake<FakePlainUnknown>();
    HRESULT hr = Run(notAStream.Get());
    EXPECT_EQ(E_FAIL, hr);
    // Once by the connection, once at the end.
    EXPECT_EQ((std::vector<HRESULT>{E_FAIL, E_FAIL}), control->ShutdownReasons());
    EXPECT_EQ(1, control->FilterFinishedCount());
    // The writer was never connected, so there is nothing to close. That and the double report are
    // why ExpectFailedJob does not fit here.
    EXPECT_EQ(0, writer->closeCount);
    EXPECT_TRUE(writer->data.empty());
}

TEST_F(PjlFilterTest, CommunicatorFailure) {
    input_ = MakeFake<FakeReadStream>("x");
    communicator = MakeFake<FakeCommunicator>(static_cast<IUnknown*>(input_.Get()), static_cast<IUnknown*>(writer.Get()));
    // The reader is handed out and only the request for the writer fails. Run builds a
    // communicator of its own, so this test sets up the filter by hand.
    communicator->writerHr = E_ACCESSDENIED;
    filter.Attach(new CPjlFilter);
    ASSERT_EQ(S_OK, filter->InitializeFilter(communicator, bag, control));
    EXPECT_EQ(E_ACCESSDENIED, filter->StartOperation());
    EXPECT_EQ(std::vector<HRESULT>{E_ACCESSDENIED}, control->ShutdownReasons());
    EXPECT_EQ(1, control->FilterFinishedCount());
    EXPECT_TRUE(input_->readSizes.empty());
}

// ---- the spool file ----------------------------------------------------------------------------

// The open spool files of this process in the test's temporary folder: name and mode.
std::vector<std::pair<std::string, mode_t>> OpenSpoolFiles(const std::string& folder) {
    std::vector<std::pair<std::string, mode_t>> out;
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        std::string fd = std::string("/proc/self/fd/") + e->d_name;
        char target[4096];
        // readlink adds no terminator, so one byte is kept free for it.
        ssize_t n = ::readlink(fd.c_str(), target, sizeof target - 1);
        // The entries "." and ".." are not links, so readlink fails on them and they are skipped.
        if (n <= 0) continue;
        target[n] = 0;
        std::string path = target;
        // The slash belongs to the prefix; without it a folder whose name merely begins the same
        // way would match too.
        if (path.rfind(folder + "/", 0) != 0) continue;
        struct stat st {};
        // stat goes through the descriptor and so reaches the file without its name. The mask
        // drops the file type: 0100600 becomes 0600.
        if (::stat(fd.c_str(), &st) == 0) out.emplace_back(path.substr(folder.size() + 1), st.st_mode & 07777);
    }
    ::closedir(d);
    return out;
}

TEST_F(PjlFilterTest, SpoolFileIsPrivateAndLeavesNoName) {
    auto stream = MakeFake<ScriptedReadStream>();
    stream->steps = {{"abc", FALSE}, {"def", FALSE}, {"", TRUE}};
    std::vector<std::string> names;
    std::vector<std::pair<std::string, mode_t>> open;
    stream->onRead = [&](int n) {
        // By the second read the spool file exists and is in use, so both lists show the state in
        // the middle of the job.
        if (n != 1) return;
        names = TempFiles();
        open = OpenSpoolFiles(tempDir);
    };
    ExpectGoodJob(Run(static_cast<IUnknown*>(stream.Get())));
    // During the job: one file open in the temporary folder, owner-only, its name already gone.
    ASSERT_EQ(1u, open.size());
    // Only the beginning is compared, because the rest of the name varies and may end in "
    // (deleted)".
    EXPECT_EQ(0u, open[0].first.rfind("KSP", 0)) << open[0].first;
    EXPECT_EQ(static_cast<mode_t>(0600), open[0].second);
    EXPECT_TRUE(names.empty());
    EXPECT_EQ(Envelope("LETTER", "abcdef"), writer->data);
    EXPECT_TRUE(OpenSpoolFiles(tempDir).empty());
}

TEST_F(PjlFilterTest, NameThatCannotBeRemovedEarlyGoesAtTheEnd) {
    // The fault hits one DeleteFile call, the early one; the later attempt succeeds.
    Win32TestFailNext(Win32Fault::DeleteFile, ERROR_ACCESS_DENIED);
    auto stream = MakeFake<ScriptedReadStream>();
    stream->steps = {{"abc", FALSE}, {"", TRUE}};
    std::vector<std::string> names;
    stream->onRead = [&](int n) {
        if (n == 0) names = TempFiles();
    };
    ExpectGoodJob(Run(static_cast<IUnknown*>(stream.Get())));
    // The name was still there when the first read began, and ExpectGoodJob has already checked
    // that it is gone after the job.
    ASSERT_EQ(1u, names.size());
    EXPECT_EQ(Envelope("LETTER", "abc"), writer->data);
}

}  // namespace
