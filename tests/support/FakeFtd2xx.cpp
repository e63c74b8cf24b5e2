// A stand-in for FTDI's D2XX library, built as a shared object that the FTDI tests load
// with dlopen in its place. It exports the D2XX calls the device layer makes and simulates
// FTDI devices known by serial number, one open at a time: written bytes come back as
// received ones (loopback) or go to a hook the test installs; the test injects received
// bytes and sets the modem status (FakeFtd2xx_Arrive), unplugs the device and makes single calls
// fail through the FakeFtd2xx_ control functions (declared for the tests in FakeFtd2xx.h). Each
// change the driver would report signals the registered event as the library does on Linux: lock
// the mutex, signal the condition variable, unlock.
//
// Built with FAKE_FTD2XX_WITHOUT_PURGE it lacks FT_Purge, to show a missing function.

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>

namespace {

using FT_STATUS = unsigned int;

constexpr FT_STATUS kOk = 0;
constexpr FT_STATUS kInvalidHandle = 1;
constexpr FT_STATUS kDeviceNotFound = 2;
constexpr FT_STATUS kDeviceNotOpened = 3;
constexpr FT_STATUS kIoError = 4;
constexpr FT_STATUS kInvalidParameter = 6;

struct TEventHandle {
  pthread_cond_t Cond;
  pthread_mutex_t Mutex;
  int Var;
};

using TWriteHook = void (*)(void* context, const char* data, unsigned long length);

struct TState {
  std::mutex mutex;
  std::set<std::string> serials{"FT123456"};
  std::string openSerial;  // empty: closed
  bool unplugged = false;
  bool loopback = true;
  std::string rx;
  unsigned long modem = 0;
  TEventHandle* event = nullptr;
  TWriteHook hook = nullptr;
  void* hookContext = nullptr;
  std::map<std::string, FT_STATUS> failNext;
  std::string log;
};

TState& State() {
  static TState state;
  return state;
}

// The handle of the one open device.
void* const kHandle = reinterpret_cast<void*>(0x0F7D1);

void SignalLocked(TState& s) {
  if (s.event == nullptr) return;
  pthread_mutex_lock(&s.event->Mutex);
  pthread_cond_signal(&s.event->Cond);
  pthread_mutex_unlock(&s.event->Mutex);
}

// The checks every call on a handle makes, with the call logged when log is not empty.
FT_STATUS Enter(TState& s, const char* function, void* handle, const std::string& log) {
  if (!log.empty()) s.log += log + "\n";
  if (const auto it = s.failNext.find(function); it != s.failNext.end()) {
    const FT_STATUS status = it->second;
    s.failNext.erase(it);
    return status;
  }
  if (handle != kHandle || s.openSerial.empty()) return kInvalidHandle;
  if (s.unplugged) return kIoError;
  return kOk;
}

}  // namespace

