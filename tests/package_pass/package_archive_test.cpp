// The archive wrapper over the archive library zipstore.so: binding, interleaved pieces,
// writing each part once, and the bounds on what an entry may inflate to.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/win32/win32.h"
#include "tests/package_pass/PassFixtures.h"
#include "tests/support/FakePipeline.h"
#include "xpsfilter/filters/pjlfilt/ArchiveWrapper.h"
#include "xpsfilter/framework/FilterLibrary.h"
#include "xpsfilter/framework/XDException.h"

using namespace passtest;
using namespace testsupport;

namespace {

const HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);

// Reads the part through its stream in pieces of up to 4096 bytes until a read succeeds with no
// bytes. A failure midway leaves its code in *result and the bytes gathered so far in the return
// value, so a test has to look at both.
std::string ReadPart(CArchiveWrapper& archive, const char* name, HRESULT* result) {
    ComPtr<ISequentialStream> stream;
    *result = archive.OpenPart(name, &stream);
    std::string out;
    if (SUCCEEDED(*result)) {
        char buffer[4096];
        ULONG n = 0;
        while (SUCCEEDED(*result = stream->Read(buffer, sizeof buffer, &n)) && n > 0) out.append(buffer, n);
    }
    // The archive queues one part at a time. Emptying the queue here, after a failed read as well,
    // lets the next call select another part.
    archive.GetPartStream().Reset();
    return out;
}

class ArchiveTest : public ::testing::Test {
protected:
    // The wrapper's constructor reports failure by throwing CXDException. Both streams are set
    // before it runs, so a test that catches the exception can still inspect what was read and
    // written.
    void Bind(const std::string& package) {
        in = MakeFake<FakeReadStream>(package);
        out = MakeFake<FakeWriteStream>();
        archive = std::make_unique<CArchiveWrapper>(in.Get(), out.Get());
    }

    ComPtr<FakeReadStream> in;
    ComPtr<FakeWriteStream> out;
    // Declared last, so it is destroyed first, while the fixture still holds both streams:
    // destroying an unfinished archive closes the output.
    std::unique_ptr<CArchiveWrapper> archive;
};

TEST_F(ArchiveTest, InterleavedPiecesAreQueuedByNumber) {
    // Stored out of order: the piece numbers give the order.
    Bind(MakeZip({{"p/[2].last.piece", "CC"}, {"p/[0].piece", "AAAA"}, {"p/[1].piece", "BBB"},
                  {"q/[0].last.piece", "only"}, {"r/[0].piece", "r0"}, {"r/[1].piece", "r1"}, {"whole.xml", "whole"}}));
    ASSERT_EQ(archive->SelectPart("p"), S_OK);
    // Three pieces carry the name "p", so three items wait in the queue although one part was
    // selected.
    EXPECT_EQ(archive->GetPartStream().GetQueueLength(), 3u);
    archive->GetPartStream().Reset();

    HRESULT hr = E_FAIL;
    // Stored as CC, AAAA, BBB but numbered 2, 0, 1, so reading by number gives AAAA + BBB + CC.
    EXPECT_EQ(ReadPart(*archive, "p", &hr), "AAAABBBCC");
    EXPECT_EQ(hr, S_OK);
    // Piece 0 may also be the last one; a single "[0].last.piece" entry makes a complete part.
    EXPECT_EQ(ReadPart(*archive, "q", &hr), "only");
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(ReadPart(*archive, "whole.xml", &hr), "whole");
    EXPECT_EQ(hr, S_OK);

    EXPECT_EQ(archive->SelectPart("r"), kNotFound);  // pieces without a last piece
    archive->GetPartStream().Reset();
    EXPECT_EQ(archive->SelectPart("missing.xml"), kNotFound);
    archive->GetPartStream().Reset();
    EXPECT_EQ(archive->SelectPart(nullptr), E_POINTER);
}

TEST_F(ArchiveTest, SelectingWhileAnotherPartIsQueuedFails) {
    Bind(MakeZip({{"a.xml", "a"}, {"b.xml", "b"}}));
    ASSERT_EQ(archive->SelectPart("a.xml"), S_OK);
    // A second selection is refused, not appended, so bytes of two parts cannot mix. Callers must
    // reset the part stream between selections.
    EXPECT_EQ(archive->SelectPart("b.xml"), E_FAIL);
}

