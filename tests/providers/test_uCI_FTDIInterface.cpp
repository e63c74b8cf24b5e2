// The FTD_USB provider over the fake D2XX library: configuration keys and the text read
// back, the value mapping to the device, the receive path, line changes, failures with
// their reasons, and the wrapper's table.
#include "providers/uCI_FTDIInterface.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "ci/uCI_Wrapper.h"
#include "ci/uMyInterfacedObject.h"
#include "support/FakeFtd2xx.h"
#include "support/WaitUntil.h"

namespace ftd = uFTDIDeviceUtils;
using testsupport::TFakeFtd2xx;
using testsupport::WaitUntil;
using uCI_CommunicationInterfaceUtils::ICommunicationInterface;
using uCI_FTDIInterface::TCommunicationFTDIInterface;
using uCI_FTDIInterface::TSerialParity;
using uCI_FTDIInterface::TSerialSignal;
using uCI_FTDIInterface::TSerialStopBits;
using uCI_SerialPortInterface::ICommunicationSerialInterface;
using uInterfaces::TInterfacePtr;

namespace {

// Records each provider notification as a short text under one mutex, because the monitoring
// thread calls these handlers while the test thread reads them back.
struct TNotes {
  std::mutex mutex;
  std::vector<std::string> notes;  // "config cts=-1", "signal CTS 1", "read ab", "error Open"
  // Each error overwrites these two fields, so a test sees only the arguments and code of the
  // latest failure.
  std::vector<std::string> lastErrorArgs;
  std::int32_t lastErrorCode = 0;

  void Note(std::string note) {
    std::lock_guard lock(mutex);
    notes.push_back(std::move(note));
  }
  void OnConfig(ICommunicationInterface*, const std::string& text) { Note("config " + text); }
  void OnRead(ICommunicationInterface*, const std::string& text) { Note("read " + text); }
  void OnError(ICommunicationInterface*, const std::string& name,
               const std::vector<std::string>& args, std::int32_t code) {
    std::lock_guard lock(mutex);
    notes.push_back("error " + name);
    lastErrorArgs = args;
    lastErrorCode = code;
  }
  void OnSignal(ICommunicationSerialInterface*, TSerialSignal signal, bool state) {
    // The array is indexed by the signal's underlying value, so its order has to follow the
    // TSerialSignal enumerators for "signal CTS 1" to name the right line.
    static constexpr const char* kNames[] = {"RTS", "CTS", "DTR", "DSR", "RING", "RLSD"};
    Note(std::string("signal ") + kNames[static_cast<int>(signal)] + (state ? " 1" : " 0"));
  }
  // Returns a copy, so callers scan a snapshot without holding the lock while handlers keep
  // appending.
  std::vector<std::string> Notes() {
    std::lock_guard lock(mutex);
    return notes;
  }
  bool Has(const std::string& note) {
    const auto all = Notes();
    return std::find(all.begin(), all.end(), note) != all.end();
  }
  // Each argument is followed by " | ", the last one included, so a test can search for a whole
  // argument such as "lost | ".
  std::string ErrorText() {
    std::lock_guard lock(mutex);
    std::string text;
    for (const std::string& arg : lastErrorArgs) text += arg + " | ";
    return text;
  }
};

class FtdiProviderTest : public testing::Test {
 protected:
  void SetUp() override {
    provider_ = uMyInterfacedObject::Create<TCommunicationFTDIInterface>();
    // The handlers point into notes_, a member of this fixture, which is why TearDown removes them
    // before the fixture goes away.
    provider_->GetOnConfigurationChange().Connect({&notes_, &TNotes::OnConfig}, nullptr, nullptr);
    provider_->GetOnReadString().Connect({&notes_, &TNotes::OnRead}, nullptr, nullptr);
    provider_->GetOnError().Connect({&notes_, &TNotes::OnError}, nullptr, nullptr);
    provider_->SetOnSignalChange({&notes_, &TNotes::OnSignal});
  }
  // The monitoring thread may be inside a notification: clearing the lists waits for it, so
  // no handler runs once the notes go.
  void TearDown() override {
    provider_->Close(true);
    provider_->GetOnConfigurationChange().Clear(true);
    provider_->GetOnReadString().Clear(true);
    provider_->GetOnError().Clear(true);
    provider_->SetOnSignalChange({});
    // Dropping the reference here, after every handler is gone, means no notification can reach
    // notes_ while the provider is released.
    provider_ = nullptr;
  }

