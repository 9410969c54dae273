/*
 * Starts the part map empty and releases its entries on destruction.
 */
#include "xpsfilter/framework/PartMap.h"

CPartMap::CPartMap() = default;

CPartMap::~CPartMap() { parts.clear(); }
