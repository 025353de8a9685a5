// The rules of creating the tunnel adapter on Windows and the texts of its
// failures. Pure: the driver calls come in as functions, so the name order and
// the retry rule are tested anywhere.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace korvane {

inline constexpr uint32_t kWinErrorAccessDenied = 5;
inline constexpr uint32_t kWinErrorAlreadyExists = 183;
inline constexpr uint32_t kWinErrorDriverBlocked = 577;
inline constexpr uint32_t kWinErrorNotFound = 1168;

// The user-facing text for the Windows error code of the last creation attempt.
std::string describeWintunError(uint32_t code);

// One driver call's outcome: a handle (0 on failure) and, on failure, the
// thread's last Windows error code.
struct AdapterAttempt {
  uintptr_t handle = 0;
  uint32_t error = 0;
};

struct WintunAdapterCalls {
  // WintunCreateAdapter(name, "Korvane", no GUID)
  std::function<AdapterAttempt(std::string_view name)> create;
  // WintunOpenAdapter(name)
  std::function<AdapterAttempt(std::string_view name)> open;
};

struct CreatedAdapter {
  uintptr_t handle = 0;
  std::string name;
};

// Tries "Korvane", "Korvane1".."Korvane3" in order. A name that exists (183) is
// opened, else created once more; access denied (5) stops the list at once.
// Fails with describeWintunError of the last code.
Result<CreatedAdapter> createAdapter(const WintunAdapterCalls& calls);

}  // namespace korvane
