// GDI+ for the lifetime of a filter object.
#pragma once

#include "platform/gdiplus/gdiplus.h"

class CGdiplusSession {
public:
    // Starts GDI+; the status of the start-up is kept (see GetStatus).
    CGdiplusSession();
    // Shuts GDI+ down when the start-up succeeded.
    virtual ~CGdiplusSession();

    CGdiplusSession(const CGdiplusSession&) = delete;
    CGdiplusSession& operator=(const CGdiplusSession&) = delete;

    // Ok (0) once started; GdiplusNotInitialized (18) before, or the start-up failure.
    GpStatus GetStatus() const { return status; }
    bool IsStarted() const { return status == Ok; }

private:
    ULONG_PTR token;
    GpStatus status;
};
