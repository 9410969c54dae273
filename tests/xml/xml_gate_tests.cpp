// The attribute limit of start tags, through the SAX reader and the DOM load.
#include <chrono>
#include <vector>

#include "tests/xml/xml_test_support.h"

namespace {

// Attributes a0="v" a1="v" ... in one start tag.
std::string Attributes(unsigned count, const std::string& value = "v") {
    // Each attribute starts with a space, so the result can follow an element name directly:
    // Attributes(2) gives ` a0="v" a1="v"`, and a count of 0 gives "". The running number keeps
    // the names distinct, since a repeated name would make the tag ill-formed for a reason other
    // than the limit. The value goes in unescaped, so it must not hold a double quote, '<' or a
    // bare '&'.
    std::string out;
    for (unsigned i = 0; i < count; ++i) out += " a" + std::to_string(i) + "=\"" + value + "\"";
    return out;
}

// UTF-16 code units of `text` in the byte order asked for, behind a byte order mark when asked.
std::string Utf16Bytes(const std::u16string& text, bool bigEndian, bool mark) {
    // The mark is added as a code unit, not as bytes, so the loop below puts it in the right order
    // by itself: FE FF for big-endian, FF FE for little-endian.
    std::u16string units = mark ? u"\xFEFF" + text : text;
    std::string out;
    for (char16_t u : units) {
        char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
        // The braces build a string of exactly two chars, so zero bytes survive: 'A' (U+0041)
        // becomes 00 41 or 41 00.
        out += bigEndian ? std::string{hi, lo} : std::string{lo, hi};
    }
    return out;
}

// Both helpers reduce a parse to one string, "" for success and the error text otherwise, so a
// test can run the same bytes through either interface and compare the results alike.
class GateTest : public ApartmentTest {
protected:
    // The expected texts spell this number out as "more than 8 attributes", and the column 71
    // expected in one case follows from it too, so they have to change together with it.
    static constexpr unsigned kLimit = 8;