  // Declared first, so it is destroyed after the provider. The fake offers devices with these two
  // serial numbers, and any other number, such as NOSUCH, is not found.
  TFakeFtd2xx fake_{"A1B2C3,FT123456"};
  TNotes notes_;
  TInterfacePtr<TCommunicationFTDIInterface> provider_;
};

}  // namespace

// The mapping is not one-to-one. An out-of-range parity goes to device value 0, and an unknown
// device value comes back as None. OneAndHalf and Two both become device value 2, which reads back
// as Two.
TEST(FtdiMapping, BaseValuesToDeviceValuesAndBack) {
  using namespace uCI_FTDIInterface;
  const std::pair<TSerialParity, std::uint8_t> parities[] = {{TSerialParity::None, 0},
                                                             {TSerialParity::Even, 2},
                                                             {TSerialParity::Odd, 1},
                                                             {TSerialParity::Mark, 3},
                                                             {TSerialParity::Space, 4}};
  for (const auto& [parity, value] : parities) {
    EXPECT_EQ(ParityToDevice(parity), value);
    EXPECT_EQ(ParityFromDevice(value), parity);
  }
  EXPECT_EQ(ParityToDevice(static_cast<TSerialParity>(9)), 0);
  EXPECT_EQ(ParityFromDevice(9), TSerialParity::None);
  EXPECT_EQ(StopBitsToDevice(TSerialStopBits::One), 0);
  EXPECT_EQ(StopBitsToDevice(TSerialStopBits::OneAndHalf), 2);
  EXPECT_EQ(StopBitsToDevice(TSerialStopBits::Two), 2);
  EXPECT_EQ(StopBitsFromDevice(2), TSerialStopBits::Two);
  EXPECT_EQ(StopBitsFromDevice(1), TSerialStopBits::One);
}

// The expected calls show the open sequence: open by serial number, then speed, then data
// characteristics (8 data bits, and 0, 0 for One stop bit and None parity, as the mapping test
// shows), then DTR and RTS raised because both default to -1, then the USB buffer sizes, then
// event notification.
TEST_F(FtdiProviderTest, AConfigurationOpensItsDeviceWithItsSettings) {
  provider_->SetConfiguration("provider=FTD_USB;serial_number=A1B2C3;baudrate=9600");
  ASSERT_TRUE(provider_->Open());
  EXPECT_TRUE(provider_->IsOpen());
  EXPECT_EQ(fake_.Calls(), (std::vector<std::string>{
                               "FT_OpenEx(A1B2C3,1)", "FT_SetBaudRate(9600)",
                               "FT_SetDataCharacteristics(8,0,0)", "FT_SetDtr", "FT_SetRts",
                               "FT_SetUSBParameters(4096,2048)", "FT_SetEventNotification(3)"}));
}

TEST_F(FtdiProviderTest, TheConfigurationAndAddressReadBack) {
  provider_->SetConfiguration("serial_number=A1B2C3");
  // Keys left out take their defaults (115200 baud, 8N1, dtr and rts at -1), and provider=FTD_USB
  // is always written first. The address keeps only the provider name and the serial number.
  EXPECT_EQ(provider_->GetConfiguration(),
            "provider=FTD_USB;baudrate=115200;databits=8;stopbits=One;parity=None;dtr=-1;rts=-1;"
            "serial_number=A1B2C3");
  EXPECT_EQ(provider_->GetAddress(), "FTD_USB;serial_number=A1B2C3");
  provider_->SetStopBits(TSerialStopBits::OneAndHalf);
  // The stop bits are read back through the device mapping, so OneAndHalf comes back as Two, while
  // the notification at the next check still names the value that was asked for.
  EXPECT_EQ(provider_->GetStopBits(), TSerialStopBits::Two);
  provider_->SetParity(TSerialParity::Mark);
  EXPECT_EQ(provider_->GetParity(), TSerialParity::Mark);
  EXPECT_TRUE(notes_.Has("config stopbits=OneAndHalf"));
  // 4096 is the same value the open passes as the first FT_SetUSBParameters argument.
  EXPECT_EQ(provider_->GetInBufSize(), 4096);
  provider_->SetInBufSize(-5);  // refused, swallowed
  EXPECT_EQ(provider_->GetInBufSize(), 4096);
}