TEST_F(ArchiveTest, EachPartIsWrittenOnceWhicheverWayComesFirst) {
    // One repeated byte deflates to a tiny fraction of its 300000 bytes, yet it must be copied
    // whole. The bound tested further down may not catch parts like this one.
    std::string big(300000, 'x');
    Bind(MakeZip({{"a.xml", "first"}, {"p/[0].piece", "one"}, {"p/[1].last.piece", "two"}, {"big.bin", big},
                  {"stored.bin", "kept as stored", true}}));
    EXPECT_EQ(archive->CopySelectedPart(), E_PENDING);  // nothing selected
    // Two ways of writing a part again are tried: copying twice under one selection, and selecting
    // "a.xml" anew after it was written. The four copy calls for "a.xml" all answer S_OK but must
    // leave a single entry.
    for (const char* name : {"a.xml", "a.xml", "p", "big.bin", "stored.bin"}) {
        ASSERT_EQ(archive->SelectPart(name), S_OK) << name;
        ASSERT_EQ(archive->CopySelectedPart(), S_OK) << name;
        ASSERT_EQ(archive->CopySelectedPart(), S_OK) << name;
        archive->GetPartStream().Reset();
    }
    const BYTE replacement[] = {'n', 'e', 'w'};
    EXPECT_EQ(archive->AddPart("a.xml", replacement, 3), S_OK);  // already written: nothing added
    EXPECT_EQ(archive->AddPart("added.xml", replacement, 3), S_OK);
    EXPECT_EQ(archive->AddPart("added.xml", replacement, 3), S_OK);
    EXPECT_EQ(archive->AddPart(nullptr, replacement, 3), E_POINTER);
    // The part's own name counts as written although the output holds only its pieces.
    EXPECT_TRUE(archive->IsWritten("p"));
    // Copying and adding leave the stream open; Finish is what closes it.
    EXPECT_EQ(out->closeCount, 0);
    ASSERT_EQ(archive->Finish(), S_OK);
    EXPECT_EQ(out->closeCount, 1);

    ZipContents written = ReadZip(out->data);
    ASSERT_TRUE(written.ok) << written.error;
    // Entries stand in the order of their first write. Five selected parts, one of them in two
    // pieces, make the first six names less "added.xml", which was added last.
    EXPECT_EQ(written.names, (std::vector<std::string>{"a.xml", "p/[0].piece", "p/[1].last.piece", "big.bin",
                                                       "stored.bin", "added.xml"}));
    // The stored content stays: AddPart answered S_OK for the written name but dropped the bytes
    // "new".
    EXPECT_EQ(written.data["a.xml"], "first");
    EXPECT_EQ(written.data["p/[1].last.piece"], "two");
    EXPECT_EQ(written.data["big.bin"], big);
    EXPECT_EQ(written.data["stored.bin"], "kept as stored");
    EXPECT_EQ(written.data["added.xml"], "new");
    archive.reset();
    // Finish already closed the stream, so the destructor must not close it a second time.
    EXPECT_EQ(out->closeCount, 1);
}

TEST_F(ArchiveTest, AnUnfinishedOutputIsClosedButNotCompleted) {
    Bind(MakeZip({{"a.xml", "first"}}));
    ASSERT_EQ(archive->SelectPart("a.xml"), S_OK);
    ASSERT_EQ(archive->CopySelectedPart(), S_OK);
    archive.reset();
    // The destructor ends the output by itself. Only the missing central directory then tells a
    // reader that the archive was given up.
    EXPECT_EQ(out->closeCount, 1);
    EXPECT_FALSE(ReadZip(out->data).ok);  // no central directory: not a package
}

TEST_F(ArchiveTest, InflationIsBoundedAndCorruptDataIsRefused) {
    // 4 << 20 is 4194304 zero bytes, which deflate shrinks roughly a thousandfold, to a few
    // kilobytes in the archive.
    std::string zeros(4u << 20, '\0');
    std::string page = "<FixedPage>stored bytes that will be damaged</FixedPage>";
    // The page is stored, not deflated, so its text stands literally in the archive and can be
    // found and changed there. Swapping one letter keeps every length and offset valid.
    std::string package = MakeZip({{"bomb.xml", zeros}, {"page.xml", page, true}});
    // Damage the stored page's bytes in place: its CRC no longer matches.
    size_t at = package.find("damaged");
    ASSERT_NE(at, std::string::npos);
    package[at] = 'D';
    // Binding succeeds in spite of both bad entries; their contents are judged only when the part
    // is opened or read.
    Bind(package);
    HRESULT hr = S_OK;
    // The entry is refused before a single byte is handed out, not cut off at some limit.
    EXPECT_EQ(ReadPart(*archive, "bomb.xml", &hr), "");
    EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
    // The buffer never grew, so the refusal came before memory was taken for the inflated size.
    EXPECT_EQ(archive->GetPartStream().GetCapacity(), CByteBuffer::kInitialCapacity);
    // A CRC covers the whole entry, so a mismatch is certain only after the last byte. Some text
    // may have been returned by then, and only the result is checked.
    ReadPart(*archive, "page.xml", &hr);
    EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_FILE_CORRUPT));
}

