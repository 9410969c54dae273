// GDI+ start-up and the flat-API matrix functions (single-precision 3x2 matrices).
#pragma once

#include "platform/com/com.h"

// Lets callers build, combine and apply 2D transforms through an opaque matrix pointer. Results
// come back through pointer arguments, while the return value is a status that is Ok on success. A
// matrix obtained from a create or clone call belongs to the caller until it is passed to
// GdipDeleteMatrix.
enum GpStatus {
    Ok = 0,
    GenericError = 1,
    InvalidParameter = 2,
    OutOfMemory = 3,
    ObjectBusy = 4,
    InsufficientBuffer = 5,
    NotImplemented = 6,
    Win32Error = 7,
    WrongState = 8,
    Aborted = 9,
    FileNotFound = 10,
    ValueOverflow = 11,
    AccessDenied = 12,
    UnknownImageFormat = 13,
    FontFamilyNotFound = 14,
    FontStyleNotFound = 15,
    NotTrueTypeFont = 16,
    UnsupportedGdiplusVersion = 17,
    GdiplusNotInitialized = 18,
    PropertyNotFound = 19,
    PropertyNotSupported = 20,
};

// Decides which mapping a point meets first. On a matrix that scales by 2, prepending a move by 10
// gives dx 20, and appending it gives dx 10.
enum GpMatrixOrder {
    MatrixOrderPrepend = 0,
    MatrixOrderAppend = 1,
};

using DebugEventProc = void (*)(int level, char* message);

// The default version, 1, is the only one GdiplusStartup accepts; it does not read the other
// fields.
struct GdiplusStartupInput {
    UINT GdiplusVersion = 1;
    DebugEventProc DebugEventCallback = nullptr;
    BOOL SuppressBackgroundThread = FALSE;
    BOOL SuppressExternalCodecs = FALSE;
};
struct GdiplusStartupOutput {
    void* NotificationHook;
    void* NotificationUnhook;
};

// output may be null; when given, both hooks are set to null, but only on success.
GpStatus GdiplusStartup(ULONG_PTR* token, const GdiplusStartupInput* input, GdiplusStartupOutput* output);
void GdiplusShutdown(ULONG_PTR token);
// Test hook: while set, GdiplusStartup fails with this status (Ok clears it).
void GdiplusTestFailStartup(GpStatus status);

struct GpPointF {
    float X;
    float Y;
};
// Elements m11 m12 m21 m22 dx dy; a point (x, y) maps to (x*m11 + y*m21 + dx, x*m12 + y*m22 + dy).
struct GpMatrix;

GpStatus GdipCreateMatrix(GpMatrix** matrix);
GpStatus GdipCreateMatrix2(float m11, float m12, float m21, float m22, float dx, float dy, GpMatrix** matrix);
GpStatus GdipCloneMatrix(GpMatrix* matrix, GpMatrix** clone);
GpStatus GdipDeleteMatrix(GpMatrix* matrix);
GpStatus GdipSetMatrixElements(GpMatrix* matrix, float m11, float m12, float m21, float m22, float dx, float dy);
// elements6 must have room for six floats.
GpStatus GdipGetMatrixElements(const GpMatrix* matrix, float* elements6);
GpStatus GdipRotateMatrix(GpMatrix* matrix, float angleDegrees, GpMatrixOrder order);
GpStatus GdipScaleMatrix(GpMatrix* matrix, float scaleX, float scaleY, GpMatrixOrder order);
GpStatus GdipTranslateMatrix(GpMatrix* matrix, float offsetX, float offsetY, GpMatrixOrder order);
GpStatus GdipMultiplyMatrix(GpMatrix* matrix, GpMatrix* other, GpMatrixOrder order);
// Rewrites the points in place; a count of 0 or less is InvalidParameter.
GpStatus GdipTransformMatrixPoints(GpMatrix* matrix, GpPointF* points, INT count);
GpStatus GdipIsMatrixIdentity(const GpMatrix* matrix, BOOL* result);
// A zero or non-finite determinant gives InvalidParameter and leaves the matrix unchanged.
GpStatus GdipInvertMatrix(GpMatrix* matrix);
