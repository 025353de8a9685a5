/*
 * Runs background work on detached threads and turns escaping exceptions into log entries. A task
 * thread runs its task, logs a failure, drops the captured state, runs the registered clean-ups
 * and last closes the Signal its TaskHandle waits on. The main body is guarded in a similar way,
 * but its failure is also shown to the user and followed by the installed end function. The
 * message comes from the exception, the stack from the record of the thread's latest throw.
 */
#include "common/task.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <array>
#include <atomic>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <typeinfo>

#include "common/log.h"
#include "common/notify.h"
#include "common/throw_trace.h"

namespace korvane {

namespace {

// Task thread clean-ups: a fixed table, never destroyed, so detached threads
// still ending while the process exits can read it. Entries are written once,
// under cleanupMu, before the count that publishes them.
constexpr int kMaxTaskThreadCleanups = 8;
std::mutex cleanupMu;
std::array<std::atomic<void (*)()>, kMaxTaskThreadCleanups> cleanupTable{};
std::atomic<int> cleanupCount{0};

void runTaskThreadCleanups() {
  // Takes no lock: the acquire load pairs with the release store in addTaskThreadCleanup, so all
  // entries below the count are visible.
  const int count = cleanupCount.load(std::memory_order_acquire);
  for (int i = 0; i < count; ++i) cleanupTable[i].load(std::memory_order_relaxed)();
}

std::string demangleFrame(const char* symbol) {
  // glibc prints "binary(mangled+0xoff) [0xaddr]"; demangle the middle part.
  std::string line(symbol);
  auto open = line.find('(');
  auto plus = line.find('+', open == std::string::npos ? 0 : open);
  // "app(_Z3foov+0x1f) [0x40]" becomes "app(foo()+0x1f) [0x40]". A frame without a symbol, such as
  // "app(+0x1f) [0x40]", has nothing between the marks and is returned as it is.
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
  // The pointers and their texts share one malloc block, so a single free releases them. A null
  // result still gives one "?" per frame.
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
    // Rethrowing is the way to get at the object behind an exception_ptr and sort it by type.
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    // name() is the mangled form: a thrown int reads "exception of type i".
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
  // Shared by the thread and the handle, so the starter may drop its handle while the task still
  // runs.
  auto done = std::make_shared<Signal>();
  std::thread([name = std::move(name), task = std::move(task), done]() mutable {
    try {
      task();
    } catch (...) {
      // Taken first, because another throw on this thread, even one caught at once, would
      // overwrite the recorded frames.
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
  // Relaxed is enough here since writers hold cleanupMu.
  const int count = cleanupCount.load(std::memory_order_relaxed);
  for (int i = 0; i < count; ++i) {
    if (cleanupTable[i].load(std::memory_order_relaxed) == cleanup) return;
  }
  if (count == kMaxTaskThreadCleanups) throw std::length_error("too many task thread clean-ups");
  cleanupTable[count].store(cleanup, std::memory_order_relaxed);
  // Must follow the entry's store: a thread that saw the new count first could call a null
  // pointer.
  cleanupCount.store(count + 1, std::memory_order_release);
}

namespace {

std::mutex mainFailureMu;
std::function<void()> mainFailureEnd;  // guarded by mainFailureMu

}  // namespace

void setMainFailureEnd(std::function<void()> end) {
  std::lock_guard lock(mainFailureMu);
  mainFailureEnd = std::move(end);
}

int runMainGuarded(const std::function<int()>& body) {
  try {
    return body();
  } catch (...) {
    std::string text = failureText(std::current_exception());
    writeLog("PANIC in main: " + text);
    // With a message box installed this waits for the user, so the end function runs only after
    // the box is dismissed.
    notifyError("KorVane Cloud stopped unexpectedly",
                "Unexpected error: " + text + "\n\nLog file:\n" + logPathForMessages());
    std::function<void()> end;
    {
      std::lock_guard lock(mainFailureMu);
      // Copied so that it runs without the mutex; an end function that calls setMainFailureEnd
      // would otherwise deadlock.
      end = mainFailureEnd;
    }
    if (end) end();
    return 0;
  }
}

}  // namespace korvane

