/*
 * The kernel-driver backend of the D2XX binding: it finds FTDI devices under sysfs, matches a D2XX
 * serial number (with a port letter for chips with several ports) to a ttyUSB node, and answers
 * the binding's calls on that tty. OpenEx lists the devices afresh, opens the matching tty and
 * starts a TPort, whose reader thread moves bytes into a bounded queue and signals the registered
 * event, as its modem line watcher does too. Handles are numbers keyed into ports_, so each call
 * looks its port up under mutex_ and holds it by shared_ptr while it works. Failure reasons go to
 * a per-thread text that LastFailure returns.
 */
#include "providers/uFTDITty.h"

#include <poll.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "ci/uFileUtils.h"
#include "ci/uStrUtils.h"
#include "ci/uThreadUtils.h"

namespace uFTDITty {

namespace fs = std::filesystem;
namespace ftd = uFTDIDeviceUtils;
using ftd::FT_STATUS;

namespace {

// Per thread, so one thread's failure reason is not overwritten by another's; OpenEx clears it
// first, the other calls only set it when they fail.
thread_local std::string lastFailure;

// Returns the status unchanged so a call can end with return Fail(...).
FT_STATUS Fail(FT_STATUS status, std::string why) {
  lastFailure = std::move(why);
  return status;
}

// A small sysfs attribute without its line end; empty when missing.
std::string Attribute(const fs::path& file) {
  std::string text;
  std::string error;
  // A read failure gives the empty string; trailing newlines, carriage returns and spaces are cut,
  // so "abc \n" becomes "abc".
  if (!uFileUtils::ReadWholeFile(file, text, error)) return {};
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  return text;
}

// The ttyUSBn entries of one USB interface folder.
std::vector<std::string> InterfaceTtys(const fs::path& interfaceDir) {
  std::vector<std::string> ttys;
  std::error_code ec;
  // A folder that cannot be opened sets ec and the loop yields nothing, so the list is empty.
  for (const auto& entry : fs::directory_iterator(interfaceDir, ec)) {
    const std::string name = entry.path().filename().string();
    // rfind with position 0 only tests for the "ttyUSB" prefix.
    if (name.rfind("ttyUSB", 0) == 0) ttys.push_back(name);
  }
  // Sorted as strings.
  std::sort(ttys.begin(), ttys.end());
  return ttys;
}

// Maps the errno of a failed tty open: a missing node becomes not found, a refused or busy one not
// opened, and anything else an I/O error.
FT_STATUS OpenStatus(int err) {
  switch (err) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
      return ftd::FT_DEVICE_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EBUSY:
      return ftd::FT_DEVICE_NOT_OPENED;
    default:
      return ftd::FT_IO_ERROR;
  }
}

}  // namespace

