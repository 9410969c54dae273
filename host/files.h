// The files and folders xpspipe names: reading one whole, its real path, the folder of xpspipe
// and of its filters.
#pragma once

#include <cstdint>
#include <string>

#include "host/messages.h"

// Where an installed xpspipe finds its filter libraries, from its own folder.
#ifndef XPSPIPE_FILTERS_FROM_BIN
#define XPSPIPE_FILTERS_FROM_BIN "../lib/xpspipe/filters"
#endif

namespace xpspipe {

// A whole file of at most `limit` bytes; false with the message, which names it as `role`.
bool ReadFile(FileRole role, const std::string& path, uint64_t limit, std::string* out, std::string* error);

// The path with every link and "." or ".." resolved; "" when it cannot be resolved.
std::string RealPath(const std::string& path);

// The folder xpspipe was started from.
std::string ExecutableFolder();

// The filter libraries of an installed xpspipe are in their own folder, found relative to
// xpspipe's; in the build tree they are next to it.
std::string DefaultFiltersFolder();

}  // namespace xpspipe
