/*
 * Binds the D2XX API to C++: a backend (IFtdiBackend), held in one process-wide slot set by
 * SetBackend, does the calls, and each free FT_ function here checks for a backend, refuses
 * negative sizes, converts between int and unsigned long and clears its out-parameters first.
 * TD2xxLibrary is the backend that loads libftd2xx with dlopen and looks up each entry point,
 * answering kNotAvailable for any it could not find. SignalEvent sets the flag and condition
 * variable that TFTDIDeviceWorkThread waits on, and StatusText gives the words that end up in
 * exception details.
 */
#include "providers/uFTDIDeviceUtils.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <mutex>

namespace uFTDIDeviceUtils {

namespace {

// The library's entry points. Counts and sizes are unsigned long (see IFtdiBackend).
using TOpenEx = FT_STATUS (*)(void*, unsigned long, FT_HANDLE*);
using THandleOnly = FT_STATUS (*)(FT_HANDLE);
using TWithULong = FT_STATUS (*)(FT_HANDLE, unsigned long);
using TDataCharacteristics = FT_STATUS (*)(FT_HANDLE, unsigned char, unsigned char, unsigned char);
using TUsbParameters = FT_STATUS (*)(FT_HANDLE, unsigned long, unsigned long);
using TTransfer = FT_STATUS (*)(FT_HANDLE, void*, unsigned long, unsigned long*);
using TULongOut = FT_STATUS (*)(FT_HANDLE, unsigned long*);
using TEventNotification = FT_STATUS (*)(FT_HANDLE, unsigned long, void*);
using TStatus = FT_STATUS (*)(FT_HANDLE, unsigned long*, unsigned long*, unsigned long*);

// FTDI's D2XX library behind dlopen; each function looked up by its D2XX name.
class TD2xxLibrary final : public IFtdiBackend {
 public:
  // A symbol dlsym cannot find leaves its pointer null; construction still succeeds and only that
  // call reports kNotAvailable.
  explicit TD2xxLibrary(void* library) : library_(library) {
    Bind(openEx_, "FT_OpenEx");
    Bind(close_, "FT_Close");
    Bind(setBaudRate_, "FT_SetBaudRate");
    Bind(setDataCharacteristics_, "FT_SetDataCharacteristics");
    Bind(setDtr_, "FT_SetDtr");
    Bind(clrDtr_, "FT_ClrDtr");
    Bind(setRts_, "FT_SetRts");
    Bind(clrRts_, "FT_ClrRts");
    Bind(setUsbParameters_, "FT_SetUSBParameters");
    Bind(write_, "FT_Write");
    Bind(read_, "FT_Read");
    Bind(getQueueStatus_, "FT_GetQueueStatus");
    Bind(purge_, "FT_Purge");
    Bind(getModemStatus_, "FT_GetModemStatus");
    Bind(setEventNotification_, "FT_SetEventNotification");
    Bind(getStatus_, "FT_GetStatus");
  }
  // Owns the dlopen handle; once closed the bound pointers are unusable, so the shared pointer,
  // which the core also holds while open, must outlive every call.
  ~TD2xxLibrary() override { ::dlclose(library_); }
  // Copies are deleted because two owners would close the library twice.
  TD2xxLibrary(const TD2xxLibrary&) = delete;
  TD2xxLibrary& operator=(const TD2xxLibrary&) = delete;

  std::string Name() const override { return "the D2XX library (libftd2xx.so)"; }