// A missing devices folder sets ec and gives an empty list. Each entry gets a sort key, the device
// name alone or name "/" interface number, and the final list follows these keys, not the order
// the directory returns.
std::vector<TFtdiTty> ListFtdiTtys(const fs::path& sysfsRoot) {
  std::vector<std::pair<std::string, TFtdiTty>> found;  // sort key, entry
  std::error_code ec;
  const fs::path devices = sysfsRoot / "bus" / "usb" / "devices";
  for (const auto& entry : fs::directory_iterator(devices, ec)) {
    const std::string name = entry.path().filename().string();
    // Interfaces ("1-2:1.0") and root hubs are listed beside the devices.
    if (name.find(':') != std::string::npos) continue;
    const fs::path& dir = entry.path();
    if (!uStrUtils::EqualsIgnoreAsciiCase(Attribute(dir / "idVendor"), kFtdiVendor)) continue;
    const std::string serial = Attribute(dir / "serial");
    // One tty per interface, in interface order.
    std::vector<std::pair<std::string, std::string>> ports;  // interface key, tty
    std::error_code ec2;
    for (const auto& sub : fs::directory_iterator(dir, ec2)) {
      const std::string subName = sub.path().filename().string();
      // Only subfolders named "<device>:..." are this device's interfaces, e.g. "1-2:1.0" for
      // device "1-2".
      if (subName.rfind(name + ":", 0) != 0) continue;
      std::string number = Attribute(sub.path() / "bInterfaceNumber");
      // Without bInterfaceNumber the folder name stands in, so the port still sorts.
      if (number.empty()) number = subName;
      for (const std::string& tty : InterfaceTtys(sub.path())) ports.emplace_back(number, tty);
    }
    // Pairs sort by interface number text first, then by tty name.
    std::sort(ports.begin(), ports.end());
    if (ports.empty()) {
      // A device with no tty is still listed, with an empty Tty, so OpenEx can tell "not bound"
      // from "not attached".
      found.push_back({name, {serial, {}}});
      continue;
    }
    // Serial "ABC" with two ports gives "ABCA" and "ABCB"; one port keeps "ABC". The index is
    // clamped at 25, so the 27th port and later all get 'Z'.
    for (std::size_t i = 0; i < ports.size(); ++i) {
      // D2XX names the ports of a chip with several by letters after the serial number.
      const std::string d2xxSerial =
          ports.size() == 1 ? serial
                            : serial + static_cast<char>('A' + std::min<std::size_t>(i, 25));
      found.push_back({name + "/" + ports[i].first, {d2xxSerial, ports[i].second}});
    }
  }
  // Compares keys only; the entries themselves need no ordering.
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<TFtdiTty> list;
  list.reserve(found.size());
  for (auto& [key, tty] : found) list.push_back(std::move(tty));
  return list;
}

// ---- one open tty

class TTtyFtdiBackend::TPort {
 public:
  // Does not open the tty: OpenEx opens it, then calls Start.
  explicit TPort(std::shared_ptr<uSerialTty::IModemLines> lines) : tty(std::move(lines)) {}
  // Releasing the last holder of a port thus stops its threads and closes its tty.
  ~TPort() { Stop(); }
  TPort(const TPort&) = delete;
  TPort& operator=(const TPort&) = delete;

  // Needs an open tty, since both the reader and the watcher use its descriptor; the watcher calls
  // Signal when a modem line changes.
  void Start() {
    reader_ = std::thread([this] { ReadLoop(); });
    watcher_ = std::make_unique<uSerialTty::TModemLineWatcher>(tty.ModemLines(), tty.Fd(),
                                                               [this] { Signal(); });
  }
  // stop_ is set before the wake so the woken reader sees it; the reader is joined before the
  // watcher and the tty go, so neither thread uses a closed descriptor.
  void Stop() {
    stop_ = true;
    wake_.Signal();
    if (reader_.joinable()) reader_.join();
    watcher_.reset();
    tty.Close();
  }
  // Tells the registered event, as the library's driver does.
  void Signal() {
    // Under mutex, so SetEventNotification cannot swap or clear event while it is signalled.
    std::lock_guard lock(mutex);
    if (event != nullptr) ftd::SignalEvent(*event);
  }
  // After Read took bytes from a full queue.
  void Resume() { wake_.Signal(); }

  uSerialTty::TSerialTty tty;
  uSerialTty::TLineSettings settings;
  std::mutex mutex;  // guards the fields below
  // Bytes read from the tty and not yet taken by Read; at kQueueLimit the reader stops asking for
  // input.
  std::string queue;
  int gone = 0;  // the errno that ended the reading
  // Not owned: set by SetEventNotification, nullptr when the mask is zero.
  ftd::TEventHandle* event = nullptr;

