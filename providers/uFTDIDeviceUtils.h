#pragma once
// The D2XX binding: the calls of FTDI's D2XX library that the FTDI device layer makes, each
// under its D2XX name, answered by one backend for the whole process:
// - FTDI's own library, libftd2xx.so, loaded with dlopen (LoadD2xxLibrary), or
// - the kernel's ftdi_sio driver, through the device's ttyUSB node (uFTDITty), for systems
//   without the library (it is not part of Debian).
// Every call returns a D2XX status: 0 for success, the library's own codes, and two of this
// binding: kNotAvailable (65535) when there is no backend or the backend lacks the function,
// and FT_INVALID_ARGS (16) for a negative length, size or baud rate; in both cases nothing is
// called. The declarations are written here from what the layer needs.
//
// Threads: the calls may come from any thread; one device's calls are serialised by its
// owner (the FTDI device core). Setting the backend never pulls it from under a device that
// holds it: a device keeps the backend it opened with until it closes.

#include <pthread.h>

#include <cstdint>
#include <memory>
#include <string>

namespace uFTDIDeviceUtils {

using FT_STATUS = std::uint32_t;
using FT_HANDLE = void*;

// D2XX statuses.
inline constexpr FT_STATUS FT_OK = 0;
inline constexpr FT_STATUS FT_INVALID_HANDLE = 1;
inline constexpr FT_STATUS FT_DEVICE_NOT_FOUND = 2;
inline constexpr FT_STATUS FT_DEVICE_NOT_OPENED = 3;
inline constexpr FT_STATUS FT_IO_ERROR = 4;
inline constexpr FT_STATUS FT_INSUFFICIENT_RESOURCES = 5;
inline constexpr FT_STATUS FT_INVALID_PARAMETER = 6;
inline constexpr FT_STATUS FT_INVALID_BAUD_RATE = 7;
inline constexpr FT_STATUS FT_INVALID_ARGS = 16;
inline constexpr FT_STATUS FT_NOT_SUPPORTED = 17;
inline constexpr FT_STATUS FT_OTHER_ERROR = 18;
// This binding's: no library, or no such function in it.
inline constexpr FT_STATUS kNotAvailable = 65535;

inline constexpr unsigned long FT_OPEN_BY_SERIAL_NUMBER = 1;
inline constexpr unsigned long FT_PURGE_RX = 1;
inline constexpr unsigned long FT_PURGE_TX = 2;
inline constexpr unsigned long FT_EVENT_RXCHAR = 1;
inline constexpr unsigned long FT_EVENT_MODEM_STATUS = 2;
// Bits of the modem status word.
inline constexpr unsigned long kModemCts = 0x10;
inline constexpr unsigned long kModemDsr = 0x20;
inline constexpr unsigned long kModemRi = 0x40;
inline constexpr unsigned long kModemDcd = 0x80;
// D2XX serial numbers have at most 16 bytes; the open call gets them zero-terminated.
inline constexpr std::size_t kSerialNumberLength = 16;

// What the driver signals on Linux when an event of the notification mask occurs: it locks
// Mutex, signals Cond and unlocks. The layout (condition variable, mutex, an int) is the one
// the library expects for its EVENT_HANDLE argument. This system's own backends also set Var
// before they signal, so a signal that comes while the waiter is busy is not lost; the
// waiter clears it. With the library a lost signal waits for the next pass.
struct TEventHandle {
  pthread_cond_t Cond;
  pthread_mutex_t Mutex;
  int Var;
};
// Sets Var and signals, as this system's backends do.
void SignalEvent(TEventHandle& event);

// "device not found", "I/O error", ... for a status; its number for others.
std::string StatusText(FT_STATUS status);

// The calls as one backend answers them, unchecked. Counts and sizes are unsigned long: wide
// enough whether the library declares them 32 or 64 bits wide (out values are zeroed first,
// so a 32-bit write into them reads back right on this little-endian platform).
class IFtdiBackend {
 public:
  virtual ~IFtdiBackend() = default;
  // "the D2XX library (libftd2xx.so)", "the kernel's ftdi_sio driver (ttyUSB)".
  virtual std::string Name() const = 0;
  // Why the calling thread's last failing call failed, beyond its status (a path, an errno
  // text); empty when the backend cannot say.
  virtual std::string LastFailure() const { return {}; }

