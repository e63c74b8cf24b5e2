// The FTDI device layer over the fake D2XX library: the binding's own answers (no library, no
// function, negative lengths), the order of the calls at open, switching devices, the
// monitoring thread's events and a device that goes away.
#include "providers/uFTDIDevice.h"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/FakeFtd2xx.h"
#include "support/SerialPty.h"
#include "support/WaitUntil.h"

namespace ftd = uFTDIDeviceUtils;
using testsupport::TFakeFtd2xx;
using testsupport::WaitUntil;
using uFTDICore::FTDI_Exception;
using uFTDIDevice::TFTDIDevice;

namespace {

// The status an action raised, 0 when it raised nothing.
template <class Action>
ftd::FT_STATUS StatusOf(Action action) {
  // Only FTDI_Exception is caught and turned into its code; any other exception passes on to the
  // test, so a failure of another kind is never read as a status.
  try {
    action();
  } catch (const FTDI_Exception& e) {
    return e.Code();
  }
  return 0;
}

// The device's events in the order they came, as "cts=0" and "data=ab".
class TRecorder {
 public:
  // Both device events go to the private handlers below; tests read them with WaitUntil, so they
  // may run on another thread than the test, and every access takes the mutex.
  explicit TRecorder(TFTDIDevice& device) {
    device.GetDataReceivedSlot().SetHandler(
        uFTDIDevice::TFTDIDeviceCoreDataReceivedDispatcherEvent::THandler(this, &TRecorder::Data)
            .Bound());
    device.GetSignalChangedSlot().SetHandler(
        uFTDIDevice::TFTDIDeviceCoreSignalChangedDispatcherEvent::THandler(this, &TRecorder::Signal)
            .Bound());
  }
  // A copy taken under the lock, so the caller can iterate while handlers keep appending.
  std::vector<std::string> Events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // All data pieces joined, so a test can wait for "ab" however the bytes were split into events.
  std::string Data() {
    std::lock_guard lock(mutex_);
    return data_;
  }

 private:
  // Each piece is kept twice: as its own event, to check order against line events, and appended
  // to the joined text.
  void Data(TFTDIDevice*, const std::string& text) {
    std::lock_guard lock(mutex_);
    events_.push_back("data=" + text);
    data_ += text;
  }
  // The signal number indexes kNames: for example signal 1 with state false records "cts=0", and
  // signal 5 with state true records "rlsd=1".
  void Signal(TFTDIDevice*, int signal, bool state) {
    static const char* const kNames[] = {"rts", "cts", "dtr", "dsr", "ring", "rlsd"};
    std::lock_guard lock(mutex_);
    events_.push_back(std::string(kNames[signal]) + "=" + (state ? "1" : "0"));
  }

  std::mutex mutex_;
  std::vector<std::string> events_;
  std::string data_;
};

}  // namespace

TEST(FtdiBinding, WithoutABackendEveryCallAnswersNotAvailable) {
  // A default TBackendPtr is empty: there is no library behind it for any call.
  const ftd::TBackendPtr none;
  ftd::FT_HANDLE handle = nullptr;
  int count = 0;
  int other = 0;
  unsigned long word = 0;
  char buffer[4];
  // The statuses are gathered first, so every call runs even if an earlier one answers wrongly.
  const ftd::FT_STATUS statuses[] = {
      ftd::FT_OpenEx(none, "A1B2C3", handle),
      ftd::FT_Close(none, handle),
      ftd::FT_SetBaudRate(none, handle, 9600),
      ftd::FT_SetBaudRate(none, handle, -1),  // no library comes before a bad argument
      ftd::FT_SetDataCharacteristics(none, handle, 8, 0, 0),
      ftd::FT_SetDtr(none, handle),
      ftd::FT_ClrRts(none, handle),
      ftd::FT_SetUSBParameters(none, handle, 4096, 2048),
      ftd::FT_Write(none, handle, "ab", 2, count),
      ftd::FT_Read(none, handle, buffer, 4, count),
      ftd::FT_GetQueueStatus(none, handle, count),
      ftd::FT_Purge(none, handle, ftd::FT_PURGE_TX),
      ftd::FT_GetModemStatus(none, handle, word),
      ftd::FT_SetEventNotification(none, handle, 3, nullptr),
      ftd::FT_GetStatus(none, handle, count, other, word),
  };
  for (const ftd::FT_STATUS status : statuses) EXPECT_EQ(status, ftd::kNotAvailable);
}

