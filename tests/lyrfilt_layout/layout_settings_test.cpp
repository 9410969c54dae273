// The layout ticket readers: option tables, defaults, absent features and unknown options.
#include <gtest/gtest.h>

#include "tests/lyrfilt_layout/LayoutTestSupport.h"
#include "xpsfilter/filters/lyrfilt/LayoutSettings.h"
#include "xpsfilter/framework/PrintTicketHandler.h"

using namespace layouttest;

namespace {

// Turns small print tickets into the layout records for mirror, poster, pages per sheet and
// duplex, and compares each field with a table. A test gives OnTicket a ticket body; the body is
// wrapped, loaded as XML and read through a CPrintTicketHandler into a record owned by the test.
// What the record held before the read matters, because an unknown option leaves a field as it was
// while an absent poster feature resets one. Two tests read whole ticket files through
// ReadRecords, and one calls the setters and name matchers directly, with no ticket.
class LayoutSettingsTest : public LayoutTest {
protected:
    // Runs `read` on a handler over the ticket.
    template <class Read>
    HRESULT OnTicket(const std::string& body, Read read) {
        ComPtr<IXMLDOMDocument2> dom = LoadXml(Ticket(body));
        EXPECT_TRUE(dom);
        // The check above is non-fatal, because a fatal one cannot be used in a function that
        // returns a value. E_FAIL then also fails the caller's comparison, and the null DOM never
        // reaches the handler.
        if (!dom) return E_FAIL;
        CPrintTicketHandler handler(kPrivateUri, dom);
        return read(handler);
    }

    // The four layout records, read from a whole ticket over what the test preset.
    struct Records {
        // The fields start at the defaults of their classes. A test overwrites one before
        // ReadRecords when it must tell a value written by the reader from one that was already
        // there.
        CMirrorSettings mirror;
        CPosterSettings poster;
        CNUpSettings nup;
        CDuplexSettings duplex;
    };
    // A fatal check here leaves only this helper, not the test, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE. The four reads are non-fatal, so one bad record does not hide the
    // results of the others.
    void ReadRecords(const std::string& xml, Records* records) {
        ComPtr<IXMLDOMDocument2> dom = LoadXml(xml);
        ASSERT_TRUE(dom);
        CPrintTicketHandler handler(kPrivateUri, dom);
        EXPECT_EQ(S_OK, handler.ReadMirrorSettings(&records->mirror));
        EXPECT_EQ(S_OK, handler.ReadPosterSettings(&records->poster));
        EXPECT_EQ(S_OK, handler.ReadNUpSettings(&records->nup));
        EXPECT_EQ(S_OK, handler.ReadDuplexSettings(&records->duplex));
    }
};

struct MirrorCase {
    const char* label;
    std::string body;
    // 0 for MirrorImageWidth, 1 for MirrorImageHeight, 2 for None.
    int mirrorMode;
    // 1 for On, 0 for Off.
    int reverseImage;
};

TEST_F(LayoutSettingsTest, MirrorAndReverseImageOptions) {
    const MirrorCase cases[] = {
        {"none present", "", 2, 0},
        {"width", KeywordOption("PageMirrorImage", "MirrorImageWidth"), 0, 0},
        {"height", KeywordOption("PageMirrorImage", "MirrorImageHeight"), 1, 0},
        {"None", KeywordOption("PageMirrorImage", "None"), 2, 0},
        {"unknown mirror keeps preset", KeywordOption("PageMirrorImage", "MirrorDiagonal"), 2, 0},
        {"reverse on", PrivateOption("PageReverseImage", "On"), 2, 1},
        {"reverse off", PrivateOption("PageReverseImage", "Off"), 2, 0},
        {"reverse unknown keeps preset", PrivateOption("PageReverseImage", "Maybe"), 2, 0},
        // The option must be in the private namespace, whatever the feature's.
        {"reverse option in keywords namespace",
         "<psf:Feature name=\"ns0000:PageReverseImage\"><psf:Option name=\"psk:On\"/></psf:Feature>",
         2, 0},
        // The mirror feature lives in the keywords namespace only.
        {"mirror in private namespace", PrivateOption("PageMirrorImage", "MirrorImageWidth"), 2, 0},
        {"both", KeywordOption("PageMirrorImage", "MirrorImageHeight") +
                     PrivateOption("PageReverseImage", "On"),
         1, 1},
    };
    for (const MirrorCase& c : cases) {
        SCOPED_TRACE(c.label);
        // A new record for each row, so a mode set by one row cannot pass for the kept preset of
        // the next.
        CMirrorSettings settings;  // {None, Off}
        // S_OK is expected on each row: an absent feature or an unknown option is not an error to
        // the reader.
        EXPECT_EQ(S_OK, OnTicket(c.body, [&](CPrintTicketHandler& h) {
                      return h.ReadMirrorSettings(&settings);
                  }));
        EXPECT_EQ(c.mirrorMode, settings.mirrorMode);
        EXPECT_EQ(c.reverseImage, settings.reverseImage);
    }
    EXPECT_EQ(E_POINTER, OnTicket("", [](CPrintTicketHandler& h) { return h.ReadMirrorSettings(nullptr); }));
}

// The stored number is the tile count of the grid, not its side: Poster3x3 gives 9 and Normal
// gives 0.
TEST_F(LayoutSettingsTest, PosterOptions) {
    const struct {
        const char* option;
        int tiles;
    } cases[] = {{"Normal", 0},     {"Poster2x2", 4},  {"Poster3x3", 9},
                 {"Poster4x4", 16}, {"Poster5x5", 25}, {"Poster6x6", 7} /* unknown: kept */};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        CPosterSettings settings;
        // No known option yields 7, so a 7 after the read proves that the unknown name left the
        // field alone.
        settings.tiles = 7;
        EXPECT_EQ(S_OK, OnTicket(PrivateOption("PageKsPoster", c.option), [&](CPrintTicketHandler& h) {
                      return h.ReadPosterSettings(&settings);
                  }));
        EXPECT_EQ(c.tiles, settings.tiles);
    }
    // An absent feature clears a tile count the record held.
    CPosterSettings settings;
    settings.tiles = 9;
    // The ticket is valid and holds a feature, just not the poster one. The reader therefore
    // writes 0 over the 9, unlike the unknown option above, which keeps the old count.
    EXPECT_EQ(S_OK, OnTicket(KeywordOption("PageMirrorImage", "None"),
                             [&](CPrintTicketHandler& h) { return h.ReadPosterSettings(&settings); }));
    EXPECT_EQ(0, settings.tiles);
}

