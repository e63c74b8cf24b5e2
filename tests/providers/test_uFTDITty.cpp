// FTDI devices without the D2XX library: the ttyUSB of a device found by serial number in a
// fixture sysfs tree, a pseudo-terminal standing in for the tty, driven through the FTDI
// device layer.
#include "providers/uFTDITty.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "providers/uFTDIDevice.h"
#include "support/FtdiSysfsTree.h"
#include "support/SerialPty.h"

namespace ftd = uFTDIDeviceUtils;
using testsupport::TFakeModemLines;
using testsupport::TFtdiSysfsTree;
using testsupport::TPtyPair;
using testsupport::WaitUntil;
using uFTDICore::FTDI_Exception;
using uFTDIDevice::TFTDIDevice;
using uFTDITty::TFtdiTty;

namespace {

// One FTDI device "FT0001" whose ttyUSB0 is a pty, behind the tty backend.
class FtdiTtyTest : public testing::Test {
 protected:
  void SetUp() override {
    tree_.AddDevice(2, "FT0001", {"ttyUSB0"});
    tree_.LinkNode("ttyUSB0", pty_.SlavePath());
    // The backend reads the modem lines through this lambda, so the shared fake in lines_ stands
    // for the tty's lines and tests change them there; the lambda captures this, so the backend
    // must not outlive the fixture.
    ftd::SetBackend(std::make_shared<uFTDITty::TTtyFtdiBackend>(tree_.Root(), tree_.Dev(),
                                                                [this] { return lines_; }));
    device_ = std::make_unique<TFTDIDevice>();
    device_->GetDataReceivedSlot().SetHandler(
        uFTDIDevice::TFTDIDeviceCoreDataReceivedDispatcherEvent::THandler(this,
                                                                          &FtdiTtyTest::Received)
            .Bound());
    device_->GetSignalChangedSlot().SetHandler(
        uFTDIDevice::TFTDIDeviceCoreSignalChangedDispatcherEvent::THandler(this,
                                                                           &FtdiTtyTest::Changed)
            .Bound());
  }
  // The device is destroyed first, while the tty backend is still installed; only then is the
  // backend removed, so nothing is left holding this fixture's lambda.
  void TearDown() override {
    device_.reset();
    ftd::SetBackend(nullptr);
  }
  // The handlers may run on a thread other than the test's, so readers take a copy under the same
  // mutex instead of touching data_ directly.
  std::string Data() {
    std::lock_guard lock(mutex_);
    return data_;
  }
  std::vector<std::pair<int, bool>> Changes() {
    std::lock_guard lock(mutex_);
    return changes_;
  }

  // The tree, pty and fake lines are declared before device_, so they are destroyed after it.
  TFtdiSysfsTree tree_;
  TPtyPair pty_;
  std::shared_ptr<TFakeModemLines> lines_ = std::make_shared<TFakeModemLines>();
  std::unique_ptr<TFTDIDevice> device_;

 private:
  void Received(TFTDIDevice*, const std::string& text) {
    std::lock_guard lock(mutex_);
    data_ += text;
  }
  void Changed(TFTDIDevice*, int signal, bool state) {
    std::lock_guard lock(mutex_);
    changes_.emplace_back(signal, state);
  }

  std::mutex mutex_;
  std::string data_;
  std::vector<std::pair<int, bool>> changes_;
};

}  // namespace

// The expected list follows the ports 1-2, 1-3, 1-5 rather than the order of AddDevice; the device
// with vendor 2047 is left out, the two-port chip gets one serial per interface with A and B
// appended, and the interface without a driver is kept with an empty tty.
TEST(FtdiSysfs, ListsTheTtysOfFtdiDevicesWithTheirD2xxSerialNumbers) {
  TFtdiSysfsTree tree;
  tree.AddDevice(3, "DUAL", {"ttyUSB2", "ttyUSB3"});  // a chip with two ports
  tree.AddDevice(2, "FT0001", {"ttyUSB0"});
  tree.AddDevice(4, "DV123456", {"ttyACM0"}, "2047");  // no FTDI chip
  tree.AddDevice(5, "UNBOUND", {""});                  // no driver bound: no tty
  EXPECT_EQ(
      uFTDITty::ListFtdiTtys(tree.Root()),
      (std::vector<TFtdiTty>{
          {"FT0001", "ttyUSB0"}, {"DUALA", "ttyUSB2"}, {"DUALB", "ttyUSB3"}, {"UNBOUND", ""}}));
  // A root without the sysfs layout yields an empty list, not an exception.
  EXPECT_TRUE(uFTDITty::ListFtdiTtys(tree.Root() / "missing").empty());
}