TEST(FtdiBinding, NegativeLengthsAndRatesAreRefusedWithoutACall) {
  TFakeFtd2xx fake;
  const ftd::TBackendPtr& lib = fake.Backend();
  ftd::FT_HANDLE handle = nullptr;
  ASSERT_EQ(ftd::FT_OpenEx(lib, "FT123456", handle), ftd::FT_OK);
  // Set to 7 beforehand to show that a refused write still sets the count to 0.
  int count = 7;
  char buffer[4];
  EXPECT_EQ(ftd::FT_SetBaudRate(lib, handle, -9600), ftd::FT_INVALID_ARGS);
  EXPECT_EQ(ftd::FT_SetUSBParameters(lib, handle, -1, 2048), ftd::FT_INVALID_ARGS);
  EXPECT_EQ(ftd::FT_SetUSBParameters(lib, handle, 4096, -1), ftd::FT_INVALID_ARGS);
  EXPECT_EQ(ftd::FT_Write(lib, handle, "ab", -2, count), ftd::FT_INVALID_ARGS);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(ftd::FT_Read(lib, handle, buffer, -4, count), ftd::FT_INVALID_ARGS);
  EXPECT_EQ(ftd::FT_Close(lib, handle), ftd::FT_OK);
  // None of the refused calls reached the library.
  EXPECT_EQ(fake.Calls(), (std::vector<std::string>{"FT_OpenEx(FT123456,1)", "FT_Close"}));
}

TEST(FtdiBinding, ALibraryThatCannotBeLoadedGivesNoBackendAndItsReason) {
  std::string error;
  // A path that cannot exist; the reason must name it so the user sees which file was tried.
  EXPECT_FALSE(ftd::LoadD2xxLibrary("/nonexistent/libftd2xx.so", error));
  EXPECT_NE(error.find("/nonexistent/libftd2xx.so"), std::string::npos) << error;
}

TEST(FtdiBinding, TheLibraryIsLookedForWhereTheEnvironmentSays) {
  {
    // The variable's value is used as given; leaving the scope restores the environment before the
    // next check.
    testsupport::TScopedEnv env(ftd::kLibraryVariable, "/opt/ftdi/libftd2xx.so.1.4");
    EXPECT_EQ(ftd::LibraryPath(), "/opt/ftdi/libftd2xx.so.1.4");
  }
  // An empty value counts as unset and the default file name is used.
  testsupport::TScopedEnv empty(ftd::kLibraryVariable, "");
  EXPECT_EQ(ftd::LibraryPath(), "libftd2xx.so");
}

TEST(FtdiDevice, AMissingFunctionAnswersNotAvailableAndClosesTheDevice) {
  // The fake lacks FT_Purge, which Open does not call, so the device opens and only PurgeOutput
  // meets the missing function.
  TFakeFtd2xx fake("FT123456", DOVELA_FAKE_FTD2XX_WITHOUT_PURGE);
  TFTDIDevice device;
  device.SetSerialNumber("FT123456");
  device.Open();
  try {
    device.PurgeOutput();
    FAIL() << "the purge should have failed";
  } catch (const FTDI_Exception& e) {
    EXPECT_EQ(e.Code(), ftd::kNotAvailable);
    // what() carries only the numeric code; the function and library names are in Detail().
    EXPECT_STREQ(e.what(), "FTDI Error 65535");
    EXPECT_NE(e.Detail().find("FT_Purge"), std::string::npos) << e.Detail();
    EXPECT_NE(e.Detail().find("libftd2xx.so"), std::string::npos) << e.Detail();
  }
  EXPECT_FALSE(device.IsOpen());
}

TEST(FtdiDevice, WithoutABackendOpenFailsWithNotAvailable) {
  // Clears the backend the device layer uses, so Open has no library to call.
  ftd::SetBackend(nullptr);
  TFTDIDevice device;
  device.SetSerialNumber("FT123456");
  EXPECT_EQ(StatusOf([&] { device.Open(); }), ftd::kNotAvailable);
  EXPECT_FALSE(device.IsOpen());
}

TEST(FtdiDevice, OpenAppliesTheStoredSettingsInOrder) {
  TFakeFtd2xx fake("A1B2C3");
  TFTDIDevice device;
  device.SetSerialNumber("A1B2C3");
  // Closed: only stored, nothing is called.
  device.SetBaudRate(9600);
  device.SetDTR(false);
  EXPECT_TRUE(fake.Calls().empty());
  device.Open();
  EXPECT_TRUE(device.IsOpen());
  // Open applies settings in this order: the stored rate 9600, data characteristics 8,0,0, DTR
  // cleared as stored, RTS set, USB buffer sizes 4096 and 2048, and event notification last.
  EXPECT_EQ(fake.Calls(), (std::vector<std::string>{"FT_OpenEx(A1B2C3,1)", "FT_SetBaudRate(9600)",
                                                    "FT_SetDataCharacteristics(8,0,0)", "FT_ClrDtr",
                                                    "FT_SetRts", "FT_SetUSBParameters(4096,2048)",
                                                    "FT_SetEventNotification(3)"}));
}

