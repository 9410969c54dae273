// The files and folders xpspipe names: reading one whole, its real path, the folder of xpspipe.
#pragma once

#include <cstdint>
#include <string>

#include "host/messages.h"

namespace xpspipe {

// A whole file of at most `limit` bytes; false with the message, which names it as `role`.
bool ReadFile(FileRole role, const std::string& path, uint64_t limit, std::string* out, std::string* error);

// The path with every link and "." or ".." resolved; "" when it cannot be resolved.
std::string RealPath(const std::string& path);

// The folder xpspipe was started from.
std::string ExecutableFolder();

}  // namespace xpspipe
