// The program's channel to the simulated unit over an FTDI converter, end to end through the
// wrapper: once with the fake D2XX library carrying the bytes to the unit's serial side,
// once with the kernel's ttyUSB of the device (a fixture sysfs tree leading to the unit's
// pseudo-terminal).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Json.h"
#include "ci/uCI_Wrapper.h"
#include "ci/uMyInterfacedObject.h"
#include "providers/uFTDIDeviceUtils.h"
#include "providers/uFTDITty.h"
#include "sim/uPtyDovelaGsm.h"
#include "sim/uSerialDovelaGsm.h"
#include "support/FakeFtd2xx.h"
#include "support/FtdiSysfsTree.h"

using testjson::TValue;

namespace {

TValue Json(const std::string& text) {
  const auto json = testjson::Parse(text);
  EXPECT_TRUE(json && json->IsObject()) << "answer: " << text;
  return json ? *json : TValue{};
}

// What the application does: a configuration string, Open, one Query with the bridge's limits.
TValue AskStatus(const std::string& config, std::string& answer) {
  auto wrapper = uMyInterfacedObject::Create<uCI_Wrapper::TCommunicationWrapperInterface>();
  wrapper->SetConfiguration(config);
  EXPECT_TRUE(wrapper->Open()) << config;
  wrapper->Query("/status.json\r\n", 10000, 150, 30000, true, true, {}, "", answer);
  wrapper->Close(false);
  return Json(answer);
}

void ToUnit(void* unit, const char* data, unsigned long length) {
  static_cast<uSerialDovelaGsm::TSerialDovelaGsm*>(unit)->Receive(std::string(data, length));
}

}  // namespace

TEST(FtdiStack, TheD2xxPathAnswersQueryWithTheUnitsAnswer) {
  testsupport::TFakeFtd2xx fake("DV0001");
  uSerialDovelaGsm::TSerialDovelaGsm unit([&](const std::string& bytes) { fake.Inject(bytes); });
  fake.SetWriteHook(&ToUnit, &unit);
  std::string answer;
  const TValue status = AskStatus("provider=FTD_USB;serial_number=DV0001;baudrate=115200", answer);
  EXPECT_TRUE(status["ok"].Bool()) << answer;
  EXPECT_EQ(status["imei"].Str(), unit.Model()->Imei());
  EXPECT_EQ(unit.Requests(), 1);
  fake.SetWriteHook(nullptr, nullptr);
}

TEST(FtdiStack, TheKernelTtyPathAnswersQueryWithTheUnitsAnswer) {
  uPtyDovelaGsm::TPtyDovelaGsm unit;
  testsupport::TFtdiSysfsTree tree;
  tree.AddDevice(2, "DV0002", {"ttyUSB0"});
  tree.LinkNode("ttyUSB0", unit.PortPath());
  uFTDIDeviceUtils::SetBackend(
      std::make_shared<uFTDITty::TTtyFtdiBackend>(tree.Root(), tree.Dev()));
  std::string answer;
  const TValue status = AskStatus("provider=FTD_USB;serial_number=DV0002", answer);
  uFTDIDeviceUtils::SetBackend(nullptr);
  EXPECT_TRUE(status["ok"].Bool()) << answer;
  EXPECT_EQ(status["imei"].Str(), unit.Unit().Model()->Imei());
  EXPECT_EQ(unit.Unit().Requests(), 1);
}
