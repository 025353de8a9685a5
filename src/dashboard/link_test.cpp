/*
 * Times a TCP connect through several links in parallel. linkTestLinks picks the links,
 * runLinkTest starts a task for each, and the task's testOneLink turns the dialer's answer into a
 * probeResult. Finished results meet in a queue guarded by a mutex, where the caller waits until
 * their number equals the number of links, then sorts them. probeResultJson renders a single
 * result for the reply.
 */
#include "dashboard/link_test.h"

#include <arpa/inet.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "common/strings.h"
#include "common/task.h"

namespace korvane {

namespace {

bool isIPv4(const std::string& text) {
  in_addr address{};
  // inet_pton takes just the four-part dotted form, so an empty string, a host name or an IPv6
  // address is refused.
  return ::inet_pton(AF_INET, text.c_str(), &address) == 1;
}

probeResult testOneLink(const linkTestLink& link, size_t position, const std::string& destination,
                        LinkDialer& dialer, const std::function<void(const std::string&)>& log,
                        std::chrono::nanoseconds limit) {
  probeResult result;
  result.link = link.name.empty() ? fmt::format("Link {}", position + 1) : link.name;
  result.localIP = link.localIP;
  // Ends before the dialer is called, so a link without such an address costs no waiting time.
  if (!isIPv4(link.localIP)) {
    result.error = "adapter has no usable IPv4 address";
    return result;
  }
  auto took = dialer.connect(link.localIP, link.ifIndex, destination, limit);
  if (!took) {
    result.error = took.error().text();
    log(fmt::format("link test: {} ({}) -> {} TCP FAILED: {}", result.link, result.localIP, destination,
                    result.error));
    return result;
  }
  // Cut to whole microseconds before the division: 12,345,678 ns becomes 12345 and then 12.345 ms.
  // A connect under one microsecond gives 0, which probeResultJson leaves out.
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(*took).count();
  result.ok = true;
  result.latencyMs = static_cast<double>(micros) / 1000.0;
  log(fmt::format("link test: {} ({}) -> {} TCP CONNECTED in {} ms", result.link, result.localIP, destination,
                  formatFixed1(result.latencyMs)));
  return result;
}

}  // namespace

nlohmann::ordered_json probeResultJson(const probeResult& result) {
  nlohmann::ordered_json out;
  out["link"] = result.link;
  out["local_ip"] = result.localIP;
  out["ok"] = result.ok;
  if (result.latencyMs != 0) out["latency_ms"] = result.latencyMs;
  if (!result.error.empty()) out["error"] = result.error;
  return out;
}

std::vector<linkTestLink> linkTestLinks(const Config& config,
                                        const std::function<Result<std::vector<detectedAdapter>>()>& scan) {
  std::vector<linkTestLink> links;
  if (config.Paths) {
    for (const PathConfig& link : *config.Paths) {
      if (link.Enabled && !link.LocalIP.empty()) links.push_back({link.Name, link.LocalIP, link.IfIndex});
    }
  }
  // Also taken when links are configured but all are disabled or lack an address. An empty `scan`
  // function is allowed and gives no links.
  if (links.empty() && scan) {
    if (auto adapters = scan()) {
      for (const detectedAdapter& adapter : *adapters) {
        links.push_back({adapter.Name, adapter.LocalIP, adapter.IfIndex});
      }
    }
  }
  if (links.size() > kMaxLinkTestLinks) links.resize(kMaxLinkTestLinks);
  return links;
}

std::vector<probeResult> runLinkTest(const std::vector<linkTestLink>& links, const std::string& destination,
                                     LinkDialer& dialer, const std::function<void(const std::string&)>& log,
                                     std::chrono::nanoseconds limit) {
  // The queue holds every result, so no task waits to hand its result over;
  // it is shared with the tasks, which may outlive a caller that gave up.
  struct resultQueue {
    std::mutex mu;
    std::condition_variable ready;
    std::vector<probeResult> results;
  };
  auto queue = std::make_shared<resultQueue>();
  queue->results.reserve(links.size());
  for (size_t i = 0; i < links.size(); ++i) {
    // The link, destination, log function and queue pointer are copied into the task, but the
    // dialer is held by reference and must outlive it, as must whatever `log` itself refers to.
    safeGo("link-test", [queue, link = links[i], i, destination, &dialer, log, limit] {
      probeResult result;
      try {
        result = testOneLink(link, i, destination, dialer, log, limit);
      } catch (const std::exception& e) {
        // The request waits for one result per link, whatever happens here.
        result.link = link.name.empty() ? fmt::format("Link {}", i + 1) : link.name;
        result.localIP = link.localIP;
        result.ok = false;
        result.error = e.what();
      }
      // Locked after the connect has finished, so the links do not wait for one another while
      // dialing.
      std::lock_guard lock(queue->mu);
      queue->results.push_back(std::move(result));
      queue->ready.notify_all();
    });
  }
  std::unique_lock lock(queue->mu);
  // Comparing counts covers tasks that finish before the wait begins as well as spurious wakeups.
  // With no links, 0 equals 0 and the wait ends at once.
  queue->ready.wait(lock, [&] { return queue->results.size() == links.size(); });
  std::vector<probeResult> results = std::move(queue->results);
  lock.unlock();
  // Results arrive in the order the connects finish. Names are compared byte by byte, so capitals
  // sort before small letters, and equal names keep their order of arrival.
  std::stable_sort(results.begin(), results.end(),
                   [](const probeResult& a, const probeResult& b) { return a.link < b.link; });
  return results;
}

}  // namespace korvane
