/*
 * Builds the loopback channel string for a port, and starts the demo unit on TCP from a model,
 * writing to out either the command line that reaches it or why it could not be started.
 */
#include "bridge/uDemoNetwork.h"

#include <exception>
#include <ostream>

namespace uDemoNetwork {

std::string ChannelFor(std::uint16_t port) {
  return "provider=TCP_CLIENT;host=127.0.0.1;port=" + std::to_string(port);
}

std::unique_ptr<uTcpDovelaGsm::TTcpDovelaGsm> Start(
    std::shared_ptr<uDovelaGsmModel::TDovelaGsmModel> model, std::ostream& out) {
  if (!model) return nullptr;
  std::unique_ptr<uTcpDovelaGsm::TTcpDovelaGsm> unit;
  // A failing constructor is reported on out and yields null instead of propagating, so the demo
  // still runs without the TCP path.
  try {
    unit = std::make_unique<uTcpDovelaGsm::TTcpDovelaGsm>(std::move(model));
  } catch (const std::exception& e) {
    out << "The demo unit is not served over TCP: " << e.what() << "\n" << std::flush;
    return nullptr;
  }
  out << "The demo unit listens on TCP too; reach it from another terminal with\n"
      << "  dovela-gsm-configurator --channel \"" << ChannelFor(unit->Port()) << "\"\n"
      << std::flush;
  return unit;
}

}  // namespace uDemoNetwork
