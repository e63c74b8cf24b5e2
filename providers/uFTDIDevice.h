#pragma once
// The FTDI device the FTDI provider owns: the core (uFTDICore) and its monitoring thread,
// which reacts to the driver's events by reading every received byte and by noticing changes
// of the modem input lines, and reports both through two event slots. A slot without a queue
// runs its handler at once on the monitoring thread, which then holds no lock.
//
// Lock order: device lock, then core lock. Every D2XX failure raises
// uFTDICore::FTDI_Exception; a failing write or purge closes the device first, and so does a
// failure while monitoring (an unplugged device), which raises nothing.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "ci/uDispatcher.h"
#include "ci/uMethod.h"
#include "ci/uSynchronizer.h"
#include "ci/uThreadUtils.h"
#include "providers/uFTDICore.h"
#include "providers/uFTDIDeviceUtils.h"

namespace uFTDIDevice {

class TFTDIDevice;

inline constexpr const char* kWorkThreadName = "FTDI work thread";
// The longest wait for a driver event; without one the thread wakes this often.
inline constexpr std::uint32_t kEventWaitMs = 100;
// While the device is open and monitored, the longest wait before a pass that looks without
// an event: the driver signals a bare condition variable, which keeps no signal that came
// while the thread was busy, so this bounds what a lost wake-up delays the bytes.
inline constexpr std::uint32_t kOpenPassMs = 10;

// The lines the signal-changed event names, numbered as the serial providers number them.
inline constexpr int kSignalCts = 1;
inline constexpr int kSignalDsr = 3;
inline constexpr int kSignalRing = 4;
inline constexpr int kSignalRlsd = 5;

class TFTDIDeviceCoreDataReceivedDispatcherEvent final : public uDispatcher::TDispatcherEvent {
 public:
  using THandler = uMethod::TMethod<void(TFTDIDevice* device, const std::string& text)>;
  TFTDIDeviceCoreDataReceivedDispatcherEvent(TFTDIDevice* device, std::string text)
      : Device(device), Text(std::move(text)) {}
  void Execute() override {
    if (Handler.IsComplete()) THandler::FromBound(Handler)(Device, Text);
  }
  TFTDIDevice* Device;
  std::string Text;
};

class TFTDIDeviceCoreSignalChangedDispatcherEvent final : public uDispatcher::TDispatcherEvent {
 public:
  using THandler = uMethod::TMethod<void(TFTDIDevice* device, int signal, bool state)>;
  TFTDIDeviceCoreSignalChangedDispatcherEvent(TFTDIDevice* device, int signal, bool state)
      : Device(device), Signal(signal), State(state) {}
  void Execute() override {
    if (Handler.IsComplete()) THandler::FromBound(Handler)(Device, Signal, State);
  }
  TFTDIDevice* Device;
  int Signal;
  bool State;
};

class TFTDIDeviceCoreDataReceivedEventSlot final : public uDispatcher::TDispatcherEventSlot {
 public:
  TFTDIDeviceCoreDataReceivedEventSlot()
      : TDispatcherEventSlot("TFTDIDeviceCoreDataReceivedEventSlot") {}
};

class TFTDIDeviceCoreSignalChangedEventSlot final : public uDispatcher::TDispatcherEventSlot {
 public:
  TFTDIDeviceCoreSignalChangedEventSlot()
      : TDispatcherEventSlot("TFTDIDeviceCoreSignalChangedEventSlot") {}
};

// Runs from construction until Stop. Each round waits for the driver event (or Stop) at most
// kEventWaitMs, kOpenPassMs while the device is open; while it is open the round then reads
// the queue status and the modem lines, fires one signal-changed event per line that changed
// (CTS, DSR, RING, RLSD in this order) and then the data-received event with every waiting
// byte. The pass also runs after a wait that timed out, so a lost wake-up never loses data.
class TFTDIDeviceWorkThread final : public uThreadUtils::TNamedThread {
 public:
  // Raises std::invalid_argument "TFTDIDeviceWorkThread.Create: not Assigned Core" without
  // a core. Not started: Start it once the owner is built.
  TFTDIDeviceWorkThread(TFTDIDevice* device, uFTDICore::TFTDIDeviceCore* core);
  ~TFTDIDeviceWorkThread() override;

