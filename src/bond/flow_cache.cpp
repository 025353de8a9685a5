/*
 * Remembers the link chosen for a flow and forgets flows in the order they were cached; a lookup
 * does not renew an entry.
 */
#include "bond/flow_cache.h"

namespace korvane {

flowCache::flowCache() {
  flows_.reserve(2 * kFlowCacheLimit);
  flowOrder_.reserve(kFlowCacheLimit + 1);
}

int flowCache::cachedFlow(uint64_t hash, std::span<const linkView> links) const {
  auto it = flows_.find(hash);
  if (it == flows_.end()) return -1;
  const int link = it->second;
  if (link < 0 || static_cast<size_t>(link) >= links.size()) return -1;
  if (!links[link].enabled || !links[link].alive) return -1;
  return link;
}

void flowCache::cacheFlow(uint64_t hash, int link) {
  // Tested before the push, so the list peaks at 1025 hashes; the next call cuts it to 513 and
  // adds one.
  if (flowOrder_.size() > kFlowCacheLimit) {
    for (size_t i = 0; i < kFlowEvictBatch; ++i) flows_.erase(flowOrder_[i]);
    flowOrder_.erase(flowOrder_.begin(), flowOrder_.begin() + static_cast<ptrdiff_t>(kFlowEvictBatch));
  }
  flows_[hash] = link;
  flowOrder_.push_back(hash);
}

}  // namespace korvane
