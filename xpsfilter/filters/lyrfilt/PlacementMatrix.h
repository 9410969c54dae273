// Where a re-emitted page goes: its transform and clip as XPS attribute text.
#pragma once

#include "platform/com/com.h"
#include "platform/gdiplus/gdiplus.h"
#include "xpsfilter/framework/GdiplusMatrix.h"

class CPlacementMatrix {
public:
    virtual ~CPlacementMatrix() = default;
    // Resets `matrix` to the identity and multiplies the placement's transform into it.
    virtual HRESULT GetTransform(GpMatrix* matrix) = 0;
    virtual HRESULT GetClip(GpPointF* topLeft, GpPointF* bottomRight) = 0;

    // The transform as "m11,m12,m21,m22,dx,dy" ("%.6f" for the linear elements, "%.3f" for the
    // offsets); the caller frees the BSTR.
    HRESULT GetTransformText(BSTR* text);
    // The clip as the closed path "M x0,y0 L x1,y0 L x1,y1 L x0,y1 Z" ("%.2f").
    HRESULT GetClipText(BSTR* text);

    // E_POINTER for a null output (left untouched); otherwise *text is null unless S_OK.
    // E_FAIL when the matrix elements cannot be read.
    static HRESULT FormatTransformText(const GpMatrix* matrix, BSTR* text);
    static HRESULT FormatClipText(const GpPointF& topLeft, const GpPointF& bottomRight, BSTR* text);
};

class CGdiplusPlacementMatrix : public CPlacementMatrix {
public:
    // Identity, clip all 0. Raises CXDException(E_OUTOFMEMORY) when no matrix can be had.
    CGdiplusPlacementMatrix();
    ~CGdiplusPlacementMatrix() override;
    CGdiplusPlacementMatrix(const CGdiplusPlacementMatrix&) = delete;
    CGdiplusPlacementMatrix& operator=(const CGdiplusPlacementMatrix&) = delete;

    // Copies `matrix` (null gives the identity).
    void SetTransform(GpMatrix* matrix);
    void SetClip(const GpPointF& topLeft, const GpPointF& bottomRight);

    HRESULT GetTransform(GpMatrix* matrix) override;
    HRESULT GetClip(GpPointF* topLeft, GpPointF* bottomRight) override;

private:
    CGdiplusMatrix matrix;
    float clipLeft;
    float clipTop;
    float clipRight;
    float clipBottom;
};
