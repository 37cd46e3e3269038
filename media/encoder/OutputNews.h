#pragma once

#include <functional>

// How an output's news (its open failed, its writes failed, no encoder) is
// told: the gate gets each piece as a call to make, and decides whether and
// where to make it (the controller tells the current output's alone, on the
// window's thread).
using OutputNewsGate = std::function<void(std::function<void()> tell)>;

// Tells `news` through `gate`, or at once when there is none.
inline void tellThrough(const OutputNewsGate &gate, std::function<void()> news)
{
    if (gate)
        gate(std::move(news));
    else
        news();
}