  FT_STATUS OpenEx(void* serial, unsigned long flags, FT_HANDLE* handle) override {
    return Call(openEx_, serial, flags, handle);
  }
  FT_STATUS Close(FT_HANDLE h) override { return Call(close_, h); }
  FT_STATUS SetBaudRate(FT_HANDLE h, unsigned long rate) override {
    return Call(setBaudRate_, h, rate);
  }
  FT_STATUS SetDataCharacteristics(FT_HANDLE h, unsigned char bits, unsigned char stop,
                                   unsigned char parity) override {
    return Call(setDataCharacteristics_, h, bits, stop, parity);
  }
  FT_STATUS SetDtr(FT_HANDLE h) override { return Call(setDtr_, h); }
  FT_STATUS ClrDtr(FT_HANDLE h) override { return Call(clrDtr_, h); }
  FT_STATUS SetRts(FT_HANDLE h) override { return Call(setRts_, h); }
  FT_STATUS ClrRts(FT_HANDLE h) override { return Call(clrRts_, h); }
  FT_STATUS SetUSBParameters(FT_HANDLE h, unsigned long in, unsigned long out) override {
    return Call(setUsbParameters_, h, in, out);
  }
  FT_STATUS Write(FT_HANDLE h, void* data, unsigned long n, unsigned long* written) override {
    return Call(write_, h, data, n, written);
  }
  FT_STATUS Read(FT_HANDLE h, void* buffer, unsigned long n, unsigned long* read) override {
    return Call(read_, h, buffer, n, read);
  }
  FT_STATUS GetQueueStatus(FT_HANDLE h, unsigned long* rx) override {
    return Call(getQueueStatus_, h, rx);
  }
  FT_STATUS Purge(FT_HANDLE h, unsigned long mask) override { return Call(purge_, h, mask); }
  FT_STATUS GetModemStatus(FT_HANDLE h, unsigned long* status) override {
    return Call(getModemStatus_, h, status);
  }
  FT_STATUS SetEventNotification(FT_HANDLE h, unsigned long mask, void* event) override {
    return Call(setEventNotification_, h, mask, event);
  }
  FT_STATUS GetStatus(FT_HANDLE h, unsigned long* rx, unsigned long* tx,
                      unsigned long* events) override {
    return Call(getStatus_, h, rx, tx, events);
  }

 private:
  template <class F>
  void Bind(F& function, const char* name) {
    // A null result from dlsym is kept as null, which Call checks.
    function = reinterpret_cast<F>(::dlsym(library_, name));
  }
  template <class F, class... A>
  static FT_STATUS Call(F function, A... args) {
    // A missing function yields kNotAvailable instead of a call through null.
    return function ? function(args...) : kNotAvailable;
  }

  void* const library_;
  TOpenEx openEx_ = nullptr;
  THandleOnly close_ = nullptr;
  TWithULong setBaudRate_ = nullptr;
  TDataCharacteristics setDataCharacteristics_ = nullptr;
  THandleOnly setDtr_ = nullptr;
  THandleOnly clrDtr_ = nullptr;
  THandleOnly setRts_ = nullptr;
  THandleOnly clrRts_ = nullptr;
  TUsbParameters setUsbParameters_ = nullptr;
  TTransfer write_ = nullptr;
  TTransfer read_ = nullptr;
  TULongOut getQueueStatus_ = nullptr;
  TWithULong purge_ = nullptr;
  TULongOut getModemStatus_ = nullptr;
  TEventNotification setEventNotification_ = nullptr;
  TStatus getStatus_ = nullptr;
};

// backendMutex guards backendInUse and whyNotD2xxLibrary; logged makes the log line appear only
// once per process.
std::mutex backendMutex;
TBackendPtr backendInUse;
std::string whyNotD2xxLibrary;
std::once_flag logged;

int ToInt(unsigned long value) {
  // Clamps to the int maximum so large counts never turn negative: 3000000000 becomes 2147483647.
  return static_cast<int>(std::min<unsigned long>(value, std::numeric_limits<int>::max()));
}

}  // namespace

void SignalEvent(TEventHandle& event) {
  // Var is set under the mutex before the signal, so a waiter that checks Var before waiting
  // cannot miss it; one waiter is woken.
  pthread_mutex_lock(&event.Mutex);
  event.Var = 1;
  pthread_cond_signal(&event.Cond);
  pthread_mutex_unlock(&event.Mutex);
}

std::string StatusText(FT_STATUS status) {
  switch (status) {
    case FT_OK:
      return "success";
    case FT_INVALID_HANDLE:
      return "invalid handle";
    case FT_DEVICE_NOT_FOUND:
      return "device not found";
    case FT_DEVICE_NOT_OPENED:
      return "device not opened";
    case FT_IO_ERROR:
      return "I/O error";
    case FT_INSUFFICIENT_RESOURCES:
      return "insufficient resources";
    case FT_INVALID_PARAMETER:
      return "invalid parameter";
    case FT_INVALID_BAUD_RATE:
      return "invalid baud rate";
    case FT_INVALID_ARGS:
      return "invalid arguments";
    case FT_NOT_SUPPORTED:
      return "not supported";
    case FT_OTHER_ERROR:
      return "other error";
    // This binding's own status for a missing library or function.
    case kNotAvailable:
      return "no D2XX library or function";
    default:
      // Statuses without a name give their number, e.g. "status 42".
      return "status " + std::to_string(status);
  }
}

std::string LibraryPath() {
  const char* path = std::getenv(kLibraryVariable);
  // The environment variable wins unless it is unset or empty.
  return path != nullptr && *path != '\0' ? path : "libftd2xx.so";
}

TBackendPtr LoadD2xxLibrary(const std::string& path, std::string& error) {
  ::dlerror();
  // RTLD_NOW resolves every symbol at load time; RTLD_LOCAL keeps them out of the global symbol
  // space.
  void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* reason = ::dlerror();
    // A fallback message in case dlerror gives nothing.
    error = reason != nullptr ? reason : path + ": cannot be loaded";
    return nullptr;
  }
  // The handle passes to TD2xxLibrary, which closes it when the last shared pointer goes.
  return std::make_shared<TD2xxLibrary>(library);
}

