// The bond backend over this system's network layer.
#include "common/notify.h"
#include "engine/bond_backend.h"
#include "engine/config_file.h"
#include "net/pin.h"
#include "net/udp_socket.h"

namespace korvane {

namespace {

// Supplies bond mode with its operating system calls as tables of functions. makeLinuxBondBackend
// fills a bondSystem and moves it into a new bondModeBackend; one of its entries, probeWithSystem,
// builds a smaller table for the server version check from the configuration it is given. The
// socket and device openers pass an error on as a failed Result and otherwise hand the opened
// object over as a shared pointer.
serverVersionInfo probeWithSystem(const Config& cfg) {
  preflightRequest request;
  request.server = cfg.Server;
  request.port = cfg.Port;
  request.psk = cfg.PSK;
  request.slot = cfg.Slot;
  if (cfg.Paths) {
    // Disabled links are passed on too, with their flag; without a path list the request simply
    // has no links.
    for (const PathConfig& link : *cfg.Paths) request.links.push_back({link.LocalIP, link.Enabled});
  }
  preflightEnv env;
  env.resolve = resolveUdpAddress;
  env.dial = [](const UdpAddress& local, const UdpAddress& server) -> Result<std::shared_ptr<DatagramSocket>> {
    UdpSocketOptions options;
    options.local = local;
    // The probe's socket gets the server as its remote address, whereas openLinkSocket below sets
    // only the local one.
    options.remote = server;
    auto socket = openUdpSocket(options);
    if (!socket) return fail(socket.error());
    return std::shared_ptr<DatagramSocket>(std::move(*socket));
  };
  return probeServerVersion(request, env);
}

}  // namespace

std::shared_ptr<bondModeBackend> makeLinuxBondBackend(std::shared_ptr<appFocusRouter> apps) {
  bondSystem system;
  // Scanner and runner are held as plain pointers, so the objects behind them must outlive the
  // backend.
  system.scanner = &systemAdapterScanner();
  system.runner = &systemCommandRunner();
  system.nameOf = interfaceNameOf;
  system.resolve = resolveUdpAddress;
  system.openLinkSocket = [](const UdpAddress& local, int bufferBytes) -> Result<std::shared_ptr<DatagramSocket>> {
    UdpSocketOptions options;
    options.local = local;
    options.bufferBytes = bufferBytes;
    auto socket = openUdpSocket(options);
    if (!socket) return fail(socket.error());
    return std::shared_ptr<DatagramSocket>(std::move(*socket));
  };
  system.pin = pinLinkSocket;
  system.openTun = [](std::string_view address, int mtu) -> Result<std::shared_ptr<tunDevice>> {
    auto device = openTUN(address, mtu, systemCommandRunner());
    if (!device) return fail(device.error());
    return std::shared_ptr<tunDevice>(std::move(*device));
  };
  system.probeVersion = probeWithSystem;
  system.saveConfig = [](const Config& cfg) { (void)saveConfig(cfg); };
  system.showError = [](const std::string& title, const std::string& text) { notifyError(title, text); };
  system.apps = std::move(apps);
  return std::make_shared<bondModeBackend>(std::move(system));
}

}  // namespace korvane