    // The failure text of a parse through the SAX reader in blocks of `chunk` bytes; "" on success.
    static std::string Sax(const std::string& bytes, size_t chunk) {
        ComPtr<ISAXXMLReader> reader;
        // EXPECT and not ASSERT, because a gtest ASSERT returns without a value, which a function
        // returning a string cannot do.
        EXPECT_EQ(S_OK, CoCreateInstance(CLSID_SAXXMLReader60, nullptr, CLSCTX_ALL, uuidof<ISAXXMLReader>(),
                                         reinterpret_cast<void**>(&reader)));
        auto* s = new ChunkedStream(bytes, chunk);
        ComVariant v(static_cast<IUnknown*>(s));
        // Gives up the reference from new; the variant's own reference keeps the stream alive
        // through the parse.
        s->Release();
        HRESULT hr = reader->parse(v);
        std::string text = XmlLastErrorText();
        if (SUCCEEDED(hr)) return "";
        EXPECT_EQ(XML_E_PARSE_FAILED, hr) << text;
        // A failure that left no message must not come back as "", which callers take for success.
        return text.empty() ? "no text" : text;
    }
    // The same through the DOM load of a stream.
    static std::string Dom(const std::string& bytes) {
        ComPtr<IXMLDOMDocument2> doc;
        EXPECT_EQ(S_OK, CoCreateInstance(CLSID_DOMDocument60, nullptr, CLSCTX_ALL, uuidof<IXMLDOMDocument2>(),
                                         reinterpret_cast<void**>(&doc)));
        VARIANT_BOOL ok = VARIANT_FALSE;
        // The temporary from MemoryStream ends with this statement, so from here on the stream
        // lives by the reference in the variant.
        ComVariant v(static_cast<IUnknown*>(MemoryStream(bytes).Get()));
        HRESULT hr = doc->load(v, &ok);
        std::string text = XmlLastErrorText();
        // MSXML's load reports a document it could not parse with S_FALSE, which SUCCEEDED would
        // let through. Hence the exact comparison with S_OK, and the flag besides.
        if (hr == S_OK && ok == VARIANT_TRUE) return "";
        return text.empty() ? "no text" : text;
    }
};

TEST_F(GateTest, StartTagsOverTheLimitAreRefusedAndWhatLooksLikeOneElsewhereIsNot) {
    // Must stand before the first parse. Tests that leave this object out expect
    // kXmlDefaultMaxAttributes instead.
    AttributeLimit limit(kLimit);
    // An attribute such as ` a0="v"` takes 7 characters, so this tag is 2 + 8 * 7 + 2 = 60 long.
    // The case "after a comment" rests on that: 3 for `<r>`, 4 for `<!--`, 60 and 3 for `-->` make
    // 70, which puts the refused tag at column 71.
    const std::string tag8 = "<e" + Attributes(kLimit) + "/>";
    const std::string tag9 = "<e" + Attributes(kLimit + 1) + "/>";
    const std::string over = "an element has more than 8 attributes (line ";
    struct Case {
        const char* what;
        std::string xml;
        std::string refusal;  // "" when accepted
    } cases[] = {
        {"limit - 1", "<r" + Attributes(kLimit - 1) + "/>", ""},
        {"limit", "<r" + Attributes(kLimit) + "/>", ""},
        {"limit + 1", "<r" + Attributes(kLimit + 1) + "/>", over + "1, column 1)"},
        {"limit + 1 on line 3", "<r>\n<a/>\r\n" + tag9 + "</r>", over + "3, column 1)"},
        {"declarations count", "<r xmlns='urn:r' xmlns:p='urn:p'" + Attributes(kLimit - 1) + "/>", over + "1,"},
        {"'=' and '>' in quotes", "<r" + Attributes(kLimit, "x=y>z=") + " />", ""},
        {"quotes in quotes", "<r a='\"=\"=\"' b=\"'='='\"" + Attributes(kLimit - 2) + "/>", ""},
        {"text with '=' and '>'", "<r>a=b>c==d" + tag8 + "=>=</r>", ""},
        {"comment", "<r><!-- " + tag9 + tag9 + " - > -->" + tag8 + "</r>", ""},
        {"CDATA section", "<r><![CDATA[" + tag9 + "]]]>" + tag8 + "</r>", ""},
        {"processing instruction", "<?xml version='1.0'?><r><?pi " + tag9 + " ?>" + tag8 + "</r>", ""},
        {"end tags", "<r" + Attributes(kLimit) + "><e" + Attributes(kLimit) + "></e></r>", ""},
        {"after a comment", "<r><!--" + tag8 + "-->" + tag9 + "</r>", over + "1, column 71)"},
        {"after text and line breaks", "<r a='1\n2'>te=xt\r\n\rab c> " + tag9 + "</r>", over + "4, column 7)"},
        {"UTF-7 declared", "<?xml version='1.0' encoding='UTF-7'?><r/>", "encoding 'UTF-7', which is not accepted"},
        {"ISO-8859-1 declared", "<?xml version='1.0' encoding='ISO-8859-1'?><r" + Attributes(kLimit) + "/>", ""},
        {"UCS-4", std::string("\0\0\0<\0\0\0r\0\0\0/\0\0\0>", 16), "UCS-4, which is not accepted"},
    };
    // The accepted cases hold either exactly the limit in a real tag or a tag of nine where markup
    // does not count, so a scan that mistakes a comment, CDATA section or quoted '>' for something
    // else shows up as a wrong refusal.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Blocks of one byte put a block edge inside every token, so the scan has to carry its
        // state from block to block; 65536 takes each of these documents in one block.
        for (const std::string& text : {Sax(c.xml, 1), Sax(c.xml, 65536), Dom(c.xml)}) {
            // The refusal is searched for as a part of the text, so a case may fix the position
            // fully or, like "declarations count", only up to the line.
            if (c.refusal.empty()) EXPECT_EQ("", text);
            else EXPECT_NE(std::string::npos, text.find(c.refusal)) << text;
        }
    }
}