 private:
  // Blocks in poll without a timeout on the tty and on wake_. With a full queue it asks for no
  // input, yet poll still reports a hangup or error on the tty, so a lost device is noticed.
  void ReadLoop() {
    uThreadUtils::SetCurrentThreadName("FTDI tty reader");
    char buffer[4096];
    while (!stop_) {
      bool room = false;
      {
        std::lock_guard lock(mutex);
        room = queue.size() < kQueueLimit;
      }
      pollfd fds[2] = {{tty.Fd(), static_cast<short>(room ? POLLIN : 0), 0},
                       {wake_.Fd(), POLLIN, 0}};
      // An interrupted poll is retried; any other poll error ends the reading.
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        Gone(errno);
        return;
      }
      // Drained so the same wake does not make every later poll return at once.
      if (fds[1].revents != 0) wake_.Drain();
      if (stop_) return;
      // A wake alone, e.g. from Resume, loops back to recheck the room in the queue.
      if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      // A negative result is taken as a negated errno.
      const ssize_t got = tty.ReadSome(buffer, sizeof buffer);
      if (got > 0) {
        {
          std::lock_guard lock(mutex);
          queue.append(buffer, static_cast<std::size_t>(got));
        }
        // Called after the lock is released, since Signal takes the same non-recursive mutex.
        Signal();
      } else if (got < 0 && got != -EINTR && got != -EAGAIN) {
        Gone(static_cast<int>(-got));
        return;
      } else if (got == 0 && (fds[0].revents & (POLLHUP | POLLERR)) != 0) {
        Gone(EIO);  // hung up with nothing to read
        return;
      }
    }
  }
  // The reader returns after this; callers find err through Read, GetStatus or GetModemStatus once
  // woken by the signal.
  void Gone(int err) {
    {
      std::lock_guard lock(mutex);
      gone = err;
    }
    Signal();
  }

  // The second descriptor of the reader's poll; Stop and Resume signal it.
  uSerialTty::TWakeFd wake_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
  std::unique_ptr<uSerialTty::TModemLineWatcher> watcher_;
};

// ---- TTtyFtdiBackend

TTtyFtdiBackend::TTtyFtdiBackend(fs::path sysfsRoot, fs::path devRoot, TModemLinesFactory lines)
    : sysfsRoot_(std::move(sysfsRoot)), devRoot_(std::move(devRoot)), lines_(std::move(lines)) {}

// Ports are taken out under the lock and released outside it, so joining their threads does not
// hold mutex_; a port still held by a call in progress stops when that call lets go.
TTtyFtdiBackend::~TTtyFtdiBackend() {
  std::map<std::uintptr_t, std::shared_ptr<TPort>> ports;
  {
    std::lock_guard lock(mutex_);
    ports.swap(ports_);
  }
  ports.clear();  // each stops its threads and closes its tty
}

std::string TTtyFtdiBackend::LastFailure() const {
  return lastFailure;
}

// Returns a shared_ptr copy, so a Close on another thread cannot destroy the port during the call;
// an unknown handle gives nullptr.
std::shared_ptr<TTtyFtdiBackend::TPort> TTtyFtdiBackend::Find(FT_HANDLE handle) {
  std::lock_guard lock(mutex_);
  const auto it = ports_.find(reinterpret_cast<std::uintptr_t>(handle));
  return it == ports_.end() ? nullptr : it->second;
}

