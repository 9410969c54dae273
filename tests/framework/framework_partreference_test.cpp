// Part references of page markup resolved against the page's part name.
#include <gtest/gtest.h>

#include <string>

#include "xpsfilter/framework/PartReference.h"

namespace {

// Checks how references in page markup are turned into absolute part names, first for a bare
// reference and then for attribute values that may wrap one or two of them. The tests are tables
// of input and expected text, run against one shared page name. Success is S_OK with the resolved
// or unchanged text, and a path that climbs above the package root is E_INVALIDARG with a reason.
// Text is narrowed one unit at a time for messages and searches, which suits the ASCII used here.
std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

// Its folder is three levels deep, so three ".." steps reach the root, as in
// "../../../Resources/f.odttf", and a fourth leaves the package.
const std::u16string kPage = u"/Documents/1/Pages/3.fpage";

TEST(PartReference, ResolvedAgainstThePageName) {
    struct Case {
        const char16_t* reference;
        const char16_t* resolved;
    };
    // Dot segments are folded in the path alone: "?x=../y#a" keeps its dots. Text with a scheme, a
    // leading "//", a lone fragment, braces, a backslash or nothing in it comes back as it was,
    // still with S_OK.
    const Case cases[] = {
        {u"../Resources/Fonts/a.odttf", u"/Documents/1/Resources/Fonts/a.odttf"},
        {u"../../../Resources/f.odttf", u"/Resources/f.odttf"},
        {u"img.png", u"/Documents/1/Pages/img.png"},
        {u"./sub/../img.png", u"/Documents/1/Pages/img.png"},
        {u"../FixedDocument.fdoc#Page2", u"/Documents/1/FixedDocument.fdoc#Page2"},
        {u"2.fpage?x=../y#a", u"/Documents/1/Pages/2.fpage?x=../y#a"},
        {u"/Resources/abs.png", u"/Resources/abs.png"},
        {u"//host/share/a.png", u"//host/share/a.png"},
        {u"http://example.com/a/../b", u"http://example.com/a/../b"},
        {u"mailto:someone@example.com", u"mailto:someone@example.com"},
        {u"#Target", u"#Target"},
        {u"{StaticResource b0}", u"{StaticResource b0}"},
        {u"{ColorConvertedBitmap ../i.tif ../p.icc}", u"{ColorConvertedBitmap ../i.tif ../p.icc}"},
        {u"..\\a.png", u"..\\a.png"},
        {u"", u""},
    };
    for (const Case& c : cases) {
        std::u16string out;
        std::string why;
        EXPECT_EQ(S_OK, ResolvePartReference(kPage, c.reference, &out, &why)) << Narrow(c.reference);
        EXPECT_EQ(std::u16string(c.resolved), out) << Narrow(c.reference);
    }
}

TEST(PartReference, NothingResolvedWithoutAnAbsolutePageName) {
    // An empty or relative page name gives no base to count from, so the reference passes through
    // and the call succeeds. The null reason pointer must be accepted here.
    for (const char16_t* page : {u"", u"Pages/1.fpage"}) {
        std::u16string out;
        EXPECT_EQ(S_OK, ResolvePartReference(page, u"../a.png", &out, nullptr));
        EXPECT_EQ(u"../a.png", out);
    }
}

TEST(PartReference, ClimbingAboveTheRootIsRefusedWithAReason) {
    // The last case fails midway: three steps reach the root, "a/.." returns to it, and the next
    // ".." goes above. Depth therefore has to be checked at each step, not from the final path.
    for (const char16_t* reference : {u"../../../../x.png", u"../../../../../../x.png#f", u"../../../a/../../b"}) {
        // The marker text proves that a refused call leaves the output alone.
        std::u16string out = u"untouched";
        std::string why;
        EXPECT_EQ(E_INVALIDARG, ResolvePartReference(kPage, reference, &out, &why)) << Narrow(reference);
        EXPECT_EQ(u"untouched", out);
        EXPECT_NE(std::string::npos, why.find("above the package root")) << why;
        EXPECT_NE(std::string::npos, why.find(Narrow(reference))) << why;
        EXPECT_NE(std::string::npos, why.find(Narrow(kPage))) << why;
    }
}

TEST(PartReference, AttributesThatHoldReferences) {
    struct Case {
        const char16_t* element;
        const char16_t* attribute;
        const char16_t* value;
        const char16_t* resolved;
    };
    // The element matters as well as the attribute: Source is resolved on ResourceDictionary but
    // not on Image. Inside ColorConvertedBitmap both paths are resolved and the spacing is kept,
    // tab and double space included. ContextColor changes its profile path and leaves the numbers
    // alone.
    const Case cases[] = {
        {u"Glyphs", u"FontUri", u"../Resources/f.odttf", u"/Documents/1/Resources/f.odttf"},
        {u"ImageBrush", u"ImageSource", u"../i.png", u"/Documents/1/i.png"},
        {u"ImageBrush", u"ImageSource", u"{ColorConvertedBitmap ../i.tif ../../p.icc}",
         u"{ColorConvertedBitmap /Documents/1/i.tif /Documents/p.icc}"},
        {u"ImageBrush", u"ImageSource", u"{ColorConvertedBitmap  /R/i.png\tp.icc }",
         u"{ColorConvertedBitmap  /R/i.png\t/Documents/1/Pages/p.icc }"},
        {u"ImageBrush", u"ImageSource", u"{StaticResource img}", u"{StaticResource img}"},
        {u"ResourceDictionary", u"Source", u"../d.dict", u"/Documents/1/d.dict"},
        {u"Image", u"Source", u"../d.png", u"../d.png"},
        {u"Path", u"FixedPage.NavigateUri", u"../FixedDocument.fdoc#P2", u"/Documents/1/FixedDocument.fdoc#P2"},
        {u"Path", u"FixedPage.NavigateUri", u"https://example.com/a?b&c", u"https://example.com/a?b&c"},
        {u"Path", u"Fill", u"ContextColor ../x.icc 1,0,0,0", u"ContextColor /Documents/1/x.icc 1,0,0,0"},
        {u"Path", u"Stroke", u"ContextColor /x.icc 1,0,0,0", u"ContextColor /x.icc 1,0,0,0"},
        {u"SolidColorBrush", u"Color", u"ContextColor p.icc 0.5,0.2,0.1,0.3,0.4",
         u"ContextColor /Documents/1/Pages/p.icc 0.5,0.2,0.1,0.3,0.4"},
        {u"Path", u"Fill", u"#FF000000", u"#FF000000"},
        {u"Path", u"Fill", u"sc#1,0,0,0", u"sc#1,0,0,0"},
        {u"Path", u"Fill", u"{StaticResource b0}", u"{StaticResource b0}"},
        {u"Path", u"Data", u"M 0,0 L ../x", u"M 0,0 L ../x"},
        {u"Glyphs", u"UnicodeString", u"../x", u"../x"},
    };
    for (const Case& c : cases) {
        std::u16string out;
        std::string why;
        EXPECT_EQ(S_OK, ResolveAttributeReferences(kPage, c.element, c.attribute, c.value, &out, &why))
            << Narrow(c.value);
        EXPECT_EQ(std::u16string(c.resolved), out) << Narrow(c.attribute) << "=" << Narrow(c.value);
    }
}

TEST(PartReference, AttributeClimbingAboveTheRootIsRefused) {
    struct Case {
        const char16_t* attribute;
        const char16_t* value;
    };
    // In the bitmap case the first path is fine and the second climbs too far, which must fail the
    // whole value.
    const Case cases[] = {
        {u"FontUri", u"../../../../f.odttf"},
        {u"ImageSource", u"{ColorConvertedBitmap i.png ../../../../p.icc}"},
        {u"Fill", u"ContextColor ../../../../x.icc 1,0,0,0"},
    };
    for (const Case& c : cases) {
        std::u16string out;
        std::string why;
        // Path is passed for all three, so FontUri and ImageSource must be resolved here even away
        // from Glyphs and ImageBrush.
        EXPECT_EQ(E_INVALIDARG, ResolveAttributeReferences(kPage, u"Path", c.attribute, c.value, &out, &why))
            << Narrow(c.value);
        EXPECT_NE(std::string::npos, why.find("above the package root")) << why;
    }
}

}  // namespace