TEST_F(GateTest, Utf16InputIsCountedInCodeUnits) {
    AttributeLimit limit(kLimit);
    // U+3D3D and U+2222 hold the bytes of '=' and '"': a scan of bytes would count and end quotes.
    const std::u16string value = u"\u3D3D\u2222\u3E3C";
    std::u16string at, over;
    // The first eight attributes go to `at` and the ninth to `over`; the next line puts `at` in
    // front, so `over` ends up with nine.
    for (unsigned i = 0; i < kLimit + 1; ++i) (i < kLimit ? at : over) += u" a" + Wide(std::to_string(i)) + u"=\"" + value + u"\"";
    over = at + over;
    const std::u16string declared = u"<?xml version=\"1.0\" encoding=\"UTF-16\"?>";
    for (bool bigEndian : {false, true}) {
        // Without a mark the byte order can only be told from the first '<', which is 3C 00 or 00
        // 3C.
        for (bool mark : {false, true}) {
            SCOPED_TRACE(std::string(bigEndian ? "BE" : "LE") + (mark ? " with mark" : ""));
            std::string good = Utf16Bytes(declared + u"<r" + at + u"/>", bigEndian, mark);
            std::string bad = Utf16Bytes(declared + u"<r>\n<e" + over + u"/></r>", bigEndian, mark);
            // Blocks of 1 and 3 bytes end in the middle of a two-byte code unit, so half a unit
            // has to be kept for the next block.
            for (size_t chunk : {size_t(1), size_t(3), size_t(65536)}) {
                EXPECT_EQ("", Sax(good, chunk)) << chunk;
                EXPECT_NE(std::string::npos, Sax(bad, chunk).find("more than 8 attributes (line 2,")) << chunk;
            }
            EXPECT_EQ("", Dom(good));
            EXPECT_NE(std::string::npos, Dom(bad).find("more than 8 attributes (line 2,"));
        }
    }
    // A declaration that changes the byte order would leave the scan behind.
    std::string flipped = Utf16Bytes(u"<?xml version=\"1.0\" encoding=\"UTF-16BE\"?><r/>", false, false);
    EXPECT_NE(std::string::npos, Sax(flipped, 65536).find("'UTF-16BE', which is not accepted")) << Sax(flipped, 65536);
}

TEST_F(GateTest, TheDefaultLimitHoldsAtItsEdge) {
    // The last count accepted and the first refused, with no AttributeLimit in place.
    for (unsigned n : {kXmlDefaultMaxAttributes, kXmlDefaultMaxAttributes + 1}) {
        SCOPED_TRACE(n);
        std::string xml = "<r" + Attributes(n) + "/>";
        std::string expected = n > kXmlDefaultMaxAttributes
                                   ? "more than " + std::to_string(kXmlDefaultMaxAttributes) + " attributes"
                                   : "";
        for (const std::string& text : {Sax(xml, 65536), Dom(xml)}) {
            if (expected.empty()) EXPECT_EQ("", text);
            else EXPECT_NE(std::string::npos, text.find(expected)) << text;
        }
    }
}

TEST_F(GateTest, AMillionAttributesAreRefusedAfterTheFirstBlock) {
    // About 11.9 million bytes, or 182 blocks of 65536, so the bound on reads below tells an early
    // refusal clearly from a document read to its end.
    const std::string xml = "<r" + Attributes(1000000) + "/>";
    ComPtr<ISAXXMLReader> reader;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_SAXXMLReader60, nullptr, CLSCTX_ALL, uuidof<ISAXXMLReader>(),
                                     reinterpret_cast<void**>(&reader)));
    auto* s = new ChunkedStream(xml, 65536);
    ComVariant v(static_cast<IUnknown*>(s));
    s->Release();  // the variant holds it
    // Started only now, so that building the document and creating the reader are not timed.
    auto start = std::chrono::steady_clock::now();
    HRESULT hr = reader->parse(v);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(XML_E_PARSE_FAILED, hr);
    EXPECT_NE(std::string::npos, std::string(XmlLastErrorText()).find("an element has more than")) << XmlLastErrorText();
    // Without the limit the parser alone takes minutes on this.
    EXPECT_LE(s->reads_, 2u) << "the stream is read on after the refusal";
    EXPECT_LT(seconds, 0.25);
    start = std::chrono::steady_clock::now();
    std::string refusal = XmlMarkupGate::Check(xml.data(), xml.size());
    // Compared in full: Check on a buffer gives the line alone, where the text from the reader
    // also has a column.
    EXPECT_EQ("an element has more than " + std::to_string(kXmlDefaultMaxAttributes) + " attributes (line 1)", refusal);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 0.25);
}

