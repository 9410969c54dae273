// The placement matrix: a placement's transform and clip, and their XPS attribute text.
#include "xpsfilter/filters/lyrfilt/PlacementMatrix.h"

#include "xpsfilter/framework/HeapString.h"
#include "xpsfilter/framework/XDException.h"

namespace {

// Holds a placement's transform and clip and turns them into XPS attribute text. The two text
// methods of the base class fetch the values through the virtual getters and pass them to the
// static formatters, so a subclass supplies just the getters. The GDI+ subclass copies a matrix in
// either direction by resetting the target to the identity and multiplying the source into it, so
// its own matrix is not shared with callers.
void ResetToIdentity(GpMatrix* matrix) { GdipSetMatrixElements(matrix, 1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f); }

}  // namespace

HRESULT CPlacementMatrix::GetTransformText(BSTR* text) {
    if (!text) return E_POINTER;
    GpMatrix* temporary = nullptr;
    // GetTransform needs a matrix to fill, so a scratch one is made here. Past this check there is
    // no early return: a failure travels in hr so that GdipDeleteMatrix below is still reached.
    if (GdipCreateMatrix(&temporary) != Ok || !temporary) {
        *text = nullptr;
        return E_OUTOFMEMORY;
    }
    HRESULT hr = GetTransform(temporary);
    if (SUCCEEDED(hr)) hr = FormatTransformText(temporary, text);
    GdipDeleteMatrix(temporary);
    return hr;
}

HRESULT CPlacementMatrix::GetClipText(BSTR* text) {
    if (!text) return E_POINTER;
    GpPointF topLeft{0.0f, 0.0f};
    GpPointF bottomRight{0.0f, 0.0f};
    HRESULT hr = GetClip(&topLeft, &bottomRight);
    if (FAILED(hr)) return hr;
    return FormatClipText(topLeft, bottomRight, text);
}

HRESULT CPlacementMatrix::FormatTransformText(const GpMatrix* matrix, BSTR* text) {
    if (!text) return E_POINTER;
    *text = nullptr;
    float e[6] = {};
    if (!matrix || GdipGetMatrixElements(matrix, e) != Ok) return E_FAIL;
    try {
        CHeapStringW formatted;
        // Half size, moved 96 to the right, gives
        // "0.500000,0.000000,0.000000,0.500000,96.000,0.000".
        formatted.Format(u"%.6f,%.6f,%.6f,%.6f,%.3f,%.3f", static_cast<double>(e[0]), static_cast<double>(e[1]),
                         static_cast<double>(e[2]), static_cast<double>(e[3]), static_cast<double>(e[4]),
                         static_cast<double>(e[5]));
        *text = AllocBstrOrThrow(formatted.GetText());
        return S_OK;
    } catch (...) {
        return HresultFromCaughtException();
    }
}

HRESULT CPlacementMatrix::FormatClipText(const GpPointF& topLeft, const GpPointF& bottomRight, BSTR* text) {
    if (!text) return E_POINTER;
    *text = nullptr;
    try {
        const double x0 = topLeft.X, y0 = topLeft.Y, x1 = bottomRight.X, y1 = bottomRight.Y;
        CHeapStringW formatted;
        // Corners run top left, top right, bottom right, bottom left: (0,0) and (100,50) give "M
        // 0.00,0.00 L 100.00,0.00 L 100.00,50.00 L 0.00,50.00 Z".
        formatted.Format(u"M %.2f,%.2f L %.2f,%.2f L %.2f,%.2f L %.2f,%.2f Z", x0, y0, x1, y0, x1, y1, x0, y1);
        *text = AllocBstrOrThrow(formatted.GetText());
        return S_OK;
    } catch (...) {
        return HresultFromCaughtException();
    }
}

CGdiplusPlacementMatrix::CGdiplusPlacementMatrix()
    : clipLeft(0.0f), clipTop(0.0f), clipRight(0.0f), clipBottom(0.0f) {}

CGdiplusPlacementMatrix::~CGdiplusPlacementMatrix() = default;

void CGdiplusPlacementMatrix::SetTransform(GpMatrix* source) {
    // The multiplication accumulates, so without the reset setting a scale of 0.5 twice would
    // leave 0.25.
    ResetToIdentity(matrix);
    if (source) GdipMultiplyMatrix(matrix, source, MatrixOrderPrepend);
}

void CGdiplusPlacementMatrix::SetClip(const GpPointF& topLeft, const GpPointF& bottomRight) {
    clipLeft = topLeft.X;
    clipTop = topLeft.Y;
    clipRight = bottomRight.X;
    clipBottom = bottomRight.Y;
}

HRESULT CGdiplusPlacementMatrix::GetTransform(GpMatrix* out) {
    if (!out) return E_POINTER;
    ResetToIdentity(out);
    GdipMultiplyMatrix(out, matrix, MatrixOrderPrepend);
    return S_OK;
}

HRESULT CGdiplusPlacementMatrix::GetClip(GpPointF* topLeft, GpPointF* bottomRight) {
    if (!topLeft || !bottomRight) return E_POINTER;
    topLeft->X = clipLeft;
    topLeft->Y = clipTop;
    bottomRight->X = clipRight;
    bottomRight->Y = clipBottom;
    return S_OK;
}
