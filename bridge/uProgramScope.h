#pragma once
// The start-up both programs share (the window and the headless server): the library first,
// then the transport providers with their HID backends, then the demo device; they go in
// reverse.

#include <memory>

#include "ci/uCI_Library.h"
#include "providers/uCI_Providers.h"
#include "sim/uSimulatedDovelaGsm.h"

namespace uProgramScope {

class TProgramScope {
 public:
  // demo: a simulated Dovela GSM unit beside any real devices; its settings live as long as
  // the program.
  explicit TProgramScope(bool demo);
  TProgramScope(const TProgramScope&) = delete;
  TProgramScope& operator=(const TProgramScope&) = delete;

 private:
  uCI_Library::TCILibraryScope library_;
  uCI_Providers::THidBackends backends_;
  uCI_Providers::TProvidersScope providers_;
  // Freed first: it leaves its backend before the providers end.
  std::shared_ptr<uSimulatedDovelaGsm::TSimulatedDovelaGsm> demoDevice_;
};

}  // namespace uProgramScope
