// GDI+ start-up and matrices in both orders.
#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "platform/gdiplus/gdiplus.h"

namespace {
using Elements = std::array<float, 6>;

// Uses EXPECT rather than ASSERT because a function that returns a value cannot use ASSERT. If the
// call is refused, the test goes on with the six zeros.
Elements Get(const GpMatrix* m) {
    Elements e{};
    EXPECT_EQ(GdipGetMatrixElements(m, e.data()), Ok);
    return e;
}

// Owns one matrix for the length of a scope, so the matrix is also deleted when a failed ASSERT
// returns early from the test. The handle m stays public because the flat functions take it
// directly.
struct MatrixHolder {
    explicit MatrixHolder(const Elements& e) {
        // The order is row by row: the two rows of the linear part, then the translation in e[4]
        // and e[5].
        EXPECT_EQ(GdipCreateMatrix2(e[0], e[1], e[2], e[3], e[4], e[5], &m), Ok);
    }
    MatrixHolder() { EXPECT_EQ(GdipCreateMatrix(&m), Ok); }
    ~MatrixHolder() { GdipDeleteMatrix(m); }
    GpMatrix* m = nullptr;
};

// The tolerance absorbs float rounding in rotations and inverses. Use GdipIsMatrixIdentity where
// an exact result matters.
void ExpectNear(const Elements& got, const Elements& expected) {
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(got[i], expected[i], 1e-4) << "element " << i;
}

// Six different non-zero values, so a swapped row, column or order shows up in the result.
const Elements kM = {1, 2, 3, 4, 5, 6};
}  // namespace

TEST(PlatformGdiplus, Startup) {
    GdiplusStartupInput input;
    ULONG_PTR token = 0;
    ASSERT_EQ(GdiplusStartup(&token, &input, nullptr), Ok);
    EXPECT_NE(token, 0u);
    GdiplusShutdown(token);

    // The version is the one field changed here, and it is put back to 1 before the null checks,
    // so those refusals can only come from the missing argument.
    input.GdiplusVersion = 2;
    EXPECT_EQ(GdiplusStartup(&token, &input, nullptr), UnsupportedGdiplusVersion);
    input.GdiplusVersion = 1;
    EXPECT_EQ(GdiplusStartup(nullptr, &input, nullptr), InvalidParameter);
    EXPECT_EQ(GdiplusStartup(&token, nullptr, nullptr), InvalidParameter);

    GdiplusTestFailStartup(GenericError);
    EXPECT_EQ(GdiplusStartup(&token, &input, nullptr), GenericError);
    // GdiplusShutdown took the token by value and left the old number in the variable, so a zero
    // here was written by a failed start.
    EXPECT_EQ(token, 0u);
    // Ok removes the forced failure; without this the next start could not be expected to succeed.
    GdiplusTestFailStartup(Ok);
    EXPECT_EQ(GdiplusStartup(&token, &input, nullptr), Ok);
    GdiplusShutdown(token);
}

