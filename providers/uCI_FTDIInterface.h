#pragma once
// The FTDI provider, "FTD_USB": a serial provider whose device is an FTDI USB serial
// converter addressed by its USB serial number, driven through the FTDI device layer
// (uFTDIDevice) with FTDI's D2XX library or, without it, the kernel's ttyUSB of the device.
//
// Keys: those of the serial base ("baudrate", "databits", "parity", "stopbits", "dtr",
// "rts") and "serial_number", which selects the device (an open device is switched over at
// once). Defaults: 115200 baud, 8 data bits, one stop bit, no parity, DTR and RTS on. One and
// a half stop bits go to the device as two and read back as two.
//
// Received bytes and line changes (CTS, DSR, RING, RLSD) come on the device layer's
// monitoring thread, which runs the handlers without the provider lock. A device that fails
// while monitored (unplugged) is closed by the device layer; IsOpen then says false, and an
// error event named "FTDI work thread" says why.
//
// Failures carry their reason: the error events of "Open", "Close", "SetConfiguration",
// "SetSerialNumber" and of the setters add the device layer's message (the D2XX call, the
// backend in use, the status and what the backend knows, e.g. the ttyUSB node and the
// dialout group), with the D2XX status as code; a failed write reports
// "InternalWriteString" with the text and that message.

#include <cstdint>
#include <memory>
#include <string>

#include "providers/uCI_SerialPortInterface.h"
#include "providers/uFTDIDevice.h"

namespace uCI_FTDIInterface {

using uCI_SerialPortInterface::TSerialParity;
using uCI_SerialPortInterface::TSerialSignal;
using uCI_SerialPortInterface::TSerialStopBits;

// Base values to D2XX values and back.
std::uint8_t ParityToDevice(TSerialParity parity);
TSerialParity ParityFromDevice(std::uint8_t value);
std::uint8_t StopBitsToDevice(TSerialStopBits stopBits);
TSerialStopBits StopBitsFromDevice(std::uint8_t value);

class ICommunicationFTDIInterface
    : public virtual uCI_SerialPortInterface::ICommunicationSerialInterface {
 public:
  static constexpr uInterfaces::TGUID IID{"{EEABA503-FA7B-402D-9E95-E61E9DFEC777}"};
  virtual std::string GetSerialNumber() = 0;
  virtual void SetSerialNumber(const std::string& serialNumber) = 0;

 protected:
  ~ICommunicationFTDIInterface() = default;
};

class TCommunicationFTDIInterface final
    : public uCI_SerialPortInterface::TCommunicationSerialInterface,
      public ICommunicationFTDIInterface {
 public:
  TCommunicationFTDIInterface();
  ~TCommunicationFTDIInterface() override;

  uInterfaces::HRESULT QueryInterface(const uInterfaces::TGUID& iid, void** object) override;

  bool IsOpen() override;
  std::string GetProviderName() override { return "FTD_USB"; }
  // The serial base's text, then ";serial_number=".
  std::string GetConfiguration() override;
  // "FTD_USB;serial_number=...": the bare provider name first.
  std::string GetAddress() override;
  // The transmit side only; a failure is swallowed.
  void ClearOutput() override;

  int GetBaudRate() override;
  TSerialParity GetParity() override;
  TSerialStopBits GetStopBits() override;
  std::uint8_t GetDataBits() override;
  bool GetDTR() override;
  bool GetRTS() override;
  // The device's modem status; false when it cannot be read.
  bool GetCTS() override;
  bool GetDSR() override;
  bool GetRING() override;
  bool GetRLSD() override;
  int GetInBufSize() override;
  void SetInBufSize(int size) override;
  int GetOutBufSize() override;
  void SetOutBufSize(int size) override;

  std::string GetSerialNumber() override;
  void SetSerialNumber(const std::string& serialNumber) override;

  uFTDIDevice::TFTDIDevice& Device() noexcept { return *device_; }

 protected:
  bool InternalOpen() override;
  bool InternalClose(bool force) override;
  // The length of text, or 0 when the device failed (it is then closed).
  std::int32_t InternalWriteString(const std::string& text) override;
  bool InternalSetConfiguration(const std::string& config) override;
  bool InternalSetBaudRate(int rate) override;
  bool InternalSetParity(TSerialParity parity) override;
  bool InternalSetStopBits(TSerialStopBits stopBits) override;
  bool InternalSetDataBits(std::uint8_t bits) override;
  bool InternalSetDTR(bool on) override;
  bool InternalSetRTS(bool on) override;
  virtual bool InternalSetSerialNumber(const std::string& serialNumber);
  bool TakesNotedFailure(const std::string& name) const override;

 private:
  // Runs call on the device; false, with the reason noted, when it raised.
  template <class Call>
  bool DeviceCall(Call call);
  // The device layer's events, on its monitoring thread.
  void DataReceived(uFTDIDevice::TFTDIDevice* device, const std::string& text);
  void SignalChanged(uFTDIDevice::TFTDIDevice* device, int signal, bool state);
  void DeviceFailed(uFTDIDevice::TFTDIDevice* device, const std::string& message, int status);
  uInterfaces::TInterfacePtr<uInterfaces::IInterface> Keep();

  std::unique_ptr<uFTDIDevice::TFTDIDevice> device_;
};

}  // namespace uCI_FTDIInterface
