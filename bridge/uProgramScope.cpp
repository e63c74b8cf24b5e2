/*
 * Builds the program scope's HID backends, simulated only in demo mode, and adds the demo device
 * and its TCP port on request.
 */
#include "bridge/uProgramScope.h"

#include "bridge/uDemoNetwork.h"

namespace uProgramScope {

namespace {
uCI_Providers::THidBackends Backends(bool demo) {
  uCI_Providers::THidBackends backends;
  if (demo) backends.Simulated = std::make_shared<uHidSimulated::TSimulatedHidBackend>();
  return backends;
}
}  // namespace

TProgramScope::TProgramScope(bool demo) : backends_(Backends(demo)), providers_(backends_) {}

void TProgramScope::StartDemo(std::ostream& out) {
  // Does nothing without the simulated backend or on a second call.
  if (!backends_.Simulated || demoDevice_) return;
  demoDevice_ = uSimulatedDovelaGsm::TSimulatedDovelaGsm::Add(*backends_.Simulated);
  demoNetwork_ = uDemoNetwork::Start(demoDevice_->Model(), out);
}

}  // namespace uProgramScope
