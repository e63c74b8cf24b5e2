/*
 * Adapts an FTDI device object to the serial provider base. Setters and the Internal... hooks run
 * their device call through DeviceCall, which turns an exception into a noted failure and false,
 * so the error event the base then raises carries the device's reason and status. Getters take the
 * read lock and ask the device directly, and the modem-line getters read false when the device
 * throws. The constructor binds the device's data, signal and failure events to handlers that run
 * on the device's monitoring thread and turn them into read-string, signal, configuration-change
 * and error notifications while holding a reference to the provider. Parity and stop bits are
 * mapped between the serial enums and the bytes the device takes.
 */
#include "providers/uCI_FTDIInterface.h"

#include "ci/uConfigString.h"

namespace uCI_FTDIInterface {

using uSynchronizer::TReadLock;
using uSynchronizer::TWriteLock;

// None and any value not listed go out as 0; e.g. Even gives 2.
std::uint8_t ParityToDevice(TSerialParity parity) {
  switch (parity) {
    case TSerialParity::Odd:
      return 1;
    case TSerialParity::Even:
      return 2;
    case TSerialParity::Mark:
      return 3;
    case TSerialParity::Space:
      return 4;
    default:
      return 0;
  }
}

// Any unknown byte reads as None, so the five parity values survive a set and a read back.
TSerialParity ParityFromDevice(std::uint8_t value) {
  switch (value) {
    case 1:
      return TSerialParity::Odd;
    case 2:
      return TSerialParity::Even;
    case 3:
      return TSerialParity::Mark;
    case 4:
      return TSerialParity::Space;
    default:
      return TSerialParity::None;
  }
}

std::uint8_t StopBitsToDevice(TSerialStopBits stopBits) {
  // D2XX has no one and a half stop bits: they go out as two.
  return stopBits == TSerialStopBits::OneAndHalf || stopBits == TSerialStopBits::Two ? 2 : 0;
}

TSerialStopBits StopBitsFromDevice(std::uint8_t value) {
  // Only 2 reads as Two, so OneAndHalf written earlier reads back as Two.
  return value == 2 ? TSerialStopBits::Two : TSerialStopBits::One;
}

TCommunicationFTDIInterface::TCommunicationFTDIInterface()
    : TCommunicationSerialInterface("TCommunicationFTDIInterface"),
      device_(std::make_unique<uFTDIDevice::TFTDIDevice>()) {
  // No queue and no owner: the handlers run at once on the monitoring thread.
  device_->GetDataReceivedSlot().SetHandler(
      uFTDIDevice::TFTDIDeviceCoreDataReceivedDispatcherEvent::THandler(
          this, &TCommunicationFTDIInterface::DataReceived)
          .Bound());
  device_->GetSignalChangedSlot().SetHandler(
      uFTDIDevice::TFTDIDeviceCoreSignalChangedDispatcherEvent::THandler(
          this, &TCommunicationFTDIInterface::SignalChanged)
          .Bound());
  // Failures on the device's thread arrive in DeviceFailed.
  device_->SetOnFailure({this, &TCommunicationFTDIInterface::DeviceFailed});
}

TCommunicationFTDIInterface::~TCommunicationFTDIInterface() {
  device_.reset();  // its thread ends before anything it calls into goes
}

uInterfaces::HRESULT TCommunicationFTDIInterface::QueryInterface(const uInterfaces::TGUID& iid,
                                                                 void** object) {
  // The FTDI interface is answered here; every other IID goes to the serial base.
  if (iid == ICommunicationFTDIInterface::IID)
    return uMyInterfacedObject::AnswerInterface<ICommunicationFTDIInterface>(this, object);
  return TCommunicationSerialInterface::QueryInterface(iid, object);
}

template <class Call>
bool TCommunicationFTDIInterface::DeviceCall(Call call) {
  // FTDI exceptions are noted with what(), the detail and their code, other std::exceptions with
  // code 0; false lets the caller raise its error with that reason attached.
  try {
    call();
    return true;
  } catch (const uFTDICore::FTDI_Exception& e) {
    NoteFailure(std::string(e.what()) + ": " + e.Detail(), static_cast<std::int32_t>(e.Code()));
  } catch (const std::exception& e) {
    NoteFailure(e.what(), 0);
  }
  return false;
}

bool TCommunicationFTDIInterface::TakesNotedFailure(const std::string& name) const {
  // Close and SetSerialNumber are added because their device calls also note through DeviceCall.
  return name == "Close" || name == "SetSerialNumber" ||
         TCommunicationSerialInterface::TakesNotedFailure(name);
}

bool TCommunicationFTDIInterface::IsOpen() {
  TReadLock hold(ProviderLock());
  return device_->IsOpen();
}

std::string TCommunicationFTDIInterface::GetConfiguration() {
  TReadLock hold(ProviderLock());
  // The serial number is escaped with EscapeConfigValue before it joins the ;-separated keys.
  return TCommunicationSerialInterface::GetConfiguration() +
         ";serial_number=" + uConfigString::EscapeConfigValue(device_->GetSerialNumber());
}

std::string TCommunicationFTDIInterface::GetAddress() {
  TReadLock hold(ProviderLock());
  // Unlike the base address, this one has no "provider=" prefix.
  return GetProviderName() +
         ";serial_number=" + uConfigString::EscapeConfigValue(device_->GetSerialNumber());
}

void TCommunicationFTDIInterface::ClearOutput() {
  TWriteLock hold(ProviderLock());
  // A failing purge is ignored and raises no event.
  try {
    device_->PurgeOutput();
  } catch (const std::exception&) {
    // nothing to purge on a device that failed
  }
}

bool TCommunicationFTDIInterface::InternalOpen() {
  // Clearing first keeps a reason left by an earlier call from going with this call's error event.
  ClearNotedFailure();
  return DeviceCall([&] { device_->Open(); });
}

bool TCommunicationFTDIInterface::InternalClose(bool /*force*/) {
  ClearNotedFailure();
  return DeviceCall([&] { device_->Close(); });
}

std::int32_t TCommunicationFTDIInterface::InternalWriteString(const std::string& text) {
  // Empty text returns 0 before the device is touched.
  if (text.empty()) return 0;  // nothing to send, open or not
  try {
    device_->Write(text);
    return static_cast<std::int32_t>(text.size());
  } catch (const uFTDICore::FTDI_Exception& e) {
    // A failed write is reported at once as its own error event with the text and the reason; this
    // name takes no noted failure, and the call returns 0.
    DoError("InternalWriteString",
            {text, std::string(e.what()) + ": " + e.Detail() + "; the device was closed"},
            static_cast<std::int32_t>(e.Code()));
  } catch (const std::exception& e) {
    DoError("InternalWriteString", {text, e.what()}, 0);
  }
  return 0;
}

bool TCommunicationFTDIInterface::InternalSetConfiguration(const std::string& config) {
  TWriteLock hold(ProviderLock());
  std::string serial;
  if (uConfigString::GetConfigString(config, "serial_number", serial))
    InternalSetSerialNumber(serial);  // its result does not decide
  return TCommunicationSerialInterface::InternalSetConfiguration(config);
}

bool TCommunicationFTDIInterface::InternalSetSerialNumber(const std::string& serialNumber) {
  return DeviceCall([&] { device_->SetSerialNumber(serialNumber); });
}

void TCommunicationFTDIInterface::SetSerialNumber(const std::string& serialNumber) {
  TWriteLock hold(ProviderLock());
  // Cleared first so that only this call's reason goes with a "SetSerialNumber" error.
  ClearNotedFailure();
  if (InternalSetSerialNumber(serialNumber))
    DoConfigurationChange("serial_number=" + serialNumber);
  else
    DoError("SetSerialNumber", {serialNumber}, 0);
}

std::string TCommunicationFTDIInterface::GetSerialNumber() {
  TReadLock hold(ProviderLock());
  return device_->GetSerialNumber();
}

// ---- line settings

bool TCommunicationFTDIInterface::InternalSetBaudRate(int rate) {
  // Each line setter returns false on a device exception, with the reason noted by DeviceCall.
  return DeviceCall([&] { device_->SetBaudRate(rate); });
}

bool TCommunicationFTDIInterface::InternalSetParity(TSerialParity parity) {
  // The enum is turned into the device's byte by ParityToDevice.
  return DeviceCall([&] { device_->SetParity(ParityToDevice(parity)); });
}

bool TCommunicationFTDIInterface::InternalSetStopBits(TSerialStopBits stopBits) {
  return DeviceCall([&] { device_->SetStopBits(StopBitsToDevice(stopBits)); });
}

bool TCommunicationFTDIInterface::InternalSetDataBits(std::uint8_t bits) {
  return DeviceCall([&] { device_->SetDataBits(bits); });
}

bool TCommunicationFTDIInterface::InternalSetDTR(bool on) {
  return DeviceCall([&] { device_->SetDTR(on); });
}

bool TCommunicationFTDIInterface::InternalSetRTS(bool on) {
  return DeviceCall([&] { device_->SetRTS(on); });
}

int TCommunicationFTDIInterface::GetBaudRate() {
  TReadLock hold(ProviderLock());
  return device_->GetBaudRate();
}

TSerialParity TCommunicationFTDIInterface::GetParity() {
  TReadLock hold(ProviderLock());
  return ParityFromDevice(device_->GetParity());
}

TSerialStopBits TCommunicationFTDIInterface::GetStopBits() {
  TReadLock hold(ProviderLock());
  return StopBitsFromDevice(device_->GetStopBits());
}

std::uint8_t TCommunicationFTDIInterface::GetDataBits() {
  TReadLock hold(ProviderLock());
  return device_->GetDataBits();
}

bool TCommunicationFTDIInterface::GetDTR() {
  TReadLock hold(ProviderLock());
  return device_->GetDTR();
}

bool TCommunicationFTDIInterface::GetRTS() {
  TReadLock hold(ProviderLock());
  return device_->GetRTS();
}

namespace {

template <class Read>
bool LineOrFalse(Read read) {
  // Any std::exception while reading gives false, so a failed device reads as a line that is off.
  try {
    return read();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

bool TCommunicationFTDIInterface::GetCTS() {
  TReadLock hold(ProviderLock());
  return LineOrFalse([&] { return device_->GetCTS(); });
}

bool TCommunicationFTDIInterface::GetDSR() {
  TReadLock hold(ProviderLock());
  return LineOrFalse([&] { return device_->GetDSR(); });
}

bool TCommunicationFTDIInterface::GetRING() {
  TReadLock hold(ProviderLock());
  // RING and RLSD come from the Ri and Dcd fields of the modem status.
  return LineOrFalse([&] { return device_->GetModemStatus().Ri; });
}

bool TCommunicationFTDIInterface::GetRLSD() {
  TReadLock hold(ProviderLock());
  return LineOrFalse([&] { return device_->GetModemStatus().Dcd; });
}

int TCommunicationFTDIInterface::GetInBufSize() {
  TReadLock hold(ProviderLock());
  return device_->GetInBufSize();
}

void TCommunicationFTDIInterface::SetInBufSize(int size) {
  TWriteLock hold(ProviderLock());
  try {
    device_->SetInBufSize(size);
  } catch (const std::exception&) {
    // the size stays as it was
  }
}

int TCommunicationFTDIInterface::GetOutBufSize() {
  TReadLock hold(ProviderLock());
  return device_->GetOutBufSize();
}

void TCommunicationFTDIInterface::SetOutBufSize(int size) {
  TWriteLock hold(ProviderLock());
  try {
    device_->SetOutBufSize(size);
  } catch (const std::exception&) {
    // the size stays as it was
  }
}

// ---- the device layer's events

// The handlers hold a reference while they notify: the events they raise may carry the last
// other ones, and the provider must outlive its own raise. Should it go with this reference,
// it goes here, on the monitoring thread, which the device layer then leaves to end by itself.

uInterfaces::TInterfacePtr<uInterfaces::IInterface> TCommunicationFTDIInterface::Keep() {
  // The owning interface pointer holds a reference to this provider for as long as the handler
  // keeps it.
  return uInterfaces::TInterfacePtr<uInterfaces::IInterface>(
      static_cast<ICommunicationFTDIInterface*>(this));
}

void TCommunicationFTDIInterface::DataReceived(uFTDIDevice::TFTDIDevice* /*device*/,
                                               const std::string& text) {
  const auto keep = Keep();
  DoReadString(text);
}

void TCommunicationFTDIInterface::SignalChanged(uFTDIDevice::TFTDIDevice* /*device*/, int signal,
                                                bool state) {
  // A signal number indexes these names, so they follow the order of signals 0 to 5.
  static constexpr const char* kNames[] = {"rts", "cts", "dtr", "dsr", "ring", "rlsd"};
  // Out-of-range signal numbers are dropped without any event.
  if (signal < 0 || signal > 5) return;
  const auto keep = Keep();
  DoSignalChange(static_cast<TSerialSignal>(signal), state);
  // On is written as "-1" and off as "0", e.g. signal 1 going on gives "cts=-1".
  DoConfigurationChange(std::string(kNames[signal]) + "=" + (state ? "-1" : "0"));
}

void TCommunicationFTDIInterface::DeviceFailed(uFTDIDevice::TFTDIDevice* /*device*/,
                                               const std::string& message, int status) {
  const auto keep = Keep();
  // The error is named after the device's work thread, with the status as its code.
  DoError(uFTDIDevice::kWorkThreadName, {message + "; the device was closed"}, status);
}

}  // namespace uCI_FTDIInterface