TEST_F(FtdiProviderTest, ReceivedBytesReachTheBufferAndTheReadEvent) {
  provider_->SetConfiguration("serial_number=FT123456");
  ASSERT_TRUE(provider_->Open());
  EXPECT_EQ(provider_->WriteString("ping"), 4);  // the fake's loopback sends it back
  // Reception runs on the monitoring thread, so the test polls until all 4 bytes are buffered.
  ASSERT_TRUE(WaitUntil([&] { return provider_->GetInputCount() == 4; }));
  EXPECT_EQ(provider_->ReadString(), "ping");
  // The same received text lands in the input buffer and is also delivered through the read event.
  EXPECT_TRUE(notes_.Has("read ping"));
}

TEST_F(FtdiProviderTest, ALineChangeIsASignalAndAConfigurationChange) {
  provider_->SetConfiguration("serial_number=FT123456");
  ASSERT_TRUE(provider_->Open());
  // The status word holds only the CTS bit, so CTS rises. The next status holds only RI, so CTS
  // falls and RING rises together.
  fake_.SetModemStatus(ftd::kModemCts);
  ASSERT_TRUE(WaitUntil([&] { return notes_.Has("config cts=-1"); }));
  EXPECT_TRUE(provider_->GetCTS());
  fake_.SetModemStatus(ftd::kModemRi);
  ASSERT_TRUE(WaitUntil([&] { return notes_.Has("config ring=-1"); }));
  const std::vector<std::string> notes = notes_.Notes();
  // Only the last six notes are compared, because notes from the open may come before them. Each
  // line change gives its signal note first, then a config note with -1 for on and 0 for off.
  const std::vector<std::string> lines(notes.end() - 6, notes.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"signal CTS 1", "config cts=-1", "signal CTS 0",
                                             "config cts=0", "signal RING 1", "config ring=-1"}));
  EXPECT_TRUE(provider_->GetRING());
  EXPECT_FALSE(provider_->GetCTS());
}

TEST_F(FtdiProviderTest, AWriteAfterUnplugReturnsZeroAndLeavesItClosed) {
  provider_->SetConfiguration("serial_number=FT123456");
  ASSERT_TRUE(provider_->Open());
  // With loopback off, the failing write below can produce no received data that could add notes
  // of its own.
  fake_.SetLoopback(false);
  fake_.Unplug();
  // An empty text returns 0 without reaching the device, so it raises no error and leaves the
  // provider open.
  EXPECT_EQ(provider_->WriteString(""), 0);
  EXPECT_FALSE(notes_.Has("error InternalWriteString"));  // an empty text is no failure
  // A write that fails closes the provider and reports InternalWriteString, with the unsent text
  // among the error arguments.
  EXPECT_EQ(provider_->WriteString("lost"), 0);
  EXPECT_FALSE(provider_->IsOpen());
  EXPECT_TRUE(notes_.Has("error InternalWriteString"));
  EXPECT_NE(notes_.ErrorText().find("lost | "), std::string::npos) << notes_.ErrorText();
  EXPECT_FALSE(provider_->GetCTS());  // no device: false
}

TEST_F(FtdiProviderTest, AnUnplugWhileOpenClosesItAndSaysWhy) {
  provider_->SetConfiguration("serial_number=FT123456");
  ASSERT_TRUE(provider_->Open());
  fake_.Unplug();
  // The monitoring thread notices the unplug by itself and reports it under the name "FTDI work
  // thread". The message carries the numeric status and states that the device was closed.
  ASSERT_TRUE(WaitUntil([&] { return notes_.Has("error FTDI work thread"); }));
  EXPECT_FALSE(provider_->IsOpen());
  EXPECT_EQ(notes_.lastErrorCode, static_cast<std::int32_t>(ftd::FT_IO_ERROR));
  EXPECT_NE(notes_.ErrorText().find("FTDI Error 4"), std::string::npos) << notes_.ErrorText();
  EXPECT_NE(notes_.ErrorText().find("the device was closed"), std::string::npos);
}