  virtual FT_STATUS OpenEx(void* serialNumber, unsigned long flags, FT_HANDLE* handle) = 0;
  virtual FT_STATUS Close(FT_HANDLE handle) = 0;
  virtual FT_STATUS SetBaudRate(FT_HANDLE handle, unsigned long rate) = 0;
  virtual FT_STATUS SetDataCharacteristics(FT_HANDLE handle, unsigned char wordLength,
                                           unsigned char stopBits, unsigned char parity) = 0;
  virtual FT_STATUS SetDtr(FT_HANDLE handle) = 0;
  virtual FT_STATUS ClrDtr(FT_HANDLE handle) = 0;
  virtual FT_STATUS SetRts(FT_HANDLE handle) = 0;
  virtual FT_STATUS ClrRts(FT_HANDLE handle) = 0;
  virtual FT_STATUS SetUSBParameters(FT_HANDLE handle, unsigned long inSize,
                                     unsigned long outSize) = 0;
  virtual FT_STATUS Write(FT_HANDLE handle, void* data, unsigned long length,
                          unsigned long* written) = 0;
  virtual FT_STATUS Read(FT_HANDLE handle, void* buffer, unsigned long length,
                         unsigned long* read) = 0;
  virtual FT_STATUS GetQueueStatus(FT_HANDLE handle, unsigned long* rxBytes) = 0;
  virtual FT_STATUS Purge(FT_HANDLE handle, unsigned long mask) = 0;
  virtual FT_STATUS GetModemStatus(FT_HANDLE handle, unsigned long* status) = 0;
  virtual FT_STATUS SetEventNotification(FT_HANDLE handle, unsigned long mask, void* event) = 0;
  virtual FT_STATUS GetStatus(FT_HANDLE handle, unsigned long* rxBytes, unsigned long* txBytes,
                              unsigned long* eventStatus) = 0;
};
using TBackendPtr = std::shared_ptr<IFtdiBackend>;

// Where the library is looked for: $DOVELA_FTD2XX when set, else "libftd2xx.so" through the
// loader's search path.
inline constexpr const char* kLibraryVariable = "DOVELA_FTD2XX";
std::string LibraryPath();
// Loads the library at path; nullptr, with the loader's reason in error, when it cannot. A
// function the library lacks answers kNotAvailable. The library is unloaded when the last
// holder of the backend lets go.
TBackendPtr LoadD2xxLibrary(const std::string& path, std::string& error);

// The process-wide backend; nullptr when there is none (every call answers kNotAvailable).
TBackendPtr Backend();
// Replaces it; the old one stays alive for the devices that still hold it. whyNotD2xx: the
// loader's reason when FTDI's library was tried and could not be used; the first open's log
// line gives it, so a user who installed the library learns why it is not in use.
void SetBackend(TBackendPtr backend, std::string whyNotD2xx = {});
// The name of the backend in use, or "no FTDI backend (neither libftd2xx.so nor ttyUSB)".
std::string BackendName(const TBackendPtr& backend);

// The binding's calls. A null backend gives kNotAvailable; negative lengths and rates give
// FT_INVALID_ARGS. FT_OpenEx cuts the serial number to 16 bytes, zero-terminated in a
// 17-byte buffer, and opens by serial number; the first open of the process logs the
// backend in use once.
FT_STATUS FT_OpenEx(const TBackendPtr& backend, const std::string& serialNumber, FT_HANDLE& handle);
FT_STATUS FT_Close(const TBackendPtr& backend, FT_HANDLE handle);
FT_STATUS FT_SetBaudRate(const TBackendPtr& backend, FT_HANDLE handle, int rate);
FT_STATUS FT_SetDataCharacteristics(const TBackendPtr& backend, FT_HANDLE handle,
                                    std::uint8_t dataBits, std::uint8_t stopBits,
                                    std::uint8_t parity);
FT_STATUS FT_SetDtr(const TBackendPtr& backend, FT_HANDLE handle);
FT_STATUS FT_ClrDtr(const TBackendPtr& backend, FT_HANDLE handle);
FT_STATUS FT_SetRts(const TBackendPtr& backend, FT_HANDLE handle);
FT_STATUS FT_ClrRts(const TBackendPtr& backend, FT_HANDLE handle);
FT_STATUS FT_SetUSBParameters(const TBackendPtr& backend, FT_HANDLE handle, int inSize,
                              int outSize);
FT_STATUS FT_Write(const TBackendPtr& backend, FT_HANDLE handle, const char* data, int length,
                   int& written);
FT_STATUS FT_Read(const TBackendPtr& backend, FT_HANDLE handle, char* buffer, int length,
                  int& read);
FT_STATUS FT_GetQueueStatus(const TBackendPtr& backend, FT_HANDLE handle, int& rxBytes);
FT_STATUS FT_Purge(const TBackendPtr& backend, FT_HANDLE handle, unsigned long mask);
FT_STATUS FT_GetModemStatus(const TBackendPtr& backend, FT_HANDLE handle, unsigned long& status);
FT_STATUS FT_SetEventNotification(const TBackendPtr& backend, FT_HANDLE handle, unsigned long mask,
                                  TEventHandle* event);
FT_STATUS FT_GetStatus(const TBackendPtr& backend, FT_HANDLE handle, int& rxBytes, int& txBytes,
                       unsigned long& eventStatus);

}  // namespace uFTDIDeviceUtils
