// The page transform: its settings, the new page size and the canvases around the content.
#include "xpsfilter/filters/prepfilt/PageTransform.h"

#include <cmath>

#include "xpsfilter/framework/HeapString.h"
#include "xpsfilter/framework/XDException.h"

namespace {

// A new BSTR of the string's text; the caller owns it.
HRESULT TextToBstr(const CHeapStringW& text, BSTR* out) {
    *out = SysAllocString(text.GetText());
    return *out ? S_OK : E_OUTOFMEMORY;
}

// Fitting (w, h) into (rw, rh) with one scale for both axes; the slack is the room left over
// in the direction that does not fill. A rectangle without area is not scaled.
struct Fit {
    // The defaults stand for "leave as it is": scale 1 and no slack, so alignment does not move
    // the page either.
    float scale = 1.0f;
    float slackX = 0.0f;
    float slackY = 0.0f;
};

Fit FitInto(float w, float h, float rw, float rh) {
    Fit fit;
    // Guards the divisions below. Written as !(w > 0) the test also catches NaN, which a plain w
    // <= 0 would let through.
    if (!(w > 0.0f) || !(h > 0.0f) || !std::isfinite(w) || !std::isfinite(h)) return fit;
    const float sx = rw / w;
    const float sy = rh / h;
    // The smaller scale wins, so that both sides fit. 800 by 1000 into 400 by 600 gives sx 0.5 and
    // sy 0.6; the scale is 0.5 and slackY is 600 - 500 = 100. With equal scales both slacks are
    // zero, apart from rounding.
    if (sy < sx) {
        fit.scale = sy;
        fit.slackX = rw - w * fit.scale;
    } else {
        fit.scale = sx;
        fit.slackY = rh - h * fit.scale;
    }
    return fit;
}

// The shift of an alignment: the part of each slack the page moves by.
void AlignmentShift(INT alignment, const Fit& fit, float* dx, float* dy) {
    // Indexed by EPageAlignment, so the rows must keep that enum's order: bottom, center, top, and
    // in each row center, left, right. Since y grows downwards, 1.0 in the second column means
    // bottom. A slackY of 100 gives a shift of 50 for AlignCenter and 100 for AlignBottomCenter.
    static const float kFactors[9][2] = {{0.5f, 1.0f}, {0.0f, 1.0f}, {1.0f, 1.0f},
                                         {0.5f, 0.5f}, {0.0f, 0.5f}, {1.0f, 0.5f},
                                         {0.5f, 0.0f}, {0.0f, 0.0f}, {1.0f, 0.0f}};
    float h = 0.0f, v = 0.0f;
    // An alignment outside the table keeps both factors at 0, which places the page at the top
    // left.
    if (alignment >= 0 && alignment < 9) {
        h = kFactors[alignment][0];
        v = kFactors[alignment][1];
    }
    *dx = fit.slackX * h;
    *dy = fit.slackY * v;
}

}  // namespace

// ---- status conversions -----------------------------------------------------------------------

HRESULT HresultFromLastError() { return HRESULT_FROM_WIN32(GetLastError()); }

HRESULT GdiplusStatusToHresult(GpStatus status) {
    switch (status) {
        case Ok: return S_OK;
        case GenericError: return E_FAIL;
        case InvalidParameter: return E_INVALIDARG;
        case OutOfMemory: return E_OUTOFMEMORY;
        case ObjectBusy: return E_PENDING;
        case InsufficientBuffer: return E_OUTOFMEMORY;
        case NotImplemented: return E_NOTIMPL;
        // Reads the thread's last error, so the status has to be converted before another system
        // call can overwrite it.
        case Win32Error: return HresultFromLastError();
        case WrongState:
        case Aborted: return E_FAIL;
        case FileNotFound: return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
        case ValueOverflow: return E_FAIL;
        case AccessDenied: return E_ACCESSDENIED;
        default: return E_FAIL;
    }
}

HRESULT GetMatrixText(GpMatrix* matrix, BSTR* text) {
    if (!matrix || !text) return E_POINTER;
    *text = nullptr;
    float e[6] = {};
    if (GdipGetMatrixElements(matrix, e) != Ok) return E_FAIL;
    return ComBoundary([&]() -> HRESULT {
        CHeapStringW s;
        // Scale factors get six decimals because they are multiplied by page coordinates, where
        // rounding would grow; shifts are lengths and get two. Scale 0.5 with shift (20, 70) gives
        // "0.500000,0.000000,0.000000,0.500000,20.00,70.00".
        s.Format(u"%.6f,%.6f,%.6f,%.6f,%.2f,%.2f", e[0], e[1], e[2], e[3], e[4], e[5]);
        return TextToBstr(s, text);
    });
}

