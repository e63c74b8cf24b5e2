#pragma once
// FTDI devices without FTDI's D2XX library: the kernel's ftdi_sio driver makes each port of
// an FTDI chip a tty (/dev/ttyUSBn). This backend answers the D2XX calls of the binding on
// that tty: the device is found by its USB serial number in sysfs, driven with the serial
// line's termios code (uSerialTty), and its input is read into a queue by a reader thread,
// as the library's own driver thread does, so that the queue status, the reads and the
// event notification behave as the library's.
//
// Mapping: FT_SetUSBParameters is stored only (the kernel driver chooses its own USB
// transfers); a tty that reports an error when read (EIO: unplugged) makes every later call
// answer FT_IO_ERROR, once the bytes read before it have been taken.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "providers/uFTDIDeviceUtils.h"
#include "providers/uSerialTty.h"

namespace uFTDITty {

// Vendor id of FTDI's chips, as sysfs writes it.
inline constexpr const char* kFtdiVendor = "0403";
// The most bytes the queue keeps; past it the reader waits and the tty's own buffer fills,
// so nothing is lost.
inline constexpr std::size_t kQueueLimit = 1 << 20;
// The longest a write waits for the tty to take bytes.
inline constexpr int kWriteTimeoutMs = 5000;

struct TFtdiTty {
  // As D2XX names the port: the USB serial number, with A, B, ... appended for each port of
  // a chip that has several.
  std::string SerialNumber;
  std::string Tty;  // "ttyUSB0"; empty when no driver serves the device
  bool operator==(const TFtdiTty&) const = default;
};

// The ttys of the FTDI USB devices under sysfsRoot/bus/usb/devices, in the order of their
// USB device and interface numbers.
std::vector<TFtdiTty> ListFtdiTtys(const std::filesystem::path& sysfsRoot);

using TModemLinesFactory = std::function<std::shared_ptr<uSerialTty::IModemLines>()>;

class TTtyFtdiBackend final : public uFTDIDeviceUtils::IFtdiBackend {
 public:
  // sysfsRoot: "/sys", a fixture tree in tests; devRoot: where the ttyUSBn nodes are; lines:
  // the modem-line calls of each opened tty (the kernel's by default).
  explicit TTtyFtdiBackend(std::filesystem::path sysfsRoot = "/sys",
                           std::filesystem::path devRoot = "/dev", TModemLinesFactory lines = {});
  // Closes whatever is still open.
  ~TTtyFtdiBackend() override;
  TTtyFtdiBackend(const TTtyFtdiBackend&) = delete;
  TTtyFtdiBackend& operator=(const TTtyFtdiBackend&) = delete;

  std::string Name() const override { return "the kernel's ftdi_sio driver (ttyUSB)"; }
  std::string LastFailure() const override;

  using FT_STATUS = uFTDIDeviceUtils::FT_STATUS;
  using FT_HANDLE = uFTDIDeviceUtils::FT_HANDLE;
  FT_STATUS OpenEx(void* serialNumber, unsigned long flags, FT_HANDLE* handle) override;
  FT_STATUS Close(FT_HANDLE handle) override;
  FT_STATUS SetBaudRate(FT_HANDLE handle, unsigned long rate) override;
  FT_STATUS SetDataCharacteristics(FT_HANDLE handle, unsigned char wordLength,
                                   unsigned char stopBits, unsigned char parity) override;
  FT_STATUS SetDtr(FT_HANDLE handle) override;
  FT_STATUS ClrDtr(FT_HANDLE handle) override;
  FT_STATUS SetRts(FT_HANDLE handle) override;
  FT_STATUS ClrRts(FT_HANDLE handle) override;
  FT_STATUS SetUSBParameters(FT_HANDLE handle, unsigned long inSize,
                             unsigned long outSize) override;
  FT_STATUS Write(FT_HANDLE handle, void* data, unsigned long length,
                  unsigned long* written) override;
  FT_STATUS Read(FT_HANDLE handle, void* buffer, unsigned long length,
                 unsigned long* read) override;
  FT_STATUS GetQueueStatus(FT_HANDLE handle, unsigned long* rxBytes) override;
  FT_STATUS Purge(FT_HANDLE handle, unsigned long mask) override;
  FT_STATUS GetModemStatus(FT_HANDLE handle, unsigned long* status) override;
  FT_STATUS SetEventNotification(FT_HANDLE handle, unsigned long mask, void* event) override;
  FT_STATUS GetStatus(FT_HANDLE handle, unsigned long* rxBytes, unsigned long* txBytes,
                      unsigned long* eventStatus) override;

 private:
  class TPort;
  std::shared_ptr<TPort> Find(FT_HANDLE handle);
  FT_STATUS SetLine(FT_HANDLE handle, uSerialTty::TLine line, bool on);

  const std::filesystem::path sysfsRoot_;
  const std::filesystem::path devRoot_;
  const TModemLinesFactory lines_;
  std::mutex mutex_;
  std::map<std::uintptr_t, std::shared_ptr<TPort>> ports_;
  std::uintptr_t nextHandle_ = 1;
};

}  // namespace uFTDITty
