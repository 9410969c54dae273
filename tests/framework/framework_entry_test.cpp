// Entry points of a filter library (loaded as the pipeline loads it), its exports, the COM
// object base and the library globals.
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <fstream>
#include <ostream>
#include <iterator>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "platform/pipeline/interfaces.h"
#include "platform/trace/trace.h"
#include "tests/framework/TestFilterIds.h"
#include "xpsfilter/framework/DebugTrace.h"
#include "xpsfilter/framework/FilterLibrary.h"
#include "xpsfilter/framework/UnknownImpl.h"
#include "xpsfilter/framework/XDException.h"

namespace {

using CanUnloadFn = HRESULT (*)();
using GetClassObjectFn = HRESULT (*)(REFCLSID, REFIID, void**);
using DllMainFn = BOOL (*)(HINSTANCE, DWORD, LPVOID);

// A filter library opened with dlopen and its three exports.
class LoadedLibrary {
public:
    // The path pointer is kept, not copied, and Close uses it again, so the text must outlive the
    // object. If dlopen fails, the entry points stay null and Ok answers false.
    explicit LoadedLibrary(const char* path) : m_path(path) {
        m_handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (!m_handle) return;
        canUnload = reinterpret_cast<CanUnloadFn>(dlsym(m_handle, "DllCanUnloadNow"));
        getClassObject = reinterpret_cast<GetClassObjectFn>(dlsym(m_handle, "DllGetClassObject"));
        dllMain = reinterpret_cast<DllMainFn>(dlsym(m_handle, "DllMain"));
    }
    ~LoadedLibrary() { Close(); }
    bool Ok() const { return m_handle && canUnload && getClassObject && dllMain; }
    // Unloads; true when the library is really gone from the process.
    bool Close() {
        if (!m_handle) return true;
        dlclose(m_handle);
        m_handle = nullptr;
        // RTLD_NOLOAD loads nothing: it answers a handle only if the library is still in the
        // process. That handle adds a reference, which the next line gives back; otherwise the
        // probe itself would keep the library loaded.
        void* again = dlopen(m_path, RTLD_NOW | RTLD_NOLOAD);
        if (again) dlclose(again);
        return again == nullptr;
    }

