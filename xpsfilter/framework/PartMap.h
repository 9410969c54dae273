// Parts already sent to the next filter, by key, so that a part shared by many pages is made
// and sent once per job.
#pragma once

#include <map>

#include "platform/com/com.h"
#include "platform/pipeline/interfaces.h"

class CPartMap {
public:
    // A part already sent: its name and the part object. Both owned by the map.
    struct Entry {
        ComBstr partName;
        ComPtr<IPartBase> part;
    };
    // Keys are ordered by VarBstrCmp (user default locale, no flags).
    struct KeyLess {
        bool operator()(const ComBstr& left, const ComBstr& right) const {
            return VarBstrCmp(left, right, LOCALE_USER_DEFAULT, 0) == VARCMP_LT;
        }
    };
    using Map = std::map<ComBstr, Entry, KeyLess>;

    CPartMap();
    // Releases every part and frees every string.
    virtual ~CPartMap();

    CPartMap(const CPartMap&) = delete;
    CPartMap& operator=(const CPartMap&) = delete;

    bool IsEmpty() const { return parts.empty(); }
    size_t Size() const { return parts.size(); }

protected:
    Map parts;
};