TEST_F(ArchiveTest, InputsThatAreNoArchive) {
    std::string good = MakeZip({{"a.xml", "some content to make the archive longer than a few bytes"}});
    // A ZIP reader starts from the directory at the end of the file. The first two inputs have
    // none, and the half archive has lost it.
    const std::pair<const char*, std::string> cases[] = {
        {"empty", ""},
        {"text", std::string("This is plain text, not a ZIP archive.\n") + std::string(200, '.')},
        {"cut in half", good.substr(0, good.size() / 2)},
    };
    for (const auto& [what, bytes] : cases) {
        SCOPED_TRACE(what);
        // Starting from S_OK makes a case that binds without an exception fail the check below.
        HRESULT hr = S_OK;
        try {
            Bind(bytes);
        } catch (const CXDException& e) {
            hr = e.hr;
        }
        EXPECT_TRUE(hr == HRESULT_FROM_WIN32(ERROR_BAD_FORMAT) || hr == HRESULT_FROM_WIN32(ERROR_FILE_CORRUPT))
            << std::hex << hr;
        EXPECT_TRUE(out->data.empty());
    }
}

TEST_F(ArchiveTest, WithoutTheLibraryBesideTheFilterNothingIsBound) {
    // The filter library's folder is where its module lies: point it at a system folder.
    HMODULE original = FilterModuleHandle();
    // strlen lies in the C library, so this gives a module whose folder holds no zipstore.so.
    HMODULE elsewhere = ModuleFromAddress(reinterpret_cast<const void*>(&std::strlen));
    ASSERT_NE(elsewhere, nullptr);
    FilterDllMain(elsewhere, DLL_PROCESS_ATTACH, nullptr);
    HRESULT hr = S_OK;
    try {
        Bind(MakeZip({{"a.xml", "a"}}));
    } catch (const CXDException& e) {
        hr = e.hr;
    }
    // Put back before any check can end the test; otherwise later tests in this process would look
    // for the library in the wrong folder.
    FilterDllMain(original, DLL_PROCESS_ATTACH, nullptr);
    EXPECT_EQ(hr, E_NOINTERFACE);
    EXPECT_TRUE(out->data.empty());
    EXPECT_EQ(out->closeCount, 0);  // the caller copies the input raw
    // The input has not been touched, so a caller can still copy it from its first byte.
    EXPECT_TRUE(in->readSizes.empty());

    Bind(MakeZip({{"a.xml", "a"}}));  // bound again from the test program's own folder
    EXPECT_EQ(archive->SelectPart("a.xml"), S_OK);
}

// The archive object itself, as the library hands it out.
class ArchiveObjectTest : public ::testing::Test {
protected:
    // Loads the library from the folder of the test program and fetches its entry point by name.
    // The cast is not checked by the compiler, so the function type must agree with the library's.
    void SetUp() override {
        WCHAR path[4096];
        ASSERT_GT(GetModuleFileNameW(nullptr, path, 4096), 0u);
        PathRemoveFileSpecW(path);
        std::u16string library = std::u16string(path) + u"/zipstore.so";
        module = LoadLibraryW(library.c_str());
        ASSERT_NE(module, nullptr) << LoadLibraryErrorText();
        getClassObject = reinterpret_cast<PackageArchiveGetClassObject>(GetProcAddress(module, "DllGetClassObject"));
        ASSERT_NE(getClassObject, nullptr);
    }
    // The archive's code lives in the library, so it must be released before the library is
    // unloaded. This also runs after a failed SetUp, when the module may be null.
    void TearDown() override {
        archive = nullptr;
        if (module) FreeLibrary(module);
    }
    // Both streams are handed over before Open. The assertions here leave only this helper, not
    // the calling test.
    void Open(const std::string& package) {
        in = MakeFake<FakeReadStream>(package);
        out = MakeFake<FakeWriteStream>();
        ASSERT_EQ(getClassObject(CLSID_PackageArchive, IID_IPackageArchive, reinterpret_cast<void**>(&archive)), S_OK);
        ASSERT_EQ(archive->SetInputStream(in), S_OK);
        ASSERT_EQ(archive->SetOutputStream(out), S_OK);
        ASSERT_EQ(archive->Open(), S_OK);
    }

    HMODULE module = nullptr;
    PackageArchiveGetClassObject getClassObject = nullptr;
    ComPtr<IPackageArchive> archive;
    ComPtr<FakeReadStream> in;
    ComPtr<FakeWriteStream> out;
};