    CanUnloadFn canUnload = nullptr;
    GetClassObjectFn getClassObject = nullptr;
    DllMainFn dllMain = nullptr;

private:
    const char* m_path;
    void* m_handle = nullptr;
};

class FilterLibraryTest : public ::testing::Test {
protected:
    // The result is thrown away on purpose: taking the records leaves none from an earlier test to
    // be counted in this one.
    void SetUp() override { TraceTakeRecords(); }
    void TearDown() override {
        TraceDisableProvider(kTestFilterTraceGuid);
        TraceDisableProvider(kQuietFilterTraceGuid);
        TraceTakeRecords();
    }
};

TEST_F(FilterLibraryTest, HandsOutTheFilterObjectItself) {
    LoadedLibrary lib(TEST_FILTER_PATH);
    ASSERT_TRUE(lib.Ok()) << dlerror();
    void* out = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(lib.getClassObject(kColfiltClassId, IID_IUnknown, &out), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(lib.getClassObject(kQuietFilterClassId, IID_IPrintPipelineFilter, &out), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(lib.canUnload(), S_OK);
    EXPECT_EQ(lib.getClassObject(kTestFilterClassId, IID_IUnknown, nullptr), E_POINTER);
    EXPECT_EQ(lib.canUnload(), S_OK);

    // No class factory: the object made for the call is destroyed again.
    out = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(lib.getClassObject(kTestFilterClassId, IID_IClassFactory, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(lib.canUnload(), S_OK);

    for (const IID* iid : {&IID_IUnknown, &IID_IPrintPipelineFilter}) {
        void* object = nullptr;
        ASSERT_EQ(lib.getClassObject(kTestFilterClassId, *iid, &object), S_OK);
        ASSERT_NE(object, nullptr);
        // The object counts itself in its constructor and out in its destructor, so the library
        // refuses to unload until the last Release has destroyed it.
        EXPECT_EQ(lib.canUnload(), S_FALSE);
        auto* unknown = static_cast<IUnknown*>(object);
        EXPECT_EQ(unknown->AddRef(), 2u);  // handed out with a count of 1
        EXPECT_EQ(unknown->Release(), 1u);
        EXPECT_EQ(lib.canUnload(), S_FALSE);
        EXPECT_EQ(unknown->Release(), 0u);
        EXPECT_EQ(lib.canUnload(), S_OK);
    }
    // Other reasons change nothing.
    EXPECT_EQ(lib.dllMain(nullptr, DLL_THREAD_ATTACH, nullptr), TRUE);
    EXPECT_TRUE(lib.Close());
}

struct TraceCase {
    const char* name;
    const char* path;
    CLSID classId;
    GUID control;
    bool enable;
    ULONG flags;
    bool messages;
};

// googletest finds this overload by argument lookup and uses it to print the parameter; without it
// a failure would show the bytes of the struct.
void PrintTo(const TraceCase& c, std::ostream* os) { *os << c.name; }

class FilterLibraryTraceTest : public FilterLibraryTest, public ::testing::WithParamInterface<TraceCase> {};

TEST_P(FilterLibraryTraceTest, MessagesOnlyWithFlag4InLibrariesThatSendThem) {
    const TraceCase& c = GetParam();
    // Enabled before the library is loaded, since the first expected record comes ahead of the
    // text of StartOperation.
    if (c.enable) TraceEnableProvider(c.control, 5, c.flags);
    {
        LoadedLibrary lib(c.path);
        ASSERT_TRUE(lib.Ok()) << dlerror();
        IPrintPipelineFilter* filter = nullptr;
        ASSERT_EQ(lib.getClassObject(c.classId, IID_IPrintPipelineFilter, reinterpret_cast<void**>(&filter)), S_OK);
        // DebugPrint's answer does not depend on tracing: short and exactly 0x8000 characters
        // fit, 0x8001 are cut.
        EXPECT_EQ(filter->StartOperation(), S_OK);
        EXPECT_EQ(filter->InitializeFilter(nullptr, nullptr, nullptr), S_OK);
        EXPECT_EQ(filter->ShutdownOperation(), S_FALSE);
        filter->Release();
        // Closed inside the block, before the records are taken, so that what the library sends up
        // to its unloading is among them.
        EXPECT_TRUE(lib.Close());
    }
    std::vector<TraceRecord> records;
    for (TraceRecord& r : TraceTakeRecords())
        if (r.controlGuid == c.control) records.push_back(r);
    if (!c.messages) {
        EXPECT_TRUE(records.empty()) << records.size() << " messages";
        return;
    }
    // With messages on, five records are due: number 10 without data, one number 12 for each of
    // the three DebugPrint calls in call order, then number 11 without data.
    ASSERT_EQ(records.size(), 5u);
    std::vector<USHORT> numbers;
    for (const TraceRecord& r : records) {
        numbers.push_back(r.number);
        EXPECT_EQ(r.flags, 0x2Bu);
        EXPECT_EQ(r.messageGuid, kFilterTraceMessageGuid);
    }
    EXPECT_EQ(numbers, (std::vector<USHORT>{10, 12, 12, 12, 11}));
    EXPECT_TRUE(records[0].data.empty());
    EXPECT_TRUE(records[4].data.empty());
    ASSERT_EQ(records[1].data.size(), 1u);
    // "started 42" has 10 characters, so a length of 11 takes the literal's own terminator into
    // the expected bytes.
    EXPECT_EQ(records[1].data[0], std::string("started 42", 11));  // terminator included
    ASSERT_EQ(records[2].data.size(), 1u);
    EXPECT_EQ(records[2].data[0], std::string(0x8000, 'i') + '\0');
    ASSERT_EQ(records[3].data.size(), 1u);
    EXPECT_EQ(records[3].data[0], std::string(0x8000, 'c') + '\0');  // cut: no '+'
}

// Bit 0x4 decides: 0x3 is binary 011 and lacks it, 0xFF contains it. The quiet library has the bit
// enabled too, but the false in its FilterLibraryInfo switches messages off.
INSTANTIATE_TEST_SUITE_P(
    Cases, FilterLibraryTraceTest,
    ::testing::Values(
        TraceCase{"NotEnabled", TEST_FILTER_PATH, kTestFilterClassId, kTestFilterTraceGuid, false, 0, false},
        TraceCase{"EnabledWithoutFlag4", TEST_FILTER_PATH, kTestFilterClassId, kTestFilterTraceGuid, true, 0x3, false},
        TraceCase{"EnabledWithFlag4", TEST_FILTER_PATH, kTestFilterClassId, kTestFilterTraceGuid, true, 0x4, true},
        TraceCase{"EnabledWithMoreFlags", TEST_FILTER_PATH, kTestFilterClassId, kTestFilterTraceGuid, true, 0xFF, true},
        TraceCase{"QuietLibrary", QUIET_FILTER_PATH, kQuietFilterClassId, kQuietFilterTraceGuid, true, 0x4, false}),
    [](const ::testing::TestParamInfo<TraceCase>& info) { return std::string(info.param.name); });

// ---- exports ----------------------------------------------------------------------------------

// Names of the defined symbols in the dynamic symbol table of a 64-bit ELF file.
std::set<std::string> DefinedDynamicSymbols(const char* path) {
    // The whole file is read into one string, and the headers below are pointers into it, so image
    // must stay unchanged while they are used. A file that is too short or not 64-bit ELF gives an
    // empty set, which the test then reports as a mismatch.
    std::ifstream file(path, std::ios::binary);
    std::string image((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::set<std::string> names;
    if (image.size() < sizeof(Elf64_Ehdr)) return names;
    const auto* header = reinterpret_cast<const Elf64_Ehdr*>(image.data());
    if (std::string(reinterpret_cast<const char*>(header->e_ident), 4) != ELFMAG ||
        header->e_ident[EI_CLASS] != ELFCLASS64)
        return names;
    if (header->e_shoff + static_cast<size_t>(header->e_shnum) * sizeof(Elf64_Shdr) > image.size()) return names;
    const auto* sections = reinterpret_cast<const Elf64_Shdr*>(image.data() + header->e_shoff);
    for (int i = 0; i < header->e_shnum; ++i) {
        // For a symbol table, sh_link is the index of the section holding its names. An index
        // outside the table skips the section, as sections[] would otherwise be read past its end.
        if (sections[i].sh_type != SHT_DYNSYM || sections[i].sh_link >= header->e_shnum) continue;
        const Elf64_Shdr& strings = sections[sections[i].sh_link];
        if (sections[i].sh_offset + sections[i].sh_size > image.size() ||
            strings.sh_offset + strings.sh_size > image.size())
            return names;
        const auto* symbols = reinterpret_cast<const Elf64_Sym*>(image.data() + sections[i].sh_offset);
        size_t count = sections[i].sh_size / sizeof(Elf64_Sym);
        for (size_t s = 0; s < count; ++s) {
            // SHN_UNDEF marks symbols the library imports, such as C library functions; they are
            // not its exports. A name offset must lie within the string table.
            if (symbols[s].st_shndx == SHN_UNDEF || symbols[s].st_name >= strings.sh_size) continue;
            std::string name(image.data() + strings.sh_offset + symbols[s].st_name);
            if (!name.empty()) names.insert(name);
        }
    }
    return names;
}

// The sets are compared whole, so an extra export fails the test just as a missing one does. Both
// library builds must pass.
TEST(FilterLibraryExports, ExactlyTheThreeEntryPoints) {
    for (const char* path : {TEST_FILTER_PATH, QUIET_FILTER_PATH}) {
        EXPECT_EQ(DefinedDynamicSymbols(path),
                  (std::set<std::string>{"DllCanUnloadNow", "DllGetClassObject", "DllMain"}))
            << path;
    }
}

// ---- in-process: creation failures, trace control, COM object base --------------------------

constexpr CLSID kLocalClassId = {0x5B0C7E21, 0x4D7A, 0x4F3E, {0x9A, 0x11, 0x2C, 0x6E, 0x80, 0x3D, 0x47, 0x10}};
constexpr GUID kLocalTraceGuid = {0x5B0C7E21, 0x4D7A, 0x4F3E, {0x9A, 0x11, 0x2C, 0x6E, 0x80, 0x3D, 0x47, 0x11}};

// A filter that does nothing but report its destruction through the flag given to it, so a test
// can tell when the last Release deleted it. The flag is not owned and must outlive the object;
// null means no report.
class Probe : public CUnknownImpl<IPrintPipelineFilter> {
public:
    explicit Probe(bool* destroyed) : CUnknownImpl<IPrintPipelineFilter>(IID_IPrintPipelineFilter), m_destroyed(destroyed) {}
    ~Probe() override {
        if (m_destroyed) *m_destroyed = true;
    }
    HRESULT InitializeFilter(IInterFilterCommunicator*, IPrintPipelinePropertyBag*, IPrintPipelineManagerControl*) override {
        return S_OK;
    }
    HRESULT ShutdownOperation() override { return S_OK; }
    HRESULT StartOperation() override { return S_OK; }

private:
    bool* m_destroyed;
};

// Sets the current filter library for one block and sets it back to null on the way out, also when
// an assertion returns early. The tests declare the info before the scope, so it is destroyed
// after it.
struct LibraryScope {
    explicit LibraryScope(const FilterLibraryInfo* info) { SetFilterLibrary(info); }
    ~LibraryScope() { SetFilterLibrary(nullptr); }
};

TEST(CreateFilterInstance, ConstructionFailuresHandOutNothing) {
    // The creators cover a CXDException, whose own code must come back, std::bad_alloc, and a null
    // result; the latter two both become E_OUTOFMEMORY. No exception may leave
    // CreateFilterInstance, or the test itself would fail.
    struct Case {
        CreateFilterObjectFunction create;
        HRESULT expected;
    } cases[] = {
        {[]() -> IUnknown* { throw CXDException(E_ACCESSDENIED); }, E_ACCESSDENIED},
        {[]() -> IUnknown* { throw std::bad_alloc(); }, E_OUTOFMEMORY},
        {[]() -> IUnknown* { return nullptr; }, E_OUTOFMEMORY},
    };
    for (const Case& c : cases) {
        FilterLibraryInfo info = {kLocalClassId, kLocalTraceGuid, false, nullptr, c.create};
        LibraryScope scope(&info);
        void* out = reinterpret_cast<void*>(0x1);
        EXPECT_EQ(CreateFilterInstance(kLocalClassId, IID_IUnknown, &out), c.expected);
        EXPECT_EQ(out, nullptr);
    }
    // Outside a filter library no class is available.
    void* out = nullptr;
    // Each LibraryScope has ended with its loop pass, so the library is null again here.
    EXPECT_EQ(CreateFilterInstance(kLocalClassId, IID_IUnknown, &out), CLASS_E_CLASSNOTAVAILABLE);
}

TEST(FilterDllMain, KeepsModuleAndFollowsTheLogger) {
    FilterLibraryInfo info = {kLocalClassId, kLocalTraceGuid, false, nullptr, nullptr};
    LibraryScope scope(&info);
    // Enabled before the attach, so the control block must already show level 4 and flags 0x14
    // when FilterDllMain returns.
    TraceEnableProvider(kLocalTraceGuid, 4, 0x14);
    int marker = 0;
    EXPECT_EQ(FilterDllMain(&marker, DLL_PROCESS_ATTACH, nullptr), TRUE);
    EXPECT_EQ(FilterModuleHandle(), &marker);
    TraceControlBlock control = FilterTraceControl();
    EXPECT_NE(control.registration, 0u);
    EXPECT_NE(control.logger, 0u);
    EXPECT_EQ(control.level, 4);
    EXPECT_EQ(control.flags, 0x14u);
    // 0x14 contains bit 0x4, so the flags alone would allow messages; the false in info keeps them
    // off.
    EXPECT_FALSE(FilterTraceMessagesOn());  // this library sends none
    TraceDisableProvider(kLocalTraceGuid);
    // control is a copy, so it has to be fetched again to see what the disable changed.
    control = FilterTraceControl();
    EXPECT_EQ(control.logger, 0u);
    EXPECT_EQ(control.flags, 0u);
    EXPECT_EQ(FilterDllMain(&marker, DLL_PROCESS_DETACH, nullptr), TRUE);
    EXPECT_EQ(FilterTraceControl().registration, 0u);
    EXPECT_EQ(FilterTraceEnableCallback(WMI_GET_ALL_DATA, nullptr, nullptr, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(TraceTakeRecords().empty());
}

TEST(DebugPrint, NullFormatAndNoLibrary) {
    // Through a pointer, which carries no format check: the format is null on purpose.
    BOOL (*print)(const char*, ...) = DebugPrint;
    EXPECT_EQ(print(nullptr), FALSE);
    std::string text(0x8001, 'x');
    // 0x8001 characters are one more than fits and are answered FALSE; starting one character
    // later leaves 0x8000, which fits. No library is set here, so the answer does not depend on
    // one.
    EXPECT_EQ(DebugPrint("%s", text.c_str()), FALSE);
    EXPECT_EQ(DebugPrint("%s", text.c_str() + 1), TRUE);
}

TEST(UnknownImpl, QueryInterfaceAndRelease) {
    bool destroyed = false;
    // On the heap, because the last Release deletes it. It starts with a count of 1, and the two
    // failing queries below must not add to it, or the counts further down would be off.
    auto* probe = new Probe(&destroyed);
    EXPECT_EQ(probe->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
    void* out = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(probe->QueryInterface(IID_IClassFactory, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(probe->QueryInterface(IID_IPrintPipelineFilter, &out), S_OK);
    EXPECT_EQ(out, static_cast<IPrintPipelineFilter*>(probe));
    EXPECT_EQ(probe->AddRef(), 3u);  // 1 + the query's reference
    EXPECT_EQ(probe->Release(), 2u);
    EXPECT_EQ(probe->Release(), 1u);
    EXPECT_FALSE(destroyed);
    EXPECT_EQ(probe->Release(), 0u);
    EXPECT_TRUE(destroyed);
}

TEST(AllocBstrOrThrow, NullTextRaisesOutOfMemory) {
    try {
        AllocBstrOrThrow(nullptr);
        FAIL() << "no exception";
    } catch (const CXDException& e) {
        EXPECT_EQ(e.hr, E_OUTOFMEMORY);
    }
    BSTR s = AllocBstrOrThrow(u"PageMediaSize");
    EXPECT_EQ(std::u16string(s), u"PageMediaSize");
    SysFreeString(s);
}

}  // namespace
