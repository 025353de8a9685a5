/*
 * Ties a socket's traffic to one network interface, given by its index, through a socket option.
 * The DatagramSocket form checks its input, borrows the descriptor through withHandle and leaves
 * the system call to the descriptor form.
 */
#include <errno.h>
#include <string.h>
#include <sys/socket.h>

#include "net/pin.h"
#include "net/udp_socket.h"

#ifndef SO_BINDTOIFINDEX
#define SO_BINDTOIFINDEX 62
#endif

namespace korvane {

Result<void> pinLinkFD(NativeSocket fd, int ifIndex) {
  if (ifIndex < 1) return fail("adapter has no interface index");
  int value = ifIndex;
  if (::setsockopt(static_cast<int>(fd), SOL_SOCKET, SO_BINDTOIFINDEX, &value, sizeof value) != 0) {
    return fail(::strerror(errno));
  }
  return {};
}

Result<void> pinLinkSocket(DatagramSocket* socket, int ifIndex, std::string_view /*localIP*/) {
  if (socket == nullptr) return fail("no socket");
  if (ifIndex < 1) return fail("adapter has no interface index (re-pick it in Settings)");
  // Only a UdpSocket offers withHandle; another kind of socket gets the EINVAL text.
  auto* udp = dynamic_cast<UdpSocket*>(socket);
  if (udp == nullptr) return fail(::strerror(EINVAL));
  return udp->withHandle([ifIndex](NativeSocket fd) { return pinLinkFD(fd, ifIndex); });
}

}  // namespace korvane
