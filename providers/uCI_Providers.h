#pragma once
// Start and end of the transport providers: makes the providers built so far known to the
// wrapper channel under their names, and chooses the HID backends. Create it right after
// the library scope (uCI_Library::TCILibraryScope) and free it before.

#include <filesystem>
#include <memory>
#include <string>

#include "providers/uHidSimulated.h"

namespace uCI_Providers {

struct THidBackends {
  bool Linux = true;  // the kernel's hidraw devices
  // Simulated devices beside (or instead of) them, for tests and the demo mode.
  std::shared_ptr<uHidSimulated::TSimulatedHidBackend> Simulated;
};

// How FTDI devices are driven: FTDI's D2XX library when it loads, else the kernel's ttyUSB
// of the device (ftdi_sio), else not at all (every D2XX call answers 65535).
struct TFtdiBackends {
  bool D2xx = true;
  // Empty: $DOVELA_FTD2XX, else libftd2xx.so through the loader's search path.
  std::string D2xxLibrary;
  bool KernelTty = true;
  std::filesystem::path SysfsRoot = "/sys";
  std::filesystem::path DevRoot = "/dev";

  // Neither: FTDI devices come from what tests install (uFTDIDeviceUtils::SetBackend).
  static TFtdiBackends None() {
    TFtdiBackends none;
    none.D2xx = false;
    none.KernelTty = false;
    return none;
  }
};

class TProvidersScope {
 public:
  explicit TProvidersScope(const THidBackends& backends = {}, const TFtdiBackends& ftdi = {});
  ~TProvidersScope();
  TProvidersScope(const TProvidersScope&) = delete;
  TProvidersScope& operator=(const TProvidersScope&) = delete;
};

}  // namespace uCI_Providers
