// Parts already sent to the next filter, by key, so that a part shared by many pages is made
// and sent once per job.
#pragma once

#include <map>

#include "platform/com/com.h"
#include "platform/pipeline/interfaces.h"

// A part made once and attached to many pages; defined by the filter that uses it.
class CSharedPart;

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

    // Operations of the preparation filter, defined with it.
    // True when an entry's key equals `key` (VarBstrCmp).
    bool HasKey(BSTR key) const;
    // Makes and writes the source's part when its key has no entry yet, then attaches the
    // entry's part to the page.
    HRESULT AttachSharedPart(IXpsDocumentConsumer* consumer, IFixedPage* page, CSharedPart* source);
    // A copy of the part name kept under the key; E_FAIL when none is kept.
    HRESULT GetPartUri(BSTR key, BSTR* uri);

protected:
    Map parts;
};
