// Writing bytes and UTF-8 text to a pipeline write stream.
#pragma once

#include "platform/pipeline/interfaces.h"
#include "xpsfilter/framework/HeapString.h"

constexpr ULONG kWriteChunkBytes = 0x10000;

// Returned when a write stream accepts a call but takes no bytes while bytes remain.
constexpr HRESULT kWriteStalledError = STG_E_MEDIUMFULL;

// Writes size bytes in calls of at most 64 KiB, each starting where the stream said the last
// one stopped; a size of 0 makes one call with 0 bytes. Stops at the first failing call; a
// call that succeeds without taking a byte ends it with STG_E_MEDIUMFULL. *written (may be
// null) receives the bytes the stream took.
HRESULT WriteAllBytes(IPrintWriteStream* stream, const BYTE* data, ULONG size, ULONG* written);

// The UTF-8 bytes of text through WriteAllBytes. E_POINTER for a null argument; E_FAIL for an
// empty text (nothing written).
HRESULT WriteUtf8(const CHeapStringW* text, IPrintWriteStream* stream);
