// The part map's construction and destruction; its operations are with the preparation filter.
#include "xpsfilter/framework/PartMap.h"

CPartMap::CPartMap() = default;

CPartMap::~CPartMap() { parts.clear(); }
