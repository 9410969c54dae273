// Starting and shutting down GDI+ for a filter object.
#include "xpsfilter/framework/GdiplusSession.h"

// A failed start-up raises nothing here; it stays in status, which callers must check and the
// destructor reads.
CGdiplusSession::CGdiplusSession() : token(0), status(GdiplusNotInitialized) {
    GdiplusStartupInput input;
    input.GdiplusVersion = 1;
    input.DebugEventCallback = nullptr;
    input.SuppressBackgroundThread = FALSE;
    input.SuppressExternalCodecs = FALSE;
    // The output argument may be null only while SuppressBackgroundThread is FALSE.
    status = GdiplusStartup(&token, &input, nullptr);
}

CGdiplusSession::~CGdiplusSession() {
    // A failed start-up leaves no session for the token to end.
    if (status == Ok) GdiplusShutdown(token);
    token = 0;
    status = GdiplusNotInitialized;
}
