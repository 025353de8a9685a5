#include "crypto/random.h"

#include <algorithm>
#include <climits>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "common/task.h"

namespace korvane::crypto {
namespace {

class OpenSslRandom final : public RandomSource {
 public:
  Result<void> fill(std::span<uint8_t> out) override {
    // The first draw on a thread builds that thread's generator; task threads
    // are detached, so they free it themselves before announcing their end.
    static const bool registered = (addTaskThreadCleanup(OPENSSL_thread_stop), true);
    (void)registered;
    while (!out.empty()) {
      size_t chunk = std::min<size_t>(out.size(), INT_MAX);
      if (RAND_bytes(out.data(), static_cast<int>(chunk)) != 1) {
        return fail("crypto/rand: secure random source failed");
      }
      out = out.subspan(chunk);
    }
    return {};
  }
};

}  // namespace

RandomSource& systemRandom() {
  static OpenSslRandom source;
  return source;
}

Result<void> secureRandom(std::span<uint8_t> out) { return systemRandom().fill(out); }

}  // namespace korvane::crypto
