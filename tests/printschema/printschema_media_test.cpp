// Media size, orientation and short grain of a ticket; imageable area of capabilities.
#include <string>
#include <vector>

#include "PrintSchemaTestSupport.h"
#include "xpsfilter/framework/MediaSize.h"
#include "xpsfilter/framework/PrintCapabilitiesHandler.h"
#include "platform/printticket/printticket.h"
#include "xpsfilter/framework/PrintSchemaSettings.h"
#include "xpsfilter/framework/PrintTicketHandler.h"

using namespace pstest;

namespace {

// The directory comes from a macro that the build has to define. The file may be absent, so
// callers go through ReadFile and treat false as a reason to leave the case out.
std::string CorpusFile(const char* name) {
    return std::string(PRINTSCHEMA_CORPUS_DIR) + "/tickets/" + name;
}

// Builds a PageMediaSize feature and, on request, a PageOrientation feature beside it. A negative
// width or height leaves that scored property out, while 0 is still written; a null orientation
// leaves out the whole second feature. Names go in unescaped and with the prefix the caller gives,
// so a name such as ns0000:OwnPaper needs that prefix declared through the second argument of
// Ticket.
std::string Media(const char* option, int width, int height, const char* orientation) {
    std::string body = "<psf:Feature name=\"psk:PageMediaSize\"><psf:Option name=\"" +
                       std::string(option) + "\">";
    if (width >= 0)
        body += "<psf:ScoredProperty name=\"psk:MediaSizeWidth\"><psf:Value xsi:type=\"xsd:integer\">" +
                std::to_string(width) + "</psf:Value></psf:ScoredProperty>";
    if (height >= 0)
        body += "<psf:ScoredProperty name=\"psk:MediaSizeHeight\"><psf:Value xsi:type=\"xsd:integer\">" +
                std::to_string(height) + "</psf:Value></psf:ScoredProperty>";
    body += "</psf:Option></psf:Feature>";
    if (orientation)
        body += "<psf:Feature name=\"psk:PageOrientation\"><psf:Option name=\"" +
                std::string(orientation) + "\"/></psf:Feature>";
    return body;
}

// Custom media size given through ParameterRef and ParameterInit, as real tickets carry it.
const char* kCustomTicket =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<psf:PrintTicket xmlns:psf=\"" PSF_URI "\" xmlns:psk=\"" PSK_URI "\" xmlns:xsi=\"" XSI_URI
    "\" xmlns:xsd=\"" XSD_URI "\" version=\"1\">\n"
    "  <psf:ParameterInit name=\"psk:PageMediaSizeMediaSizeWidth\">\n"
    "    <psf:Value xsi:type=\"xsd:integer\">253999</psf:Value>\n"
    "  </psf:ParameterInit>\n"
    "  <psf:ParameterInit name=\"psk:PageMediaSizeMediaSizeHeight\">\n"
    "    <psf:Value xsi:type=\"xsd:integer\">190499</psf:Value>\n"
    "  </psf:ParameterInit>\n"
    "  <psf:Feature name=\"psk:PageMediaSize\">\n"
    "    <psf:Property name=\"psf:SelectionType\">\n"
    "      <psf:Value xsi:type=\"xsd:string\">psk:PickOne</psf:Value>\n"
    "    </psf:Property>\n"
    "    <psf:Option name=\"psk:CustomMediaSize\">\n"
    "      <psf:ScoredProperty name=\"psk:MediaSizeWidth\">\n"
    "        <psf:ParameterRef name=\"psk:PageMediaSizeMediaSizeWidth\" />\n"
    "      </psf:ScoredProperty>\n"
    "      <psf:ScoredProperty name=\"psk:MediaSizeHeight\">\n"
    "        <psf:ParameterRef name=\"psk:PageMediaSizeMediaSizeHeight\" />\n"
    "      </psf:ScoredProperty>\n"
    "    </psf:Option>\n"
    "  </psf:Feature>\n"
    "  <psf:Feature name=\"psk:PageOrientation\">\n"
    "    <psf:Option name=\"psk:Landscape\" />\n"
    "  </psf:Feature>\n"
    "  <psf:ParameterInit name=\"psk:JobCopiesAllDocuments\">\n"
    "    <psf:Value xsi:type=\"xsd:integer\">1</psf:Value>\n"
    "  </psf:ParameterInit>\n"
    "  <psf:Feature name=\"psk:PageInputBin\">\n"
    "    <psf:Option name=\"psk:AutoSelect\" />\n"
    "  </psf:Feature>\n"
    "</psf:PrintTicket>\n";

// A plain copy of the fields of a CMediaSize, so that one EXPECT_EQ compares the whole record. The
// name is held as a std::string, which makes the comparison go by text and not by pointer. The
// brace initialisers in the tests depend on the member order: name, private flag, width, height,
// short grain, orientation.
struct Record {
    std::string name;
    // Sizes are in microns, so ISOA4 at 210 mm by 297 mm is 210000 by 297000. Orientation runs
    // from 0 to 3: Landscape 0, Portrait 1, ReverseLandscape 2, ReversePortrait 3.
    int isPrivate, width, height, shortGrain, orientation;
    bool operator==(const Record&) const = default;
};
// GoogleTest picks this operator up to print both records when a comparison fails.
std::ostream& operator<<(std::ostream& out, const Record& r) {
    return out << r.name << " private=" << r.isPrivate << " " << r.width << "x" << r.height
               << " grain=" << r.shortGrain << " orientation=" << r.orientation;
}
Record Of(const CMediaSize& m) {
    return {Narrow(m.optionName), m.isPrivate, m.width, m.height, m.shortGrain, m.orientation};
}

// Uses a new handler and a new CMediaSize on each call, so the result depends on the DOM alone,
// and whatever the ticket does not supply shows up as the record's default. The status is checked
// with EXPECT because ASSERT cannot be used in a function that returns a value; the record is
// returned even when the status differs.
Record ReadFrom(IXMLDOMDocument2* dom, HRESULT expected = S_OK) {
    CPrintTicketHandler handler(kPrivateUri, dom);
    CMediaSize media;
    EXPECT_EQ(handler.ReadMediaSize(&media), expected);
    return Of(media);
}

// What a CMediaSize holds before anything is read into it: 8.5 by 11 inches at 25400 microns to
// the inch gives 215900 by 279400, in portrait.
const Record kDefault{"NorthAmericaLetter", 0, 215900, 279400, 0, 1};

// Adds nothing of its own, but takes the apartment from PrintSchemaTest. The DOM pointers are
// locals of the test bodies, so they are released before TearDown leaves that apartment.
class MediaTest : public PrintSchemaTest {};

TEST_F(MediaTest, RecordDefaultsAndSetters) {
    CMediaSize media;
    EXPECT_EQ(Of(media), kDefault);
    // A null name is turned down as a whole: the 1, 2, 1 beside it are not taken over. S_FALSE
    // counts as success for SUCCEEDED, so a caller that must know whether the record was filled
    // has to compare with S_OK.
    EXPECT_EQ(media.Init(nullptr, 1, 2, 1), S_FALSE);
    EXPECT_EQ(Of(media), kDefault);
    // Both fields are moved away from their defaults first, which lets the check after Init show
    // that Init sets name, size and private flag but leaves orientation and short grain as they
    // were.
    media.orientation = 0;
    media.shortGrain = 1;
    EXPECT_EQ(media.Init(u"ISOA4", 210000, 297000, 1), S_OK);
    EXPECT_EQ(Of(media), (Record{"ISOA4", 1, 210000, 297000, 1, 0}));

    CMediaSize copy(media);
    CMediaSize assigned;
    assigned = copy;
    EXPECT_EQ(Of(assigned), Of(media));
    // The names are equal in text yet lie at different addresses: a copied record holds its own
    // string and does not share the buffer of its source.
    EXPECT_NE(assigned.optionName.Get(), media.optionName.Get());

    // A refused value must leave the field at its earlier 1. The option names passed here carry no
    // namespace prefix.
    EXPECT_EQ(media.SetShortGrain(2), E_FAIL);
    EXPECT_EQ(media.SetShortGrainOption(u"Maybe"), E_FAIL);
    EXPECT_EQ(media.shortGrain, 1);
    EXPECT_EQ(media.SetShortGrainOption(u"Off"), S_OK);
    EXPECT_EQ(media.shortGrain, 0);
}

// Size, orientation and short grain are read independently, and a missing or unknown part is no
// error: every row expects S_OK. A size counts only when it is complete. In the row without a
// height, the width 210000 is dropped together with the name ISOA4 and the record stays at
// NorthAmericaLetter, 215900 by 279400, while ReversePortrait still sets the orientation to 3.
TEST_F(MediaTest, ReadMediaSizeCases) {
    const struct {
        const char* label;
        std::string xml;
        Record expected;
    } cases[] = {
        {"nothing to read", Ticket("<psf:Feature name=\"psk:PageInputBin\"/>"), kDefault},
        {"ISOA4, landscape", Ticket(Media("psk:ISOA4", 210000, 297000, "psk:Landscape")),
         {"ISOA4", 0, 210000, 297000, 0, 0}},
        {"private option",
         Ticket(Media("ns0000:OwnPaper", 100000, 150000, nullptr), "xmlns:ns0000=\"" PRIV_URI "\""),
         {"OwnPaper", 1, 100000, 150000, 0, 1}},
        {"no height: media size kept, orientation still read",
         Ticket(Media("psk:ISOA4", 210000, -1, "psk:ReversePortrait")),
         {"NorthAmericaLetter", 0, 215900, 279400, 0, 3}},
        {"orientation outside the table", Ticket(Media("psk:ISOA5", 148000, 210000, "psk:Sideways")),
         {"ISOA5", 0, 148000, 210000, 0, 1}},
        {"private orientation name is not a keyword option",
         Ticket(Media("psk:ISOA5", 148000, 210000, "ns0000:Landscape"),
                "xmlns:ns0000=\"" PRIV_URI "\""),
         {"ISOA5", 0, 148000, 210000, 0, 1}},
        {"short grain On in the private namespace",
         Ticket("<psf:Feature name=\"ns0000:PageShortGrainPaper\"><psf:Option name=\"ns0000:On\"/>"
                "</psf:Feature>",
                "xmlns:ns0000=\"" PRIV_URI "\""),
         {"NorthAmericaLetter", 0, 215900, 279400, 1, 1}},
        {"short grain option named with the keywords prefix",
         Ticket("<psf:Feature name=\"ns0000:PageShortGrainPaper\"><psf:Option name=\"psk:On\"/>"
                "</psf:Feature>",
                "xmlns:ns0000=\"" PRIV_URI "\""),
         kDefault},
        {"orientation through an OptionName scored property",
         Ticket("<psf:Feature name=\"psk:PageOrientation\">"
                "<psf:ScoredProperty name=\"psk:OptionName\"><psf:Value>psk:ReverseLandscape"
                "</psf:Value></psf:ScoredProperty></psf:Feature>"),
         {"NorthAmericaLetter", 0, 215900, 279400, 0, 2}},
        {"unnamed orientation option",
         Ticket("<psf:Feature name=\"psk:PageOrientation\"><psf:Option/></psf:Feature>"), kDefault},
        {"custom size through ParameterInit", kCustomTicket,
         {"CustomMediaSize", 0, 253999, 190499, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ComPtr<IXMLDOMDocument2> dom = LoadXml(c.xml);
        // Ends the whole test and not just this row, because a null DOM must not reach the
        // handler.
        ASSERT_TRUE(dom);
        EXPECT_EQ(ReadFrom(dom), c.expected);
    }
}

// Names are resolved through the namespace their prefix is bound to, not through the prefix text.
// With f, k and oru in place of the usual prefixes, oru:Envelope must still come out as a private
// option named Envelope. The values here carry no type attribute and are read as numbers all the
// same.
TEST_F(MediaTest, ReadMediaSizeUnderOtherPrefixes) {
    ComPtr<IXMLDOMDocument2> dom = LoadXml(
        "<f:PrintTicket xmlns:f=\"" PSF_URI "\" xmlns:k=\"" PSK_URI "\" xmlns:oru=\"" PRIV_URI "\">"
        "<f:Feature name=\"k:PageMediaSize\"><f:Option name=\"oru:Envelope\">"
        "<f:ScoredProperty name=\"k:MediaSizeWidth\"><f:Value>110000</f:Value></f:ScoredProperty>"
        "<f:ScoredProperty name=\"k:MediaSizeHeight\"><f:Value>220000</f:Value></f:ScoredProperty>"
        "</f:Option></f:Feature>"
        "<f:Feature name=\"oru:PageShortGrainPaper\"><f:Option name=\"oru:On\"/></f:Feature>"
        "<f:Feature name=\"k:PageOrientation\"><f:Option name=\"k:Landscape\"/></f:Feature>"
        "</f:PrintTicket>");
    ASSERT_TRUE(dom);
    EXPECT_EQ(ReadFrom(dom), (Record{"Envelope", 1, 110000, 220000, 1, 0}));
}

TEST_F(MediaTest, WriteCustomSizeReplacesTheOldOne) {
    ComPtr<IXMLDOMDocument2> dom = LoadXml(kCustomTicket);
    ASSERT_TRUE(dom);
    CMediaSize media;
    ASSERT_EQ(media.Init(u"CustomMediaSize", 123456, 654321, 0), S_OK);
    media.orientation = OrientationLandscape;
    {
        // The handler lives only in this block, so the checks below look at the DOM with no
        // writing handler left on it.
        CPrintTicketHandler handler(kPrivateUri, dom);
        ASSERT_EQ(handler.WriteMediaSize(&media), S_OK);
    }
    // The old size feature, its two parameters and the old orientation are gone, and their
    // replacements stand at the end of the root. The copies parameter and the input bin, which the
    // write has no business with, keep their order and move to the front because of that.
    EXPECT_EQ(RootChildren(dom),
              (std::vector<std::string>{
                  "psf:ParameterInit[psk:JobCopiesAllDocuments]", "psf:Feature[psk:PageInputBin]",
                  "psf:Feature[psk:PageMediaSize]",
                  "psf:ParameterInit[psk:PageMediaSizeMediaSizeWidth]",
                  "psf:ParameterInit[psk:PageMediaSizeMediaSizeHeight]",
                  "psf:Feature[psk:PageOrientation]"}));
    // The queries use their own prefixes for element and attribute names, so they match whatever
    // prefix the ticket uses. The text inside a name attribute is compared literally, however, and
    // must be spelled with the ticket's own prefix.
    EXPECT_EQ(SelectText(dom, "//tf:ParameterInit[@name='psk:PageMediaSizeMediaSizeWidth']/tf:Value"),
              "123456");
    EXPECT_EQ(SelectText(dom, "//tf:ParameterInit[@name='psk:PageMediaSizeMediaSizeHeight']/tf:Value"),
              "654321");
    EXPECT_EQ(SelectText(dom, "//tf:ParameterInit[@name='psk:PageMediaSizeMediaSizeWidth']/tf:Value/@ti:type"),
              "xsd:integer");
    // For a custom size the option holds a reference and the number itself sits in the
    // ParameterInit at the root. Both halves must carry the same name, or a reader could not get
    // from the option to the value.
    EXPECT_EQ(CountNodes(dom, "//tf:Feature[@name='psk:PageMediaSize']/tf:Option[@name='psk:CustomMediaSize']"
                              "/tf:ScoredProperty[@name='psk:MediaSizeWidth']"
                              "/tf:ParameterRef[@name='psk:PageMediaSizeMediaSizeWidth']"),
              1);
    // Exactly one width and one height: properties of the replaced option must not survive beside
    // the new ones.
    EXPECT_EQ(CountNodes(dom, "//tf:Feature[@name='psk:PageMediaSize']/tf:Option/tf:ScoredProperty"), 2);
    EXPECT_EQ(CountNodes(dom, "//tf:Feature[@name='psk:PageOrientation']/tf:Option[@name='psk:Landscape']"), 1);
    // Reading follows the references to the new parameters, giving 123456 by 654321 and not the
    // 253999 by 190499 the ticket started with.
    EXPECT_EQ(ReadFrom(dom), (Record{"CustomMediaSize", 0, 123456, 654321, 0, 0}));
}

TEST_F(MediaTest, WriteCustomSizeOverLeftoverSizeParametersReadsBackAsWritten) {
    // Size parameters left over beside a named size: a custom size written over them must
    // read back as written, not as the old parameters.
    auto parameter = [](const char* name, int value) {
        return "<psf:ParameterInit name=\"psk:" + std::string(name) + "\"><psf:Value xsi:type=\"xsd:integer\">" +
               std::to_string(value) + "</psf:Value></psf:ParameterInit>";
    };
    ComPtr<IXMLDOMDocument2> dom = LoadXml(Ticket(parameter("PageMediaSizeMediaSizeWidth", 1) +
                                                  parameter("PageMediaSizeMediaSizeHeight", 2) +
                                                  Media("psk:ISOA4", 210000, 297000, "psk:Portrait")));
    ASSERT_TRUE(dom);
    CMediaSize media;
    ASSERT_EQ(media.Init(u"CustomMediaSize", 100000, 200000, 0), S_OK);
    {
        CPrintTicketHandler handler(kPrivateUri, dom);
        ASSERT_EQ(handler.WriteMediaSize(&media), S_OK);
    }
    // The leftover parameters with the values 1 and 2 must be replaced, not joined by a second
    // pair: with two parameters of the same name, a reference would have two values to choose
    // from.
    EXPECT_EQ(CountNodes(dom, "//tf:ParameterInit[@name='psk:PageMediaSizeMediaSizeWidth']"), 1);
    EXPECT_EQ(CountNodes(dom, "//tf:ParameterInit[@name='psk:PageMediaSizeMediaSizeHeight']"), 1);
    // The orientation is 1 because the record was never given another one and a CMediaSize starts
    // in portrait.
    EXPECT_EQ(ReadFrom(dom), (Record{"CustomMediaSize", 0, 100000, 200000, 0, 1}));
}

TEST_F(MediaTest, WriteNamedSizeAndPrivateName) {
    ComPtr<IXMLDOMDocument2> dom = LoadXml(
        Ticket(Media("psk:ISOA4", 210000, 297000, "psk:Portrait") +
                   "<psf:Feature name=\"psk:PageInputBin\"><psf:Option name=\"psk:AutoSelect\"/></psf:Feature>",
               "xmlns:ns0000=\"" PRIV_URI "\""));
    ASSERT_TRUE(dom);
    CMediaSize media;
    // The last argument marks the name as private, which decides the namespace the option is
    // written in. The ticket binds ns0000 to that namespace, so the option is expected as
    // ns0000:OwnPaper.
    ASSERT_EQ(media.Init(u"OwnPaper", 100001, 100002, 1), S_OK);
    media.orientation = OrientationReversePortrait;
    {
        CPrintTicketHandler handler(kPrivateUri, dom);
        ASSERT_EQ(handler.WriteMediaSize(&media), S_OK);
    }
    EXPECT_EQ(RootChildren(dom),
              (std::vector<std::string>{"psf:Feature[psk:PageInputBin]",
                                        "psf:Feature[psk:PageMediaSize]",
                                        "psf:Feature[psk:PageOrientation]"}));
    EXPECT_EQ(CountNodes(dom, "//tf:Option[@name='ns0000:OwnPaper']"), 1);
    // A named size carries its numbers directly in the scored properties, so no parameters are
    // created for it.
    EXPECT_EQ(CountNodes(dom, "//tf:ParameterInit"), 0);
    EXPECT_EQ(SelectText(dom, "//tf:ScoredProperty[@name='psk:MediaSizeWidth']/tf:Value"), "100001");
    EXPECT_EQ(ReadFrom(dom), (Record{"OwnPaper", 1, 100001, 100002, 0, 3}));
}

TEST_F(MediaTest, WriteUnderAnotherFrameworkPrefix) {
    ComPtr<IXMLDOMDocument2> dom = LoadXml(
        "<f:PrintTicket xmlns:f=\"" PSF_URI "\" xmlns:k=\"" PSK_URI "\" xmlns:i=\"" XSI_URI
        "\" xmlns:s=\"" XSD_URI "\">"
        "<f:Feature name=\"k:PageOrientation\"><f:Option name=\"k:Portrait\"/></f:Feature>"
        "</f:PrintTicket>");
    ASSERT_TRUE(dom);
    // The record keeps its default size, and the ticket has no size feature yet: the write has to
    // add one, not just replace one.
    CMediaSize media;
    media.orientation = OrientationLandscape;
    {
        CPrintTicketHandler handler(kPrivateUri, dom);
        ASSERT_EQ(handler.WriteMediaSize(&media), S_OK);
    }
    EXPECT_EQ(RootChildren(dom), (std::vector<std::string>{"f:Feature[k:PageMediaSize]",
                                                           "f:Feature[k:PageOrientation]"}));
    // The type is a qualified name inside attribute text, which the XML parser does not adjust. It
    // must therefore use s, the prefix this ticket binds to the XML Schema namespace; a fixed
    // xsd:integer would refer to a prefix that is not declared here.
    EXPECT_EQ(SelectText(dom, "//tf:ScoredProperty[@name='k:MediaSizeHeight']/tf:Value/@ti:type"),
              "s:integer");
    EXPECT_EQ(ReadFrom(dom), (Record{"NorthAmericaLetter", 0, 215900, 279400, 0, 0}));
}

TEST_F(MediaTest, WriteRejectsBadRecordsWithoutTouchingTheTicket) {
    ComPtr<IXMLDOMDocument2> dom = LoadXml(kCustomTicket);
    ASSERT_TRUE(dom);
    // The serialised text is the yardstick for the check at the end, which covers the whole ticket
    // and not just the nodes a write deals with.
    std::string before = SaveXml(dom);
    CPrintTicketHandler handler(kPrivateUri, dom);
    CMediaSize media;
    // One past the last valid orientation, 3.
    media.orientation = 4;
    EXPECT_EQ(handler.WriteMediaSize(&media), E_INVALIDARG);
    // Back to a valid orientation, so that the empty name is the one thing wrong with the record
    // in the next call.
    media.orientation = 1;
    media.optionName.Empty();
    EXPECT_EQ(handler.WriteMediaSize(&media), E_INVALIDARG);
    EXPECT_EQ(handler.WriteMediaSize(nullptr), E_POINTER);
    EXPECT_EQ(handler.ReadMediaSize(nullptr), E_POINTER);
    // The record has to be checked before the old nodes are removed; otherwise a refused write
    // would leave the ticket without its size or orientation.
    EXPECT_EQ(SaveXml(dom), before);
}

// Read from one ticket, write into another, serialise, reload, read again.
void RoundTrip(const std::string& sourceXml) {
    ComPtr<IXMLDOMDocument2> source = LoadXml(sourceXml);
    // A failed ASSERT leaves only this function, so the caller goes on with its next source.
    ASSERT_TRUE(source);
    CMediaSize media;
    {
        CPrintTicketHandler handler(kPrivateUri, source);
        ASSERT_EQ(handler.ReadMediaSize(&media), S_OK);
    }
    // The target starts with another size, ISOA3 in portrait, so a write that did nothing could
    // not pass. It also binds ns0000 to the private namespace, which gives a private option name a
    // prefix to be written with.
    ComPtr<IXMLDOMDocument2> target =
        LoadXml(Ticket(Media("psk:ISOA3", 297000, 420000, "psk:Portrait"),
                       "xmlns:ns0000=\"" PRIV_URI "\""));
    ASSERT_TRUE(target);
    {
        CPrintTicketHandler handler(kPrivateUri, target);
        ASSERT_EQ(handler.WriteMediaSize(&media), S_OK);
    }
    // Going through text shows that names, prefixes and values survive serialisation and do not
    // merely hold in the DOM that was written.
    ComPtr<IXMLDOMDocument2> reloaded = LoadXml(SaveXml(target));
    ASSERT_TRUE(reloaded);
    Record again = ReadFrom(reloaded);
    again.shortGrain = media.shortGrain;  // short grain is not written
    EXPECT_EQ(again, Of(media));
}

TEST_F(MediaTest, RoundTripThroughAnotherTicket) {
    {
        SCOPED_TRACE("custom size fixture");
        RoundTrip(kCustomTicket);
    }
    {
        SCOPED_TRACE("private named size");
        RoundTrip(Ticket(Media("ns0000:OwnPaper", 1234, 5678, "psk:ReverseLandscape"),
                         "xmlns:ns0000=\"" PRIV_URI "\""));
    }
    std::string corpus;
    // The corpus file is optional: when it cannot be read, the two built-in sources still make up
    // the test.
    if (ReadFile(CorpusFile("aspose_page_printticket_custom_media_size.xml"), &corpus)) {
        SCOPED_TRACE("corpus custom size");
        RoundTrip(corpus);
    }
}

TEST_F(MediaTest, CorpusTickets) {
    const struct {
        const char* file;
        Record expected;
    } cases[] = {
        {"aspose_page_printticket_custom_media_size.xml", {"CustomMediaSize", 0, 253999, 190499, 0, 0}},
        {"mxdw_xps_job_printticket_untyped_value.xml", {"ISOA4", 0, 210000, 297000, 0, 1}},
    };
    // Counts the files that were there. The test is reported as skipped when none was, so that a
    // run which compared nothing does not pass as a success; one file is enough to count as a run.
    int found = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        std::string xml;
        if (!ReadFile(CorpusFile(c.file), &xml)) continue;
        ++found;
        ComPtr<IXMLDOMDocument2> dom = LoadXml(xml);
        ASSERT_TRUE(dom);
        EXPECT_EQ(ReadFrom(dom), c.expected);
    }
    if (found == 0) GTEST_SKIP() << "corpus tickets not present";
}

// ---- imageable area --------------------------------------------------------------------------

std::string Capabilities(bool withArea, bool withSize = true) {
    std::string body;
    // The area is nested inside the size property, so withArea has no effect when withSize is
    // false.
    if (withSize) {
        body = "<psf:Property name=\"psk:PageImageableSize\">"
               "<psf:Property name=\"psk:ImageableSizeWidth\"><psf:Value xsi:type=\"xsd:integer\">"
               "203200</psf:Value></psf:Property>"
               "<psf:Property name=\"psk:ImageableSizeHeight\"><psf:Value xsi:type=\"xsd:integer\">"
               "266700</psf:Value></psf:Property>";
        if (withArea)
            body += "<psf:Property name=\"psk:ImageableArea\">"
                    "<psf:Property name=\"psk:OriginWidth\"><psf:Value>6350</psf:Value></psf:Property>"
                    "<psf:Property name=\"psk:OriginHeight\"><psf:Value>6350</psf:Value></psf:Property>"
                    "<psf:Property name=\"psk:ExtentWidth\"><psf:Value>203200</psf:Value></psf:Property>"
                    "<psf:Property name=\"psk:ExtentHeight\"><psf:Value>266700</psf:Value></psf:Property>"
                    "</psf:Property>";
        body += "</psf:Property>";
    }
    return "<psf:PrintCapabilities xmlns:psf=\"" PSF_URI "\" xmlns:psk=\"" PSK_URI
           "\" xmlns:xsi=\"" XSI_URI "\" xmlns:xsd=\"" XSD_URI "\" version=\"1\">"
           "<psf:Feature name=\"psk:PageMediaSize\"><psf:Option name=\"psk:NorthAmericaLetter\"/>"
           "</psf:Feature>" +
           body + "</psf:PrintCapabilities>";
}

std::vector<int> ReadArea(IXMLDOMDocument2* dom, HRESULT expected) {
    CPrintCapabilitiesHandler handler(kPrivateUri, dom);
    // No real measurement is -1, so a slot that still holds it afterwards was not written by the
    // handler. The slots are, in order, size width and height, origin width and height, extent
    // width and height.
    INT area[6] = {-1, -1, -1, -1, -1, -1};
    EXPECT_EQ(handler.ReadImageableArea(area), expected);
    return std::vector<int>(area, area + 6);
}

TEST_F(MediaTest, ImageableArea) {
    ComPtr<IXMLDOMDocument2> full = LoadXml(Capabilities(true));
    ASSERT_TRUE(full);
    EXPECT_EQ(ReadArea(full, S_OK), (std::vector<int>{203200, 266700, 6350, 6350, 203200, 266700}));

    // Stops at the first missing value; the rest keep what they held.
    ComPtr<IXMLDOMDocument2> partial = LoadXml(Capabilities(false));
    ASSERT_TRUE(partial);
    EXPECT_EQ(ReadArea(partial, kPrintSchemaNotFound),
              (std::vector<int>{203200, 266700, -1, -1, -1, -1}));

    ComPtr<IXMLDOMDocument2> none = LoadXml(Capabilities(false, false));
    ASSERT_TRUE(none);
    // With the size missing, the very first value is not found and all six slots stay at -1.
    EXPECT_EQ(ReadArea(none, kPrintSchemaNotFound), (std::vector<int>(6, -1)));

    CPrintCapabilitiesHandler handler(kPrivateUri, full);
    EXPECT_EQ(handler.ReadImageableArea(nullptr), E_POINTER);
}

TEST_F(MediaTest, ImageableAreaOfCorpusCapabilities) {
    std::string xml;
    if (!ReadFile(CorpusFile("msdocs_win32_printcapabilities_example.xml"), &xml))
        GTEST_SKIP() << "corpus capabilities not present";
    ComPtr<IXMLDOMDocument2> dom = LoadXml(xml);
    ASSERT_TRUE(dom);
    // The six numbers all differ, so a value stored in the wrong slot would be noticed.
    EXPECT_EQ(ReadArea(dom, S_OK), (std::vector<int>{215900, 279400, 6350, 1693, 203200, 264837}));
}

}  // namespace

namespace {

// The layout filter's use: write media into the printer's default ticket, ask the provider for
// the capabilities of that ticket and read the imageable area from them.
std::string StreamText(IStream* stream) {
    // Whoever filled the stream left its position behind the last byte written, so without going
    // back to the start nothing would be read.
    LARGE_INTEGER start{};
    stream->Seek(start, STREAM_SEEK_SET, nullptr);
    std::string out;
    char buffer[4096];
    for (;;) {
        ULONG read = 0;
        // Ends on a failure as well as at the end of the data; after a failure the text read so
        // far is returned. Appending by count keeps characters whole even when they straddle two
        // blocks of 4096 bytes.
        if (FAILED(stream->Read(buffer, sizeof buffer, &read)) || read == 0) break;
        out.append(buffer, read);
    }
    return out;
}

ComPtr<IStream> StreamOf(const std::string& text) {
    ComPtr<IStream> stream;
    // TRUE hands the memory block to the stream, which frees it on its last release.
    CreateStreamOnHGlobal(nullptr, TRUE, &stream);
    ULONG written = 0;
    stream->Write(text.data(), static_cast<ULONG>(text.size()), &written);
    LARGE_INTEGER start{};
    // Puts the position back to the first byte, since the receiver reads from wherever the stream
    // stands.
    stream->Seek(start, STREAM_SEEK_SET, nullptr);
    return stream;
}

TEST_F(MediaTest, ImageableAreaFromTheDefaultPrinter) {
    HPTPROVIDER provider = nullptr;
    ASSERT_EQ(PTOpenProvider(kPTDefaultPrinterName, 1, &provider), S_OK) << PTGetLastErrorText();
    ComPtr<IStream> defaultTicket;
    CreateStreamOnHGlobal(nullptr, TRUE, &defaultTicket);
    ASSERT_EQ(PTGetDefaultPrintTicket(provider, defaultTicket), S_OK);
    ComPtr<IXMLDOMDocument2> ticket = LoadXml(StreamText(defaultTicket));
    ASSERT_TRUE(ticket);

    CMediaSize media;
    ASSERT_EQ(media.Init(u"CustomMediaSize", 150000, 200000, 0), S_OK);
    media.orientation = OrientationLandscape;
    {
        CPrintTicketHandler handler(GetPrivateNamespaceUri(), ticket);
        ASSERT_EQ(handler.WriteMediaSize(&media), S_OK);
    }
    ComPtr<IStream> capabilities;
    CreateStreamOnHGlobal(nullptr, TRUE, &capabilities);
    BSTR error = nullptr;
    ASSERT_EQ(PTGetPrintCapabilities(provider, StreamOf(SaveXml(ticket)), capabilities, &error), S_OK)
        << Narrow(error);
    // The caller owns the error text. SysFreeString accepts null, so the case without a text needs
    // no test.
    SysFreeString(error);
    // The capabilities are already in the test's own stream, so the provider is no longer needed
    // for what follows.
    PTCloseProvider(provider);

    ComPtr<IXMLDOMDocument2> caps = LoadXml(StreamText(capabilities));
    ASSERT_TRUE(caps);
    CPrintCapabilitiesHandler handler(GetPrivateNamespaceUri(), caps);
    INT area[6] = {};
    ASSERT_EQ(handler.ReadImageableArea(area), S_OK);
    // Landscape: the size is exchanged; the built-in printer has equal margins.
    EXPECT_EQ(area[0], 200000);
    // The record was written as 150000 by 200000 with a landscape orientation, so width and height
    // come back exchanged: 200000 by 150000.
    EXPECT_EQ(area[1], 150000);
    EXPECT_EQ(area[2], area[3]);
    // Also rules out the zeros the array was filled with.
    EXPECT_GT(area[2], 0);
    // The origin is the margin on one side, and with equal margins the extent is the size less
    // twice that. A margin of 6350, for example, would give 200000 - 12700 = 187300 across and
    // 150000 - 12700 = 137300 down.
    EXPECT_EQ(area[4], 200000 - 2 * area[2]);
    EXPECT_EQ(area[5], 150000 - 2 * area[3]);
}

}  // namespace
