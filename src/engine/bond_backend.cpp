#include "engine/bond_backend.h"

#include <algorithm>

#include "common/log.h"

namespace korvane {

bondModeBackend::bondModeBackend(bondSystem system, bondTimings timings)
    : system_(std::move(system)), timings_(timings) {}

bondModeBackend::~bondModeBackend() { waitBackgroundTasks(); }

void bondModeBackend::closeSession(session& s) {
  s.close();
  // The session's totals go to the log file only: they help explain a slow or
  // lossy session afterwards and mean little in the dashboard's activity log.
  const reorderStats reorder = s.reorder.stats();
  writeLogf("session closed: in {} datagrams, {} rebuilt, {} holes skipped ({} late arrivals passed on), "
            "{} asked again; out {} resent, {} refused by a socket",
            s.rxDatagrams.load(), s.fecRecover.load(), reorder.skipped, reorder.late,
            s.resendAsked.load(), s.resent.load(), s.sendFailed.load());
}

std::string bondModeBackend::sessionStrategy(session& s) { return std::string(s.strategy.name()); }

void bondModeBackend::setSessionStrategy(session& s, const std::string& strategy) { s.strategy.set(strategy); }

void bondModeBackend::sendSessionConfig(session& s, int mtu) { s.sendConfig(mtu); }

void bondModeBackend::removeHostRoute(const std::string& serverIP, const PathConfig& link) {
  clearPathRoute(*system_.runner, serverIP, link, system_.nameOf);
}

void bondModeBackend::remember(TaskHandle task) {
  std::lock_guard lock(tasksMu_);
  // Finished tasks are dropped so the list stays as short as what still runs.
  std::erase_if(tasks_, [](const TaskHandle& t) { return t.finished(); });
  tasks_.push_back(std::move(task));
}

void bondModeBackend::waitBackgroundTasks() {
  for (;;) {
    std::vector<TaskHandle> pending;
    {
      std::lock_guard lock(tasksMu_);
      pending.swap(tasks_);
    }
    if (pending.empty()) return;
    for (const TaskHandle& task : pending) task.wait();
  }
}

size_t bondModeBackend::runningBackgroundTasks() {
  std::lock_guard lock(tasksMu_);
  return static_cast<size_t>(std::count_if(tasks_.begin(), tasks_.end(),
                                           [](const TaskHandle& t) { return !t.finished(); }));
}

std::chrono::nanoseconds nextSupervisorPause(std::chrono::nanoseconds pause, std::chrono::nanoseconds max) {
  if (pause >= max) return max;
  return std::min(pause * 2, max);
}

}  // namespace korvane