TEST(FtdiDevice, ASerialNumberIsCutToSixteenBytes) {
  TFakeFtd2xx fake("ABCDEFGHIJKLMNOP");
  TFTDIDevice device;
  // Twenty characters given; only the first sixteen reach FT_OpenEx, matching the fake's serial.
  device.SetSerialNumber("ABCDEFGHIJKLMNOPQRST");
  device.Open();
  EXPECT_TRUE(device.IsOpen());
  EXPECT_EQ(fake.Calls().front(), "FT_OpenEx(ABCDEFGHIJKLMNOP,1)");
}

TEST(FtdiDevice, AnUnknownSerialNumberFailsToOpenAndSaysThroughWhat) {
  TFakeFtd2xx fake;
  TFTDIDevice device;
  device.SetSerialNumber("NOSUCH");
  try {
    device.Open();
    FAIL() << "the open should have failed";
  } catch (const FTDI_Exception& e) {
    EXPECT_EQ(e.Code(), ftd::FT_DEVICE_NOT_FOUND);
    // The text shows the status FT_DEVICE_NOT_FOUND, 2, while Detail names the failed call and the
    // library.
    EXPECT_STREQ(e.what(), "FTDI Error 2");
    EXPECT_NE(e.Detail().find("FT_OpenEx(NOSUCH)"), std::string::npos) << e.Detail();
    EXPECT_NE(e.Detail().find("D2XX library"), std::string::npos) << e.Detail();
  }
  EXPECT_FALSE(device.IsOpen());
}

TEST(FtdiDevice, ASettingRefusedAtOpenLeavesTheDeviceOpen) {
  TFakeFtd2xx fake;
  TFTDIDevice device;
  device.SetSerialNumber("FT123456");
  // Only the next FT_SetDataCharacteristics fails, after FT_OpenEx succeeded, so Open raises yet
  // leaves a handle open.
  fake.FailNext("FT_SetDataCharacteristics", ftd::FT_INVALID_PARAMETER);
  EXPECT_EQ(StatusOf([&] { device.Open(); }), ftd::FT_INVALID_PARAMETER);
  EXPECT_TRUE(device.IsOpen());
  // It is monitored all the same.
  TRecorder events(device);
  fake.Inject("x");
  EXPECT_TRUE(WaitUntil([&] { return events.Data() == "x"; }));
}

TEST(FtdiDevice, ASettingTheDeviceRefusesKeepsTheOldValue) {
  TFakeFtd2xx fake;
  TFTDIDevice device;
  device.SetSerialNumber("FT123456");
  device.Open();
  fake.FailNext("FT_SetBaudRate", ftd::FT_INVALID_BAUD_RATE);
  // The refused rate is not stored: the getter still gives 115200, the value held before.
  EXPECT_EQ(StatusOf([&] { device.SetBaudRate(12345); }), ftd::FT_INVALID_BAUD_RATE);
  EXPECT_EQ(device.GetBaudRate(), 115200);
  // Negative values are refused open or closed.
  device.Close();
  // Negative values are checked before the open state, so both raise FT_INVALID_ARGS and change
  // nothing.
  EXPECT_EQ(StatusOf([&] { device.SetBaudRate(-1); }), ftd::FT_INVALID_ARGS);
  EXPECT_EQ(StatusOf([&] { device.SetInBufSize(-1); }), ftd::FT_INVALID_ARGS);
  EXPECT_EQ(device.GetBaudRate(), 115200);
  EXPECT_EQ(device.GetInBufSize(), 4096);
}

TEST(FtdiDevice, ChangingTheSerialNumberWhileOpenSwitchesDevicesAtOnce) {
  // The fake knows two serial numbers, so switching has a device to go to.
  TFakeFtd2xx fake("OLD1,NEW2");
  TFTDIDevice device;
  device.SetSerialNumber("OLD1");
  device.Open();
  device.SetSerialNumber("NEW2");
  EXPECT_TRUE(device.IsOpen());
  const std::vector<std::string> calls = fake.Calls();
  // The old handle must be closed before the new one opens: the call right after FT_Close is
  // FT_OpenEx of the new number.
  const auto close = std::find(calls.begin(), calls.end(), "FT_Close");
  ASSERT_NE(close, calls.end());
  ASSERT_NE(close + 1, calls.end());
  EXPECT_EQ(*(close + 1), "FT_OpenEx(NEW2,1)");
  EXPECT_EQ(calls.back(), "FT_SetEventNotification(3)");  // the new device is monitored
  // A serial number nobody has is stored, and the device stays closed.
  EXPECT_EQ(StatusOf([&] { device.SetSerialNumber("GONE3"); }), ftd::FT_DEVICE_NOT_FOUND);
  EXPECT_FALSE(device.IsOpen());
  EXPECT_EQ(device.GetSerialNumber(), "GONE3");
}

