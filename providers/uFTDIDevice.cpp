/*
 * Pairs a TFTDIDeviceCore with a worker thread that waits on the driver's condition variable and
 * then, in each pass, reads the queue status and modem lines and dispatches signal-changed and
 * data-received events. TFTDIDevice serialises user calls under its own lock, pauses monitoring
 * before closing or switching the core and starts it again once open, so the thread's line
 * snapshot always belongs to the current handle. linesMutex_ guards lines_, monitoring_ and
 * onFailure_; driverEvent_.Mutex guards stopping_ and the event flag. A device destroyed from
 * inside a handler hands itself over to the thread through Orphan.
 */
#include "providers/uFTDIDevice.h"

#include <ctime>
#include <stdexcept>

namespace uFTDIDevice {

using uSynchronizer::TReadLock;
using uSynchronizer::TWriteLock;

// ---- TFTDIDeviceWorkThread

TFTDIDeviceWorkThread::TFTDIDeviceWorkThread(TFTDIDevice* device, uFTDICore::TFTDIDeviceCore* core)
    : device_(device), core_(core) {
  // A throwing constructor runs no destructor, so this check comes before anything here needs
  // destroying.
  if (core == nullptr)
    throw std::invalid_argument("TFTDIDeviceWorkThread.Create: not Assigned Core");
  pthread_condattr_t attributes;
  pthread_condattr_init(&attributes);
  // Monotonic, so the absolute deadline WaitForEvent computes with the same clock is unaffected by
  // wall-clock changes.
  pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
  pthread_cond_init(&driverEvent_.Cond, &attributes);
  pthread_condattr_destroy(&attributes);
  pthread_mutex_init(&driverEvent_.Mutex, nullptr);
}

TFTDIDeviceWorkThread::~TFTDIDeviceWorkThread() {
  Stop();
  pthread_cond_destroy(&driverEvent_.Cond);
  pthread_mutex_destroy(&driverEvent_.Mutex);
}

void TFTDIDeviceWorkThread::Stop() {
  pthread_mutex_lock(&driverEvent_.Mutex);
  // Set and broadcast under the mutex, so a thread between its check of stopping_ and the timed
  // wait cannot miss the wake-up.
  stopping_ = true;
  Terminate();
  pthread_cond_broadcast(&driverEvent_.Cond);
  pthread_mutex_unlock(&driverEvent_.Mutex);
  // Joins the thread; the destructor never calls this from the thread itself, using Orphan
  // instead.
  WaitFor();
}

void TFTDIDeviceWorkThread::Orphan(std::unique_ptr<TFTDIDeviceWorkThread> self,
                                   std::unique_ptr<uFTDICore::TFTDIDeviceCore> core) {
  pthread_mutex_lock(&driverEvent_.Mutex);
  stopping_ = true;
  Terminate();
  pthread_mutex_unlock(&driverEvent_.Mutex);
  // Run on the thread itself, so Execute moves these out only after this handler call has returned
  // and the loop has ended.
  self_ = std::move(self);
  orphanCore_ = std::move(core);
}

void TFTDIDeviceWorkThread::StartMonitoring() {
  // Registered before the snapshot is taken, so a line change after it still signals the event.
  core_->SetEventNotification(&driverEvent_);
  const uFTDICore::TModemStatus now = core_->GetModemStatus();
  {
    std::lock_guard lock(linesMutex_);
    // The snapshot replaces lines_ without firing, so passes report only changes from this moment
    // on.
    lines_ = now;
    monitoring_ = true;
  }
  // The thread's wait now becomes the shorter one of an open device.
  pthread_mutex_lock(&driverEvent_.Mutex);
  // Wakes a thread sitting in a kEventWaitMs wait so it picks the shorter open wait at once.
  pthread_cond_broadcast(&driverEvent_.Cond);
  pthread_mutex_unlock(&driverEvent_.Mutex);
}

void TFTDIDeviceWorkThread::PauseMonitoring() {
  std::lock_guard lock(linesMutex_);
  monitoring_ = false;
}

void TFTDIDeviceWorkThread::SetOnFailure(TFailureHandler handler) {
  std::lock_guard lock(linesMutex_);
  onFailure_ = handler;
}

bool TFTDIDeviceWorkThread::Monitoring() {
  std::lock_guard lock(linesMutex_);
  return monitoring_;
}

bool TFTDIDeviceWorkThread::WaitForEvent(std::uint32_t ms) {
  timespec until{};
  clock_gettime(CLOCK_MONOTONIC, &until);
  // The milliseconds are added as nanoseconds and carried: tv_nsec 950000000 plus 100 ms gives
  // 1050000000, which becomes one more second and 50000000.
  until.tv_nsec += static_cast<long>(ms) * 1000000L;
  until.tv_sec += until.tv_nsec / 1000000000L;
  until.tv_nsec %= 1000000000L;
  pthread_mutex_lock(&driverEvent_.Mutex);
  int result = ETIMEDOUT;
  // A Var already set returns at once, catching a signal that came before the wait; when stopping
  // there is no wait and the result stays ETIMEDOUT.
  if (!stopping_)
    result = driverEvent_.Var != 0
                 ? 0
                 : pthread_cond_timedwait(&driverEvent_.Cond, &driverEvent_.Mutex, &until);
  // Cleared on every exit, so one signal ends at most one wait.
  driverEvent_.Var = 0;
  const bool signalled = result == 0 && !stopping_;
  pthread_mutex_unlock(&driverEvent_.Mutex);
  return signalled;
}

void TFTDIDeviceWorkThread::Execute() {
  SetName(kWorkThreadName);
  bool busy = false;
  while (!Terminated()) {
    // After a pass that found something the next one comes at once: more is likely on its
    // way, and its signal may have come while this thread was busy.
    if (!busy) WaitForEvent(Monitoring() && core_->IsOpen() ? kOpenPassMs : kEventWaitMs);
    if (Terminated()) break;
    // Passes run only while monitored and open; otherwise busy is false and the next round waits
    // again.
    busy = Monitoring() && core_->IsOpen() && Pass();
    if (Terminated()) break;
    // One millisecond of sleep follows every round, busy or not.
    uThreadUtils::Sleep(1);
  }
  // Orphaned: the core, then this object itself; nothing is touched after.
  const std::unique_ptr<TFTDIDeviceWorkThread> self = std::move(self_);
  // Declared after self, so the core is destroyed first; both are empty unless Orphan ran.
  const std::unique_ptr<uFTDICore::TFTDIDeviceCore> core = std::move(orphanCore_);
}

bool TFTDIDeviceWorkThread::Pass() {
  struct TChange {
    int Signal;
    bool State;
  };
  // At most four entries, one per modem line.
  TChange changes[4];
  int changeCount = 0;
  std::string text;
  try {
    int rxBytes = 0;
    int txBytes = 0;
    // Its failure, e.g. after an unplug, is what normally sends the pass to the catch below.
    core_->GetStatus(rxBytes, txBytes);
    const uFTDICore::TModemStatus now = core_->GetModemStatus();
    {
      std::lock_guard lock(linesMutex_);
      // Updates each known line to its new state and records the line when it changed.
      const auto note = [&](bool& known, bool state, int signal) {
        if (known == state) return;
        known = state;
        changes[changeCount++] = {signal, state};
      };
      note(lines_.Cts, now.Cts, kSignalCts);
      note(lines_.Dsr, now.Dsr, kSignalDsr);
      note(lines_.Ri, now.Ri, kSignalRing);
      note(lines_.Dcd, now.Dcd, kSignalRlsd);
    }
    // ReadAll takes the whole queue, which by then may hold more than rxBytes.
    if (rxBytes > 0) text = core_->ReadAll();
  } catch (const std::exception& e) {
    // The device failed (unplugged): closed, and IsOpen says so.
    std::string message = e.what();
    int status = 0;
    // Exceptions other than FTDI_Exception report status 0 and only what().
    if (const auto* failure = dynamic_cast<const uFTDICore::FTDI_Exception*>(&e)) {
      message += ": " + failure->Detail();
      status = static_cast<int>(failure->Code());
    }
    try {
      // Changes noted before the failure are still fired below.
      core_->Close();
    } catch (const std::exception&) {
      // its handle is gone either way
    }
    TFailureHandler handler;
    {
      std::lock_guard lock(linesMutex_);
      // Passes stop until the next StartMonitoring.
      monitoring_ = false;
      // Copied under the lock and called after it is released, so the handler may call
      // SetOnFailure or destroy the device.
      handler = onFailure_;
    }
    if (handler.IsComplete() && !Terminated()) {
      try {
        handler(device_, message, status);
      } catch (const std::exception&) {
        // isolated
      }
    }
  }
  // Fired without any lock; a handler's exception stays with the handler. A handler may
  // destroy the device (Orphan), after which nothing more is fired.
  for (int i = 0; i < changeCount; ++i) {
    // Checked before every dispatch, since a handler may have orphaned the thread.
    if (Terminated()) return false;
    try {
      signalChanged_.Dispatch(std::make_unique<TFTDIDeviceCoreSignalChangedDispatcherEvent>(
                                  device_, changes[i].Signal, changes[i].State),
                              true);
    } catch (const std::exception&) {
      // isolated
    }
  }
  // Without bytes the pass still counts as busy when a line changed.
  if (text.empty() || Terminated()) return changeCount > 0;
  try {
    dataReceived_.Dispatch(
        std::make_unique<TFTDIDeviceCoreDataReceivedDispatcherEvent>(device_, std::move(text)),
        true);
  } catch (const std::exception&) {
    // isolated
  }
  return true;
}

// ---- TFTDIDevice

TFTDIDevice::TFTDIDevice()
    : lock_("TFTDIDevice"),
      core_(std::make_unique<uFTDICore::TFTDIDeviceCore>()),
      thread_(std::make_unique<TFTDIDeviceWorkThread>(this, core_.get())) {
  // Started only once core_ and thread_ are built, so the thread never sees a half-built device.
  thread_->Start();
}

TFTDIDevice::~TFTDIDevice() {
  try {
    // Closed first so the driver stops signalling driverEvent_, which the thread owns, before the
    // thread goes.
    core_->Close();
  } catch (const std::exception&) {
    // gone either way
  }
  // E.g. a data handler deleting the device: Stop would wait for the very thread that calls it.
  if (thread_->IsCurrentThread()) {
    TFTDIDeviceWorkThread* const thread = thread_.get();
    thread->Orphan(std::move(thread_), std::move(core_));
    return;
  }
  thread_->Stop();
  // The thread goes before the core, since it holds a raw pointer to it.
  thread_.reset();
  core_.reset();
}

template <class Action>
void TFTDIDevice::ClosingOnFailure(Action action) {
  try {
    // Wraps Write and PurgeOutput: any failure closes the core, then the first exception is
    // rethrown unchanged.
    action();
  } catch (const std::exception&) {
    try {
      core_->Close();
    } catch (const std::exception&) {
      // the first failure is the one to report
    }
    throw;
  }
}

void TFTDIDevice::Open() {
  TWriteLock hold(lock_);
  // Already open: nothing, and monitoring carries on as it was.
  if (core_->IsOpen()) return;
  // Paused so no pass runs against the handle while Open applies its settings.
  thread_->PauseMonitoring();
  try {
    core_->Open();
  } catch (const std::exception&) {
    // A setting failed with the device open: it is monitored all the same.
    if (core_->IsOpen()) StartMonitoring();
    throw;
  }
  StartMonitoring();
}

void TFTDIDevice::Close() {
  TWriteLock hold(lock_);
  // Paused first, so no pass starts on a handle that is being closed.
  thread_->PauseMonitoring();
  core_->Close();
}

bool TFTDIDevice::IsOpen() {
  TReadLock hold(lock_);
  return core_->IsOpen();
}

void TFTDIDevice::Write(const std::string& text) {
  TWriteLock hold(lock_);
  ClosingOnFailure([&] { core_->Write(text); });
}

void TFTDIDevice::PurgeOutput() {
  TWriteLock hold(lock_);
  ClosingOnFailure([&] { core_->PurgeOutput(); });
}

void TFTDIDevice::SetSerialNumber(const std::string& serialNumber) {
  TWriteLock hold(lock_);
  if (!core_->IsOpen()) {
    core_->SetSerialNumber(serialNumber);
    return;
  }
  thread_->PauseMonitoring();
  try {
    core_->SetSerialNumber(serialNumber);
  } catch (const std::exception&) {
    // A reopen that failed after getting its handle is still monitored; a closed core stays
    // paused.
    if (core_->IsOpen()) StartMonitoring();
    throw;
  }
  StartMonitoring();
}

std::string TFTDIDevice::GetSerialNumber() {
  TReadLock hold(lock_);
  return core_->GetSerialNumber();
}

void TFTDIDevice::StartMonitoring() {
  // Device lock first, then the core lock inside the thread's calls, as the lock order requires.
  TWriteLock hold(lock_);
  thread_->StartMonitoring();
}

// Each setter forwards under the exclusive device lock, each getter under the shared one.
#define FTDI_FORWARD_SET(Name, Type)   \
  void TFTDIDevice::Name(Type value) { \
    TWriteLock hold(lock_);            \
    core_->Name(value);                \
  }
#define FTDI_FORWARD_GET(Name, Type) \
  Type TFTDIDevice::Name() {         \
    TReadLock hold(lock_);           \
    return core_->Name();            \
  }

FTDI_FORWARD_SET(SetBaudRate, int)
FTDI_FORWARD_SET(SetDataBits, std::uint8_t)
FTDI_FORWARD_SET(SetStopBits, std::uint8_t)
FTDI_FORWARD_SET(SetParity, std::uint8_t)
FTDI_FORWARD_SET(SetRTS, bool)
FTDI_FORWARD_SET(SetDTR, bool)
FTDI_FORWARD_SET(SetInBufSize, int)
FTDI_FORWARD_SET(SetOutBufSize, int)
FTDI_FORWARD_GET(GetBaudRate, int)
FTDI_FORWARD_GET(GetDataBits, std::uint8_t)
FTDI_FORWARD_GET(GetStopBits, std::uint8_t)
FTDI_FORWARD_GET(GetParity, std::uint8_t)
FTDI_FORWARD_GET(GetRTS, bool)
FTDI_FORWARD_GET(GetDTR, bool)
FTDI_FORWARD_GET(GetInBufSize, int)
FTDI_FORWARD_GET(GetOutBufSize, int)
FTDI_FORWARD_GET(GetCTS, bool)
FTDI_FORWARD_GET(GetDSR, bool)
FTDI_FORWARD_GET(GetModemStatus, uFTDICore::TModemStatus)
FTDI_FORWARD_GET(BackendName, std::string)

#undef FTDI_FORWARD_SET
#undef FTDI_FORWARD_GET

}  // namespace uFTDIDevice
