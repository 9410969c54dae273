// Geometry of one rewritten page: its new width and height and the canvases that place the
// incoming page content on the new page.
#pragma once

#include "platform/com/com.h"
#include "platform/gdiplus/gdiplus.h"
#include "xpsfilter/framework/MediaSize.h"

// Microns per 1/96 inch, as a single-precision number.
inline constexpr float kMicronsPerPixel = 264.58f;

// A length in microns in page units of 1/96 inch.
inline float MicronsToPixels(INT microns) {
    return static_cast<float>(static_cast<double>(microns) / static_cast<double>(kMicronsPerPixel));
}

enum EPageSetupMode : INT {
    PageSetupNone = 0,
    PageSetupMediaChange = 1,
    PageSetupScale = 2,
    PageSetupFitBleedBox = 3,
    PageSetupFitContentBox = 4,
    PageSetupFitImageableArea = 5,
    PageSetupFitMedia = 6,
};

// Where a fitted page lies in the room left over; y grows downwards.
enum EPageAlignment : INT {
    AlignBottomCenter = 0,
    AlignBottomLeft = 1,
    AlignBottomRight = 2,
    AlignCenter = 3,
    AlignCenterLeft = 4,
    AlignCenterRight = 5,
    AlignTopCenter = 6,
    AlignTopLeft = 7,
    AlignTopRight = 8,
};

struct CPageSetup {
    INT mode = PageSetupNone;
    INT scalePercent = 100;
    INT offsetX = 0;  // microns
    INT offsetY = 0;  // microns
    INT alignment = AlignCenter;
    CMediaSize mediaSize;  // the media that the media-change mode puts in place of the ticket's
};

class CPageTransformSettings {
public:
    CPageTransformSettings(const CPageSetup& pageSetup, const CMediaSize& ticketMediaSize,
                           const INT sourceImageableArea[6], const INT targetImageableArea[6]);
    CPageTransformSettings(const CPageTransformSettings& other);
    CPageTransformSettings& operator=(const CPageTransformSettings&) = delete;
    virtual ~CPageTransformSettings();

    HRESULT GetMode(INT* mode) const;
    HRESULT GetAlignment(INT* alignment) const;
    HRESULT GetScale(float* scale) const;
    HRESULT GetOffsetX(float* offset) const;
    HRESULT GetOffsetY(float* offset) const;
    // Origin x, origin y, extent width, extent height in 1/96 inch.
    HRESULT GetTargetImageableArea(float area[4]) const;
    HRESULT GetSourceImageableArea(float area[4]) const;
    // Width and height of the new page in 1/96 inch, in the ticket's orientation.
    HRESULT GetPageSize(float size[2]) const;

private:
    CPageSetup pageSetup;
    CMediaSize ticketMediaSize;
    INT sourceImageableArea[6];
    INT targetImageableArea[6];
};

class CPageTransform {
public:
    explicit CPageTransform(const CPageTransformSettings& settings);
    CPageTransform(const CPageTransform&) = delete;
    CPageTransform& operator=(const CPageTransform&) = delete;
    virtual ~CPageTransform();

    HRESULT SetSourceSize(float width, float height);
    // A box of four zeros becomes the page rectangle (0, 0, source width, source height).
    HRESULT SetBleedBox(const float box[4]);
    HRESULT SetContentBox(const float box[4]);
    // "%.2f" of the new width and height.
    HRESULT GetWidthText(BSTR* text) const;
    HRESULT GetHeightText(BSTR* text) const;
    // The opening canvases: the fit canvas (fit modes only), then the page canvas with its
    // RenderTransform and its clip to the content box.
    HRESULT GetOpenerText(BSTR* text) const;
    HRESULT GetCloserText(BSTR* text) const;

    const float* GetBleedBox() const { return bleedBox; }
    const float* GetContentBox() const { return contentBox; }

private:
    HRESULT SetBox(float target[4], const float box[4]);

    CPageTransformSettings settings;
    float bleedBox[4];
    float contentBox[4];
    float sourceWidth;
    float sourceHeight;
};

// "%.6f,%.6f,%.6f,%.6f,%.2f,%.2f" of the matrix elements m11, m12, m21, m22, dx, dy.
HRESULT GetMatrixText(GpMatrix* matrix, BSTR* text);
HRESULT GdiplusStatusToHresult(GpStatus status);
// HRESULT_FROM_WIN32 of the thread's last error.
HRESULT HresultFromLastError();