TEST_F(ArchiveObjectTest, ClassObjectEntry) {
    // A pointer that is not null shows, two lines down, that a failing call clears it.
    void* object = reinterpret_cast<void*>(1);
    EXPECT_EQ(getClassObject(IID_IPackageArchive, IID_IPackageArchive, &object), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(getClassObject(CLSID_PackageArchive, IID_ISequentialStream, &object), E_NOINTERFACE);
    EXPECT_EQ(getClassObject(CLSID_PackageArchive, IID_IPackageArchive, nullptr), E_POINTER);
    ComPtr<IUnknown> unknown;
    ASSERT_EQ(getClassObject(CLSID_PackageArchive, IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
    EXPECT_TRUE(ComQuery<IPackageArchive>(unknown));
}

TEST_F(ArchiveObjectTest, OnlySafeNewNamesAreWrittenAndEachOnlyOnce) {
    Open(MakeZip({{"a.xml", "a"}}));
    const char data[] = "x";
    // Each name breaks one rule: it must not be empty, start or end with a slash, contain an
    // empty, "." or ".." segment, or use a backslash.
    for (const char* name : {"", "/absolute.xml", "../up.xml", "a/../b.xml", "a/./b.xml", "a//b.xml", "a\\b.xml", "dir/"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(archive->AddEntry(name, data, 1, kArchiveMethodDeflated), HRESULT_FROM_WIN32(ERROR_INVALID_NAME));
    }
    // The refused method does not use up the name: the same name is accepted in the next call.
    EXPECT_EQ(archive->AddEntry("new.xml", data, 1, 12), HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED));
    ASSERT_EQ(archive->AddEntry("new.xml", data, 1, kArchiveMethodStored), S_OK);
    EXPECT_EQ(archive->AddEntry("new.xml", data, 1, kArchiveMethodDeflated), HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS));
    IPackageArchiveDirectory* directory = nullptr;
    ASSERT_EQ(archive->GetEntries(&directory), S_OK);
    // The directory lists the input's entries, so "new.xml", just written to the output, is not
    // counted.
    ASSERT_EQ(directory->GetCount(), 1u);
    EXPECT_EQ(directory->Find("/a.xml"), nullptr);
    ASSERT_NE(directory->Find("a.xml"), nullptr);
    ASSERT_EQ(archive->CopyEntry(directory->Find("a.xml")), S_OK);
    EXPECT_EQ(archive->CopyEntry(directory->Find("a.xml")), HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS));
    ASSERT_EQ(archive->FinishOutput(), S_OK);
    EXPECT_EQ(archive->AddEntry("late.xml", data, 1, kArchiveMethodDeflated), E_UNEXPECTED);
    ZipContents written = ReadZip(out->data);
    ASSERT_TRUE(written.ok) << written.error;
    EXPECT_EQ(written.names, (std::vector<std::string>{"new.xml", "a.xml"}));
}

TEST_F(ArchiveTest, NullStreams) {
    HRESULT hr = S_OK;
    try {
        // A constructor has no result to return, so the null streams are reported through the
        // exception's code.
        CArchiveWrapper wrapper(nullptr, nullptr);
    } catch (const CXDException& e) {
        hr = e.hr;
    }
    EXPECT_EQ(hr, E_POINTER);
}

TEST_F(ArchiveTest, ADamagedEntryIsNotCopiedAndWhatWasWrittenStaysWhole) {
    Bind(ReadFile(std::string(PASS_FIXTURES) + "/resource-bad-crc.xps"));
    ASSERT_EQ(archive->SelectPart("_rels/.rels"), S_OK);
    ASSERT_EQ(archive->CopySelectedPart(), S_OK);
    archive->GetPartStream().Reset();
    ASSERT_EQ(archive->SelectPart("Resources/image.png"), S_OK);
    // The copy checks the entry's data, so damage is met here even though nobody reads the part.
    EXPECT_EQ(archive->CopySelectedPart(), HRESULT_FROM_WIN32(ERROR_FILE_CORRUPT));
    EXPECT_FALSE(archive->IsWritten("Resources/image.png"));
    archive->GetPartStream().Reset();
    // A failed copy does not spoil the output: the archive can still be completed, and its
    // directory lists only the part that was copied whole.
    ASSERT_EQ(archive->Finish(), S_OK);
    ZipContents output = ReadZip(out->data);
    ASSERT_TRUE(output.ok) << output.error;
    EXPECT_EQ(output.names, std::vector<std::string>{"_rels/.rels"});
}

}  // namespace
