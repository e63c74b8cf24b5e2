/*
 * Wraps one FTDI device handle and its cached line settings, sending every call through a
 * uFTDIDeviceUtils backend and turning any nonzero status into FTDI_Exception through Check.
 * Setters keep the cache in step with the device: when open they push the value first and store it
 * only if the call succeeds, so a refusal keeps the old value; when closed they only store it, and
 * Open replays the whole cache. backend_ is taken from the process-wide backend at Open and
 * dropped at close, so a later SetBackend does not touch an open device. Changing calls take lock_
 * exclusively, plain getters share it.
 */
#include "providers/uFTDICore.h"

#include <algorithm>
#include <utility>

namespace uFTDICore {

namespace ftd = uFTDIDeviceUtils;
using uSynchronizer::TReadLock;
using uSynchronizer::TWriteLock;

// what() carries only the number, e.g. "FTDI Error 4"; the call, the backend and the reason live
// in detail_.
FTDI_Exception::FTDI_Exception(FT_STATUS code, std::string detail)
    : std::runtime_error("FTDI Error " + std::to_string(code)),
      code_(code),
      detail_(std::move(detail)) {}

TFTDIDeviceCore::TFTDIDeviceCore() : lock_("TFTDIDeviceCore") {}

TFTDIDeviceCore::~TFTDIDeviceCore() {
  // Close throws when FT_Close fails, and a destructor must not let that escape.
  try {
    Close();
  } catch (const std::exception&) {
    // the device is gone either way
  }
}

void TFTDIDeviceCore::Check(FT_STATUS status, const std::string& call) const {
  if (status == ftd::FT_OK) return;
  // While closed backend_ is null, so the message names the backend an open would use now.
  const ftd::TBackendPtr backend = backend_ ? backend_ : ftd::Backend();
  std::string detail =
      call + " through " + ftd::BackendName(backend) + ": " + ftd::StatusText(status);
  if (backend) {
    // The backend's own reason is appended only when it has one.
    if (const std::string why = backend->LastFailure(); !why.empty()) detail += ": " + why;
  }
  throw FTDI_Exception(status, detail);
}

void TFTDIDeviceCore::RequireOpen(const char* call) const {
  // Goes through Check so a closed device raises the same kind of exception, naming the call, as a
  // driver refusal.
  if (handle_ == nullptr) Check(ftd::FT_DEVICE_NOT_OPENED, call);
}

bool TFTDIDeviceCore::IsOpen() {
  TReadLock hold(lock_);
  return handle_ != nullptr;
}

std::string TFTDIDeviceCore::BackendName() {
  TReadLock hold(lock_);
  return ftd::BackendName(backend_ ? backend_ : ftd::Backend());
}

void TFTDIDeviceCore::Open() {
  TWriteLock hold(lock_);
  // A second Open does nothing and does not reapply the settings.
  if (handle_ != nullptr) return;
  backend_ = ftd::Backend();
  ftd::FT_HANDLE handle = nullptr;
  const FT_STATUS status = ftd::FT_OpenEx(backend_, serialNumber_, handle);
  // A success status with a null handle is reported as FT_INVALID_HANDLE, so handle_ is never set
  // to null by a successful open.
  if (status != ftd::FT_OK || handle == nullptr) {
    try {  // the message names the backend, which the closed device then lets go
      Check(status != ftd::FT_OK ? status : ftd::FT_INVALID_HANDLE,
            "FT_OpenEx(" + serialNumber_ + ")");
    } catch (...) {
      // Cleared only after Check has worded its message with the backend; the exception is
      // rethrown as it is.
      backend_ = nullptr;
      throw;
    }
  }
  // From here on IsOpen is true; a setting below that throws leaves handle_ and backend_ set.
  handle_ = handle;
  // Each setting checked in turn; a failure leaves the device open.
  Check(ftd::FT_SetBaudRate(backend_, handle_, baudRate_),
        "FT_SetBaudRate(" + std::to_string(baudRate_) + ")");
  // These helpers use the handle_ and backend_ just set, so they must come after the assignment
  // above.
  ApplyCharacteristics(dataBits_, stopBits_, parity_);
  ApplyDtr(dtr_);
  ApplyRts(rts_);
  Check(ftd::FT_SetUSBParameters(backend_, handle_, inSize_, outSize_),
        "FT_SetUSBParameters(" + std::to_string(inSize_) + ", " + std::to_string(outSize_) + ")");
}

void TFTDIDeviceCore::CloseLocked() {
  if (handle_ == nullptr) return;
  // std::exchange nulls handle_ before Check can throw, so even a failed close leaves the core
  // closed.
  const FT_STATUS status = ftd::FT_Close(backend_, std::exchange(handle_, nullptr));
  // The destructor of release runs as CloseLocked leaves, whether Check returns or throws, so
  // backend_ is cleared only after Check has read it.
  struct TRelease {  // the backend goes after a failure is worded
    ftd::TBackendPtr& backend;
    ~TRelease() { backend = nullptr; }
  } release{backend_};
  Check(status, "FT_Close");
}

void TFTDIDeviceCore::Close() {
  TWriteLock hold(lock_);
  CloseLocked();
}

void TFTDIDeviceCore::SetSerialNumber(const std::string& serialNumber) {
  TWriteLock hold(lock_);
  if (handle_ == nullptr) {
    serialNumber_ = serialNumber;
    return;
  }
  // lock_ is already held here, hence CloseLocked; if the close throws, the device is closed and
  // the old serial number stays stored.
  CloseLocked();
  serialNumber_ = serialNumber;
  // Reopens under the new number and replays every cached setting; if this throws, the new number
  // stays stored.
  Open();
}

std::string TFTDIDeviceCore::GetSerialNumber() {
  TReadLock hold(lock_);
  return serialNumber_;
}

// Needs an open handle, which every caller checks first; all three values go in one call, so a
// single setter passes the other two cached ones.
void TFTDIDeviceCore::ApplyCharacteristics(std::uint8_t bits, std::uint8_t stopBits,
                                           std::uint8_t parity) {
  Check(ftd::FT_SetDataCharacteristics(backend_, handle_, bits, stopBits, parity),
        "FT_SetDataCharacteristics(" + std::to_string(bits) + ", " + std::to_string(stopBits) +
            ", " + std::to_string(parity) + ")");
}

void TFTDIDeviceCore::ApplyDtr(bool on) {
  Check(on ? ftd::FT_SetDtr(backend_, handle_) : ftd::FT_ClrDtr(backend_, handle_),
        on ? "FT_SetDtr" : "FT_ClrDtr");
}

void TFTDIDeviceCore::ApplyRts(bool on) {
  Check(on ? ftd::FT_SetRts(backend_, handle_) : ftd::FT_ClrRts(backend_, handle_),
        on ? "FT_SetRts" : "FT_ClrRts");
}

void TFTDIDeviceCore::SetBaudRate(int rate) {
  TWriteLock hold(lock_);
  const std::string call = "FT_SetBaudRate(" + std::to_string(rate) + ")";
  // Refused before the device is touched, open or closed, so a negative rate is never cached.
  if (rate < 0) Check(ftd::FT_INVALID_ARGS, call);
  if (handle_ != nullptr) Check(ftd::FT_SetBaudRate(backend_, handle_, rate), call);
  // Reached only when Check did not throw, so the cache holds the last value the device accepted.
  baudRate_ = rate;
}

void TFTDIDeviceCore::SetDataBits(std::uint8_t bits) {
  TWriteLock hold(lock_);
  // The new data bits go with the cached stop bits and parity; stored only after the device took
  // them.
  if (handle_ != nullptr) ApplyCharacteristics(bits, stopBits_, parity_);
  dataBits_ = bits;
}

void TFTDIDeviceCore::SetStopBits(std::uint8_t stopBits) {
  TWriteLock hold(lock_);
  if (handle_ != nullptr) ApplyCharacteristics(dataBits_, stopBits, parity_);
  stopBits_ = stopBits;
}

void TFTDIDeviceCore::SetParity(std::uint8_t parity) {
  TWriteLock hold(lock_);
  if (handle_ != nullptr) ApplyCharacteristics(dataBits_, stopBits_, parity);
  parity_ = parity;
}

void TFTDIDeviceCore::SetRTS(bool on) {
  TWriteLock hold(lock_);
  if (handle_ != nullptr) ApplyRts(on);
  rts_ = on;
}

void TFTDIDeviceCore::SetDTR(bool on) {
  TWriteLock hold(lock_);
  if (handle_ != nullptr) ApplyDtr(on);
  dtr_ = on;
}

void TFTDIDeviceCore::SetInBufSize(int size) {
  TWriteLock hold(lock_);
  // The message also names the cached output size, since both sizes go in one call.
  const std::string call =
      "FT_SetUSBParameters(" + std::to_string(size) + ", " + std::to_string(outSize_) + ")";
  if (size < 0) Check(ftd::FT_INVALID_ARGS, call);
  if (handle_ != nullptr) Check(ftd::FT_SetUSBParameters(backend_, handle_, size, outSize_), call);
  inSize_ = size;
}

void TFTDIDeviceCore::SetOutBufSize(int size) {
  TWriteLock hold(lock_);
  const std::string call =
      "FT_SetUSBParameters(" + std::to_string(inSize_) + ", " + std::to_string(size) + ")";
  if (size < 0) Check(ftd::FT_INVALID_ARGS, call);
  if (handle_ != nullptr) Check(ftd::FT_SetUSBParameters(backend_, handle_, inSize_, size), call);
  outSize_ = size;
}

int TFTDIDeviceCore::GetBaudRate() {
  TReadLock hold(lock_);
  return baudRate_;
}

std::uint8_t TFTDIDeviceCore::GetDataBits() {
  TReadLock hold(lock_);
  return dataBits_;
}

std::uint8_t TFTDIDeviceCore::GetStopBits() {
  TReadLock hold(lock_);
  return stopBits_;
}

std::uint8_t TFTDIDeviceCore::GetParity() {
  TReadLock hold(lock_);
  return parity_;
}

bool TFTDIDeviceCore::GetRTS() {
  TReadLock hold(lock_);
  return rts_;
}

bool TFTDIDeviceCore::GetDTR() {
  TReadLock hold(lock_);
  return dtr_;
}

int TFTDIDeviceCore::GetInBufSize() {
  TReadLock hold(lock_);
  return inSize_;
}

int TFTDIDeviceCore::GetOutBufSize() {
  TReadLock hold(lock_);
  return outSize_;
}

void TFTDIDeviceCore::Write(const std::string& text) {
  TWriteLock hold(lock_);
  RequireOpen("FT_Write");
  // A text longer than an int holds goes out in pieces the binding can take.
  std::size_t sent = 0;
  while (sent < text.size()) {
    // Each piece is at most 1U << 30 = 1073741824 bytes, which fits an int; a 2.5 GiB text goes
    // out as 1 GiB, 1 GiB and 0.5 GiB, and sent advances by the length handed over.
    const int length = static_cast<int>(std::min<std::size_t>(text.size() - sent, 1U << 30));
    int written = 0;
    Check(ftd::FT_Write(backend_, handle_, text.data() + sent, length, written),
          "FT_Write(" + std::to_string(length) + " bytes)");
    sent += static_cast<std::size_t>(length);
  }
}

std::string TFTDIDeviceCore::ReadAll() {
  // Exclusive lock, because the read empties the receive queue.
  TWriteLock hold(lock_);
  RequireOpen("FT_GetQueueStatus");
  int waiting = 0;
  Check(ftd::FT_GetQueueStatus(backend_, handle_, waiting), "FT_GetQueueStatus");
  // Sized to the count queue status reports; with zero the empty string returns without a read.
  std::string text(static_cast<std::size_t>(waiting), '\0');
  if (waiting == 0) return text;
  int read = 0;
  Check(ftd::FT_Read(backend_, handle_, text.data(), waiting, read),
        "FT_Read(" + std::to_string(waiting) + " bytes)");
  // Shrunk to the bytes actually read, which FT_Read never reports above waiting.
  text.resize(static_cast<std::size_t>(read));
  return text;
}

void TFTDIDeviceCore::PurgeOutput() {
  TWriteLock hold(lock_);
  RequireOpen("FT_Purge");
  Check(ftd::FT_Purge(backend_, handle_, ftd::FT_PURGE_TX), "FT_Purge(transmit)");
}

TModemStatus TFTDIDeviceCore::GetModemStatus() {
  TReadLock hold(lock_);
  RequireOpen("FT_GetModemStatus");
  unsigned long status = 0;
  Check(ftd::FT_GetModemStatus(backend_, handle_, status), "FT_GetModemStatus");
  // Each flag is tested against its mask from uFTDIDeviceUtils.
  return {(status & ftd::kModemCts) != 0, (status & ftd::kModemDsr) != 0,
          (status & ftd::kModemRi) != 0, (status & ftd::kModemDcd) != 0};
}

bool TFTDIDeviceCore::GetCTS() {
  // Each call queries the device afresh; CTS and DSR read one after the other cost two queries.
  return GetModemStatus().Cts;
}

bool TFTDIDeviceCore::GetDSR() {
  return GetModemStatus().Dsr;
}

void TFTDIDeviceCore::SetEventNotification(uFTDIDeviceUtils::TEventHandle* event) {
  TWriteLock hold(lock_);
  RequireOpen("FT_SetEventNotification");
  // Asks the driver to signal event on received characters and on modem-status changes.
  Check(ftd::FT_SetEventNotification(backend_, handle_,
                                     ftd::FT_EVENT_RXCHAR | ftd::FT_EVENT_MODEM_STATUS, event),
        "FT_SetEventNotification");
}

void TFTDIDeviceCore::GetStatus(int& rxBytes, int& txBytes) {
  TReadLock hold(lock_);
  RequireOpen("FT_GetStatus");
  unsigned long events = 0;
  // Only the two queue counts reach the caller; the event status read here is dropped.
  Check(ftd::FT_GetStatus(backend_, handle_, rxBytes, txBytes, events), "FT_GetStatus");
}

}  // namespace uFTDICore
