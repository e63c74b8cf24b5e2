/*
 * Implements the provider base on top of the concrete provider's Internal... operations.
 * Operations that change state or do I/O take the provider lock, call the Internal... operation,
 * then raise the matching notification, or an error event on failure. Query keeps the write lock
 * through its whole exchange: it writes the request, then hands reading to
 * uQueryExchange::CollectAnswer until the completion test or closing_ stops it. Reasons noted
 * through NoteFailure wait under failureMutex_ until an error event whose name TakesNotedFailure
 * accepts, which takes them.
 */
#include "providers/uCI_CommunicationInterface.h"

#include <cmath>
#include <limits>
#include <utility>

#include "ci/uQueryExchange.h"
#include "ci/uThreadUtils.h"
#include "ci/uTimeout.h"

namespace uCI_CommunicationInterface {

using uCI_CommunicationInterfaceUtils::ICommunicationInterface;
using uSynchronizer::TReadLock;
using uSynchronizer::TWriteLock;

// lock_ is built from className_, which works because className_ is declared first and so is
// already constructed.
TCommunicationInterface::TCommunicationInterface(std::string className)
    : className_(std::move(className)), lock_(className_) {}

TCommunicationInterface::~TCommunicationInterface() = default;

uInterfaces::HRESULT TCommunicationInterface::QueryInterface(const uInterfaces::TGUID& iid,
                                                             void** object) {
  if (iid == ICommunicationInterface::IID)
    return uMyInterfacedObject::AnswerInterface<ICommunicationInterface>(this, object);
  return TMyInterfacedObject::QueryInterface(iid, object);
}

double TCommunicationInterface::GetTimeFactor() {
  TReadLock hold(lock_);
  return timeFactor_;
}

void TCommunicationInterface::SetTimeFactor(double factor) {
  TWriteLock hold(lock_);
  timeFactor_ = uTimeout::ClampTimeFactor(factor);
}

bool TCommunicationInterface::Open() {
  TWriteLock hold(lock_);
  // Opening an open provider returns true without calling InternalOpen or raising OnOpen.
  if (IsOpen()) return true;
  const bool opened = InternalOpen();
  if (opened)
    DoOpen();
  else
    DoError("Open", {}, 0);
  return opened;
}

bool TCommunicationInterface::Close(bool force) {
  if (force) closing_ = true;  // before the lock: a running Query sees it and lets go
  TWriteLock hold(lock_);
  struct TClearClosing {  // cleared on every path, while the lock is still held
    std::atomic<bool>& closing;
    ~TClearClosing() { closing = false; }
  } clearClosing{closing_};
  // An unforced Close of a closed provider returns true with no event; a forced one always reaches
  // InternalClose.
  if (!IsOpen() && !force) return true;
  const bool closed = InternalClose(force);
  if (closed)
    DoClose();
  else
    DoError("Close", {}, 0);
  return closed;
}

void TCommunicationInterface::SetActive(bool value) {
  TWriteLock hold(lock_);
  // Open and Close take the write lock again while this call already holds it.
  if (value == IsOpen()) return;
  if (value)
    Open();
  else
    Close(false);
}

std::string TCommunicationInterface::GetConfiguration() {
  // The base configuration and address are both just the provider name; providers append their
  // keys.
  return "provider=" + GetProviderName();
}

std::string TCommunicationInterface::GetAddress() {
  return "provider=" + GetProviderName();
}

void TCommunicationInterface::SetConfiguration(const std::string& config) {
  TWriteLock hold(lock_);
  if (InternalSetConfiguration(config))
    DoConfigurationChange(config);
  else
    DoError("SetConfiguration", {config}, 0);
}

std::int32_t TCommunicationInterface::WriteString(const std::string& text) {
  TWriteLock hold(lock_);
  const std::int32_t written = InternalWriteString(text);
  // OnWriteString fires even when InternalWriteString wrote nothing and returned 0.
  DoWriteString(text);
  return written;
}

std::string TCommunicationInterface::ReadString() {
  TWriteLock hold(lock_);
  return InternalReadString();
}

void TCommunicationInterface::Query(const std::string& request, std::int32_t firstTimeout,
                                    std::int32_t nextTimeout, std::int32_t totalTimeout,
                                    bool clearInputFirst, bool clearOutputFirst,
                                    const TIsComplete& isComplete, const std::string& prefix,
                                    std::string& answer) {
  // Cleared before the lock, so every early return below leaves the answer empty.
  answer.clear();
  TWriteLock hold(lock_);
  if (closing_) return;
  // Listeners see the request even when the provider is closed and nothing is sent.
  DoWriteString(request);
  if (!IsOpen()) return;
  if (clearInputFirst) ClearInput();
  if (clearOutputFirst) ClearOutput();
  uThreadUtils::Sleep(1);
  InternalWriteString(request);
  uQueryExchange::CollectAnswer(
      request.size(), {firstTimeout, nextTimeout, totalTimeout, timeFactor_},
      [this] { return GetInputCount(); }, [this] { return InternalReadString(); },
      [&](const std::string& sofar) {
        // The test sees prefix + the text so far, so a caller can pass text it already has;
        // closing_ ends the wait once a forced Close begins.
        return (isComplete && isComplete(prefix + sofar)) || closing_;
      },
      answer);
}

// ---- notifications

void TCommunicationInterface::DoOpen() {
  try {
    // A std::exception from a listener becomes an error event instead of reaching the caller of
    // Open.
    onOpen_.Raise(static_cast<ICommunicationInterface*>(this));
  } catch (const std::exception&) {
    DoError("DoOpen", {}, 0);
  }
}

void TCommunicationInterface::DoClose() {
  try {
    onClose_.Raise(static_cast<ICommunicationInterface*>(this));
  } catch (const std::exception&) {
    DoError("DoClose", {}, 0);
  }
}

void TCommunicationInterface::DoReadString(const std::string& text) {
  try {
    onReadString_.Raise(static_cast<ICommunicationInterface*>(this), text);
  } catch (const std::exception&) {
    DoError("DoReadString", {}, 0);
  }
}

void TCommunicationInterface::DoWriteString(const std::string& text) {
  try {
    onWriteString_.Raise(static_cast<ICommunicationInterface*>(this), text);
  } catch (const std::exception&) {
    DoError("DoWriteString", {}, 0);
  }
}

void TCommunicationInterface::DoConfigurationChange(const std::string& text) {
  try {
    onConfigurationChange_.Raise(static_cast<ICommunicationInterface*>(this), text);
  } catch (const std::exception&) {
    DoError("DoConfigurationChange", {text}, 0);
  }
}

void TCommunicationInterface::NoteFailure(std::vector<std::string> reason, std::int32_t code) {
  std::lock_guard lock(failureMutex_);
  failure_ = std::move(reason);
  failureCode_ = code;
}

bool TCommunicationInterface::TakesNotedFailure(const std::string& name) const {
  return name == "Open" || name == "SetConfiguration";
}

void TCommunicationInterface::DoError(const std::string& name, const std::vector<std::string>& args,
                                      std::int32_t code) {
  std::vector<std::string> failure;
  std::int32_t failureCode = 0;
  // Only accepted names take the failure; swap and exchange empty it, so a noted reason is
  // reported once.
  if (TakesNotedFailure(name)) {
    std::lock_guard lock(failureMutex_);
    failure.swap(failure_);
    failureCode = std::exchange(failureCode_, 0);
  }
  if (failure.empty()) {
    onError_.Raise(static_cast<ICommunicationInterface*>(this), name, code, args);
    return;
  }
  std::vector<std::string> withReason = args;
  withReason.insert(withReason.end(), failure.begin(), failure.end());
  // A nonzero code from the caller wins; otherwise the noted code is used, e.g. DoError("Open",
  // {}, 0) after NoteFailure("timeout", 4) raises code 4 with args {"timeout"}.
  onError_.Raise(static_cast<ICommunicationInterface*>(this), name, code != 0 ? code : failureCode,
                 withReason);
}

}  // namespace uCI_CommunicationInterface
