#include "bridge/uProgramScope.h"

namespace uProgramScope {

namespace {
uCI_Providers::THidBackends Backends(bool demo) {
  uCI_Providers::THidBackends backends;
  if (demo) backends.Simulated = std::make_shared<uHidSimulated::TSimulatedHidBackend>();
  return backends;
}
}  // namespace

TProgramScope::TProgramScope(bool demo) : backends_(Backends(demo)), providers_(backends_) {
  if (demo) demoDevice_ = uSimulatedDovelaGsm::TSimulatedDovelaGsm::Add(*backends_.Simulated);
}

}  // namespace uProgramScope
