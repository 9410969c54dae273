// An owned GDI+ matrix that copies as a new matrix with the same elements.
#pragma once

#include <utility>

#include "platform/gdiplus/gdiplus.h"
#include "xpsfilter/framework/XDException.h"

class CGdiplusMatrix {
public:
    // The identity. A matrix that cannot be made raises CXDException(E_OUTOFMEMORY).
    CGdiplusMatrix() : matrix(Create()) {}
    // A new matrix with the elements of `source` (the identity for none).
    explicit CGdiplusMatrix(const GpMatrix* source) : matrix(Create()) {
        float elements[6];
        if (source && GdipGetMatrixElements(source, elements) == Ok)
            GdipSetMatrixElements(matrix, elements[0], elements[1], elements[2], elements[3], elements[4],
                                  elements[5]);
    }
    CGdiplusMatrix(const CGdiplusMatrix& other) : CGdiplusMatrix(other.matrix) {}
    // A failed copy leaves the matrix as it was.
    CGdiplusMatrix& operator=(const CGdiplusMatrix& other) {
        if (this != &other) {
            CGdiplusMatrix copy(other);
            std::swap(matrix, copy.matrix);
        }
        return *this;
    }
    ~CGdiplusMatrix() { GdipDeleteMatrix(matrix); }

    GpMatrix* Get() const { return matrix; }
    operator GpMatrix*() const { return matrix; }

private:
    static GpMatrix* Create() {
        GpMatrix* made = nullptr;
        if (GdipCreateMatrix(&made) != Ok || !made) throw CXDException(E_OUTOFMEMORY);
        return made;
    }

    GpMatrix* matrix;
};