struct NUpCase {
    const char* label;
    std::string body;
    // 0 when the job feature gave a count of at least 1, otherwise -1. A count of 0 or -3 is still
    // stored as 1 page, but the scope stays -1.
    int scope;
    int pagesPerSheet;
    // 0 without a known option, 1 for BottomRight, 2 for LeftBottom, 3 for BottomLeft.
    int direction;
};

// Page count and direction are separate features and neither needs the other: a direction alone
// leaves scope -1 and 0 pages, and a count alone leaves direction 0. Counts are brought into
// range, so 30 becomes 25.
TEST_F(LayoutSettingsTest, NUpPagesAndDirection) {
    const NUpCase cases[] = {
        {"absent", "", -1, 0, 0},
        {"four", NUpFeature("4"), 0, 4, 0},
        {"one", NUpFeature("1"), 0, 1, 0},
        {"beyond the largest grid becomes 25", NUpFeature("30"), 0, 25, 0},
        {"zero becomes one, scope kept", NUpFeature("0"), -1, 1, 0},
        {"negative becomes one, scope kept", NUpFeature("-3"), -1, 1, 0},
        {"direction BottomRight", PrivateOption("JobPresentationDirection", "BottomRight"), -1, 0, 1},
        {"direction LeftBottom", PrivateOption("JobPresentationDirection", "LeftBottom"), -1, 0, 2},
        {"direction BottomLeft with 9",
         NUpFeature("9") + PrivateOption("JobPresentationDirection", "BottomLeft"), 0, 9, 3},
        {"unknown direction keeps preset", PrivateOption("JobPresentationDirection", "Spiral"), -1, 0, 0},
        {"document feature not read",
         "<psf:Feature name=\"psk:DocumentNUp\"><psf:Option><psf:ScoredProperty name=\"psk:PagesPerSheet\">"
         "<psf:Value xsi:type=\"xsd:integer\">4</psf:Value></psf:ScoredProperty></psf:Option></psf:Feature>",
         -1, 0, 0},
    };
    for (const NUpCase& c : cases) {
        SCOPED_TRACE(c.label);
        CNUpSettings settings;
        EXPECT_EQ(S_OK, OnTicket(c.body, [&](CPrintTicketHandler& h) { return h.ReadNUpSettings(&settings); }));
        EXPECT_EQ(c.scope, settings.scope);
        EXPECT_EQ(c.pagesPerSheet, settings.pagesPerSheet);
        EXPECT_EQ(c.direction, settings.direction);
        // None of these tickets changes the border style, whatever count or direction they carry.
        EXPECT_EQ(0, settings.borderStyle);
    }
}

