// The stack of the most recent C++ throw on the calling thread, recorded by an
// interposed __cxa_throw so failure reports show where a failure started.
#pragma once

namespace korvane {

inline constexpr int kMaxThrowFrames = 64;
// Returns the frames and sets `count` (0 when nothing was recorded).
void* const* lastThrowFrames(int& count);

}  // namespace korvane