// ---- settings ----------------------------------------------------------------------------------

CPageTransformSettings::CPageTransformSettings(const CPageSetup& setup, const CMediaSize& media,
                                               const INT source[6], const INT target[6])
    : pageSetup(setup), ticketMediaSize(media) {
    // A null array counts as six zeros, which gives an area without extent at the origin.
    for (int i = 0; i < 6; ++i) {
        sourceImageableArea[i] = source ? source[i] : 0;
        targetImageableArea[i] = target ? target[i] : 0;
    }
}

CPageTransformSettings::CPageTransformSettings(const CPageTransformSettings& other)
    : pageSetup(other.pageSetup), ticketMediaSize(other.ticketMediaSize) {
    for (int i = 0; i < 6; ++i) {
        sourceImageableArea[i] = other.sourceImageableArea[i];
        targetImageableArea[i] = other.targetImageableArea[i];
    }
}

CPageTransformSettings::~CPageTransformSettings() = default;

HRESULT CPageTransformSettings::GetMode(INT* mode) const {
    if (!mode) return E_POINTER;
    *mode = pageSetup.mode;
    return S_OK;
}

HRESULT CPageTransformSettings::GetAlignment(INT* alignment) const {
    if (!alignment) return E_POINTER;
    *alignment = pageSetup.alignment;
    return S_OK;
}

HRESULT CPageTransformSettings::GetScale(float* scale) const {
    if (!scale) return E_POINTER;
    *scale = static_cast<float>(pageSetup.scalePercent / 100.0);
    return S_OK;
}

HRESULT CPageTransformSettings::GetOffsetX(float* offset) const {
    if (!offset) return E_POINTER;
    *offset = MicronsToPixels(pageSetup.offsetX);
    return S_OK;
}

HRESULT CPageTransformSettings::GetOffsetY(float* offset) const {
    if (!offset) return E_POINTER;
    *offset = MicronsToPixels(pageSetup.offsetY);
    return S_OK;
}

HRESULT CPageTransformSettings::GetTargetImageableArea(float area[4]) const {
    if (!area) return E_POINTER;
    // Skips the first two of the six stored values; entries 2 to 5 hold the origin and extent that
    // are converted here.
    for (int i = 0; i < 4; ++i) area[i] = MicronsToPixels(targetImageableArea[i + 2]);
    return S_OK;
}

HRESULT CPageTransformSettings::GetSourceImageableArea(float area[4]) const {
    if (!area) return E_POINTER;
    for (int i = 0; i < 4; ++i) area[i] = MicronsToPixels(sourceImageableArea[i + 2]);
    return S_OK;
}

HRESULT CPageTransformSettings::GetPageSize(float size[2]) const {
    if (!size) return E_POINTER;
    // Media change takes its size from the page setup, but whether the sides are swapped depends
    // on the ticket's orientation in either case. A medium of 210000 by 297000 microns gives
    // 793.71 by 1122.53 in portrait and 1122.53 by 793.71 in landscape.
    const CMediaSize& media = pageSetup.mode == PageSetupMediaChange ? pageSetup.mediaSize : ticketMediaSize;
    const INT orientation = ticketMediaSize.orientation;
    if (orientation == OrientationLandscape || orientation == OrientationReverseLandscape) {
        size[0] = MicronsToPixels(media.height);
        size[1] = MicronsToPixels(media.width);
    } else {
        size[0] = MicronsToPixels(media.width);
        size[1] = MicronsToPixels(media.height);
    }
    return S_OK;
}

// ---- transform ---------------------------------------------------------------------------------

CPageTransform::CPageTransform(const CPageTransformSettings& s)
    : settings(s), bleedBox{0, 0, 0, 0}, contentBox{0, 0, 0, 0}, sourceWidth(0), sourceHeight(0) {}

CPageTransform::~CPageTransform() = default;

// Must come before the box setters, which copy this size at once for a box of zeros; a later
// change does not reach boxes already set.
HRESULT CPageTransform::SetSourceSize(float width, float height) {
    sourceWidth = width;
    sourceHeight = height;
    return S_OK;
}

