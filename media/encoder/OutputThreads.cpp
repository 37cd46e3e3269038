#include "media/encoder/OutputThreads.h"

#include <algorithm>
#include <mutex>

namespace {

constexpr int kSteps = 4;
// Bounded: a thread is noted once however often it runs a step, and the
// steps run on a handful of threads at most.
constexpr size_t kMostThreads = 64;

// Never destroyed: an output's end may still note its steps while the
// program's statics go (the encoder's end waits for it at exit).
std::mutex &stepsMutex()
{
    static auto *m = new std::mutex;
    return *m;
}

std::vector<std::thread::id> &threadsOf(OutputStep step)
{
    static auto *seen = new std::vector<std::thread::id>[kSteps];
    return seen[int(step)];
}

} // namespace

void noteOutputStep(OutputStep step)
{
    const std::thread::id self = std::this_thread::get_id();
    std::lock_guard<std::mutex> lock(stepsMutex());
    std::vector<std::thread::id> &seen = threadsOf(step);
    if (seen.size() < kMostThreads && std::find(seen.begin(), seen.end(), self) == seen.end())
        seen.push_back(self);
}

std::vector<std::thread::id> outputStepThreads(OutputStep step)
{
    std::lock_guard<std::mutex> lock(stepsMutex());
    return threadsOf(step);
}

void clearOutputStepThreads()
{
    std::lock_guard<std::mutex> lock(stepsMutex());
    for (int i = 0; i < kSteps; ++i)
        threadsOf(OutputStep(i)).clear();
}