extern "C" {

// ---- D2XX calls

__attribute__((visibility("default"))) FT_STATUS FT_OpenEx(void* serial, unsigned long flags,
                                                           void** handle) {
  TState& s = State();
  std::lock_guard lock(s.mutex);
  const std::string name(static_cast<const char*>(serial),
                         ::strnlen(static_cast<const char*>(serial), 64));
  s.log += "FT_OpenEx(" + name + "," + std::to_string(flags) + ")\n";
  *handle = nullptr;
  if (const auto it = s.failNext.find("FT_OpenEx"); it != s.failNext.end()) {
    const FT_STATUS status = it->second;
    s.failNext.erase(it);
    return status;
  }
  if (flags != 1) return kInvalidParameter;
  if (s.serials.count(name) == 0 || s.unplugged) return kDeviceNotFound;
  if (!s.openSerial.empty()) return kDeviceNotOpened;  // in use
  s.openSerial = name;
  *handle = kHandle;
  return kOk;
}

__attribute__((visibility("default"))) FT_STATUS FT_Close(void* handle) {
  TState& s = State();
  std::lock_guard lock(s.mutex);
  s.log += "FT_Close\n";
  if (handle != kHandle || s.openSerial.empty()) return kInvalidHandle;
  s.openSerial.clear();
  s.event = nullptr;
  s.rx.clear();
  return kOk;
}

#define FAKE_SIMPLE_CALL(Name)                                          \
  __attribute__((visibility("default"))) FT_STATUS Name(void* handle) { \
    TState& s = State();                                                \
    std::lock_guard lock(s.mutex);                                      \
    return Enter(s, #Name, handle, #Name);                              \
  }
FAKE_SIMPLE_CALL(FT_SetDtr)
FAKE_SIMPLE_CALL(FT_ClrDtr)
FAKE_SIMPLE_CALL(FT_SetRts)
FAKE_SIMPLE_CALL(FT_ClrRts)
#undef FAKE_SIMPLE_CALL

__attribute__((visibility("default"))) FT_STATUS FT_SetBaudRate(void* handle, unsigned long rate) {
  TState& s = State();
  std::lock_guard lock(s.mutex);
  return Enter(s, "FT_SetBaudRate", handle, "FT_SetBaudRate(" + std::to_string(rate) + ")");
}

__attribute__((visibility("default"))) FT_STATUS FT_SetDataCharacteristics(void* handle,
                                                                           unsigned char bits,
                                                                           unsigned char stop,
                                                                           unsigned char parity) {
  TState& s = State();
  std::lock_guard lock(s.mutex);
  return Enter(s, "FT_SetDataCharacteristics", handle,
               "FT_SetDataCharacteristics(" + std::to_string(bits) + "," + std::to_string(stop) +
                   "," + std::to_string(parity) + ")");
}

__attribute__((visibility("default"))) FT_STATUS FT_SetUSBParameters(void* handle, unsigned long in,
                                                                     unsigned long out) {
  TState& s = State();
  std::lock_guard lock(s.mutex);
  return Enter(s, "FT_SetUSBParameters", handle,
               "FT_SetUSBParameters(" + std::to_string(in) + "," + std::to_string(out) + ")");
}

__attribute__((visibility("default"))) FT_STATUS FT_Write(void* handle, void* data,
                                                          unsigned long length,
                                                          unsigned long* written) {
  TState& s = State();
  TWriteHook hook = nullptr;
  void* context = nullptr;
  {
    std::lock_guard lock(s.mutex);
    *written = 0;
    const FT_STATUS status =
        Enter(s, "FT_Write", handle, "FT_Write(" + std::to_string(length) + ")");
    if (status != kOk) return status;
    *written = length;
    hook = s.hook;
    context = s.hookContext;
    if (hook == nullptr && s.loopback) {
      s.rx.append(static_cast<const char*>(data), length);
      SignalLocked(s);
    }
  }
  if (hook != nullptr) hook(context, static_cast<const char*>(data), length);
  return kOk;
}

__attribute__((visibility("default"))) FT_STATUS FT_Read(void* handle, void* buffer,
                                                         unsigned long length,
                                                         unsigned long* read) {
  TState& s = State();
  std::lock_guard lock(s.mutex);
  *read = 0;
  const FT_STATUS status = Enter(s, "FT_Read", handle, {});
  if (status != kOk) return status;
  const std::size_t n = std::min<std::size_t>(length, s.rx.size());
  std::memcpy(buffer, s.rx.data(), n);
  s.rx.erase(0, n);
  *read = n;
  return kOk;
}

__attribute__((visibility("default"))) FT_STATUS FT_GetQueueStatus(void* handle,
                                                                   unsigned long* rx) {
  TState& s = State();
  std::lock_guard lock(s.mutex);
  const FT_STATUS status = Enter(s, "FT_GetQueueStatus", handle, {});
  *rx = status == kOk ? s.rx.size() : 0;
  return status;
}

#ifndef FAKE_FTD2XX_WITHOUT_PURGE
__attribute__((visibility("default"))) FT_STATUS FT_Purge(void* handle, unsigned long mask) {
  TState& s = State();
  std::lock_guard lock(s.mutex);
  const FT_STATUS status = Enter(s, "FT_Purge", handle, "FT_Purge(" + std::to_string(mask) + ")");
  if (status == kOk && (mask & 1) != 0) s.rx.clear();
  return status;
}
#endif

__attribute__((visibility("default"))) FT_STATUS FT_GetModemStatus(void* handle,
                                                                   unsigned long* modem) {
  TState& s = State();
  std::lock_guard lock(s.mutex);
  const FT_STATUS status = Enter(s, "FT_GetModemStatus", handle, {});
  *modem = status == kOk ? s.modem : 0;
  return status;
}

__attribute__((visibility("default"))) FT_STATUS FT_SetEventNotification(void* handle,
                                                                         unsigned long mask,
                                                                         void* event) {
  TState& s = State();
  std::lock_guard lock(s.mutex);
  const FT_STATUS status = Enter(s, "FT_SetEventNotification", handle,
                                 "FT_SetEventNotification(" + std::to_string(mask) + ")");
  if (status == kOk) s.event = static_cast<TEventHandle*>(event);
  return status;
}

__attribute__((visibility("default"))) FT_STATUS FT_GetStatus(void* handle, unsigned long* rx,
                                                              unsigned long* tx,
                                                              unsigned long* events) {
  TState& s = State();
  std::lock_guard lock(s.mutex);
  *rx = *tx = *events = 0;
  const FT_STATUS status = Enter(s, "FT_GetStatus", handle, {});
  if (status == kOk) *rx = s.rx.size();
  return status;
}

// ---- control, for the tests

__attribute__((visibility("default"))) void FakeFtd2xx_Reset(const char* serials) {
  TState& s = State();
  std::lock_guard lock(s.mutex);
  s.serials.clear();
  std::stringstream list(serials);
  for (std::string serial; std::getline(list, serial, ',');) s.serials.insert(serial);
  s.openSerial.clear();
  s.unplugged = false;
  s.loopback = true;
  s.rx.clear();
  s.modem = 0;
  s.event = nullptr;
  s.hook = nullptr;
  s.hookContext = nullptr;
  s.failNext.clear();
  s.log.clear();
}

__attribute__((visibility("default"))) void FakeFtd2xx_SetLoopback(int on) {
  TState& s = State();
  std::lock_guard lock(s.mutex);
  s.loopback = on != 0;
}

__attribute__((visibility("default"))) void FakeFtd2xx_SetWriteHook(TWriteHook hook,
                                                                    void* context) {
  TState& s = State();
  std::lock_guard lock(s.mutex);
  s.hook = hook;
  s.hookContext = context;
}

// Bytes arrive and, when modemStatus is not negative, the modem status changes, as one
// driver event. Bytes for a device that is not open are lost.
__attribute__((visibility("default"))) void FakeFtd2xx_Arrive(const char* data,
                                                              unsigned long length,
                                                              long modemStatus) {
  TState& s = State();
  std::lock_guard lock(s.mutex);
  if (modemStatus >= 0) s.modem = static_cast<unsigned long>(modemStatus);
  if (!s.openSerial.empty() && !s.unplugged) s.rx.append(data, length);
  SignalLocked(s);
}

__attribute__((visibility("default"))) void FakeFtd2xx_Unplug(void) {
  TState& s = State();
  std::lock_guard lock(s.mutex);
  s.unplugged = true;
  SignalLocked(s);
}

__attribute__((visibility("default"))) void FakeFtd2xx_FailNext(const char* function,
                                                                unsigned int status) {
  TState& s = State();
  std::lock_guard lock(s.mutex);
  s.failNext[function] = status;
}

// The calls so far, one a line ("FT_SetBaudRate(9600)"); the polling calls are left out.
// Copies at most size - 1 bytes and a terminating zero; returns the full length.
__attribute__((visibility("default"))) unsigned long FakeFtd2xx_CallLog(char* buffer,
                                                                        unsigned long size) {
  TState& s = State();
  std::lock_guard lock(s.mutex);
  if (size > 0) {
    const std::size_t n = std::min<std::size_t>(size - 1, s.log.size());
    std::memcpy(buffer, s.log.data(), n);
    buffer[n] = '\0';
  }
  return s.log.size();
}

__attribute__((visibility("default"))) int FakeFtd2xx_IsOpen(void) {
  TState& s = State();
  std::lock_guard lock(s.mutex);
  return s.openSerial.empty() ? 0 : 1;
}

}  // extern "C"