HRESULT CPageTransform::SetBox(float target[4], const float box[4]) {
    if (!box) return E_POINTER;
    // Only four exact zeros mean "no box". A box with an origin but no extent is stored as it is,
    // and FitInto then leaves it unscaled.
    if (box[0] == 0 && box[1] == 0 && box[2] == 0 && box[3] == 0) {
        target[0] = 0;
        target[1] = 0;
        target[2] = sourceWidth;
        target[3] = sourceHeight;
    } else {
        for (int i = 0; i < 4; ++i) target[i] = box[i];
    }
    return S_OK;
}

HRESULT CPageTransform::SetBleedBox(const float box[4]) { return SetBox(bleedBox, box); }
HRESULT CPageTransform::SetContentBox(const float box[4]) { return SetBox(contentBox, box); }

namespace {

// The new page's width (dimension 0) or height (1) as text with two decimals.
HRESULT PageSizeText(const CPageTransformSettings& settings, int dimension, BSTR* text) {
    if (!text) return E_POINTER;
    *text = nullptr;
    return ComBoundary([&]() -> HRESULT {
        float size[2];
        HRESULT hr = settings.GetPageSize(size);
        if (FAILED(hr)) return hr;
        CHeapStringW s;
        s.Format(u"%.2f", size[dimension]);
        return TextToBstr(s, text);
    });
}

}  // namespace

HRESULT CPageTransform::GetWidthText(BSTR* text) const { return PageSizeText(settings, 0, text); }
HRESULT CPageTransform::GetHeightText(BSTR* text) const { return PageSizeText(settings, 1, text); }

HRESULT CPageTransform::GetCloserText(BSTR* text) const {
    if (!text) return E_POINTER;
    INT mode = 0;
    settings.GetMode(&mode);
    // Must close exactly as many canvases as GetOpenerText opens: two in the bleed box and content
    // box modes, one in the others, mode none included.
    const WCHAR* closer =
        (mode == PageSetupFitBleedBox || mode == PageSetupFitContentBox) ? u"</Canvas>\n</Canvas>\n" : u"</Canvas>\n";
    *text = SysAllocString(closer);
    return *text ? S_OK : E_OUTOFMEMORY;
}

