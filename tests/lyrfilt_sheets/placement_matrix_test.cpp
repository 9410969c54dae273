// Attribute texts of a placement: transform and clip formats, failures.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/FakePipeline.h"
#include "xpsfilter/filters/lyrfilt/PlacementMatrix.h"

using namespace testsupport;

namespace {

// Checks the texts a placement produces for the transform and clip attributes, and how its
// failures are reported. The small helpers ask for a text, expect success, convert it and free the
// BSTR, which belongs to the caller. The tests set a matrix or clip on a GDI+ based placement and
// compare the formatted result, or use a subclass whose reads fail to see that the code passes
// through the text methods. The static formatters are also called directly for bad arguments.
std::string TakeText(BSTR text) {
    std::string out = Narrow(text);
    SysFreeString(text);
    return out;
}

std::string TransformText(CPlacementMatrix& placement) {
    BSTR text = nullptr;
    EXPECT_EQ(S_OK, placement.GetTransformText(&text));
    return TakeText(text);
}

std::string ClipText(CPlacementMatrix& placement) {
    BSTR text = nullptr;
    EXPECT_EQ(S_OK, placement.GetClipText(&text));
    return TakeText(text);
}

// Owns a GDI+ matrix for one scope, so a failed ASSERT that leaves the test early still frees it.
// A new matrix is the identity.
struct Matrix {
    Matrix() { GdipCreateMatrix(&m); }
    ~Matrix() { GdipDeleteMatrix(m); }
    GpMatrix* m = nullptr;
};

TEST(PlacementMatrix, TransformTextFormats) {
    struct Case {
        const char* label;
        // In GDI+ order: m11, m12, m21, m22, dx, dy.
        float e[6];
        const char* text;
    };
    // Rounding shows in the offsets: 12.3456 becomes 12.346, and 0.0005f becomes 0.001 because the
    // nearest float lies slightly above 0.0005.
    const Case cases[] = {
        {"identity", {1, 0, 0, 1, 0, 0}, "1.000000,0.000000,0.000000,1.000000,0.000,0.000"},
        {"translation: three decimals for the offsets", {1, 0, 0, 1, 12.3456f, 7},
         "1.000000,0.000000,0.000000,1.000000,12.346,7.000"},
        {"rotation and scale: six decimals for the linear part", {0, -0.5f, 0.5f, 0, -10.25f, 1056.0f},
         "0.000000,-0.500000,0.500000,0.000000,-10.250,1056.000"},
        {"a third", {0.33333334f, 0, 0, 0.33333334f, 0.0005f, 0}, "0.333333,0.000000,0.000000,0.333333,0.001,0.000"},
    };
    for (const Case& c : cases) {
        Matrix source;
        GdipSetMatrixElements(source.m, c.e[0], c.e[1], c.e[2], c.e[3], c.e[4], c.e[5]);
        CGdiplusPlacementMatrix placement;
        placement.SetTransform(source.m);
        // The placement keeps its own copy.
        GdipSetMatrixElements(source.m, 9, 9, 9, 9, 9, 9);
        EXPECT_EQ(c.text, TransformText(placement)) << c.label;
    }
}

TEST(PlacementMatrix, GetTransformReplacesWhatTheOutputHeld) {
    Matrix source, out;
    GdipSetMatrixElements(source.m, 2, 0, 0, 2, 5, 6);
    // Starts from a matrix other than the identity, so multiplying instead of replacing would
    // show: the first element would be 6 and not 2.
    GdipSetMatrixElements(out.m, 3, 1, 1, 3, 100, 100);
    CGdiplusPlacementMatrix placement;
    placement.SetTransform(source.m);
    ASSERT_EQ(S_OK, placement.GetTransform(out.m));
    float e[6];
    GdipGetMatrixElements(out.m, e);
    EXPECT_FLOAT_EQ(2, e[0]);
    EXPECT_FLOAT_EQ(0, e[1]);
    EXPECT_FLOAT_EQ(0, e[2]);
    EXPECT_FLOAT_EQ(2, e[3]);
    EXPECT_FLOAT_EQ(5, e[4]);
    EXPECT_FLOAT_EQ(6, e[5]);
}

TEST(PlacementMatrix, ClipTexts) {
    CGdiplusPlacementMatrix placement;
    // Until a clip is set both corners are the origin, and the text is still a complete path.
    EXPECT_EQ("M 0.00,0.00 L 0.00,0.00 L 0.00,0.00 L 0.00,0.00 Z", ClipText(placement));
    placement.SetClip({48, 48}, {768, 1008});
    EXPECT_EQ("M 48.00,48.00 L 768.00,48.00 L 768.00,1008.00 L 48.00,1008.00 Z", ClipText(placement));
    // Covers rounding both ways and a negative coordinate: 0.126 gives 0.13, 408.004 gives 408.00
    // and 528.006 gives 528.01.
    placement.SetClip({0.126f, -3.5f}, {408.004f, 528.006f});
    EXPECT_EQ("M 0.13,-3.50 L 408.00,-3.50 L 408.00,528.01 L 0.13,528.01 Z", ClipText(placement));
}

TEST(PlacementMatrix, NullOutputsAreRefusedAndNotWritten) {
    CGdiplusPlacementMatrix placement;
    EXPECT_EQ(E_POINTER, placement.GetTransformText(nullptr));
    EXPECT_EQ(E_POINTER, placement.GetClipText(nullptr));
    Matrix m;
    EXPECT_EQ(E_POINTER, CPlacementMatrix::FormatTransformText(m.m, nullptr));
    EXPECT_EQ(E_POINTER, CPlacementMatrix::FormatClipText({0, 0}, {1, 1}, nullptr));
}

TEST(PlacementMatrix, UnreadableMatrixGivesFailAndNullText) {
    BSTR text = SysAllocString(u"stale");
    // The formatter clears the output without freeing what it held, so the old string is kept here
    // to be freed by the test.
    BSTR held = text;
    EXPECT_EQ(E_FAIL, CPlacementMatrix::FormatTransformText(nullptr, &text));
    EXPECT_EQ(nullptr, text);
    SysFreeString(held);
}

// A subclass whose reads fail: the failure comes back unchanged.
class FailingPlacement : public CPlacementMatrix {
public:
    HRESULT GetTransform(GpMatrix*) override { return E_ACCESSDENIED; }
    HRESULT GetClip(GpPointF*, GpPointF*) override { return E_UNEXPECTED; }
};

// The text methods read through the virtual getters, so a subclass's own code must reach the
// caller and the output must stay null.
TEST(PlacementMatrix, SubclassFailuresPassThrough) {
    FailingPlacement placement;
    BSTR text = nullptr;
    EXPECT_EQ(E_ACCESSDENIED, placement.GetTransformText(&text));
    EXPECT_EQ(nullptr, text);
    EXPECT_EQ(E_UNEXPECTED, placement.GetClipText(&text));
    EXPECT_EQ(nullptr, text);
}

}  // namespace
