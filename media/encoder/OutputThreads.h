#pragma once

#include <thread>
#include <vector>

// Which threads an output's slow steps ran on. The window's thread and the
// render thread must never be among them (a peer that does not answer, or
// an encoder finishing its pictures, would hold them); the steps note
// themselves here so that a test can say so without timing anything.
// Remove: a stopped (or unwritten) file output's file deleted after its close.
enum class OutputStep { Open, Drain, Close, Remove };

void noteOutputStep(OutputStep step);
// The threads `step` ran on since the last clear, each once.
std::vector<std::thread::id> outputStepThreads(OutputStep step);
void clearOutputStepThreads();
