// Kept apart from other code: the runtime declares __cxa_throw with a type
// argument of void*, so this file includes no standard C++ header that would
// bring a conflicting declaration.
#include "common/throw_trace.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <stdlib.h>

namespace korvane {
namespace {
thread_local void* tFrames[kMaxThrowFrames];
thread_local int tFrameCount = 0;
}  // namespace

void* const* lastThrowFrames(int& count) {
  count = tFrameCount;
  return tFrames;
}

void recordThrowFrames() { tFrameCount = backtrace(tFrames, kMaxThrowFrames); }

}  // namespace korvane

// Exceptions are rare here (errors are values), so a backtrace per throw costs nothing that matters.
extern "C" {
using CxaThrowFn = void (*)(void*, void*, void (*)(void*));

[[noreturn]] void __cxa_throw(void* thrown, void* type, void (*destroy)(void*)) {
  static CxaThrowFn realThrow = reinterpret_cast<CxaThrowFn>(dlsym(RTLD_NEXT, "__cxa_throw"));
  korvane::recordThrowFrames();
  realThrow(thrown, type, destroy);
  abort();  // the runtime's __cxa_throw never returns
}
}
