#pragma once
// One FTDI device addressed by its USB serial number: the handle, the line settings and every
// D2XX call for it (through the binding of uFTDIDeviceUtils). Every call runs under the core
// lock, exclusive for those that change something, shared for IsOpen, the modem lines and
// GetStatus. Every status other than 0 raises FTDI_Exception; nothing is caught here.

#include <cstdint>
#include <stdexcept>
#include <string>

#include "ci/uSynchronizer.h"
#include "providers/uFTDIDeviceUtils.h"

namespace uFTDICore {

using uFTDIDeviceUtils::FT_STATUS;

// "FTDI Error <status>"; Detail() says which call failed, through which backend, and why.
class FTDI_Exception : public std::runtime_error {
 public:
  FTDI_Exception(FT_STATUS code, std::string detail);
  FT_STATUS Code() const noexcept { return code_; }
  const std::string& Detail() const noexcept { return detail_; }

 private:
  FT_STATUS code_;
  std::string detail_;
};

struct TModemStatus {
  bool Cts = false;
  bool Dsr = false;
  bool Ri = false;
  bool Dcd = false;
};

class TFTDIDeviceCore {
 public:
  TFTDIDeviceCore();
  // Closes the device when open, ignoring any error.
  ~TFTDIDeviceCore();
  TFTDIDeviceCore(const TFTDIDeviceCore&) = delete;
  TFTDIDeviceCore& operator=(const TFTDIDeviceCore&) = delete;

  bool IsOpen();
  // Opens the device of SerialNumber (nothing when open), then applies the settings in this
  // order: baud rate, data characteristics, DTR, RTS, transfer sizes. A failing setting
  // raises with the device left open.
  void Open();
  // Closes (nothing when closed); the handle is gone even when the close call failed.
  void Close();
  // Stores the serial number; an open device is closed and the new one opened at once.
  void SetSerialNumber(const std::string& serialNumber);
  std::string GetSerialNumber();

  // When open, applied to the device first (a refusal raises and keeps the old value), then
  // stored. A negative rate or size is refused with FT_INVALID_ARGS, open or not.
  void SetBaudRate(int rate);
  void SetDataBits(std::uint8_t bits);
  void SetStopBits(std::uint8_t stopBits);  // D2XX values: 0 one, 2 two
  void SetParity(std::uint8_t parity);      // 0 none, 1 odd, 2 even, 3 mark, 4 space
  void SetRTS(bool on);
  void SetDTR(bool on);
  void SetInBufSize(int size);
  void SetOutBufSize(int size);
  int GetBaudRate();
  std::uint8_t GetDataBits();
  std::uint8_t GetStopBits();
  std::uint8_t GetParity();
  bool GetRTS();
  bool GetDTR();
  int GetInBufSize();
  int GetOutBufSize();

  // The whole text in one FT_Write.
  void Write(const std::string& text);
  // Every byte waiting in the receive queue; empty when none.
  std::string ReadAll();
  // Discards what waits to be sent.
  void PurgeOutput();
  TModemStatus GetModemStatus();
  bool GetCTS();
  bool GetDSR();
  // Registers event for received characters and modem-status changes.
  void SetEventNotification(uFTDIDeviceUtils::TEventHandle* event);
  // Bytes in the receive queue and in the transmit queue.
  void GetStatus(int& rxBytes, int& txBytes);
  // The backend the device is opened through, or the one an open would use.
  std::string BackendName();

 private:
  // Raises when status is not 0: call names the D2XX function and its argument.
  void Check(FT_STATUS status, const std::string& call) const;
  // Raises FT_DEVICE_NOT_OPENED when closed.
  void RequireOpen(const char* call) const;
  void ApplyCharacteristics(std::uint8_t bits, std::uint8_t stopBits, std::uint8_t parity);
  void ApplyDtr(bool on);
  void ApplyRts(bool on);
  void CloseLocked();

  uSynchronizer::TMultiReadExclusiveWriteSynchronizerExtended lock_;
  uFTDIDeviceUtils::FT_HANDLE handle_ = nullptr;
  uFTDIDeviceUtils::TBackendPtr backend_;  // held while open
  std::string serialNumber_;
  int baudRate_ = 115200;
  std::uint8_t dataBits_ = 8;
  std::uint8_t stopBits_ = 0;
  std::uint8_t parity_ = 0;
  bool rts_ = true;
  bool dtr_ = true;
  int outSize_ = 2048;
  int inSize_ = 4096;
};

}  // namespace uFTDICore
