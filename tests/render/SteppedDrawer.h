#pragma once

#include "render/BaseDrawer.h"

namespace zdtest::render {

// A drawer whose frame loop decides the seam's step as the test sets it.
class SteppedDrawer : public BaseDrawer {
public:
    SeamStep seamStep() const override { return step; }
    SeamStep step;
};

} // namespace zdtest::render
