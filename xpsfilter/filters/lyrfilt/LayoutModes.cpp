/*
 * Gives the layout records value semantics, above all the placement, which owns a raw GDI+ matrix.
 * A copied placement gets a matrix of its own, so that each destructor can delete its matrix
 * without harming another record. Both assignments make the copies that can fail first and swap
 * them in afterwards, so a failure leaves the target as it was.
 */
#include "xpsfilter/filters/lyrfilt/LayoutModes.h"

#include "xpsfilter/framework/XDException.h"

namespace {

// Throws instead of returning null, so a constructed placement has a matrix.
GpMatrix* NewMatrix() {
    GpMatrix* matrix = nullptr;
    if (GdipCreateMatrix(&matrix) != Ok || !matrix) throw CXDException(E_OUTOFMEMORY);
    return matrix;
}

// A new matrix with the elements of `source` (identity for none).
GpMatrix* CopyMatrix(const GpMatrix* source) {
    GpMatrix* matrix = NewMatrix();
    float elements[6];
    // When the elements can't be read, the copy stays the identity and no error is reported.
    if (source && GdipGetMatrixElements(source, elements) == Ok) {
        GdipSetMatrixElements(matrix, elements[0], elements[1], elements[2], elements[3],
                              elements[4], elements[5]);
    }
    return matrix;
}

}  // namespace

CBorderLines& CBorderLines::operator=(const CBorderLines& other) {
    if (this != &other) {
        // Lists first, so that a failed copy leaves the scalars as they were.
        std::vector<BorderSegment> h = other.horizontal;
        std::vector<BorderSegment> v = other.vertical;
        horizontal.swap(h);
        vertical.swap(v);
        thickness = other.thickness;
        dash = other.dash;
        style = other.style;
    }
    return *this;
}

bool CBorderLines::HasLines() const {
    return style != 0 && (!horizontal.empty() || !vertical.empty());
}

CPlacement::CPlacement() : matrix(NewMatrix()) {}

CPlacement::CPlacement(bool blank, bool tile, bool complete, bool spareValue, bool start, bool end,
                       const GpMatrix* source, const CBorderLines* lines)
    : blankPage(blank),
      posterTile(tile),
      completePending(complete),
      spare(spareValue),
      startSheet(start),
      endSheet(end),
      matrix(CopyMatrix(source)) {
    if (lines) borders = *lines;
}

CPlacement::CPlacement(const CPlacement& other)
    : blankPage(other.blankPage),
      posterTile(other.posterTile),
      completePending(other.completePending),
      spare(other.spare),
      startSheet(other.startSheet),
      endSheet(other.endSheet),
      matrix(CopyMatrix(other.matrix)),
      clipLeft(other.clipLeft),
      clipTop(other.clipTop),
      clipRight(other.clipRight),
      clipBottom(other.clipBottom) {
    // The destructor does not run for an object whose constructor throws, so the matrix has to be
    // deleted here.
    try {
        borders = other.borders;
    } catch (...) {
        GdipDeleteMatrix(matrix);
        throw;
    }
}

CPlacement& CPlacement::operator=(const CPlacement& other) {
    if (this != &other) {
        // Everything that can throw happens while `copy` is built. The swap hands it the old
        // matrix, which its destructor deletes at the end of this block.
        CPlacement copy(other);
        std::swap(matrix, copy.matrix);
        borders.horizontal.swap(copy.borders.horizontal);
        borders.vertical.swap(copy.borders.vertical);
        borders.thickness = copy.borders.thickness;
        borders.dash = copy.borders.dash;
        borders.style = copy.borders.style;
        blankPage = copy.blankPage;
        posterTile = copy.posterTile;
        completePending = copy.completePending;
        spare = copy.spare;
        startSheet = copy.startSheet;
        endSheet = copy.endSheet;
        clipLeft = copy.clipLeft;
        clipTop = copy.clipTop;
        clipRight = copy.clipRight;
        clipBottom = copy.clipBottom;
    }
    return *this;
}

CPlacement::~CPlacement() {
    if (matrix) GdipDeleteMatrix(matrix);
}
