// The flow cache of the "flow" strategy: which link each flow was placed on.
//
// Not thread-safe by itself: the session's `mu` guards it (choosePath takes that
// lock around each cache call, never while calling into the scheduler).
#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "bond/sched.h"

namespace korvane {

// When more than this many hashes are listed, the oldest kFlowEvictBatch go.
inline constexpr size_t kFlowCacheLimit = 1024;
inline constexpr size_t kFlowEvictBatch = 512;

class flowCache {
 public:
  flowCache();

  // The cached link of flow `hash` if it is within `links` and enabled and
  // alive; -1 otherwise.
  int cachedFlow(uint64_t hash, std::span<const linkView> links) const;

  // Caches `link` for `hash`. Past kFlowCacheLimit listed hashes, the oldest
  // kFlowEvictBatch entries of the order and their mappings are dropped first. A
  // flow placed again after its link died is listed twice; when the older entry
  // is evicted its current mapping goes too, and the flow is placed afresh.
  void cacheFlow(uint64_t hash, int link);

  size_t size() const { return flows_.size(); }
  size_t listed() const { return flowOrder_.size(); }

 private:
  std::unordered_map<uint64_t, int> flows_;
  std::vector<uint64_t> flowOrder_;  // hashes in caching order, repeats allowed
};

}  // namespace korvane
