#pragma once

// OpenCV pictures with a guard region after their pixels. While a MatGuard
// lives, every cv::Mat allocated anywhere in the process is followed by a
// run of known bytes, checked when its memory is released: a write past the
// end of a picture (a converter storing whole vector blocks past its last
// row) shows as a broken guard, in a normal build and without a debugger.
#include <cstddef>

namespace zdtest::lens {

class MatGuard {
public:
    static constexpr size_t kGuardBytes = 4096;

    MatGuard();  // guards every allocation from now on, counts afresh
    ~MatGuard(); // allocations go back to OpenCV's own allocator
    MatGuard(const MatGuard &) = delete;
    MatGuard &operator=(const MatGuard &) = delete;

    // Released pictures whose guard was written, and the furthest byte past
    // a picture's end that was.
    static int broken();
    static size_t worstOverrun();
};

} // namespace zdtest::lens
