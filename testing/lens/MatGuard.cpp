/*
 * Puts a run of known bytes behind the pixels of cv::Mat buffers and counts the buffers whose run
 * has changed when they are freed. MatGuard's constructor zeroes the counters and makes the
 * guarding allocator OpenCV's default; its destructor puts the former default back. The check
 * happens in deallocate, so a picture has to be released before broken() and worstOverrun() can
 * reflect it.
 */
#include "testing/lens/MatGuard.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <opencv2/core.hpp>
#include <opencv2/core/mat.hpp>

namespace zdtest::lens {

namespace {

constexpr unsigned char kCanary = 0xA5;
std::atomic<int> g_broken{0};
std::atomic<size_t> g_worst{0};

// OpenCV's standard allocation, with the guard after the data.
class GuardedAllocator : public cv::MatAllocator {
public:
    cv::UMatData *allocate(int dims, const int *sizes, int type, void *data0, size_t *step, cv::AccessFlag,
                           cv::UMatUsageFlags) const override
    {
        size_t total = CV_ELEM_SIZE(type);
        // From the innermost dimension outwards: 480 rows of 640 three-byte pixels give steps of 3
        // and 1920 and a total of 921600, with no gap before the guard.
        for (int i = dims - 1; i >= 0; --i) {
            if (step) {
                if (data0 && step[i] != cv::Mat::AUTO_STEP) {
                    CV_Assert(total <= step[i]);
                    total = step[i];
                } else {
                    step[i] = total;
                }
            }
            total *= size_t(sizes[i]);
        }
        auto *u = new cv::UMatData(this);
        u->size = total;
        if (data0) {
            u->data = u->origdata = static_cast<uchar *>(data0);
            u->flags |= cv::UMatData::USER_ALLOCATED;
            return u;
        }
        // Rounded up to a multiple of 64 for aligned_alloc: 100 bytes of pixels need 4196 with the
        // guard and get 4224.
        const size_t bytes = (total + MatGuard::kGuardBytes + 63) / 64 * 64;
        auto *data = static_cast<uchar *>(std::aligned_alloc(64, bytes));
        if (!data) {
            delete u;
            CV_Error(cv::Error::StsNoMem, "no memory for a guarded picture");
        }
        memset(data + total, kCanary, MatGuard::kGuardBytes);
        u->data = u->origdata = data;
        return u;
    }

    bool allocate(cv::UMatData *u, cv::AccessFlag, cv::UMatUsageFlags) const override { return u != nullptr; }

    void deallocate(cv::UMatData *u) const override
    {
        if (!u)
            return;
        // Memory handed in by the caller has no guard behind it and is not freed here.
        if (!(u->flags & cv::UMatData::USER_ALLOCATED)) {
            const uchar *guard = u->origdata + u->size;
            size_t last = 0;
            for (size_t i = 0; i < MatGuard::kGuardBytes; ++i)
                if (guard[i] != kCanary)
                    last = i + 1;
            if (last) {
                ++g_broken;
                size_t worst = g_worst.load();
                // A failed exchange reloads worst, so the loop ends once another thread has stored
                // a value at least as large.
                while (last > worst && !g_worst.compare_exchange_weak(worst, last)) {}
            }
            std::free(u->origdata);
        }
        delete u;
    }
};

// Pictures made while a guard lived may be released after it: the
// allocator stays.
GuardedAllocator &guardedAllocator()
{
    static GuardedAllocator *allocator = new GuardedAllocator;
    return *allocator;
}

cv::MatAllocator *g_previous = nullptr;

} // namespace

MatGuard::MatGuard()
{
    g_broken = 0;
    g_worst = 0;
    g_previous = cv::Mat::getDefaultAllocator();
    cv::Mat::setDefaultAllocator(&guardedAllocator());
}

MatGuard::~MatGuard()
{
    cv::Mat::setDefaultAllocator(g_previous);
}

int MatGuard::broken()
{
    return g_broken.load();
}

size_t MatGuard::worstOverrun()
{
    return g_worst.load();
}

} // namespace zdtest::lens