  // Registers the driver event with the open device and takes the modem lines as they are,
  // without firing anything.
  void StartMonitoring();
  // No passes until the next StartMonitoring (the device is being closed or switched), so a
  // pass never compares the lines of a new device with those of the old one.
  void PauseMonitoring();
  // Wakes the thread and waits until it has ended.
  void Stop();
  // The device is being destroyed by a handler on this very thread, which cannot wait for
  // itself: the thread ends, fires nothing more, and frees itself and the core (handed over
  // here) as its last step.
  void Orphan(std::unique_ptr<TFTDIDeviceWorkThread> self,
              std::unique_ptr<uFTDICore::TFTDIDeviceCore> core);

  // Called on the thread after a failure closed the device: the device layer's message
  // ("FTDI Error 4: FT_GetStatus through ...: I/O error") and the status.
  using TFailureHandler =
      uMethod::TMethod<void(TFTDIDevice* device, const std::string& message, int status)>;
  void SetOnFailure(TFailureHandler handler);

  TFTDIDeviceCoreDataReceivedEventSlot& DataReceivedSlot() noexcept { return dataReceived_; }
  TFTDIDeviceCoreSignalChangedEventSlot& SignalChangedSlot() noexcept { return signalChanged_; }

 protected:
  void Execute() override;

 private:
  // True when the event was signalled, false after ms or when stopping.
  bool WaitForEvent(std::uint32_t ms);
  bool Monitoring();
  // True when it found a line change or bytes.
  bool Pass();

  TFTDIDevice* const device_;
  uFTDICore::TFTDIDeviceCore* const core_;
  TFTDIDeviceCoreDataReceivedEventSlot dataReceived_;
  TFTDIDeviceCoreSignalChangedEventSlot signalChanged_;
  uFTDIDeviceUtils::TEventHandle driverEvent_{};
  bool stopping_ = false;  // under driverEvent_.Mutex
  std::mutex linesMutex_;
  uFTDICore::TModemStatus lines_;  // the last known states
  bool monitoring_ = false;
  TFailureHandler onFailure_;
  // Set by Orphan, on this thread.
  std::unique_ptr<TFTDIDeviceWorkThread> self_;
  std::unique_ptr<uFTDICore::TFTDIDeviceCore> orphanCore_;
};

class TFTDIDevice {
 public:
  // Creates the core and starts the monitoring thread.
  TFTDIDevice();
  // Closes the device (so the driver signals no event that is going away), stops and joins
  // the thread, then frees the core. Destroyed by a handler on the monitoring thread, it
  // leaves the thread to end and free itself.
  ~TFTDIDevice();
  TFTDIDevice(const TFTDIDevice&) = delete;
  TFTDIDevice& operator=(const TFTDIDevice&) = delete;

  // Opens the core; once open, starts monitoring.
  void Open();
  void Close();
  bool IsOpen();
  // A failure closes the device, then raises.
  void Write(const std::string& text);
  void PurgeOutput();
  // An open device is switched to the new one at once (and monitored).
  void SetSerialNumber(const std::string& serialNumber);
  std::string GetSerialNumber();

  void SetBaudRate(int rate);
  void SetDataBits(std::uint8_t bits);
  void SetStopBits(std::uint8_t stopBits);
  void SetParity(std::uint8_t parity);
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
  bool GetCTS();
  bool GetDSR();
  uFTDICore::TModemStatus GetModemStatus();
  std::string BackendName();

  TFTDIDeviceCoreDataReceivedEventSlot& GetDataReceivedSlot() noexcept {
    return thread_->DataReceivedSlot();
  }
  TFTDIDeviceCoreSignalChangedEventSlot& GetSignalChangedSlot() noexcept {
    return thread_->SignalChangedSlot();
  }
  // Told when monitoring found the device failed and closed it (it was unplugged).
  void SetOnFailure(TFTDIDeviceWorkThread::TFailureHandler handler) {
    thread_->SetOnFailure(handler);
  }
  void StartMonitoring();

 private:
  template <class Action>
  void ClosingOnFailure(Action action);

  uSynchronizer::TMultiReadExclusiveWriteSynchronizerExtended lock_;
  std::unique_ptr<uFTDICore::TFTDIDeviceCore> core_;
  std::unique_ptr<TFTDIDeviceWorkThread> thread_;
};

}  // namespace uFTDIDevice
