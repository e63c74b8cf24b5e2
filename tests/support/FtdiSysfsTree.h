#pragma once
// A sysfs tree in a temporary folder, laid out as the kernel lays out USB devices whose
// interfaces the ftdi_sio driver serves (bus/usb/devices/1-N -> the device folder, one
// ttyUSBk folder in each interface folder), with a dev folder whose ttyUSBk entries lead to
// pseudo-terminals: the fixture the kernel-tty FTDI backend finds devices in.

#include <filesystem>
#include <string>
#include <vector>

#include "support/SerialPty.h"
#include "support/SysfsTree.h"

namespace testsupport {

class TFtdiSysfsTree {
 public:
  TFtdiSysfsTree() {
    std::filesystem::create_directories(Root() / "bus" / "usb" / "devices");
    std::filesystem::create_directories(Dev());
  }
  const std::filesystem::path& Root() const { return folder_.Path(); }
  std::filesystem::path Dev() const { return Root() / "dev"; }

  // A USB device on port 1-<n> with one interface per entry of ttys (empty: an interface
  // without a tty, as when no driver is bound).
  void AddDevice(int n, const std::string& serial, const std::vector<std::string>& ttys,
                 const std::string& vendor = "0403") {
    namespace fs = std::filesystem;
    const std::string port = "1-" + std::to_string(n);
    const fs::path relative = fs::path("devices/pci0000:00/0000:00:14.0/usb1") / port;
    const fs::path dir = Root() / relative;
    WriteFile(dir / "idVendor", vendor + "\n");
    WriteFile(dir / "idProduct", "6001\n");
    if (!serial.empty()) WriteFile(dir / "serial", serial + "\n");
    fs::create_directory_symlink(fs::path("../../..") / relative,
                                 Root() / "bus" / "usb" / "devices" / port);
    for (std::size_t i = 0; i < ttys.size(); ++i) {
      const std::string interface = port + ":1." + std::to_string(i);
      WriteFile(dir / interface / "bInterfaceNumber", "0" + std::to_string(i) + "\n");
      if (!ttys[i].empty()) fs::create_directories(dir / interface / ttys[i] / "tty" / ttys[i]);
      // Interfaces are listed beside the devices.
      fs::create_directory_symlink(fs::path("../../..") / relative / interface,
                                   Root() / "bus" / "usb" / "devices" / interface);
    }
  }
  // The node dev/<tty>, leading to target (a pty's slave).
  void LinkNode(const std::string& tty, const std::string& target) {
    std::filesystem::create_symlink(target, Dev() / tty);
  }

 private:
  TTempFolder folder_;
};

}  // namespace testsupport
