#pragma once

// What a test keeps of one call through the socket transport: whether it
// failed, with which text and reason, and how often its completion ran.
#include <google/protobuf/service.h>

#include <string>

namespace zdtest::camapi {

struct CountingClosure : google::protobuf::Closure {
    void Run() override { ++runs; }
    int runs = 0;
};

struct Outcome {
    bool failed = false;
    std::string text;
    int reason = -1;
    int doneRuns = 0;
};

} // namespace zdtest::camapi
