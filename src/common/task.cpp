#include "common/task.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <algorithm>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>
#include <typeinfo>

#include "common/log.h"
#include "common/notify.h"
#include "common/throw_trace.h"

namespace korvane {

namespace {

std::mutex cleanupMu;
std::vector<void (*)()>& taskThreadCleanups() {
  static std::vector<void (*)()> cleanups;
  return cleanups;
}

void runTaskThreadCleanups() {
  std::vector<void (*)()> cleanups;
  {
    std::lock_guard lock(cleanupMu);
    cleanups = taskThreadCleanups();
  }
  for (auto cleanup : cleanups) cleanup();
}

std::string demangleFrame(const char* symbol) {
  // glibc prints "binary(mangled+0xoff) [0xaddr]"; demangle the middle part.
  std::string line(symbol);
  auto open = line.find('(');
  auto plus = line.find('+', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || plus == std::string::npos || plus <= open + 1) return line;
  std::string mangled = line.substr(open + 1, plus - open - 1);
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  if (status != 0 || demangled == nullptr) return line;
  std::string out = line.substr(0, open + 1) + demangled + line.substr(plus);
  std::free(demangled);
  return out;
}

std::string formatFrames(void* const* frames, int count) {
  std::string out;
  char** symbols = backtrace_symbols(frames, count);
  for (int i = 0; i < count; ++i) {
    if (!out.empty()) out.push_back('\n');
    out += symbols != nullptr ? demangleFrame(symbols[i]) : "?";
  }
  std::free(symbols);
  return out;
}

std::string failureText(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    return type != nullptr ? std::string("exception of type ") + type->name() : "unknown failure";
  }
}

}  // namespace

std::string currentExceptionTrace() {
  int count = 0;
  void* const* frames = lastThrowFrames(count);
  return formatFrames(frames, count);
}

TaskHandle safeGo(std::string name, std::function<void()> task) {
  auto done = std::make_shared<Signal>();
  std::thread([name = std::move(name), task = std::move(task), done]() mutable {
    try {
      task();
    } catch (...) {
      std::string trace = currentExceptionTrace();
      writeLog("PANIC in " + name + ": " + failureText(std::current_exception()) + "\n" + trace);
    }
    task = nullptr;  // release captured state before announcing the end
    runTaskThreadCleanups();
    done->close();
  }).detach();
  return TaskHandle(done);
}

void addTaskThreadCleanup(void (*cleanup)()) {
  std::lock_guard lock(cleanupMu);
  auto& cleanups = taskThreadCleanups();
  if (std::find(cleanups.begin(), cleanups.end(), cleanup) == cleanups.end()) {
    cleanups.push_back(cleanup);
  }
}

int runMainGuarded(const std::function<int()>& body) {
  try {
    return body();
  } catch (...) {
    std::string text = failureText(std::current_exception());
    writeLog("PANIC in main: " + text);
    notifyError("KorVane Cloud stopped unexpectedly",
                "Unexpected error: " + text + "\n\nLog file:\n" + logPathForMessages());
    return 0;
  }
}

}  // namespace korvane

