/*
 * Makes the transport providers available for the scope's lifetime. The constructor installs one
 * FTDI backend, with the reason the D2XX library did not load, and a HID backend factory. It then
 * registers one factory per provider name with the wrapper channel. The destructor removes the
 * five names in reverse order before it clears both backends.
 */
#include "providers/uCI_Providers.h"

#include "ci/uCI_Wrapper.h"
#include "ci/uMyInterfacedObject.h"
#include "providers/uCI_FTDIInterface.h"
#include "providers/uCI_HIDInterface.h"
#include "providers/uCI_SerialPortInterface.h"
#include "providers/uCI_TCPClientInterface.h"
#include "providers/uCI_UDPClientInterface.h"
#include "providers/uFTDIDeviceUtils.h"
#include "providers/uFTDITty.h"
#include "providers/uHidLinux.h"

namespace uCI_Providers {

namespace {

// The backend, and why FTDI's library is not it when it was tried and failed to load.
uFTDIDeviceUtils::TBackendPtr ChooseFtdiBackend(const TFtdiBackends& ftdi,
                                                std::string& whyNotD2xx) {
  // The D2XX library is tried only when asked for; whyNotD2xx stays empty when it is not tried or
  // when it loads.
  if (ftdi.D2xx) {
    const std::string path =
        ftdi.D2xxLibrary.empty() ? uFTDIDeviceUtils::LibraryPath() : ftdi.D2xxLibrary;
    // A library that fails to load falls through to the kernel tty backend, keeping the reason it
    // failed.
    if (auto library = uFTDIDeviceUtils::LoadD2xxLibrary(path, whyNotD2xx)) return library;
  }
  if (ftdi.KernelTty)
    return std::make_shared<uFTDITty::TTtyFtdiBackend>(ftdi.SysfsRoot, ftdi.DevRoot);
  // Neither backend chosen or available: no backend is installed.
  return nullptr;
}

}  // namespace

TProvidersScope::TProvidersScope(const THidBackends& backends, const TFtdiBackends& ftdi) {
  std::string whyNotD2xx;
  uFTDIDeviceUtils::TBackendPtr backend = ChooseFtdiBackend(ftdi, whyNotD2xx);
  uFTDIDeviceUtils::SetBackend(std::move(backend), std::move(whyNotD2xx));
  // The backend choice is copied into the factory, so each call builds a fresh list with the Linux
  // backend first and any simulated backend after it.
  uHidPlatform::SetBackendFactory([backends] {
    std::vector<std::shared_ptr<uHidPlatform::IHidBackend>> list;
    if (backends.Linux) list.push_back(std::make_shared<uHidLinux::TLinuxHidBackend>());
    if (backends.Simulated) list.push_back(backends.Simulated);
    return list;
  });
  // Each factory creates a new provider object per call.
  uCI_Wrapper::SetProviderFactory("HID", []() -> uCI_Wrapper::TProviderPtr {
    return uMyInterfacedObject::Create<uCI_HIDInterface::TCommunicationHIDInterface>();
  });
  uCI_Wrapper::SetProviderFactory("SERIAL_PORT", []() -> uCI_Wrapper::TProviderPtr {
    return uMyInterfacedObject::Create<
        uCI_SerialPortInterface::TCommunicationSerialPortInterface>();
  });
  uCI_Wrapper::SetProviderFactory("FTD_USB", []() -> uCI_Wrapper::TProviderPtr {
    return uMyInterfacedObject::Create<uCI_FTDIInterface::TCommunicationFTDIInterface>();
  });
  uCI_Wrapper::SetProviderFactory("TCP_CLIENT", []() -> uCI_Wrapper::TProviderPtr {
    return uMyInterfacedObject::Create<uCI_TCPClientInterface::TCommunicationTCPClientInterface>();
  });
  uCI_Wrapper::SetProviderFactory("UDP_CLIENT", []() -> uCI_Wrapper::TProviderPtr {
    return uMyInterfacedObject::Create<uCI_UDPClientInterface::TCommunicationUDPClientInterface>();
  });
}

TProvidersScope::~TProvidersScope() {
  // An empty factory removes the name, so the wrapper can no longer create that provider.
  uCI_Wrapper::SetProviderFactory("UDP_CLIENT", {});
  uCI_Wrapper::SetProviderFactory("TCP_CLIENT", {});
  uCI_Wrapper::SetProviderFactory("FTD_USB", {});
  uCI_Wrapper::SetProviderFactory("SERIAL_PORT", {});
  uCI_Wrapper::SetProviderFactory("HID", {});
  uHidPlatform::SetBackendFactory({});
  uFTDIDeviceUtils::SetBackend(nullptr);  // the library goes with the last device holding it
}

}  // namespace uCI_Providers
