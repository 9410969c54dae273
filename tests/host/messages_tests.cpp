// The words xpspipe gives each kind of failure record, and the lines it prints.
#include <gtest/gtest.h>

#include "host/messages.h"

namespace {

using pipeline::FailureKind;
using pipeline::JobFailure;
using pipeline::StageKind;

// Which fields reach the text depends on the failure kind. Run and Initialize failures end with
// the HRESULT's words. Setup, Load and NotFinished rows leave the code out, so the E_FAIL in the
// NotFinished row never shows. An empty field drops its phrase together with its separator.
TEST(Messages, WordsEachKindOfJobFailure) {
    // ERROR_BAD_FORMAT is 11, so wrapping it as a Win32 failure gives 0x8007000B, the number
    // expected in the reader rows.
    constexpr HRESULT kBadFormat = HRESULT_FROM_WIN32(ERROR_BAD_FORMAT);
    struct Case {
        // Rows fill this by position, so reordering the fields of JobFailure would silently change
        // what a row tests wherever the types still match. The part path is worded only in the
        // filter row; in the reader row the part appears because the detail text already names it.
        JobFailure failure;
        // The bare message, without the program prefix or newline that ErrorLine adds.
        std::string words;
    } cases[] = {
        {{FailureKind::Run, 0, StageKind::Reader, "", "/Documents/1/Pages/2.fpage", "in.xps",
          kBadFormat, "part '/Documents/1/Pages/2.fpage': a FixedPage element inside the page"},
         "reading the document: in.xps: part '/Documents/1/Pages/2.fpage': a FixedPage element inside the page: "
         "HRESULT_FROM_WIN32(ERROR_BAD_FORMAT) (0x8007000B)"},
        {{FailureKind::Run, 0, StageKind::Reader, "", "", "in.xps", kBadFormat, ""},
         "reading the document: in.xps: HRESULT_FROM_WIN32(ERROR_BAD_FORMAT) (0x8007000B)"},
        {{FailureKind::Run, 2, StageKind::Filter, "prepfilt", "/Documents/1/Pages/1.fpage", "", E_FAIL,
          "XML parse failed: too deep"},
         "filter 'prepfilt' failed on part /Documents/1/Pages/1.fpage: XML parse failed: too deep: E_FAIL (0x80004005)"},
        {{FailureKind::Run, 2, StageKind::Filter, "prepfilt", "", "", E_FAIL, ""},
         "filter 'prepfilt' failed: E_FAIL (0x80004005)"},
        {{FailureKind::Run, 3, StageKind::Writer, "", "", "", STG_E_WRITEFAULT, "the archive file is full"},
         "writing the package: the archive file is full: " + pipeline::HresultWords(STG_E_WRITEFAULT)},
        {{FailureKind::Setup, pipeline::kNoStage, StageKind::Filter, "late", "", "", E_INVALIDARG,
          "takes XPS parts but the stage before it gives bytes"},
         "filter 'late' takes XPS parts but the stage before it gives bytes"},
        {{FailureKind::Setup, pipeline::kNoStage, StageKind::Filter, "", "", "", E_POINTER, "no output stream"},
         "no output stream"},
        {{FailureKind::Load, 1, StageKind::Filter, "colfilt", "", "", E_INVALIDARG,
          "library path 'colfilt.so' is not absolute"},
         "filter 'colfilt': library path 'colfilt.so' is not absolute"},
        {{FailureKind::Initialize, 1, StageKind::Filter, "colfilt", "", "", E_PENDING, ""},
         "filter 'colfilt': InitializeFilter failed: E_PENDING (0x8000000A)"},
        {{FailureKind::NotFinished, 1, StageKind::Filter, "silent", "", "", E_FAIL, ""},
         "filter 'silent' never reported FilterFinished"},
        {{FailureKind::None, pipeline::kNoStage, StageKind::Filter, "", "", "", E_ABORT, ""},
         "the job failed: E_ABORT (0x80004004)"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.words, xpspipe::JobFailureText(c.failure));
}

// With a detail text, that text is the reason. Without one, the flag chooses: true gives "not a
// valid print ticket", false gives "cannot check it".
TEST(Messages, WordsATicketRefusal) {
    struct Case {
        xpspipe::TicketRefusal refusal;
        std::string reason, words;
    } cases[] = {
        {{E_INVALIDARG, true, "the parameter JobCopies is typed xsd:integer but holds \"lots\""},
         "the parameter JobCopies is typed xsd:integer but holds \"lots\"",
         "ticket job.xml: the parameter JobCopies is typed xsd:integer but holds \"lots\": E_INVALIDARG (0x80070057)"},
        {{E_FAIL, true, ""}, "not a valid print ticket", "ticket job.xml: not a valid print ticket: E_FAIL (0x80004005)"},
        {{E_OUTOFMEMORY, false, ""}, "cannot check it", "ticket job.xml: cannot check it: E_OUTOFMEMORY (0x8007000E)"},
    };
    for (const Case& c : cases) {
        // The reason alone carries neither the ticket's name nor the HRESULT; the full text below
        // wraps it in both.
        EXPECT_EQ(c.reason, xpspipe::TicketReason(c.refusal));
        EXPECT_EQ(c.words, xpspipe::TicketRefusalText("job.xml", c.refusal));
    }
}

// Nothing set here says that the filter finished, so the "never reported" phrase rests on the
// defaults of StageReport.
TEST(Messages, StageReportAndLines) {
    pipeline::StageReport s;
    s.name = "colfilt";
    s.isFilter = true;
    s.result = E_FAIL;
    s.lastPart = "/Documents/1/Pages/3.fpage";
    s.detail = "did not close its output (CloseSender)";
    EXPECT_EQ("colfilt: E_FAIL (0x80004005), FilterFinished never reported, last part /Documents/1/Pages/3.fpage, "
              "did not close its output (CloseSender)",
              xpspipe::StageText(s));
    EXPECT_EQ("xpspipe: error: x\n", xpspipe::ErrorLine("x"));
    // A follow-on line has two more spaces in place of a severity word.
    EXPECT_EQ("xpspipe:   x\n", xpspipe::MoreLine("x"));
    EXPECT_EQ("xpspipe: warning: x\n", xpspipe::WarningLine("x"));
}

// Text from the input cannot start a line of its own on stderr.
TEST(Messages, QuotedInputStaysOnOneLine) {
    // Control characters become visible escapes, with upper-case hex where there is no short form,
    // while a tab and the UTF-8 bytes of an accented letter pass unchanged. The row with a NUL
    // gives its length, 13, because a string built from the bare literal would stop after "nul".
    const struct {
        std::string text, line;
    } cases[] = {
        {"holds \"a\nxpspipe: error: forged\"", "xpspipe: error: holds \"a\\nxpspipe: error: forged\"\n"},
        {"cr\rlf", "xpspipe: error: cr\\rlf\n"},
        {std::string("nul\0esc\x1b del\x7f", 13), "xpspipe: error: nul\\x00esc\\x1B del\\x7F\n"},
        {"tab\tand \xc3\xa9", "xpspipe: error: tab\tand \xc3\xa9\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.line, xpspipe::ErrorLine(c.text)) << c.text;
    // The other two line kinds escape in the same way; only the final newline is real.
    EXPECT_EQ("xpspipe:   a\\nb\n", xpspipe::MoreLine("a\nb"));
    EXPECT_EQ("xpspipe: warning: a\\nb\n", xpspipe::WarningLine("a\nb"));
}

// A printer's change names what was asked and what is printed: counts bare, names quoted.
TEST(Messages, WordsAPrinterChange) {
    using xpspipe::SettingChange;
    using xpspipe::SettingValue;
    // The first flag tells whether the text is a number: with it false, a count setting is worded
    // "is not a number" instead of "the printer offers no".
    SettingValue six{"6", true, true, "", ""}, one{"1", true, true, "", ""}, abc{"abc", false, true, "", ""};
    // The last two strings are width and height in microns: 8.5 x 11 inches at 25400 microns an
    // inch gives 215900 x 279400.
    SettingValue a3{"ISOA3", false, true, "", ""}, letter{"NorthAmericaLetter", false, true, "215900", "279400"};
    // With the second flag false the value is worded "an option without a name". Portrait has no
    // sizes, so its message ends without the "of ... microns" phrase.
    SettingValue unnamed{"", false, false, "", ""}, portrait{"Portrait", false, true, "", ""};
    // Each change holds the setting, whether it is a count, the value asked for and the value
    // printed, in that order; swapping the last two would still compile.
    const struct {
        SettingChange change;
        std::string words;
    } cases[] = {
        {{"pages per sheet", true, six, one}, "the printer offers no 6 pages per sheet; printing 1"},
        {{"copies", true, abc, one}, "copies 'abc' is not a number; printing 1"},
        {{"paper size", false, a3, letter},
         "the printer offers no paper size 'ISOA3'; printing 'NorthAmericaLetter' of 215900 x 279400 microns"},
        {{"orientation", false, unnamed, portrait},
         "the printer offers no orientation an option without a name; printing 'Portrait'"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.words, xpspipe::PrinterChangeText(c.change));
}

}  // namespace