TEST_F(FtdiTtyTest, OpensTheTtyOfTheSerialNumberWithTheSettings) {
  device_->SetSerialNumber("FT0001");
  device_->SetBaudRate(9600);
  device_->Open();
  ASSERT_TRUE(device_->IsOpen());
  // The speed is read back from the pty slave's terminal settings, so it shows what was really
  // applied to the tty.
  EXPECT_EQ(testsupport::OutputSpeed(pty_.Slave()), 9600U);
  // DTR and RTS on, as stored.
  EXPECT_EQ(lines_->Lines() & (uSerialTty::kLineDtr | uSerialTty::kLineRts),
            uSerialTty::kLineDtr | uSerialTty::kLineRts);
  // A change made while open reaches the tty at once, without reopening.
  device_->SetBaudRate(57600);
  EXPECT_EQ(testsupport::OutputSpeed(pty_.Slave()), 57600U);
  device_->SetDTR(false);
  EXPECT_EQ(lines_->Lines() & uSerialTty::kLineDtr, 0);
}

TEST_F(FtdiTtyTest, BytesGoOutAndComeInThroughTheTty) {
  device_->SetSerialNumber("FT0001");
  device_->Open();
  device_->Write("AT\r");
  EXPECT_EQ(pty_.Read(3), "AT\r");
  // The length-taking constructor keeps the NUL and 0xff bytes, which a plain C string would cut,
  // so the test shows the bytes come through unchanged.
  const std::string answer("OK\r\n\0\xff", 6);
  ASSERT_TRUE(pty_.Write(answer));
  EXPECT_TRUE(WaitUntil([&] { return Data() == answer; }));
}

TEST_F(FtdiTtyTest, ModemLineChangesAreReported) {
  device_->SetSerialNumber("FT0001");
  device_->Open();
  // The call touches both CTS and DCD but sets only CTS; exactly one report, CTS on, is expected,
  // so DCD staying off produces no report.
  lines_->Change(uSerialTty::kLineCts | uSerialTty::kLineDcd, uSerialTty::kLineCts);
  ASSERT_TRUE(WaitUntil([&] { return Changes().size() == 1; }));
  EXPECT_EQ(Changes()[0], (std::pair<int, bool>{uFTDIDevice::kSignalCts, true}));
  EXPECT_TRUE(device_->GetCTS());
}

TEST_F(FtdiTtyTest, AnUnknownSerialNumberSaysWhereItLookedAndWhatIsThere) {
  device_->SetSerialNumber("NOSUCH");
  try {
    device_->Open();
    FAIL() << "opened";
  } catch (const FTDI_Exception& e) {
    EXPECT_EQ(e.Code(), ftd::FT_DEVICE_NOT_FOUND);
    // The detail names the driver, the quoted serial that was sought and the serials actually
    // attached.
    EXPECT_NE(e.Detail().find("ftdi_sio"), std::string::npos) << e.Detail();
    EXPECT_NE(e.Detail().find("\"NOSUCH\""), std::string::npos) << e.Detail();
    EXPECT_NE(e.Detail().find("attached: FT0001"), std::string::npos) << e.Detail();
  }
}

// The first device keeps the port, the second open fails with FT_DEVICE_NOT_OPENED naming ttyUSB0,
// and the holder is still open afterwards.
TEST_F(FtdiTtyTest, APortInUseIsNotOpenedAndTheHolderIsNamed) {
  device_->SetSerialNumber("FT0001");
  device_->Open();
  TFTDIDevice second;
  second.SetSerialNumber("FT0001");
  try {
    second.Open();
    FAIL() << "opened twice";
  } catch (const FTDI_Exception& e) {
    EXPECT_EQ(e.Code(), ftd::FT_DEVICE_NOT_OPENED);
    EXPECT_NE(e.Detail().find("ttyUSB0"), std::string::npos) << e.Detail();
  }
  EXPECT_TRUE(device_->IsOpen());
}

TEST_F(FtdiTtyTest, AFrameTheTtyCannotHoldIsRefusedAndTheOldOneStays) {
  device_->SetSerialNumber("FT0001");
  device_->Open();
  try {
    // Four data bits are refused with FT_INVALID_PARAMETER, and the stored frame stays at 8 bits.
    device_->SetDataBits(4);
    FAIL() << "4 data bits taken";
  } catch (const FTDI_Exception& e) {
    EXPECT_EQ(e.Code(), ftd::FT_INVALID_PARAMETER);
  }
  EXPECT_EQ(device_->GetDataBits(), 8);
}

TEST_F(FtdiTtyTest, UnplugDuringAReadDeliversWhatCameAndClosesTheDevice) {
  device_->SetSerialNumber("FT0001");
  device_->Open();
  ASSERT_TRUE(pty_.Write("last words"));
  ASSERT_TRUE(WaitUntil([&] { return Data() == "last words"; }));
  // Bytes read before the failure are still delivered; after it the device closes itself and a
  // Write throws.
  pty_.CloseMaster();  // the tty now fails with EIO, as an unplugged ttyUSB does
  EXPECT_TRUE(WaitUntil([&] { return !device_->IsOpen(); }));
  EXPECT_EQ(Data(), "last words");
  EXPECT_THROW(device_->Write("x"), FTDI_Exception);
}
