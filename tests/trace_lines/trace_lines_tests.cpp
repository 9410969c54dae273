// The lines of xpspipe --trace: each names the filter that sent it, the event and the time
// since the job began, with the raw identifiers last.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "host/trace_lines.h"
#include "tests/support/Shell.h"
#include "xpsfilter/framework/FilterLibrary.h"

namespace {

TraceRecord Record(USHORT number, std::vector<std::string> data, const GUID& message = kFilterTraceMessageGuid) {
    TraceRecord r{};
    r.controlGuid = kMessageFiltersTraceControlGuid;
    r.messageGuid = message;
    r.flags = kFilterTraceMessageFlags;
    r.number = number;
    r.data = std::move(data);
    return r;
}

const GUID kOtherMessageGuid = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};

TEST(TraceLine, NamesTheFilterTheEventAndTheTimeThenTheRawIdentifiers) {
    struct Case {
        TraceRecord record;
        double seconds;
        std::string line;
    } cases[] = {
        {Record(10, {}), 0.0123,
         "xpspipe: trace: 0.012 s colfilt: loaded ({977A71CB-A363-413E-A5C2-E68D4BB3CD62} "
         "{B2E45970-3268-46FC-B7BA-5E474783698E} #10 0x2B)\n"},
        {Record(11, {}), 2.5, "xpspipe: trace: 2.500 s colfilt: unloaded ("},
        // The debug text, without its terminator and closing line break.
        {Record(12, {std::string("PTManager:GetMergedTicket called (ptScope = 2)\n\0", 49)}), 0.25,
         "xpspipe: trace: 0.250 s colfilt: PTManager:GetMergedTicket called (ptScope = 2) ({"},
        // A line break inside stays on the line; a clock step back reads as 0.
        {Record(12, {std::string("two\nlines\0", 10)}), -1, "xpspipe: trace: 0.000 s colfilt: two\\nlines ({"},
        // Messages of another kind: their number and data.
        {Record(7, {"text", std::string("\x01\x02", 2)}, kOtherMessageGuid), 1,
         "xpspipe: trace: 1.000 s colfilt: message 7 \"text\" 0102 ({977A71CB-A363-413E-A5C2-E68D4BB3CD62} "
         "{11111111-2222-3333-4444-555555555555} #7 0x2B)\n"},
        {Record(10, {"data"}), 1, "xpspipe: trace: 1.000 s colfilt: message 10 \"data\" ("},
    };
    for (const Case& c : cases) {
        std::string line = xpspipe::TraceLine(c.record, "colfilt", c.seconds);
        EXPECT_EQ(line.substr(0, c.line.size()), c.line);
        EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    }
}

TEST(TraceSources, NameTheFilterByTheLibraryThatRegistered) {
    xpspipe::PipelineConfig config;
    for (auto [name, library] : {std::pair{"first", "a.so"}, {"second", "b.so"}, {"again", "a.so"}}) {
        xpspipe::FilterEntry f;
        f.name = name;
        f.library = library;
        config.filters.push_back(f);
    }
    xpspipe::TraceSources sources(config, "/opt/filters");
    EXPECT_EQ(sources.NameOf("/opt/filters/b.so"), "second");
    EXPECT_EQ(sources.NameOf("/opt/filters/a.so"), "first/again");
    EXPECT_EQ(sources.NameOf("/elsewhere/c.so"), "c.so");
    EXPECT_EQ(sources.NameOf(""), "an unknown library");
}

// The sample on the built-in pipeline: the copy and PJL filters send messages under one
// control GUID; every line names which of them spoke, each is loaded and unloaded once, and
// the times do not go back.
TEST(TraceOnTheSample, EveryLineNamesItsFilter) {
    std::filesystem::path dir = testsupport::MakeTempDir("trace-lines");
    ASSERT_FALSE(dir.empty());
    testsupport::ShellResult r = testsupport::Shell(testsupport::Quote(XPSPIPE_PATH) + " --trace " +
                                                    testsupport::Quote(SAMPLE_XPS) + " -o " +
                                                    testsupport::Quote((dir / "out.prn").string()));
    std::filesystem::remove_all(dir);
    ASSERT_EQ(r.status, 0) << r.out;
    const std::regex line(
        R"(xpspipe: trace: (\d+\.\d{3}) s (prepfilt|lyrfilt|colfilt|pjlfilt): (.+) )"
        R"(\(\{[0-9A-F-]{36}\} \{[0-9A-F-]{36}\} #\d+ 0x[0-9A-F]+\))");
    std::map<std::string, int> events;
    double last = 0;
    int lines = 0;
    std::istringstream in(r.out);
    for (std::string text; std::getline(in, text); ++lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(text, m, line)) << text;
        double time = std::stod(m[1]);
        EXPECT_GE(time, last) << text;
        last = time;
        ++events[m[2].str() + " " + m[3].str()];
    }
    EXPECT_GE(lines, 4);
    for (const char* e : {"colfilt loaded", "colfilt unloaded", "pjlfilt loaded", "pjlfilt unloaded"})
        EXPECT_EQ(events[e], 1) << e << "\n" << r.out;
}

}  // namespace