// `text` (printable ASCII and line breaks) in EBCDIC code page 037.
std::string Ebcdic(const std::string& text) {
    // The letters lie in three runs with gaps between them, so one offset for the alphabet would
    // go wrong after 'i'. 'k', for instance, is 0x91 + 1 = 0x92, and 's' starts afresh at 0xA2.
    std::string out;
    for (char c : text) {
        unsigned char e = 0x6F;  // '?' for what the table leaves out
        if (c >= 'a' && c <= 'i') e = static_cast<unsigned char>(0x81 + (c - 'a'));
        else if (c >= 'j' && c <= 'r') e = static_cast<unsigned char>(0x91 + (c - 'j'));
        else if (c >= 's' && c <= 'z') e = static_cast<unsigned char>(0xA2 + (c - 's'));
        else if (c >= 'A' && c <= 'I') e = static_cast<unsigned char>(0xC1 + (c - 'A'));
        else if (c >= 'J' && c <= 'R') e = static_cast<unsigned char>(0xD1 + (c - 'J'));
        else if (c >= 'S' && c <= 'Z') e = static_cast<unsigned char>(0xE2 + (c - 'S'));
        else if (c >= '0' && c <= '9') e = static_cast<unsigned char>(0xF0 + (c - '0'));
        else {
            static const std::pair<char, unsigned char> kOthers[] = {
                {' ', 0x40}, {'.', 0x4B}, {'<', 0x4C}, {'-', 0x60}, {'/', 0x61}, {'>', 0x6E}, {'?', 0x6F},
                {':', 0x7A}, {'\'', 0x7D}, {'=', 0x7E}, {'"', 0x7F}, {'\n', 0x25}};
            // Runs on after a match, which is harmless as each character is listed once; one that
            // is not listed keeps the 0x6F set above.
            for (const auto& [from, to] : kOthers)
                if (c == from) e = to;
        }
        out += static_cast<char>(e);
    }
    return out;
}

// `text` (ASCII) in UCS-4 of the byte order asked for, behind a byte order mark when asked.
std::string Ucs4Bytes(const std::string& text, bool bigEndian, bool mark) {
    // The lengths are given because a string built from a plain literal stops at the first zero
    // byte. The little-endian mark begins with FF FE, just like that of UTF-16LE, so only the two
    // zeros after it tell them apart.
    std::string out = mark ? (bigEndian ? std::string("\0\0\xFE\xFF", 4) : std::string("\xFF\xFE\0\0", 4)) : "";
    // 'A' becomes 00 00 00 41 or 41 00 00 00.
    for (char c : text) out += bigEndian ? std::string("\0\0\0", 3) + c : c + std::string("\0\0\0", 3);
    return out;
}

// Each encoding is decided from the first bytes, then from the declaration, before a start tag is
// read: 100,000 attributes on one element are refused in the first block read, and in well under
// a second through the DOM, in every encoding; an encoding the gate cannot follow is refused by name.
TEST_F(GateTest, EveryEncodingIsDecidedBeforeAStartTagIsRead) {
    // Just over a million bytes even at one byte a character, so it spans 17 blocks or more and a
    // single read proves that the refusal came early.
    const std::string wide = "<r" + Attributes(100000) + "/>";
    const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-16\"?>";
    const std::string over = "an element has more than " + std::to_string(kXmlDefaultMaxAttributes) + " attributes";
    const std::u16string wide16 = Wide(decl + wide);
    // Two cases belong together: 4000 spaces in a declaration still lead to a refusal by encoding
    // name, while 300 letters lead to one for length. Long white space therefore must not count as
    // a declaration too long to follow.
    struct Case {
        const char* what;
        std::string bytes;
        std::string refusal;
    } cases[] = {
        {"UTF-16LE with a mark", Utf16Bytes(wide16, false, true), over},
        {"UTF-16LE without a mark", Utf16Bytes(wide16, false, false), over},
        {"UTF-16BE with a mark", Utf16Bytes(wide16, true, true), over},
        {"UTF-16BE without a mark", Utf16Bytes(wide16, true, false), over},
        {"UCS-4BE", Ucs4Bytes("<?xml version=\"1.0\"?>" + wide, true, false), "UCS-4, which is not accepted"},
        {"UCS-4LE", Ucs4Bytes("<?xml version=\"1.0\"?>" + wide, false, false), "UCS-4, which is not accepted"},
        {"UCS-4BE with a mark", Ucs4Bytes(wide, true, true), "UCS-4, which is not accepted"},
        {"UCS-4LE with a mark", Ucs4Bytes(wide, false, true), "UCS-4, which is not accepted"},
        {"EBCDIC", Ebcdic("<?xml version=\"1.0\" encoding=\"IBM037\"?>" + wide), "EBCDIC, which is not accepted"},
        // The parser changes to the declared encoding as soon as it has read its name, so the
        // declaration's own end may already be in EBCDIC.
        {"EBCDIC after its name", "<?xml version=\"1.0\" encoding=\"IBM037\"" + Ebcdic("?>" + wide),
         "encoding 'IBM037', which is not accepted"},
        {"EBCDIC after a long declaration", "<?xml version=\"1.0\"" + std::string(4000, ' ') + "\n encoding='IBM037'" + Ebcdic("?>" + wide),
         "encoding 'IBM037', which is not accepted"},
        {"EBCDIC after a mark", "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"IBM037\"" + Ebcdic("?>" + wide),
         "encoding 'IBM037', which is not accepted"},
        {"a declaration too long to follow", "<?xml version=\"1.0\"" + std::string(300, 'x') + Ebcdic("?>" + wide),
         "the XML declaration is longer than"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ComPtr<ISAXXMLReader> reader;
        ASSERT_EQ(S_OK, CoCreateInstance(CLSID_SAXXMLReader60, nullptr, CLSCTX_ALL, uuidof<ISAXXMLReader>(),
                                         reinterpret_cast<void**>(&reader)));
        auto* s = new ChunkedStream(c.bytes, 65536);
        ComVariant v(static_cast<IUnknown*>(s));
        s->Release();  // the variant holds it
        EXPECT_EQ(XML_E_PARSE_FAILED, reader->parse(v));
        EXPECT_NE(std::string::npos, std::string(XmlLastErrorText()).find(c.refusal)) << XmlLastErrorText();
        // Stricter than the two reads allowed for the million attributes: the whole decision has
        // to fall within the first block.
        EXPECT_EQ(1u, s->reads_) << "read on after the refusal";
        // The same bytes checked as one buffer, without a parser or stream, must give the same
        // reason.
        EXPECT_NE(std::string::npos, XmlMarkupGate::Check(c.bytes.data(), c.bytes.size()).find(c.refusal));
        // Started after the SAX parse and Check, so that the bound covers the DOM load alone.
        const auto start = std::chrono::steady_clock::now();
        EXPECT_NE(std::string::npos, Dom(c.bytes).find(c.refusal));
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 1.0);
    }
}

