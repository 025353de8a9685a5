/*
 * Asks the kernel for the name of an interface index, giving nullopt when there is none.
 */
#include <net/if.h>

#include "net/routes.h"

namespace korvane {

std::optional<std::string> interfaceNameOf(int64_t ifIndex) {
  // Checked before the cast, which would turn 4294967297 into 1.
  if (ifIndex < 1 || ifIndex > UINT32_MAX) return std::nullopt;
  char name[IF_NAMESIZE] = {};
  if (::if_indextoname(static_cast<unsigned>(ifIndex), name) == nullptr) return std::nullopt;
  return std::string(name);
}

}  // namespace korvane