TEST(FtdiDevice, LineChangesComeBeforeTheBytesOfTheSameEvent) {
  TFakeFtd2xx fake;
  // CTS and DSR are up at open and are taken as the starting state, which fires no event.
  fake.SetModemStatus(ftd::kModemCts | ftd::kModemDsr);
  TFTDIDevice device;
  TRecorder events(device);
  device.SetSerialNumber("FT123456");
  device.Open();                      // the lines as they are now fire nothing
  // Only DSR stays up, so CTS drops; that line change is reported before the bytes that came with
  // it.
  fake.Arrive("ab", ftd::kModemDsr);  // CTS drops while two bytes arrive
  ASSERT_TRUE(WaitUntil([&] { return events.Data() == "ab"; }));
  EXPECT_EQ(events.Events(), (std::vector<std::string>{"cts=0", "data=ab"}));
  // No bytes, and RI and DCD rise: events three and four are ring=1 then rlsd=1, DCD reported as
  // rlsd.
  fake.Arrive("", ftd::kModemDsr | ftd::kModemRi | ftd::kModemDcd);
  ASSERT_TRUE(WaitUntil([&] { return events.Events().size() == 4; }));
  EXPECT_EQ(events.Events()[2], "ring=1");
  EXPECT_EQ(events.Events()[3], "rlsd=1");
}

TEST(FtdiDevice, DataWithUnchangedLinesFiresNoLineEvent) {
  TFakeFtd2xx fake;
  fake.SetModemStatus(ftd::kModemCts);
  TFTDIDevice device;
  TRecorder events(device);
  device.SetSerialNumber("FT123456");
  device.Open();
  // The fake echoes writes, so these bytes come back as received data with unchanged lines.
  device.Write("hello");  // comes back through the loopback
  ASSERT_TRUE(WaitUntil([&] { return events.Data() == "hello"; }));
  // rfind with position 0 tests only for the prefix: every event must be data.
  for (const std::string& event : events.Events()) EXPECT_EQ(event.rfind("data=", 0), 0U) << event;
}

TEST(FtdiDevice, UnplugWhileMonitoredClosesTheDevice) {
  TFakeFtd2xx fake;
  TFTDIDevice device;
  TRecorder events(device);
  device.SetSerialNumber("FT123456");
  device.Open();
  // The device goes away under the monitoring thread, which closes the device; no data or line
  // event is recorded.
  fake.Unplug();
  EXPECT_TRUE(WaitUntil([&] { return !device.IsOpen(); }));
  EXPECT_FALSE(fake.IsOpen());  // the handle was given back
  EXPECT_TRUE(events.Events().empty());
}

TEST(FtdiDevice, AWriteThatFailsClosesTheDeviceAndRaises) {
  TFakeFtd2xx fake;
  TFTDIDevice device;
  device.SetSerialNumber("FT123456");
  device.Open();
  // With loopback off nothing written comes back, so the failing write is the only effect.
  fake.SetLoopback(false);
  fake.FailNext("FT_Write", ftd::FT_IO_ERROR);
  // A failed write raises its status and closes the device as well.
  EXPECT_EQ(StatusOf([&] { device.Write("x"); }), ftd::FT_IO_ERROR);
  EXPECT_FALSE(device.IsOpen());
  // Closed: a write raises "not opened" without reaching the library.
  EXPECT_EQ(StatusOf([&] { device.Write("y"); }), ftd::FT_DEVICE_NOT_OPENED);
}

TEST(FtdiDevice, DestroyingAnOpenDeviceClosesIt) {
  TFakeFtd2xx fake;
  {
    // Destroyed while open at the end of this scope; the fake's handle is then closed.
    TFTDIDevice device;
    device.SetSerialNumber("FT123456");
    device.Open();
    EXPECT_TRUE(fake.IsOpen());
  }
  EXPECT_FALSE(fake.IsOpen());
}

TEST(FtdiDevice, AWorkThreadNeedsACore) {
  try {
    // A null core is refused at construction with std::invalid_argument.
    uFTDIDevice::TFTDIDeviceWorkThread thread(nullptr, nullptr);
    FAIL() << "created without a core";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "TFTDIDeviceWorkThread.Create: not Assigned Core");
  }
}