// A document in each encoding the gate follows is read, its attributes counted to the limit.
TEST_F(GateTest, DocumentsInEveryAcceptedEncodingAreRead) {
    AttributeLimit limit(kLimit);
    // Seven attributes and `t` make exactly eight, and the '=' in the value of `t` would make nine
    // if it were counted.
    const std::string body = "<r" + Attributes(kLimit - 1) + " t=\"=\"/>";
    const std::string over = "<r" + Attributes(kLimit + 1) + "/>";
    auto declared = [](const char* encoding) { return std::string("<?xml version=\"1.0\" encoding=\"") + encoding + "\"?>"; };
    // `good` stays at or under the limit and `bad` has nine attributes, in the same encoding. The
    // bytes E9 and 80 in the values are not valid UTF-8 where they stand, so those two documents
    // are read only if the declared encoding is applied.
    struct Case {
        const char* what;
        std::string good, bad;
    } cases[] = {
        {"UTF-8", body, over},
        {"UTF-8 with a mark", "\xEF\xBB\xBF" + body, "\xEF\xBB\xBF" + over},
        {"US-ASCII", declared("US-ASCII") + body, declared("US-ASCII") + over},
        {"ISO-8859-1", declared("ISO-8859-1") + "<r" + Attributes(kLimit - 1, "caf\xE9") + "/>", declared("ISO-8859-1") + over},
        {"ISO-8859-15", declared("iso-8859-15") + body, declared("iso-8859-15") + over},
        {"windows-1252", declared("windows-1252") + "<r" + Attributes(kLimit - 1, "\x80") + "/>", declared("windows-1252") + over},
        {"UTF-16LE", Utf16Bytes(Wide(declared("UTF-16") + body), false, false), Utf16Bytes(Wide(declared("UTF-16") + over), false, false)},
        {"UTF-16BE with a mark", Utf16Bytes(Wide(body), true, true), Utf16Bytes(Wide(over), true, true)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ("", Sax(c.good, 65536));
        EXPECT_EQ("", Dom(c.good));
        EXPECT_NE(std::string::npos, Sax(c.bad, 65536).find("more than 8 attributes"));
    }
    // Names just outside the accepted ranges, one that merely begins with an accepted name
    // (ISO-8859-1x), and encodings of other families. The bytes are plain ASCII and the body keeps
    // to the limit, so the declared name is the only ground for refusal.
    for (const char* name : {"ISO-8859-0", "ISO-8859-17", "ISO-8859-1x", "WINDOWS-1259", "IBM037", "EBCDIC-US", "UTF-32"}) {
        SCOPED_TRACE(name);
        EXPECT_NE(std::string::npos, Sax(declared(name) + body, 65536).find("which is not accepted here"));
    }
}

}  // namespace
