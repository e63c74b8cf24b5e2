#pragma once
// The fake D2XX library (FakeFtd2xx.cpp) from the test's side: loads it as the FTDI binding's
// backend for one scope and reaches its control functions. The library keeps one state for
// the process, which the scope resets.

#include <dlfcn.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "providers/uFTDIDeviceUtils.h"

namespace testsupport {

class TFakeFtd2xx {
 public:
  using TWriteHook = void (*)(void* context, const char* data, unsigned long length);

  // path: the fake's shared object (DOVELA_FAKE_FTD2XX, or the variant without FT_Purge).
  explicit TFakeFtd2xx(const std::string& serials = "FT123456",
                       const std::string& path = DOVELA_FAKE_FTD2XX) {
    std::string error;
    backend_ = uFTDIDeviceUtils::LoadD2xxLibrary(path, error);
    if (!backend_) throw std::runtime_error("cannot load the fake D2XX library: " + error);
    // The same object, held once more for the control functions.
    library_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library_ == nullptr) throw std::runtime_error("cannot reach the fake D2XX library");
    Bind(reset_, "FakeFtd2xx_Reset");
    Bind(setLoopback_, "FakeFtd2xx_SetLoopback");
    Bind(setWriteHook_, "FakeFtd2xx_SetWriteHook");
    Bind(arrive_, "FakeFtd2xx_Arrive");
    Bind(unplug_, "FakeFtd2xx_Unplug");
    Bind(failNext_, "FakeFtd2xx_FailNext");
    Bind(callLog_, "FakeFtd2xx_CallLog");
    Bind(isOpen_, "FakeFtd2xx_IsOpen");
    reset_(serials.c_str());
    uFTDIDeviceUtils::SetBackend(backend_);
  }
  ~TFakeFtd2xx() {
    uFTDIDeviceUtils::SetBackend(nullptr);
    setWriteHook_(nullptr, nullptr);
    backend_.reset();
    ::dlclose(library_);
  }
  TFakeFtd2xx(const TFakeFtd2xx&) = delete;
  TFakeFtd2xx& operator=(const TFakeFtd2xx&) = delete;

  const uFTDIDeviceUtils::TBackendPtr& Backend() const { return backend_; }
  void SetLoopback(bool on) { setLoopback_(on ? 1 : 0); }
  void SetWriteHook(TWriteHook hook, void* context) { setWriteHook_(hook, context); }
  void Inject(const std::string& bytes) { arrive_(bytes.data(), bytes.size(), -1); }
  void SetModemStatus(unsigned long status) { arrive_("", 0, static_cast<long>(status)); }
  // Bytes and a new modem status in one driver event.
  void Arrive(const std::string& bytes, unsigned long status) {
    arrive_(bytes.data(), bytes.size(), static_cast<long>(status));
  }
  void Unplug() { unplug_(); }
  void FailNext(const std::string& function, unsigned int status) {
    failNext_(function.c_str(), status);
  }
  bool IsOpen() { return isOpen_() != 0; }
  // The calls so far, polling calls left out.
  std::vector<std::string> Calls() {
    std::string text(callLog_(nullptr, 0) + 1, '\0');
    callLog_(text.data(), text.size());
    text.resize(text.size() - 1);
    std::vector<std::string> calls;
    std::stringstream lines(text);
    for (std::string line; std::getline(lines, line);) calls.push_back(line);
    return calls;
  }

 private:
  template <class F>
  void Bind(F& function, const char* name) {
    function = reinterpret_cast<F>(::dlsym(library_, name));
    if (function == nullptr) throw std::runtime_error(std::string("the fake lacks ") + name);
  }

  uFTDIDeviceUtils::TBackendPtr backend_;
  void* library_ = nullptr;
  void (*reset_)(const char*) = nullptr;
  void (*setLoopback_)(int) = nullptr;
  void (*setWriteHook_)(TWriteHook, void*) = nullptr;
  void (*arrive_)(const char*, unsigned long, long) = nullptr;
  void (*unplug_)() = nullptr;
  void (*failNext_)(const char*, unsigned int) = nullptr;
  unsigned long (*callLog_)(char*, unsigned long) = nullptr;
  int (*isOpen_)() = nullptr;
};

}  // namespace testsupport
