// GDI+ start-up and single-precision 3x2 matrices.
//
// A matrix maps row vectors: (x, y, 1) x [m11 m12 0; m21 m22 0; dx dy 1]. Prepending an
// operation applies it before the matrix (op x M); appending applies it after (M x op).
// Products are computed in double and stored in single precision.
#include "platform/gdiplus/gdiplus.h"

#include <atomic>
#include <cmath>
#include <new>

// Keeps six floats per heap-allocated matrix and edits them in place behind functions that return
// a status. Rotate, scale, translate and multiply each build an Affine operand and pass it to
// Combine, which loads the matrix, multiplies in the requested order and stores the result.
// Matrices come from the create and clone functions and go back to GdipDeleteMatrix once. Nothing
// locks a matrix, so callers sharing one must serialize their calls; only the start-up state is
// atomic. No matrix function checks that start-up has happened.
struct GpMatrix {
    float m[6];  // m11 m12 m21 m22 dx dy
};

namespace {
std::atomic<int> g_startupFailure{Ok};
// Starts at 1 because 0 is what a failed start-up leaves in the caller's token.
std::atomic<ULONG_PTR> g_nextToken{1};

struct Affine {
    double m11, m12, m21, m22, dx, dy;
};

Affine Load(const GpMatrix* matrix) {
    const float* m = matrix->m;
    return {m[0], m[1], m[2], m[3], m[4], m[5]};
}

void Store(GpMatrix* matrix, const Affine& a) {
    float* m = matrix->m;
    m[0] = static_cast<float>(a.m11);
    m[1] = static_cast<float>(a.m12);
    m[2] = static_cast<float>(a.m21);
    m[3] = static_cast<float>(a.m22);
    m[4] = static_cast<float>(a.dx);
    m[5] = static_cast<float>(a.dy);
}

// a x b: a's mapping first, then b's.
Affine Multiply(const Affine& a, const Affine& b) {
    // The implied third column is 0 0 1, so a's offset passes through b's linear part before b's
    // offset is added. With a moving by (10, 0) and b turning by 90 degrees (0 1 -1 0), the offset
    // becomes (0, 10).
    return {a.m11 * b.m11 + a.m12 * b.m21,          a.m11 * b.m12 + a.m12 * b.m22,
            a.m21 * b.m11 + a.m22 * b.m21,          a.m21 * b.m12 + a.m22 * b.m22,
            a.dx * b.m11 + a.dy * b.m21 + b.dx,     a.dx * b.m12 + a.dy * b.m22 + b.dy};
}

bool ValidOrder(GpMatrixOrder order) { return order == MatrixOrderPrepend || order == MatrixOrderAppend; }

GpStatus Combine(GpMatrix* matrix, const Affine& op, GpMatrixOrder order) {
    if (!matrix || !ValidOrder(order)) return InvalidParameter;
    Affine m = Load(matrix);
    Store(matrix, order == MatrixOrderPrepend ? Multiply(op, m) : Multiply(m, op));
    return Ok;
}

// Sine and cosine of an angle in degrees, exact at the quarter turns.
void SinCos(double degrees, double* s, double* c) {
    // fmod keeps the sign of its first argument, so -90 stays -90 and the next line lifts it to
    // 270, giving sine -1 and cosine 0. Without the exact cases cos(90) would be a tiny nonzero
    // number, and a full turn could fail the exact test in GdipIsMatrixIdentity.
    double turns = std::fmod(degrees, 360.0);
    if (turns < 0) turns += 360.0;
    if (turns == 0) { *s = 0; *c = 1; return; }
    if (turns == 90) { *s = 1; *c = 0; return; }
    if (turns == 180) { *s = 0; *c = -1; return; }
    if (turns == 270) { *s = -1; *c = 0; return; }
    double r = degrees * (3.14159265358979323846 / 180.0);
    *s = std::sin(r);
    *c = std::cos(r);
}
}  // namespace

GpStatus GdiplusStartup(ULONG_PTR* token, const GdiplusStartupInput* input, GdiplusStartupOutput* output) {
    if (!token || !input) return InvalidParameter;
    *token = 0;
    // The token is already 0 here, so each failure below leaves it 0. A forced failure wins over
    // the version check.
    auto failure = static_cast<GpStatus>(g_startupFailure.load());
    if (failure != Ok) return failure;
    if (input->GdiplusVersion != 1) return UnsupportedGdiplusVersion;
    if (output) {
        output->NotificationHook = nullptr;
        output->NotificationUnhook = nullptr;
    }
    *token = g_nextToken.fetch_add(1);
    return Ok;
}

// Start-up allocates nothing, so there is nothing to release, and existing matrices stay usable.
void GdiplusShutdown(ULONG_PTR) {}