// Writes the canvases that map old page coordinates to the new page. The two box modes nest two
// canvases: the inner one moves the box's corner to the origin, the outer one scales it and moves
// it into the target area. The other modes need only the page canvas. Source size and boxes must
// be set before the call, and GDI+ must be running.
HRESULT CPageTransform::GetOpenerText(BSTR* text) const {
    if (!text) return E_POINTER;
    *text = nullptr;
    GpMatrix* matrix = nullptr;
    GpStatus status = GdipCreateMatrix(&matrix);
    if (status != Ok) return GdiplusStatusToHresult(status);
    // The work runs in a lambda so that its early returns all pass through the GdipDeleteMatrix
    // call below.
    HRESULT hr = ComBoundary([&]() -> HRESULT {
        INT mode = 0, alignment = 0;
        settings.GetMode(&mode);
        settings.GetAlignment(&alignment);
        float target[4], source[4];
        settings.GetTargetImageableArea(target);
        settings.GetSourceImageableArea(source);

        CHeapStringW markup;
        markup.EnsureBuffer();

        // Fit canvas: the bleed box or the content box fitted into the target imageable area.
        if (mode == PageSetupFitBleedBox || mode == PageSetupFitContentBox) {
            const float* box = mode == PageSetupFitBleedBox ? bleedBox : contentBox;
            Fit fit = FitInto(box[2], box[3], target[2], target[3]);
            float dx, dy;
            AlignmentShift(alignment, fit, &dx, &dy);
            // Appending applies the scale first and the shift second, so the shift stays in new
            // page units and is not scaled.
            GpStatus st = GdipScaleMatrix(matrix, fit.scale, fit.scale, MatrixOrderAppend);
            // With a box of 800 by 1000, a target area of 20,20,400,600 and centered alignment,
            // the scale is 0.5 and dy is 50, so the shift is (20, 70).
            if (st == Ok) st = GdipTranslateMatrix(matrix, target[0] + dx, target[1] + dy, MatrixOrderAppend);
            if (st != Ok) return GdiplusStatusToHresult(st);
            ComBstr matrixText;
            HRESULT result = GetMatrixText(matrix, &matrixText);
            if (FAILED(result)) return result;
            markup.Format(u"<Canvas RenderTransform=\"%s\">", matrixText.Get());
        }

        // The same matrix serves the page canvas. Without this reset to identity, the fit canvas's
        // scale and shift would be applied twice.
        GpStatus st = GdipSetMatrixElements(matrix, 1, 0, 0, 1, 0, 0);
        if (st != Ok) return GdiplusStatusToHresult(st);

        // Page canvas.
        float sx = 1, sy = 1, tx = 0, ty = 0;
        switch (mode) {
            case PageSetupMediaChange: {
                // Scales the old imageable area into the new one and puts origin on origin,
                // without alignment. With source origin 20, scale 0.5 and target origin 15, tx is
                // 15 - 10 = 5, so x = 20 lands on 10 + 5 = 15.
                Fit fit = FitInto(source[2], source[3], target[2], target[3]);
                sx = sy = fit.scale;
                tx = target[0] - source[0] * fit.scale;
                ty = target[1] - source[1] * fit.scale;
                break;
            }
            case PageSetupScale: {
                float scale = 1, offsetX = 0, offsetY = 0;
                settings.GetScale(&scale);
                settings.GetOffsetX(&offsetX);
                settings.GetOffsetY(&offsetY);
                sx = sy = scale;
                // The offset is added after scaling, so it moves the page by the same distance at
                // any percentage.
                tx = target[0] - source[0] * sx + offsetX;
                ty = target[1] - source[1] * sy + offsetY;
                break;
            }
            case PageSetupFitBleedBox:
                // Only moves the box's corner to (0, 0); the scaling is left to the outer canvas.
                // A bleed box starting at -10 gives tx = 10.
                tx = -bleedBox[0];
                ty = -bleedBox[1];
                break;
            case PageSetupFitContentBox:
                tx = -contentBox[0];
                ty = -contentBox[1];
                break;
            case PageSetupFitImageableArea: {
                // Fits the whole old page, not its boxes, into the target area, and so adds that
                // area's origin to the alignment shift.
                Fit fit = FitInto(sourceWidth, sourceHeight, target[2], target[3]);
                float dx, dy;
                AlignmentShift(alignment, fit, &dx, &dy);
                sx = sy = fit.scale;
                tx = target[0] + dx;
                ty = target[1] + dy;
                break;
            }
            case PageSetupFitMedia: {
                float size[2];
                settings.GetPageSize(size);
                // Fits the old page to the full sheet, margins included. The sheet starts at (0,
                // 0), so the alignment shift is the whole translation.
                Fit fit = FitInto(sourceWidth, sourceHeight, size[0], size[1]);
                float dx, dy;
                AlignmentShift(alignment, fit, &dx, &dy);
                sx = sy = fit.scale;
                tx = dx;
                ty = dy;
                break;
            }
            default: break;
        }
        st = GdipScaleMatrix(matrix, sx, sy, MatrixOrderAppend);
        if (st == Ok) st = GdipTranslateMatrix(matrix, tx, ty, MatrixOrderAppend);
        if (st != Ok) return GdiplusStatusToHresult(st);

        ComBstr matrixText;
        HRESULT result = GetMatrixText(matrix, &matrixText);
        if (FAILED(result)) return result;
        // The clip uses old page coordinates, because the canvas's RenderTransform applies to its
        // clip as well as to its content. A content box of 10,20,100,50 gives right 110 and bottom
        // 70.
        const float x = contentBox[0], y = contentBox[1];
        const float right = contentBox[0] + contentBox[2], bottom = contentBox[1] + contentBox[3];
        CHeapStringW canvas;
        canvas.Format(u"<Canvas RenderTransform=\"%s\" Clip=\"M %.2f,%.2f L %.2f,%.2f %.2f,%.2f %.2f,%.2f z\">",
                      matrixText.Get(), x, y, right, y, right, bottom, x, bottom);
        // The fit canvas, if there is one, is already in markup, so appending makes the page
        // canvas its child.
        markup.Append(canvas);
        return TextToBstr(markup, text);
    });
    // Reached on success and on failure, so the matrix is released exactly once.
    GdipDeleteMatrix(matrix);
    return hr;
}
