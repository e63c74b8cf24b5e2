/*
 * Implements the serial base shared by the serial providers, and the serial port provider built on
 * an AfComPort engine. Each public setter goes through ApplySetting, which holds the provider
 * write lock, clears the noted failure, runs the Internal setter and then sends a configuration
 * change or an error event. Internal setters record why they refused with NoteFailure, and DoError
 * appends that reason to events whose names are listed in TakesFailure. The engine's event thread
 * delivers line changes and received text through PortEvent. portLock_ keeps a close from
 * overlapping a read, and PresenceCheck closes the port once the device is found gone.
 */
#include "providers/uCI_SerialPortInterface.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include "ci/uConfigString.h"
#include "ci/uStrUtils.h"
#include "providers/uComPortNames.h"

namespace uCI_SerialPortInterface {

using uSynchronizer::TReadLock;
using uSynchronizer::TWriteLock;

namespace {

// The index is cast straight to TSerialParity, so this order must match the enum's order.
constexpr std::array<const char*, 5> kParityNames = {"None", "Even", "Odd", "Mark", "Space"};
// The index is cast straight to TSerialStopBits, so this order must match the enum's order.
constexpr std::array<const char*, 3> kStopBitsNames = {"One", "OneAndHalf", "Two"};

// Error events whose failure reason NoteFailure keeps for.
bool TakesFailure(const std::string& name) {
  // Any other event name leaves the noted reason in place and gets nothing appended.
  static constexpr const char* kNames[] = {"Open",      "SetConfiguration", "SetBaudRate",
                                           "SetParity", "SetStopBits",      "SetDataBits",
                                           "SetDTR",    "SetRTS",           "SetPort"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

const char* BoolText(bool on) {
  return on ? "True" : "False";
}

// Line states are written as "-1"/"0" in the configuration text, while setters report
// "True"/"False".
const char* LineText(bool on) {
  return on ? "-1" : "0";
}

// A value as the configuration string reads it back unchanged.
std::string EscapeValue(const std::string& value) {
  // A backslash goes before each special character, e.g. "a;b(c)" becomes "a\;b\(c\)".
  std::string escaped;
  for (const char c : value) {
    if (c == ';' || c == '(' || c == ')' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

}  // namespace

std::string ParityToName(TSerialParity parity) {
  const auto index = static_cast<std::size_t>(parity);
  // An out-of-range value falls back to "None".
  return index < kParityNames.size() ? kParityNames[index] : kParityNames[0];
}

bool NameToParity(std::string_view name, TSerialParity& parity) {
  for (std::size_t i = 0; i < kParityNames.size(); ++i) {
    // The match ignores ASCII case, so "even" gives Even; with no match, parity is left unchanged.
    if (uStrUtils::EqualsIgnoreAsciiCase(name, kParityNames[i])) {
      parity = static_cast<TSerialParity>(i);
      return true;
    }
  }
  return false;
}

std::string StopBitsToName(TSerialStopBits stopBits) {
  const auto index = static_cast<std::size_t>(stopBits);
  return index < kStopBitsNames.size() ? kStopBitsNames[index] : kStopBitsNames[0];
}

bool NameToStopBits(std::string_view name, TSerialStopBits& stopBits) {
  // Both digits and names are accepted in any case, and "1,5" gives OneAndHalf as well as "1.5";
  // an unknown text leaves stopBits unchanged.
  const std::string upper = uStrUtils::AsciiUpper(name);
  if (upper == "1" || upper == "ONE")
    stopBits = TSerialStopBits::One;
  else if (upper == "1.5" || upper == "1,5" || upper == "ONEANDHALF")
    stopBits = TSerialStopBits::OneAndHalf;
  else if (upper == "2" || upper == "TWO")
    stopBits = TSerialStopBits::Two;
  else
    return false;
  return true;
}

// ---- TCommunicationSerialInterface

TCommunicationSerialInterface::TCommunicationSerialInterface(const std::string& className)
    : TCommunicationInternalBufferInterface(className) {}

TCommunicationSerialInterface::~TCommunicationSerialInterface() = default;

uInterfaces::HRESULT TCommunicationSerialInterface::QueryInterface(const uInterfaces::TGUID& iid,
                                                                   void** object) {
  if (iid == ICommunicationSerialInterface::IID)
    return uMyInterfacedObject::AnswerInterface<ICommunicationSerialInterface>(this, object);
  return TCommunicationInternalBufferInterface::QueryInterface(iid, object);
}

void TCommunicationSerialInterface::NoteFailure(const std::string& reason, int code) {
  // Only the latest reason is kept; each call overwrites the one before.
  std::lock_guard lock(fieldsMutex_);
  failure_ = reason;
  failureCode_ = code;
}

void TCommunicationSerialInterface::DoError(const std::string& name,
                                            const std::vector<std::string>& args,
                                            std::int32_t code) {
  std::string failure;
  std::int32_t failureCode = 0;
  // The reason and its code are taken and cleared under the mutex, so a reason is reported at most
  // once.
  if (TakesFailure(name)) {
    std::lock_guard lock(fieldsMutex_);
    failure.swap(failure_);
    failureCode = std::exchange(failureCode_, 0);
  }
  // With no noted reason, the event passes through unchanged.
  if (failure.empty()) {
    TCommunicationInternalBufferInterface::DoError(name, args, code);
    return;
  }
  std::vector<std::string> withReason = args;
  withReason.push_back(failure);
  // The reason becomes the last argument, and a nonzero caller code wins over the noted code; e.g.
  // SetBaudRate(0) reports {"0", "a baud rate must be above 0"} with code 0.
  TCommunicationInternalBufferInterface::DoError(name, withReason, code != 0 ? code : failureCode);
}

template <class Apply>
void TCommunicationSerialInterface::ApplySetting(const char* name, const std::string& key,
                                                 const std::string& value, Apply apply) {
  TWriteLock hold(ProviderLock());
  // Clears any stale reason, so an error event carries only this attempt's reason.
  NoteFailure({}, 0);
  // On success the change is announced as key=value, e.g. "baudrate=9600"; on failure the value
  // text is the event's argument.
  if (apply())
    DoConfigurationChange(key + "=" + value);
  else
    DoError(name, {value}, 0);
}

void TCommunicationSerialInterface::SetBaudRate(int rate) {
  ApplySetting("SetBaudRate", "baudrate", std::to_string(rate),
               [&] { return InternalSetBaudRate(rate); });
}

void TCommunicationSerialInterface::SetParity(TSerialParity parity) {
  ApplySetting("SetParity", "parity", ParityToName(parity),
               [&] { return InternalSetParity(parity); });
}

void TCommunicationSerialInterface::SetStopBits(TSerialStopBits stopBits) {
  ApplySetting("SetStopBits", "stopbits", StopBitsToName(stopBits),
               [&] { return InternalSetStopBits(stopBits); });
}

void TCommunicationSerialInterface::SetDataBits(std::uint8_t bits) {
  ApplySetting("SetDataBits", "databits", std::to_string(bits),
               [&] { return InternalSetDataBits(bits); });
}

void TCommunicationSerialInterface::SetDTR(bool on) {
  ApplySetting("SetDTR", "dtr", BoolText(on), [&] { return InternalSetDTR(on); });
}

void TCommunicationSerialInterface::SetRTS(bool on) {
  ApplySetting("SetRTS", "rts", BoolText(on), [&] { return InternalSetRTS(on); });
}

TSignalChangeEvent TCommunicationSerialInterface::GetOnSignalChange() {
  std::lock_guard lock(fieldsMutex_);
  // The handler is copied under the mutex and called after the mutex is released, so a handler may
  // replace itself.
  return onSignalChange_;
}

void TCommunicationSerialInterface::SetOnSignalChange(TSignalChangeEvent handler) {
  std::lock_guard lock(fieldsMutex_);
  onSignalChange_ = handler;
}

void TCommunicationSerialInterface::DoSignalChange(TSerialSignal signal, bool state) {
  const TSignalChangeEvent handler = GetOnSignalChange();
  if (!handler.IsAssigned()) return;
  // A std::exception from the handler becomes a "DoSignalChange" error event without its text;
  // other exception types propagate.
  try {
    handler(static_cast<ICommunicationSerialInterface*>(this), signal, state);
  } catch (const std::exception&) {
    DoError("DoSignalChange", {}, 0);
  }
}

bool TCommunicationSerialInterface::InternalSetConfiguration(const std::string& config) {
  TWriteLock hold(ProviderLock());
  std::int32_t number = 0;
  std::string text;
  bool on = false;
  // Each key is applied only when present and parsable, and setter results are ignored, so a
  // refused value such as "baudrate=0" leaves the old setting.
  if (uConfigString::GetConfigInteger(config, "baudrate", number)) InternalSetBaudRate(number);
  if (uConfigString::GetConfigInteger(config, "databits", number))
    InternalSetDataBits(static_cast<std::uint8_t>(number & 0xFF));
  TSerialParity parity{};
  // Unknown parity or stop-bit names are skipped, not reported.
  if (uConfigString::GetConfigString(config, "parity", text) && NameToParity(text, parity))
    InternalSetParity(parity);
  TSerialStopBits stopBits{};
  if (uConfigString::GetConfigString(config, "stopbits", text) && NameToStopBits(text, stopBits))
    InternalSetStopBits(stopBits);
  if (uConfigString::GetConfigBoolean(config, "dtr", on)) InternalSetDTR(on);
  if (uConfigString::GetConfigBoolean(config, "rts", on)) InternalSetRTS(on);
  NoteFailure({}, 0);  // a refused value is kept out without a report
  // The result is always true, whatever was refused.
  return true;
}

std::string TCommunicationSerialInterface::GetConfiguration() {
  TReadLock hold(ProviderLock());
  // Values are read back through the getters, so they show what the implementation holds, not what
  // was asked for.
  return TCommunicationInternalBufferInterface::GetConfiguration() +
         ";baudrate=" + std::to_string(GetBaudRate()) +
         ";databits=" + std::to_string(GetDataBits()) +
         ";stopbits=" + StopBitsToName(GetStopBits()) + ";parity=" + ParityToName(GetParity()) +
         ";dtr=" + LineText(GetDTR()) + ";rts=" + LineText(GetRTS());
}

// ---- TCommunicationSerialPortInterface

using AfComPort::TAfLine;

TCommunicationSerialPortInterface::TCommunicationSerialPortInterface()
    : TCommunicationSerialInterface("TCommunicationSerialPortInterface"),
      engine_(std::make_unique<AfComPort::TAfComPort>()) {
  // The defaults are 9600 baud and 16384-byte buffers, and the event handler is in place before
  // any open.
  engine_->SetUserBaudRate(9600);
  engine_->SetOnNonSyncEvent({this, &TCommunicationSerialPortInterface::PortEvent});
  engine_->SetOutBufSize(16384);
  engine_->SetInBufSize(16384);
}

TCommunicationSerialPortInterface::~TCommunicationSerialPortInterface() {
  if (IsOpen()) InternalClose(true);  // directly: no OnClose
  // With no handler left, the engine has nothing in this object to call while it is torn down.
  engine_->SetOnNonSyncEvent({});
  engine_->ClosePort();  // joins what a close on the event thread left, before engine_ goes
  engine_.reset();
}

uInterfaces::HRESULT TCommunicationSerialPortInterface::QueryInterface(
    const uInterfaces::TGUID& iid, void** object) {
  if (iid == ICommunicationSerialPortInterface::IID)
    return uMyInterfacedObject::AnswerInterface<ICommunicationSerialPortInterface>(this, object);
  return TCommunicationSerialInterface::QueryInterface(iid, object);
}

template <class Set>
bool TCommunicationSerialPortInterface::EngineCall(Set set) {
  // The engine's own error keeps its code, another std::exception gets code 0, and any other type
  // propagates.
  try {
    set();
    return true;
  } catch (const AfComPort::EAfComPortError& e) {
    NoteFailure(e.what(), e.Code());
  } catch (const std::exception& e) {
    NoteFailure(e.what(), 0);
  }
  return false;
}

bool TCommunicationSerialPortInterface::IsOpen() {
  TWriteLock hold(ProviderLock());
  return engine_->IsPortOpen();
}

std::string TCommunicationSerialPortInterface::PortValue() {
  // A device path such as "/dev/ttyUSB0" is written escaped; any other name is written as the
  // engine's COM number.
  const std::string name = engine_->GetPortName();
  if (uComPortNames::IsDevicePath(name)) return EscapeValue(name);
  return std::to_string(engine_->GetComNumber());
}

std::string TCommunicationSerialPortInterface::GetConfiguration() {
  TReadLock hold(ProviderLock());
  return TCommunicationSerialInterface::GetConfiguration() + ";comport=" + PortValue();
}

std::string TCommunicationSerialPortInterface::GetAddress() {
  TReadLock hold(ProviderLock());
  // The address holds only the base address and the port, without the line settings.
  return TCommunicationInterface::GetAddress() + ";comport=" + PortValue();
}

void TCommunicationSerialPortInterface::PresenceCheck(const char* operation) {
  // Queries pending input and reads errno; an exception counts as EIO. If DeviceGone says the
  // device is gone, the port is closed.
  if (!engine_->IsPortOpen()) return;
  int err = 0;
  try {
    // Reset so that an earlier errno is not taken as this query's failure.
    errno = 0;
    engine_->PendingInputCount();
    err = errno;
  } catch (const std::exception&) {
    err = EIO;
  }
  if (!uSerialTty::DeviceGone(err)) return;
  {
    std::lock_guard lock(portLock_);
    // Rechecked under portLock_, so only one of two concurrent checks closes the port and reports
    // it.
    if (!engine_->IsPortOpen()) return;  // another check closed it first
    engine_->ClosePort();
  }
  // The event is raised after portLock_ is released; operation names such as "GetInputCount" are
  // not in TakesFailure, so no noted reason is appended. errno is the code.
  DoError(operation,
          {engine_->GetPortName() + " (" + engine_->DevicePath() + "): the device is gone (" +
           uSerialTty::ErrnoText(err) + "); the port was closed"},
          err);
}

std::int32_t TCommunicationSerialPortInterface::GetInputCount() {
  TReadLock hold(ProviderLock());
  // The count is taken before the check, so input already buffered is still counted when the check
  // then closes the port.
  const std::int32_t count = TCommunicationSerialInterface::GetInputCount();
  PresenceCheck("GetInputCount");
  return count;
}

void TCommunicationSerialPortInterface::ClearInput() {
  TCommunicationSerialInterface::ClearInput();
}

void TCommunicationSerialPortInterface::ClearOutput() {
  TWriteLock hold(ProviderLock());
  // Only the transmit side is purged.
  engine_->PurgeTransmit();
}

bool TCommunicationSerialPortInterface::InternalOpen() {
  // Clears the old reason; an engine that does not raise but reports the port closed fails Open
  // with no reason noted.
  NoteFailure({}, 0);
  if (!EngineCall([&] { engine_->OpenPort(); })) return false;
  return engine_->IsPortOpen();
}

bool TCommunicationSerialPortInterface::InternalClose(bool /*force*/) {
  {
    // Holding portLock_ keeps PortEvent from reading while the port closes.
    std::lock_guard lock(portLock_);
    engine_->ClosePort();
  }
  // The result is the engine's state after the close.
  return !engine_->IsPortOpen();
}

std::string TCommunicationSerialPortInterface::InternalReadString() {
  // The text is returned even when the check then closes the port.
  std::string text = TCommunicationSerialInterface::InternalReadString();
  PresenceCheck("ReadString");
  return text;
}

std::int32_t TCommunicationSerialPortInterface::InternalWriteString(const std::string& text) {
  // Empty text queues nothing and returns 0.
  if (text.empty()) return 0;
  try {
    engine_->QueueWrite(text);  // its failure leaves WriteString as an exception
  } catch (const AfComPort::EAfComPortError& e) {
    // A device gone (a line hung up, a converter unplugged) closes the port here as well:
    // an exchange that fails at its write never gets to the input query that would notice.
    if (uSerialTty::DeviceGone(e.Code())) PresenceCheck("InternalWriteString");
    // The exception reaches the caller, possibly after PresenceCheck has already closed the port.
    throw;
  }
  // The whole length is returned once the text is queued.
  return static_cast<std::int32_t>(text.size());
}

bool TCommunicationSerialPortInterface::InternalSetConfiguration(const std::string& config) {
  // The base applies the line settings first; only the port keys are handled here.
  if (!TCommunicationSerialInterface::InternalSetConfiguration(config)) return false;
  TWriteLock hold(ProviderLock());
  std::int32_t number = 0;
  std::string name;
  // A numeric port is cut to 16 bits (65537 gives 1), and its result is returned without looking
  // for a name.
  if (uConfigString::GetConfigInteger(config, "comport", number))
    return EngineCall([&] { engine_->SetComNumber(static_cast<std::uint16_t>(number & 0xFFFF)); });
  // A port name instead of a number: "COM3", "/dev/ttyUSB0".
  if (uConfigString::GetConfigString(config, "comport", name) &&
      (uComPortNames::ComNumber(name) != 0 || uComPortNames::IsDevicePath(name)))
    return EngineCall([&] { engine_->SetPortName(name); });
  // An absent or ignored "comport" still counts as success.
  return true;
}

// ---- line settings

bool TCommunicationSerialPortInterface::InternalSetBaudRate(int rate) {
  // Zero and negative rates are refused before the engine is touched.
  if (rate <= 0) {
    NoteFailure("a baud rate must be above 0", 0);
    return false;
  }
  return EngineCall([&] {
    // The engine is always put in user-rate mode, so any positive rate, e.g. 250000, is passed to
    // it as is.
    engine_->SetBaudRate(AfComPort::TAfBaudrate::brUser);
    engine_->SetUserBaudRate(static_cast<std::uint32_t>(rate));
  });
}

bool TCommunicationSerialPortInterface::InternalSetParity(TSerialParity parity) {
  using AfComPort::TAfParity;
  // Parity values outside the enum map to none.
  TAfParity value = TAfParity::paNone;
  switch (parity) {
    case TSerialParity::Even:
      value = TAfParity::paEven;
      break;
    case TSerialParity::Odd:
      value = TAfParity::paOdd;
      break;
    case TSerialParity::Mark:
      value = TAfParity::paMark;
      break;
    case TSerialParity::Space:
      value = TAfParity::paSpace;
      break;
    default:
      break;
  }
  return EngineCall([&] { engine_->SetParity(value); });
}

bool TCommunicationSerialPortInterface::InternalSetStopBits(TSerialStopBits stopBits) {
  // Values within range are cast straight to the engine's enum, so the two orders must match.
  if (static_cast<unsigned>(stopBits) > static_cast<unsigned>(TSerialStopBits::Two)) {
    NoteFailure("no such number of stop bits", 0);
    return false;
  }
  return EngineCall([&] { engine_->SetStopbits(static_cast<AfComPort::TAfStopbits>(stopBits)); });
}

bool TCommunicationSerialPortInterface::InternalSetDataBits(std::uint8_t bits) {
  // 4 to 8 bits map to the engine's 0 to 4, e.g. 7 gives 3; GetDataBits adds the 4 back.
  if (bits < 4 || bits > 8) {
    NoteFailure(std::to_string(bits) + " data bits are not possible (4 to 8)", 0);
    return false;
  }
  return EngineCall([&] { engine_->SetDatabits(static_cast<AfComPort::TAfDatabits>(bits - 4)); });
}

bool TCommunicationSerialPortInterface::InternalSetDTR(bool on) {
  return EngineCall([&] { engine_->SetDTR(on); });
}

bool TCommunicationSerialPortInterface::InternalSetRTS(bool on) {
  return EngineCall([&] { engine_->SetRTS(on); });
}

bool TCommunicationSerialPortInterface::InternalSetPort(int number) {
  // The number is cut to 16 bits; SetPort already passes a 16-bit value.
  return EngineCall([&] { engine_->SetComNumber(static_cast<std::uint16_t>(number)); });
}

int TCommunicationSerialPortInterface::GetBaudRate() {
  TReadLock hold(ProviderLock());
  const AfComPort::TAfBaudrate rate = engine_->GetBaudRate();
  // In user mode the user rate is returned; otherwise BaudrateValue converts the engine's fixed
  // rate.
  return static_cast<int>(rate == AfComPort::TAfBaudrate::brUser ? engine_->GetUserBaudRate()
                                                                 : BaudrateValue(rate));
}

TSerialParity TCommunicationSerialPortInterface::GetParity() {
  TReadLock hold(ProviderLock());
  switch (engine_->GetParity()) {
    case AfComPort::TAfParity::paOdd:
      return TSerialParity::Odd;
    case AfComPort::TAfParity::paEven:
      return TSerialParity::Even;
    case AfComPort::TAfParity::paMark:
      return TSerialParity::Mark;
    case AfComPort::TAfParity::paSpace:
      return TSerialParity::Space;
    default:
      return TSerialParity::None;
  }
}

TSerialStopBits TCommunicationSerialPortInterface::GetStopBits() {
  TReadLock hold(ProviderLock());
  // This mirrors the direct cast in InternalSetStopBits.
  return static_cast<TSerialStopBits>(engine_->GetStopbits());
}

std::uint8_t TCommunicationSerialPortInterface::GetDataBits() {
  TReadLock hold(ProviderLock());
  // Undoes the offset of InternalSetDataBits: engine value 3 gives 7.
  return static_cast<std::uint8_t>(static_cast<int>(engine_->GetDatabits()) + 4);
}

bool TCommunicationSerialPortInterface::GetDTR() {
  TReadLock hold(ProviderLock());
  return engine_->GetDTR();
}

bool TCommunicationSerialPortInterface::GetRTS() {
  TReadLock hold(ProviderLock());
  return engine_->GetRTS();
}

bool TCommunicationSerialPortInterface::GetCTS() {
  TWriteLock hold(ProviderLock());
  return engine_->LineState(TAfLine::CTS);
}

bool TCommunicationSerialPortInterface::GetDSR() {
  TWriteLock hold(ProviderLock());
  return engine_->LineState(TAfLine::DSR);
}

bool TCommunicationSerialPortInterface::GetRING() {
  TWriteLock hold(ProviderLock());
  return engine_->LineState(TAfLine::RING);
}

bool TCommunicationSerialPortInterface::GetRLSD() {
  TWriteLock hold(ProviderLock());
  return engine_->LineState(TAfLine::RLSD);
}

int TCommunicationSerialPortInterface::GetInBufSize() {
  TReadLock hold(ProviderLock());
  return engine_->GetInBufSize();
}

void TCommunicationSerialPortInterface::SetInBufSize(int size) {
  TWriteLock hold(ProviderLock());
  engine_->SetInBufSize(size);
}

int TCommunicationSerialPortInterface::GetOutBufSize() {
  TReadLock hold(ProviderLock());
  return engine_->GetOutBufSize();
}

void TCommunicationSerialPortInterface::SetOutBufSize(int size) {
  TWriteLock hold(ProviderLock());
  engine_->SetOutBufSize(size);
}

std::uint16_t TCommunicationSerialPortInterface::GetPort() {
  TReadLock hold(ProviderLock());
  return engine_->GetComNumber();
}

void TCommunicationSerialPortInterface::SetPort(std::uint16_t number) {
  // "SetPort" is in TakesFailure, so a refused port's reason reaches the error event; a success is
  // announced as "comport=N".
  ApplySetting("SetPort", "comport", std::to_string(number),
               [&] { return InternalSetPort(number); });
}

// ---- the engine's events, on its event thread

void TCommunicationSerialPortInterface::LineNotice(AfComPort::TAfComPort* sender,
                                                   TSerialSignal signal, TAfLine line,
                                                   const char* key) {
  // Events from any other engine are ignored.
  if (sender != engine_.get()) return;
  // The state is read when the event is handled; the flags only say that the line changed.
  const bool state = engine_->LineState(line);
  DoSignalChange(signal, state);
  // The change is also announced as configuration text, e.g. "cts=-1".
  DoConfigurationChange(std::string(key) + "=" + LineText(state));
}

void TCommunicationSerialPortInterface::PortEvent(AfComPort::TAfComPort* sender, int kind,
                                                  std::uint32_t flags) {
  // Each flagged line is reported separately, in the order CTS, DSR, RING, RLSD.
  if (kind == AfComPort::kKindLineEvents) {
    if (flags & AfComPort::EV_CTS) LineNotice(sender, TSerialSignal::CTS, TAfLine::CTS, "cts");
    if (flags & AfComPort::EV_DSR) LineNotice(sender, TSerialSignal::DSR, TAfLine::DSR, "dsr");
    if (flags & AfComPort::EV_RING) LineNotice(sender, TSerialSignal::RING, TAfLine::RING, "ring");
    if (flags & AfComPort::EV_RLSD) LineNotice(sender, TSerialSignal::RLSD, TAfLine::RLSD, "rlsd");
  }
  // Never waits: a close holds the lock while it waits for this very thread.
  std::string text;
  // When the lock is busy, this event reads nothing.
  if (portLock_.try_lock()) {
    try {
      // A read failure is dropped and nothing is delivered.
      text = engine_->ReadPending();
    } catch (const std::exception&) {
      text.clear();
    }
    portLock_.unlock();
  }
  // Received text is handed on only after portLock_ is released.
  if (!text.empty()) DoReadString(text);
}

}  // namespace uCI_SerialPortInterface