TEST_F(FtdiProviderTest, AFailedOpenSaysWhyAndThroughWhat) {
  provider_->SetConfiguration("serial_number=NOSUCH");
  // NOSUCH is not among the fake's serial numbers, so FT_OpenEx fails. The message names the
  // status, the call with its serial number, and the library used.
  EXPECT_FALSE(provider_->Open());
  EXPECT_TRUE(notes_.Has("error Open"));
  EXPECT_EQ(notes_.lastErrorCode, static_cast<std::int32_t>(ftd::FT_DEVICE_NOT_FOUND));
  EXPECT_NE(notes_.ErrorText().find("FTDI Error 2: FT_OpenEx(NOSUCH) through the D2XX library"),
            std::string::npos)
      << notes_.ErrorText();
}

TEST_F(FtdiProviderTest, WithoutABackendOpenFailsWithNotAvailable) {
  // With no backend set, nothing reaches a device. The error text carries 65535 in place of a D2XX
  // status.
  ftd::SetBackend(nullptr);
  provider_->SetConfiguration("serial_number=FT123456");
  EXPECT_FALSE(provider_->Open());
  EXPECT_NE(notes_.ErrorText().find("FTDI Error 65535"), std::string::npos) << notes_.ErrorText();
}

TEST_F(FtdiProviderTest, ASerialNumberNobodyHasIsStoredAndReported) {
  provider_->SetConfiguration("serial_number=FT123456");
  ASSERT_TRUE(provider_->Open());
  // Changing to an unknown serial number while open closes the device and reports the error with
  // the new number as its first argument, yet the number is still stored.
  provider_->SetSerialNumber("NOSUCH");
  EXPECT_TRUE(notes_.Has("error SetSerialNumber"));
  EXPECT_EQ(notes_.lastErrorArgs.front(), "NOSUCH");
  EXPECT_FALSE(provider_->IsOpen());
  EXPECT_EQ(provider_->GetSerialNumber(), "NOSUCH");
  // Through a configuration string it is not reported.
  provider_->SetConfiguration("serial_number=OTHER");
  // A configuration string only stores and notifies, with no device lookup, so an unknown number
  // raises no error here.
  EXPECT_TRUE(notes_.Has("config serial_number=OTHER"));
  provider_->SetSerialNumber("A1B2C3");
  EXPECT_TRUE(notes_.Has("config serial_number=A1B2C3"));
  EXPECT_FALSE(provider_->IsOpen());  // closed before: only stored
}

TEST(FtdiWrapper, TheWrapperCreatesTheProviderForFtdUsb) {
  TFakeFtd2xx fake;
  // The provider= key chooses the provider class. Open and Close on the wrapper go straight
  // through to the fake device.
  auto wrapper = uMyInterfacedObject::Create<uCI_Wrapper::TCommunicationWrapperInterface>();
  wrapper->SetConfiguration("provider=FTD_USB;serial_number=FT123456");
  ASSERT_TRUE(wrapper->GetProvider());
  EXPECT_EQ(wrapper->GetProvider()->GetProviderName(), "FTD_USB");
  ASSERT_TRUE(wrapper->Open());
  EXPECT_TRUE(fake.IsOpen());
  wrapper->Close(false);
  EXPECT_FALSE(fake.IsOpen());
}

namespace {

// Holds the only reference to a provider and lets go of it from the first received text.
struct TLastHolder {
  std::mutex mutex;
  TInterfacePtr<TCommunicationFTDIInterface> provider;
  void OnRead(ICommunicationInterface*, const std::string&) {
    std::lock_guard lock(mutex);
    // Releasing here destroys the provider on the monitoring thread, during its own read
    // notification.
    provider = nullptr;
  }
};

}  // namespace

TEST(FtdiLifetime, TheLastReferenceMayGoOnTheMonitoringThread) {
  TFakeFtd2xx fake;
  TLastHolder holder;
  {
    // Once this block ends, the holder keeps the only reference.
    auto provider = uMyInterfacedObject::Create<TCommunicationFTDIInterface>();
    provider->GetOnReadString().Connect({&holder, &TLastHolder::OnRead}, nullptr, nullptr);
    provider->SetConfiguration("serial_number=FT123456");
    ASSERT_TRUE(provider->Open());
    std::lock_guard lock(holder.mutex);
    holder.provider = provider;
  }
  // The injected bytes arrive as received data and fire the read handler, which drops that last
  // reference.
  fake.Inject("bye");
  // The provider went on the monitoring thread; it closed its device as it went.
  EXPECT_TRUE(WaitUntil([&] { return !fake.IsOpen(); }));
  std::lock_guard lock(holder.mutex);
  // The handler ran and cleared its reference.
  EXPECT_FALSE(holder.provider);
}
