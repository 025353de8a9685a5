// FakeAdapterScanner: answers scans with a settable list (classified like the
// real scan) or a settable error, and counts the scans. Thread-safe.
#pragma once

#include <mutex>
#include <optional>
#include <vector>

#include "net/adapters.h"

namespace korvane::testing {

class FakeAdapterScanner final : public AdapterScanner {
 public:
  // Kind and Label are filled from Desc by classify(), as the real scan does.
  void setAdapters(std::vector<detectedAdapter> adapters) {
    std::lock_guard lock(mu_);
    for (auto& adapter : adapters) {
      auto kind = classify(adapter.Desc);
      adapter.Kind = kind.kind;
      adapter.Label = kind.label;
    }
    adapters_ = std::move(adapters);
    error_.reset();
  }
  void setError(Error error) {
    std::lock_guard lock(mu_);
    error_ = std::move(error);
  }

  Result<std::vector<detectedAdapter>> scanAdapters() override {
    std::lock_guard lock(mu_);
    ++scans_;
    if (error_) return fail(*error_);
    return adapters_;
  }

  int scans() const {
    std::lock_guard lock(mu_);
    return scans_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<detectedAdapter> adapters_;
  std::optional<Error> error_;
  int scans_ = 0;
};

}  // namespace korvane::testing
