#pragma once

namespace zd::platform {

// The most heaps the allocator keeps for the process's threads.
constexpr int kAllocatorArenas = 4;

// Call first thing in main, before any thread starts. glibc gives threads
// heaps of their own, up to eight per processor, and every one keeps its
// first pages and what its thread freed. Playing a 3840x1920 clip runs some
// twenty threads (decoding, reading, sound, the render loop and the
// software renderer's workers); their private heaps held 3-5 MiB of the
// player's peak that four shared ones do not. Threads only meet on a heap's
// lock when they allocate at the same moment, and the busy ones (decoding,
// drawing) allocate little once a clip plays. False where the allocator
// has no such setting.
bool limitAllocatorArenas(int arenas = kAllocatorArenas);

} // namespace zd::platform