void GdiplusTestFailStartup(GpStatus status) { g_startupFailure.store(status); }

GpStatus GdipCreateMatrix(GpMatrix** matrix) { return GdipCreateMatrix2(1, 0, 0, 1, 0, 0, matrix); }

GpStatus GdipCreateMatrix2(float m11, float m12, float m21, float m22, float dx, float dy, GpMatrix** matrix) {
    if (!matrix) return InvalidParameter;
    *matrix = new (std::nothrow) GpMatrix{{m11, m12, m21, m22, dx, dy}};
    return *matrix ? Ok : OutOfMemory;
}

GpStatus GdipCloneMatrix(GpMatrix* matrix, GpMatrix** clone) {
    if (!matrix || !clone) return InvalidParameter;
    *clone = new (std::nothrow) GpMatrix(*matrix);
    return *clone ? Ok : OutOfMemory;
}

GpStatus GdipDeleteMatrix(GpMatrix* matrix) {
    if (!matrix) return InvalidParameter;
    delete matrix;
    return Ok;
}

GpStatus GdipSetMatrixElements(GpMatrix* matrix, float m11, float m12, float m21, float m22, float dx, float dy) {
    if (!matrix) return InvalidParameter;
    *matrix = GpMatrix{{m11, m12, m21, m22, dx, dy}};
    return Ok;
}

GpStatus GdipGetMatrixElements(const GpMatrix* matrix, float* elements6) {
    if (!matrix || !elements6) return InvalidParameter;
    for (int i = 0; i < 6; ++i) elements6[i] = matrix->m[i];
    return Ok;
}

GpStatus GdipRotateMatrix(GpMatrix* matrix, float angleDegrees, GpMatrixOrder order) {
    double s, c;
    SinCos(angleDegrees, &s, &c);
    // For row vectors the sine sits in m12, so 90 degrees takes (1, 0) to (0, 1). A null matrix is
    // caught in Combine.
    return Combine(matrix, {c, s, -s, c, 0, 0}, order);
}

GpStatus GdipScaleMatrix(GpMatrix* matrix, float scaleX, float scaleY, GpMatrixOrder order) {
    return Combine(matrix, {scaleX, 0, 0, scaleY, 0, 0}, order);
}

GpStatus GdipTranslateMatrix(GpMatrix* matrix, float offsetX, float offsetY, GpMatrixOrder order) {
    return Combine(matrix, {1, 0, 0, 1, offsetX, offsetY}, order);
}

GpStatus GdipMultiplyMatrix(GpMatrix* matrix, GpMatrix* other, GpMatrixOrder order) {
    if (!other) return InvalidParameter;
    // Load copies the operand before Combine writes, so other may be the same object as matrix,
    // which squares it.
    return Combine(matrix, Load(other), order);
}

GpStatus GdipTransformMatrixPoints(GpMatrix* matrix, GpPointF* points, INT count) {
    if (!matrix || !points || count <= 0) return InvalidParameter;
    Affine m = Load(matrix);
    for (INT i = 0; i < count; ++i) {
        // Both coordinates are read first because Y needs the old X after X has been overwritten.
        double x = points[i].X, y = points[i].Y;
        points[i].X = static_cast<float>(x * m.m11 + y * m.m21 + m.dx);
        points[i].Y = static_cast<float>(x * m.m12 + y * m.m22 + m.dy);
    }
    return Ok;
}

GpStatus GdipIsMatrixIdentity(const GpMatrix* matrix, BOOL* result) {
    if (!matrix || !result) return InvalidParameter;
    // Compares exactly, without tolerance; a negative zero still equals 0.
    const float* m = matrix->m;
    *result = (m[0] == 1 && m[1] == 0 && m[2] == 0 && m[3] == 1 && m[4] == 0 && m[5] == 0) ? TRUE : FALSE;
    return Ok;
}

GpStatus GdipInvertMatrix(GpMatrix* matrix) {
    if (!matrix) return InvalidParameter;
    Affine a = Load(matrix);
    double det = a.m11 * a.m22 - a.m12 * a.m21;
    if (det == 0 || !std::isfinite(det)) return InvalidParameter;  // not invertible
    Affine inv{a.m22 / det, -a.m12 / det, -a.m21 / det, a.m11 / det, 0, 0};
    // The inverse offset is the negated old offset taken through the inverted linear part. For
    // scale 2 and dx 10, m11 is 0.5 and dx is -5, so 3 maps to 16 and back to 8 - 5 = 3.
    inv.dx = -(a.dx * inv.m11 + a.dy * inv.m21);
    inv.dy = -(a.dx * inv.m12 + a.dy * inv.m22);
    Store(matrix, inv);
    return Ok;
}