TEST_F(LayoutSettingsTest, DuplexOptions) {
    const struct {
        const char* label;
        std::string body;
        // Scope tells an explicit choice from silence: OneSided gives scope 0 and mode 0, while a
        // ticket without the feature gives -1 and 0.
        int scope;
        int mode;
    } cases[] = {
        {"absent", "", -1, 0},
        {"one-sided", KeywordOption("JobDuplexAllDocumentsContiguously", "OneSided"), 0, 0},
        {"short edge", KeywordOption("JobDuplexAllDocumentsContiguously", "TwoSidedShortEdge"), 0, 1},
        {"long edge", KeywordOption("JobDuplexAllDocumentsContiguously", "TwoSidedLongEdge"), 0, 2},
        // Found but unknown: the feature counts, the mode keeps its preset.
        {"unknown option", KeywordOption("JobDuplexAllDocumentsContiguously", "ThreeSided"), 0, 0},
        {"document feature not read", KeywordOption("DocumentDuplex", "TwoSidedLongEdge"), -1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        CDuplexSettings settings;
        EXPECT_EQ(S_OK, OnTicket(c.body, [&](CPrintTicketHandler& h) { return h.ReadDuplexSettings(&settings); }));
        EXPECT_EQ(c.scope, settings.scope);
        EXPECT_EQ(c.mode, settings.mode);
    }
}

// Each refused call must also leave its record alone, so the field is read again after the
// failures.
TEST(LayoutSettingsRecords, SettersRefuseOutOfRangeAndMatchersUnknownNames) {
    CMirrorSettings mirror;
    // Storing 0 first moves the mode off its default of 2; the refusals of 3 and -1 below must
    // then leave 0 behind.
    EXPECT_EQ(S_OK, SetMirrorMode(&mirror, 0));
    EXPECT_EQ(E_FAIL, SetMirrorMode(&mirror, 3));
    EXPECT_EQ(E_FAIL, SetMirrorMode(&mirror, -1));
    EXPECT_EQ(0, mirror.mirrorMode);
    EXPECT_EQ(E_FAIL, SetReverseImage(&mirror, 2));
    EXPECT_EQ(0, mirror.reverseImage);

    CNUpSettings nup;
    EXPECT_EQ(S_OK, SetPresentationDirection(&nup, 3));
    // Directions end at 3, so 4 is the first value refused and the stored 3 survives it.
    EXPECT_EQ(E_FAIL, SetPresentationDirection(&nup, 4));
    EXPECT_EQ(3, nup.direction);

    CDuplexSettings duplex;
    EXPECT_EQ(E_FAIL, SetDuplexMode(&duplex, 3));
    EXPECT_EQ(0, duplex.mode);

    // Exact, case-sensitive names.
    EXPECT_EQ(E_FAIL, SetMirrorOption(&mirror, u"none"));
    // The trailing blank alone makes the name unknown; the matcher does not trim.
    EXPECT_EQ(E_FAIL, SetDuplexOption(&duplex, u"OneSided "));
    // A null name counts as no match and gives E_FAIL, not the E_POINTER that a null record gets
    // from the mirror reader.
    EXPECT_EQ(E_FAIL, SetDirectionOption(&nup, nullptr));
    CPosterSettings poster;
    // Starting from 9 separates a refused name, which keeps 9, from Normal, which is accepted and
    // writes 0.
    poster.tiles = 9;
    EXPECT_EQ(E_FAIL, SetPosterOption(&poster, u"poster2x2"));
    EXPECT_EQ(9, poster.tiles);
    EXPECT_EQ(S_OK, SetPosterOption(&poster, u"Normal"));
    EXPECT_EQ(0, poster.tiles);
}

// The built-in printer's own default ticket: no mirror, no poster, one page per sheet, one-sided.
TEST_F(LayoutSettingsTest, BuiltInDefaultTicket) {
    std::string xml;
    ASSERT_TRUE(ReadFile(ExamplesPath("printers/default/default-ticket.xml"), &xml));
    Records r;
    // Both presets differ from the values expected below, so the 2 and the 0 can come only from
    // the read.
    r.mirror.mirrorMode = 0;
    r.poster.tiles = 4;
    ASSERT_NO_FATAL_FAILURE(ReadRecords(xml, &r));
    EXPECT_EQ(2, r.mirror.mirrorMode);
    EXPECT_EQ(0, r.mirror.reverseImage);
    EXPECT_EQ(0, r.poster.tiles);
    // Scope 0 with one page means that the ticket states the count itself; an absent feature would
    // leave -1 and 0 pages.
    EXPECT_EQ(0, r.nup.scope);
    EXPECT_EQ(1, r.nup.pagesPerSheet);
    EXPECT_EQ(0, r.nup.direction);
    EXPECT_EQ(0, r.duplex.scope);
    EXPECT_EQ(0, r.duplex.mode);
}

// A job ticket of another writer, without any of the layout features nor the private namespace.
TEST_F(LayoutSettingsTest, CorpusJobTicketKeepsPresets) {
    std::string xml;
    // The corpus file is optional and its absence skips the test, whereas the default ticket above
    // must be readable.
    if (!ReadFile(CorpusPath("tickets/mxdw_xps_job_printticket_untyped_value.xml"), &xml))
        GTEST_SKIP() << "corpus absent";
    Records r;
    // Set to 16 so that the 0 expected below shows the absent poster feature clearing the count.
    r.poster.tiles = 16;
    ASSERT_NO_FATAL_FAILURE(ReadRecords(xml, &r));
    EXPECT_EQ(2, r.mirror.mirrorMode);
    EXPECT_EQ(0, r.poster.tiles);
    EXPECT_EQ(-1, r.nup.scope);
    EXPECT_EQ(0, r.nup.pagesPerSheet);
    EXPECT_EQ(-1, r.duplex.scope);
}

}  // namespace