TEST(PlatformGdiplus, OperationsInBothOrders) {
    enum Op { Translate, Scale, Rotate, Multiply };
    struct Case {
        Op op;
        GpMatrixOrder order;
        Elements expected;
    };
    // M = (1 2; 3 4; 5 6). Prepend: op x M. Append: M x op.
    const Case cases[] = {
        {Translate, MatrixOrderPrepend, {1, 2, 3, 4, 75, 106}},
        {Translate, MatrixOrderAppend, {1, 2, 3, 4, 15, 26}},
        {Scale, MatrixOrderPrepend, {2, 4, 9, 12, 5, 6}},
        {Scale, MatrixOrderAppend, {2, 6, 6, 12, 10, 18}},
        {Rotate, MatrixOrderPrepend, {3, 4, -1, -2, 5, 6}},
        {Rotate, MatrixOrderAppend, {-2, 1, -4, 3, -6, 5}},
        {Multiply, MatrixOrderPrepend, {3, 4, 1, 2, 36, 52}},
        {Multiply, MatrixOrderAppend, {2, 1, 4, 3, 13, 13}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        // The operations change the matrix in place, so every case starts from a fresh copy of kM.
        MatrixHolder m(kM);
        MatrixHolder other({0, 1, 1, 0, 7, 8});
        GpStatus status = Ok;
        switch (c.op) {
            case Translate: status = GdipTranslateMatrix(m.m, 10, 20, c.order); break;
            case Scale: status = GdipScaleMatrix(m.m, 2, 3, c.order); break;
            case Rotate: status = GdipRotateMatrix(m.m, 90, c.order); break;
            case Multiply: status = GdipMultiplyMatrix(m.m, other.m, c.order); break;
        }
        ASSERT_EQ(status, Ok);
        ExpectNear(Get(m.m), c.expected);
    }
}

TEST(PlatformGdiplus, OrderDecidesWhichOperationComesFirst) {
    GpPointF p{1, 0};
    {
        MatrixHolder m;
        GdipTranslateMatrix(m.m, 10, 0, MatrixOrderAppend);
        // The point (1, 0) moves to (11, 0) first, and the quarter turn then takes it to (0, 11).
        GdipRotateMatrix(m.m, 90, MatrixOrderAppend);  // after the translation
        ASSERT_EQ(GdipTransformMatrixPoints(m.m, &p, 1), Ok);
        EXPECT_NEAR(p.X, 0, 1e-5);
        EXPECT_NEAR(p.Y, 11, 1e-5);
    }
    // The transform wrote its result into p, so the starting point has to be set again.
    p = {1, 0};
    {
        MatrixHolder m;
        GdipTranslateMatrix(m.m, 10, 0, MatrixOrderAppend);
        // Now the turn acts first: (1, 0) becomes (0, 1), and the translation then gives (10, 1).
        GdipRotateMatrix(m.m, 90, MatrixOrderPrepend);  // before the translation
        ASSERT_EQ(GdipTransformMatrixPoints(m.m, &p, 1), Ok);
        EXPECT_NEAR(p.X, 10, 1e-5);
        EXPECT_NEAR(p.Y, 1, 1e-5);
    }
}

TEST(PlatformGdiplus, RotationAndSelfProduct) {
    MatrixHolder m;
    ASSERT_EQ(GdipRotateMatrix(m.m, 30, MatrixOrderPrepend), Ok);
    // The first row is (cos 30, sin 30) and the second (-sin 30, cos 30), which is the layout for
    // row vectors.
    ExpectNear(Get(m.m), {0.8660254f, 0.5f, -0.5f, 0.8660254f, 0, 0});

    MatrixHolder full;
    // These three turns add up to a full circle. The identity check does not forgive even a
    // translation of 1e-6, so the rounding of sines and cosines must not leave a trace here.
    GdipRotateMatrix(full.m, 360, MatrixOrderAppend);
    GdipRotateMatrix(full.m, -90, MatrixOrderAppend);
    GdipRotateMatrix(full.m, 90, MatrixOrderAppend);
    BOOL identity = FALSE;
    ASSERT_EQ(GdipIsMatrixIdentity(full.m, &identity), Ok);
    EXPECT_TRUE(identity);

    MatrixHolder self(kM);
    // The matrix is both source and target, so the product must be worked out before any element
    // is overwritten. First element: 1*1 + 2*3 = 7; last: 5*2 + 6*4 + 6 = 40.
    ASSERT_EQ(GdipMultiplyMatrix(self.m, self.m, MatrixOrderPrepend), Ok);
    ExpectNear(Get(self.m), {7, 10, 15, 22, 28, 40});
}

TEST(PlatformGdiplus, IdentityIsExact) {
    MatrixHolder m;
    BOOL identity = FALSE;
    ASSERT_EQ(GdipIsMatrixIdentity(m.m, &identity), Ok);
    EXPECT_TRUE(identity);
    GdipTranslateMatrix(m.m, 1e-6f, 0, MatrixOrderAppend);
    GdipIsMatrixIdentity(m.m, &identity);
    EXPECT_FALSE(identity);
    GdipSetMatrixElements(m.m, 1, 0, 0, 1, 0, 0);
    GdipIsMatrixIdentity(m.m, &identity);
    EXPECT_TRUE(identity);
}

TEST(PlatformGdiplus, InvertAndClone) {
    // The determinant is 2*1 - 1*1 = 1, so the inverse has whole numbers: (1 -1; -1 2; 1 -5).
    MatrixHolder m({2, 1, 1, 1, 3, 4});
    GpMatrix* clone = nullptr;
    ASSERT_EQ(GdipCloneMatrix(m.m, &clone), Ok);
    ASSERT_EQ(GdipInvertMatrix(m.m), Ok);
    // This gives the identity only if the clone kept the old elements while the original was
    // inverted.
    ASSERT_EQ(GdipMultiplyMatrix(m.m, clone, MatrixOrderAppend), Ok);
    ExpectNear(Get(m.m), {1, 0, 0, 1, 0, 0});
    GdipDeleteMatrix(clone);

    // The determinant is 1*4 - 2*2 = 0, so no inverse exists.
    MatrixHolder singular({1, 2, 2, 4, 5, 6});
    EXPECT_EQ(GdipInvertMatrix(singular.m), InvalidParameter);
    ExpectNear(Get(singular.m), {1, 2, 2, 4, 5, 6});  // unchanged
}

TEST(PlatformGdiplus, NullArgumentsAreRefused) {
    MatrixHolder m;
    float e[6];
    BOOL b;
    GpPointF p{0, 0};
    EXPECT_EQ(GdipCreateMatrix(nullptr), InvalidParameter);
    EXPECT_EQ(GdipCreateMatrix2(1, 0, 0, 1, 0, 0, nullptr), InvalidParameter);
    EXPECT_EQ(GdipCloneMatrix(nullptr, nullptr), InvalidParameter);
    EXPECT_EQ(GdipDeleteMatrix(nullptr), InvalidParameter);
    EXPECT_EQ(GdipSetMatrixElements(nullptr, 1, 0, 0, 1, 0, 0), InvalidParameter);
    EXPECT_EQ(GdipGetMatrixElements(nullptr, e), InvalidParameter);
    EXPECT_EQ(GdipGetMatrixElements(m.m, nullptr), InvalidParameter);
    EXPECT_EQ(GdipRotateMatrix(nullptr, 90, MatrixOrderPrepend), InvalidParameter);
    EXPECT_EQ(GdipScaleMatrix(nullptr, 1, 1, MatrixOrderPrepend), InvalidParameter);
    EXPECT_EQ(GdipTranslateMatrix(nullptr, 1, 1, MatrixOrderPrepend), InvalidParameter);
    // The matrix is valid here; 7 is neither prepend nor append, and the order alone causes the
    // refusal.
    EXPECT_EQ(GdipTranslateMatrix(m.m, 1, 1, static_cast<GpMatrixOrder>(7)), InvalidParameter);
    EXPECT_EQ(GdipMultiplyMatrix(m.m, nullptr, MatrixOrderPrepend), InvalidParameter);
    EXPECT_EQ(GdipMultiplyMatrix(nullptr, m.m, MatrixOrderPrepend), InvalidParameter);
    EXPECT_EQ(GdipTransformMatrixPoints(nullptr, &p, 1), InvalidParameter);
    EXPECT_EQ(GdipTransformMatrixPoints(m.m, nullptr, 1), InvalidParameter);
    // A count of zero is refused like a null pointer, not treated as an empty success.
    EXPECT_EQ(GdipTransformMatrixPoints(m.m, &p, 0), InvalidParameter);
    EXPECT_EQ(GdipIsMatrixIdentity(nullptr, &b), InvalidParameter);
    EXPECT_EQ(GdipIsMatrixIdentity(m.m, nullptr), InvalidParameter);
    EXPECT_EQ(GdipInvertMatrix(nullptr), InvalidParameter);
    ExpectNear(Get(m.m), {1, 0, 0, 1, 0, 0});  // the refused translation changed nothing
}
