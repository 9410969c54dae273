// The records shared by the layout classes: border lines and placements.
#include "xpsfilter/filters/lyrfilt/LayoutModes.h"

bool CBorderLines::HasLines() const {
    return style != 0 && (!horizontal.empty() || !vertical.empty());
}

CPlacement::CPlacement(bool blank, bool tile, bool complete, bool spareValue, bool start, bool end,
                       const GpMatrix* source, const CBorderLines* lines)
    : blankPage(blank),
      posterTile(tile),
      completePending(complete),
      spare(spareValue),
      startSheet(start),
      endSheet(end),
      matrix(source) {
    if (lines) borders = *lines;
}
