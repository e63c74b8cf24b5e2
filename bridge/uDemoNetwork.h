#pragma once
// The demo over the network: the simulated Dovela GSM unit served on a loopback TCP port as
// well, so the TCP path can be tried without hardware.

#include <iosfwd>
#include <memory>
#include <string>

#include "sim/uDovelaGsmModel.h"
#include "sim/uTcpDovelaGsm.h"

namespace uDemoNetwork {

// The --channel value that reaches a unit listening on port of 127.0.0.1.
std::string ChannelFor(std::uint16_t port);

// With a model (the demo device's, so both ways reach the same settings): serves it on a
// loopback port of the system's choice and writes to out how to reach it ("--channel ...").
// Without a model, or when no port can be had (said on out), there is none.
std::unique_ptr<uTcpDovelaGsm::TTcpDovelaGsm> Start(
    std::shared_ptr<uDovelaGsmModel::TDovelaGsmModel> model, std::ostream& out);

}  // namespace uDemoNetwork