FT_STATUS TTtyFtdiBackend::OpenEx(void* serialNumber, unsigned long flags, FT_HANDLE* handle) {
  lastFailure.clear();
  if (handle == nullptr || serialNumber == nullptr || flags != ftd::FT_OPEN_BY_SERIAL_NUMBER)
    return Fail(ftd::FT_INVALID_PARAMETER, "only an open by serial number is possible");
  *handle = nullptr;
  // strnlen reads at most 16 bytes, so the buffer needs no terminator within them.
  const std::string serial(
      static_cast<const char*>(serialNumber),
      ::strnlen(static_cast<const char*>(serialNumber), ftd::kSerialNumberLength));
  // Listed on each open, so a device attached after the backend was made is found.
  const std::vector<TFtdiTty> ttys = ListFtdiTtys(sysfsRoot_);
  const auto it = std::find_if(ttys.begin(), ttys.end(),
                               [&](const TFtdiTty& t) { return t.SerialNumber == serial; });
  const std::string where = (sysfsRoot_ / "bus" / "usb" / "devices").string();
  if (it == ttys.end()) {
    std::string known;
    for (const TFtdiTty& t : ttys) known += (known.empty() ? "" : ", ") + t.SerialNumber;
    return Fail(ftd::FT_DEVICE_NOT_FOUND,
                "no FTDI device (vendor " + std::string(kFtdiVendor) + ") with serial number \"" +
                    serial + "\" in " + where +
                    (known.empty() ? "; none is attached" : "; attached: " + known));
  }
  // The device is attached but no tty was bound to it.
  if (it->Tty.empty())
    return Fail(ftd::FT_DEVICE_NOT_FOUND,
                "the FTDI device \"" + serial +
                    "\" has no ttyUSB: the kernel's ftdi_sio driver is not bound to it "
                    "(sudo modprobe ftdi_sio)");
  const std::string path = (devRoot_ / it->Tty).string();
  // The factory, when set, gives the modem lines; otherwise the kernel's are used.
  auto port = std::make_shared<TPort>(lines_ ? lines_() : uSerialTty::KernelModemLines());
  try {
    port->tty.Open(path, port->settings, true, true);
    port->Start();
  } catch (const uSerialTty::ETtyError& e) {
    // If Start throws after the tty opened, port is destroyed on return and its destructor stops
    // and closes it.
    return Fail(OpenStatus(e.Code()), e.what());
  } catch (const std::exception& e) {
    // Any other exception, such as a thread that cannot start, counts as lacking resources.
    return Fail(ftd::FT_INSUFFICIENT_RESOURCES, path + ": " + e.what());
  }
  std::lock_guard lock(mutex_);
  // The port is registered only after it started, so a failed open leaves no entry.
  const std::uintptr_t id = nextHandle_++;
  ports_[id] = std::move(port);
  // An opaque number, never dereferenced: a stale handle finds nothing.
  *handle = reinterpret_cast<FT_HANDLE>(id);  // NOLINT(performance-no-int-to-ptr)
  return ftd::FT_OK;
}

// The entry is removed under the lock and stopped outside it; a second Close with the same handle
// gives FT_INVALID_HANDLE.
FT_STATUS TTtyFtdiBackend::Close(FT_HANDLE handle) {
  std::shared_ptr<TPort> port;
  {
    std::lock_guard lock(mutex_);
    const auto it = ports_.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == ports_.end()) return ftd::FT_INVALID_HANDLE;
    port = std::move(it->second);
    ports_.erase(it);
  }
  port->Stop();
  return ftd::FT_OK;
}

FT_STATUS TTtyFtdiBackend::SetBaudRate(FT_HANDLE handle, unsigned long rate) {
  const auto port = Find(handle);
  if (!port) return ftd::FT_INVALID_HANDLE;
  // The upper bound can only be passed where unsigned long is 64 bits wide; it keeps the cast to
  // 32 bits exact.
  if (rate == 0 || rate > 0xFFFFFFFFUL)
    return Fail(ftd::FT_INVALID_BAUD_RATE, std::to_string(rate) + " baud is no rate");
  uSerialTty::TLineSettings settings = port->settings;
  settings.BaudRate = static_cast<std::uint32_t>(rate);
  try {
    port->tty.Apply(settings);
  } catch (const uSerialTty::ETtyError& e) {
    return Fail(ftd::FT_INVALID_BAUD_RATE, e.what());
  }
  // Stored only after Apply succeeded, so a refused rate leaves the earlier settings as the base
  // for later changes.
  port->settings = settings;
  return ftd::FT_OK;
}

FT_STATUS TTtyFtdiBackend::SetDataCharacteristics(FT_HANDLE handle, unsigned char wordLength,
                                                  unsigned char stopBits, unsigned char parity) {
  using uSerialTty::TParity;
  using uSerialTty::TStopBits;
  const auto port = Find(handle);
  if (!port) return ftd::FT_INVALID_HANDLE;
  uSerialTty::TLineSettings settings = port->settings;
  static constexpr TParity kParities[] = {TParity::None, TParity::Odd, TParity::Even, TParity::Mark,
                                          TParity::Space};
  static constexpr TStopBits kStopBits[] = {TStopBits::One, TStopBits::OneAndHalf, TStopBits::Two};
  // wordLength 5 to 8; stopBits and parity are indexes into the tables above, so (8, 0, 2) gives 8
  // data bits, one stop bit and even parity.
  if (wordLength < 5 || wordLength > 8 || stopBits > 2 || parity > 4)
    return Fail(ftd::FT_INVALID_PARAMETER,
                "no such frame: " + std::to_string(wordLength) + " data bits, stop bits value " +
                    std::to_string(stopBits) + ", parity value " + std::to_string(parity));
  settings.DataBits = wordLength;
  settings.StopBits = kStopBits[stopBits];
  settings.Parity = kParities[parity];
  try {
    port->tty.Apply(settings);
  } catch (const uSerialTty::ETtyError& e) {
    return Fail(ftd::FT_INVALID_PARAMETER, e.what());
  }
  port->settings = settings;
  return ftd::FT_OK;
}