TBackendPtr Backend() {
  std::lock_guard lock(backendMutex);
  // Returns a copy of the shared pointer, so the caller keeps its backend alive even if SetBackend
  // replaces it.
  return backendInUse;
}

void SetBackend(TBackendPtr backend, std::string whyNotD2xx) {
  std::lock_guard lock(backendMutex);
  // Devices already open keep the backend they took at Open.
  backendInUse = std::move(backend);
  whyNotD2xxLibrary = std::move(whyNotD2xx);
}

std::string BackendName(const TBackendPtr& backend) {
  return backend ? backend->Name() : "no FTDI backend (neither libftd2xx.so nor ttyUSB)";
}

FT_STATUS FT_OpenEx(const TBackendPtr& backend, const std::string& serialNumber,
                    FT_HANDLE& handle) {
  handle = nullptr;
  // Runs on the first open attempt only, naming the backend passed in even when it is null; the
  // reason is read under backendMutex because SetBackend may change it.
  std::call_once(logged, [&] {
    std::string why;
    {
      std::lock_guard lock(backendMutex);
      why = whyNotD2xxLibrary;
    }
    std::clog << "FTDI devices: " << BackendName(backend)
              << (why.empty() ? "" : " (FTDI's library not used: " + why + ")") << "\n";
  });
  // Checked after logging, so a missing backend is still reported once.
  if (!backend) return kNotAvailable;
  // Zeroed and one byte longer than kSerialNumberLength, so the copied serial always ends in a
  // NUL; a longer serial is cut to kSerialNumberLength characters.
  char buffer[kSerialNumberLength + 1] = {};
  serialNumber.copy(buffer, kSerialNumberLength);  // the rest stays zero
  return backend->OpenEx(buffer, FT_OPEN_BY_SERIAL_NUMBER, &handle);
}

FT_STATUS FT_Close(const TBackendPtr& backend, FT_HANDLE handle) {
  return backend ? backend->Close(handle) : kNotAvailable;
}

FT_STATUS FT_SetBaudRate(const TBackendPtr& backend, FT_HANDLE handle, int rate) {
  if (!backend) return kNotAvailable;
  // Refused before conversion, since a negative int cast to unsigned long becomes a huge rate.
  if (rate < 0) return FT_INVALID_ARGS;
  return backend->SetBaudRate(handle, static_cast<unsigned long>(rate));
}

FT_STATUS FT_SetDataCharacteristics(const TBackendPtr& backend, FT_HANDLE handle,
                                    std::uint8_t dataBits, std::uint8_t stopBits,
                                    std::uint8_t parity) {
  return backend ? backend->SetDataCharacteristics(handle, dataBits, stopBits, parity)
                 : kNotAvailable;
}

