#pragma once

// What `LensRemap::prepare` lays out for the row runner: how each cell
// draws each lens, and per cell row the cells worked out whole.

#include "render/LensRemap.h"
#include "render/LensRemapKernels.h"

#include <cstdint>
#include <vector>

// What a cell of the output needs of each lens, decided from its corners:
// the fade, the border mask and the colour correction are each either the
// same all over the cell or worked out per pixel.
struct LensRemap::Cell {
    enum Alpha : uint8_t { None, Full, Mixed };
    uint8_t alpha[2];
    bool masked[2];  // some pixel may lie outside the lens border
    bool neutral[2]; // gain 1 and offset 0 throughout
};

// Per cell row, the cells that loops able to work cells out whole take
// that way (drawn by one lens alone, or of the seam, over sixteen pixels and
// eight blocks), and the others.
struct LensRemap::Plans {
    std::vector<std::vector<zd::render::remap::PlannedCell>> whole, seams;
    std::vector<std::vector<int>> others;
    // Every cell column, for rows that are not worked out whole.
    std::vector<int> all;
};

namespace zd::render::remap {

// Lens 0 is drawn over lens 1: lens 1 shows only where lens 0 lets it
// through. Whether each lens shows in a cell, and whether its fade or
// border must be worked out per pixel. (A template, as the cell is the
// class's own.)
template<class Cell> void drawnBy(const Cell &cell, bool use[2], bool *perPixel)
{
    use[0] = cell.alpha[0] != Cell::None;
    use[1] = cell.alpha[0] != Cell::Full && cell.alpha[1] != Cell::None;
    bool any = false;
    for (int l = 0; l < 2; ++l)
        any = any || (use[l] && (cell.alpha[l] == Cell::Mixed || cell.masked[l]));
    *perPixel = any || (use[1] && cell.alpha[0] == Cell::Mixed);
}

} // namespace zd::render::remap