// Shared by the four DTR and RTS calls.
FT_STATUS TTtyFtdiBackend::SetLine(FT_HANDLE handle, uSerialTty::TLine line, bool on) {
  const auto port = Find(handle);
  if (!port) return ftd::FT_INVALID_HANDLE;
  try {
    port->tty.SetLine(line, on);
  } catch (const uSerialTty::ETtyError& e) {
    return Fail(ftd::FT_IO_ERROR, e.what());
  }
  return ftd::FT_OK;
}

FT_STATUS TTtyFtdiBackend::SetDtr(FT_HANDLE handle) {
  return SetLine(handle, uSerialTty::kLineDtr, true);
}

FT_STATUS TTtyFtdiBackend::ClrDtr(FT_HANDLE handle) {
  return SetLine(handle, uSerialTty::kLineDtr, false);
}

FT_STATUS TTtyFtdiBackend::SetRts(FT_HANDLE handle) {
  return SetLine(handle, uSerialTty::kLineRts, true);
}

FT_STATUS TTtyFtdiBackend::ClrRts(FT_HANDLE handle) {
  return SetLine(handle, uSerialTty::kLineRts, false);
}

FT_STATUS TTtyFtdiBackend::SetUSBParameters(FT_HANDLE handle, unsigned long /*inSize*/,
                                            unsigned long /*outSize*/) {
  // The sizes are ignored; only the handle is checked.
  return Find(handle) ? ftd::FT_OK : ftd::FT_INVALID_HANDLE;
}