FT_STATUS FT_SetDtr(const TBackendPtr& backend, FT_HANDLE handle) {
  return backend ? backend->SetDtr(handle) : kNotAvailable;
}

FT_STATUS FT_ClrDtr(const TBackendPtr& backend, FT_HANDLE handle) {
  return backend ? backend->ClrDtr(handle) : kNotAvailable;
}

FT_STATUS FT_SetRts(const TBackendPtr& backend, FT_HANDLE handle) {
  return backend ? backend->SetRts(handle) : kNotAvailable;
}

FT_STATUS FT_ClrRts(const TBackendPtr& backend, FT_HANDLE handle) {
  return backend ? backend->ClrRts(handle) : kNotAvailable;
}

FT_STATUS FT_SetUSBParameters(const TBackendPtr& backend, FT_HANDLE handle, int inSize,
                              int outSize) {
  if (!backend) return kNotAvailable;
  if (inSize < 0 || outSize < 0) return FT_INVALID_ARGS;
  return backend->SetUSBParameters(handle, static_cast<unsigned long>(inSize),
                                   static_cast<unsigned long>(outSize));
}

FT_STATUS FT_Write(const TBackendPtr& backend, FT_HANDLE handle, const char* data, int length,
                   int& written) {
  // Zeroed first, so written reads 0 after any early return.
  written = 0;
  if (!backend) return kNotAvailable;
  if (length < 0) return FT_INVALID_ARGS;
  unsigned long count = 0;
  // The library's buffer argument is not const, though it only reads it.
  const FT_STATUS status =
      backend->Write(handle, const_cast<char*>(data), static_cast<unsigned long>(length), &count);
  // The count is clamped into an int through ToInt.
  written = ToInt(count);
  return status;
}

FT_STATUS FT_Read(const TBackendPtr& backend, FT_HANDLE handle, char* buffer, int length,
                  int& read) {
  read = 0;
  if (!backend) return kNotAvailable;
  if (length < 0) return FT_INVALID_ARGS;
  unsigned long count = 0;
  const FT_STATUS status =
      backend->Read(handle, buffer, static_cast<unsigned long>(length), &count);
  // Never more than was asked for, whatever a library reports.
  read = std::min(ToInt(count), length);
  return status;
}

FT_STATUS FT_GetQueueStatus(const TBackendPtr& backend, FT_HANDLE handle, int& rxBytes) {
  rxBytes = 0;
  if (!backend) return kNotAvailable;
  unsigned long count = 0;
  const FT_STATUS status = backend->GetQueueStatus(handle, &count);
  // A library count above the int maximum arrives as that maximum.
  rxBytes = ToInt(count);
  return status;
}

FT_STATUS FT_Purge(const TBackendPtr& backend, FT_HANDLE handle, unsigned long mask) {
  return backend ? backend->Purge(handle, mask) : kNotAvailable;
}

FT_STATUS FT_GetModemStatus(const TBackendPtr& backend, FT_HANDLE handle, unsigned long& status) {
  status = 0;
  // Zeroed first, so status reads 0 when there is no backend.
  return backend ? backend->GetModemStatus(handle, &status) : kNotAvailable;
}

FT_STATUS FT_SetEventNotification(const TBackendPtr& backend, FT_HANDLE handle, unsigned long mask,
                                  TEventHandle* event) {
  return backend ? backend->SetEventNotification(handle, mask, event) : kNotAvailable;
}

FT_STATUS FT_GetStatus(const TBackendPtr& backend, FT_HANDLE handle, int& rxBytes, int& txBytes,
                       unsigned long& eventStatus) {
  // All three outputs read 0 after an early return.
  rxBytes = txBytes = 0;
  eventStatus = 0;
  if (!backend) return kNotAvailable;
  unsigned long rx = 0;
  unsigned long tx = 0;
  const FT_STATUS status = backend->GetStatus(handle, &rx, &tx, &eventStatus);
  // Each count is clamped into an int through ToInt.
  rxBytes = ToInt(rx);
  txBytes = ToInt(tx);
  return status;
}

}  // namespace uFTDIDeviceUtils
