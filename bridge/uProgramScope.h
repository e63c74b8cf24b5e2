#pragma once
// The start-up both programs share (the window and the headless server): the library first,
// then the transport providers with their HID backends, then the demo device and its
// loopback TCP port; they go in reverse.

#include <iosfwd>
#include <memory>

#include "ci/uCI_Library.h"
#include "providers/uCI_Providers.h"
#include "sim/uSimulatedDovelaGsm.h"
#include "sim/uTcpDovelaGsm.h"

namespace uProgramScope {

class TProgramScope {
 public:
  // Starts the library and the providers, with the simulated HID backend when demo.
  explicit TProgramScope(bool demo);
  TProgramScope(const TProgramScope&) = delete;
  TProgramScope& operator=(const TProgramScope&) = delete;

  // With demo: a simulated Dovela GSM unit beside any real devices, also served on a
  // loopback TCP port (how to reach it goes to out); its settings live as long as the
  // program. Call it once the command line has been checked.
  void StartDemo(std::ostream& out);

 private:
  uCI_Library::TCILibraryScope library_;
  uCI_Providers::THidBackends backends_;
  uCI_Providers::TProvidersScope providers_;
  // Freed first: they leave their backend before the providers end.
  std::shared_ptr<uSimulatedDovelaGsm::TSimulatedDovelaGsm> demoDevice_;
  std::unique_ptr<uTcpDovelaGsm::TTcpDovelaGsm> demoNetwork_;
};

}  // namespace uProgramScope