FT_STATUS TTtyFtdiBackend::Write(FT_HANDLE handle, void* data, unsigned long length,
                                 unsigned long* written) {
  *written = 0;
  const auto port = Find(handle);
  if (!port) return ftd::FT_INVALID_HANDLE;
  const char* bytes = static_cast<const char*>(data);
  // One deadline for the whole call, not per chunk.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWriteTimeoutMs);
  while (*written < length) {
    const ssize_t n = port->tty.WriteSome(bytes + *written, length - *written);
    if (n > 0) {
      *written += static_cast<unsigned long>(n);
      continue;
    }
    // EAGAIN and EINTR are waited out; any other error fails with *written holding the bytes
    // already sent.
    if (n < 0 && n != -EAGAIN && n != -EINTR)
      return Fail(ftd::FT_IO_ERROR,
                  port->tty.Path() + ": write: " + uSerialTty::ErrnoText(static_cast<int>(-n)));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return Fail(ftd::FT_IO_ERROR, port->tty.Path() + ": the device took no data for " +
                                        std::to_string(kWriteTimeoutMs) + " ms");
    pollfd p{port->tty.Fd(), POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
  }
  return ftd::FT_OK;
}

// Never blocks: it takes at most length bytes of the queue, so with 10 queued and length 4 it
// reads 4 and leaves 6. A failure is reported only once the queue is empty, so bytes read before
// it are delivered first.
FT_STATUS TTtyFtdiBackend::Read(FT_HANDLE handle, void* buffer, unsigned long length,
                                unsigned long* read) {
  *read = 0;
  const auto port = Find(handle);
  if (!port) return ftd::FT_INVALID_HANDLE;
  bool wasFull = false;
  {
    std::lock_guard lock(port->mutex);
    if (port->queue.empty() && port->gone != 0)
      return Fail(ftd::FT_IO_ERROR,
                  port->tty.Path() + ": read: " + uSerialTty::ErrnoText(port->gone));
    // A full queue had stopped the reader asking for input; Resume wakes it to see the room.
    wasFull = port->queue.size() >= kQueueLimit;
    const std::size_t n = std::min<std::size_t>(length, port->queue.size());
    std::memcpy(buffer, port->queue.data(), n);
    port->queue.erase(0, n);
    *read = n;
  }
  if (wasFull) port->Resume();
  return ftd::FT_OK;
}

// The transmit count and events are read and dropped.
FT_STATUS TTtyFtdiBackend::GetQueueStatus(FT_HANDLE handle, unsigned long* rxBytes) {
  unsigned long tx = 0;
  unsigned long events = 0;
  return GetStatus(handle, rxBytes, &tx, &events);
}

FT_STATUS TTtyFtdiBackend::Purge(FT_HANDLE handle, unsigned long mask) {
  const auto port = Find(handle);
  if (!port) return ftd::FT_INVALID_HANDLE;
  // The local queue is cleared too, since bytes already read from the tty are beyond the kernel's
  // purge.
  if ((mask & ftd::FT_PURGE_RX) != 0) {
    std::lock_guard lock(port->mutex);
    port->queue.clear();
  }
  port->tty.Purge((mask & ftd::FT_PURGE_RX) != 0, (mask & ftd::FT_PURGE_TX) != 0);
  // Wakes a reader that had stopped at a full queue.
  if ((mask & ftd::FT_PURGE_RX) != 0) port->Resume();
  return ftd::FT_OK;
}

FT_STATUS TTtyFtdiBackend::GetModemStatus(FT_HANDLE handle, unsigned long* status) {
  *status = 0;
  const auto port = Find(handle);
  if (!port) return ftd::FT_INVALID_HANDLE;
  {
    std::lock_guard lock(port->mutex);
    // Unlike Read, this fails as soon as reading ended, even with bytes still queued.
    if (port->gone != 0)
      return Fail(ftd::FT_IO_ERROR, port->tty.Path() + ": " + uSerialTty::ErrnoText(port->gone));
  }
  const int lines = port->tty.Lines();
  // CTS and DCD together give 0x10 | 0x80 = 0x90.
  if ((lines & uSerialTty::kLineCts) != 0) *status |= ftd::kModemCts;
  if ((lines & uSerialTty::kLineDsr) != 0) *status |= ftd::kModemDsr;
  if ((lines & uSerialTty::kLineRing) != 0) *status |= ftd::kModemRi;
  if ((lines & uSerialTty::kLineDcd) != 0) *status |= ftd::kModemDcd;
  return ftd::FT_OK;
}

FT_STATUS TTtyFtdiBackend::SetEventNotification(FT_HANDLE handle, unsigned long mask, void* event) {
  const auto port = Find(handle);
  if (!port) return ftd::FT_INVALID_HANDLE;
  std::lock_guard lock(port->mutex);
  // The mask is only tested against zero: any other mask registers the event for everything this
  // backend signals.
  port->event = mask != 0 ? static_cast<ftd::TEventHandle*>(event) : nullptr;
  return ftd::FT_OK;
}

// eventStatus stays 0 here.
FT_STATUS TTtyFtdiBackend::GetStatus(FT_HANDLE handle, unsigned long* rxBytes,
                                     unsigned long* txBytes, unsigned long* eventStatus) {
  *rxBytes = *txBytes = *eventStatus = 0;
  const auto port = Find(handle);
  if (!port) return ftd::FT_INVALID_HANDLE;
  {
    std::lock_guard lock(port->mutex);
    // What came before a failure is still handed out.
    if (port->queue.empty() && port->gone != 0)
      return Fail(ftd::FT_IO_ERROR, port->tty.Path() + ": " + uSerialTty::ErrnoText(port->gone));
    *rxBytes = port->queue.size();
  }
  int pending = 0;
  // The kernel's count of unsent output; a failing ioctl leaves txBytes at 0.
  if (::ioctl(port->tty.Fd(), TIOCOUTQ, &pending) == 0 && pending > 0)
    *txBytes = static_cast<unsigned long>(pending);
  return ftd::FT_OK;
}

}  // namespace uFTDITty
