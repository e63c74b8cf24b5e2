// Input reports of a device of any report length, arbitrary bytes each, framed into the text
// the HID provider puts into its receive buffer: only bytes of each report's data area (the
// payload length byte never reaches past the report), in order, nothing invented.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "providers/uHidDevice.h"
#include "providers/uHidSimulated.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  uHidPlatform::THidDeviceInfo info;
  info.Path = "sim:fuzz";
  info.InputReportByteLength = input.ConsumeIntegralInRange<int>(0, 300);
  info.OutputReportByteLength = 64;
  auto device = std::make_shared<uHidSimulated::TSimulatedHidDevice>(info);
  if (device->Open().Code != 0) return 0;

  // Reports longer than the report length arrive cut to it, as from hidraw.
  std::vector<std::string> reports;
  while (input.remaining_bytes() > 0 && reports.size() < uHidSimulated::kInputRing - 1) {
    reports.push_back(input.ConsumeRandomLengthString(320));
    device->QueueInputReport(reports.back());
  }

  uHidDevice::THidDevice entry;
  entry.SetDevice(device);
  const std::string text = entry.ReadString();

  // The text is the data areas of the first reports, each a prefix of its report's bytes
  // after the id and length bytes.
  std::size_t at = 0;
  for (const std::string& sent : reports) {
    if (at == text.size()) break;
    const std::size_t received =
        std::min<std::size_t>(sent.size(), static_cast<std::size_t>(info.InputReportByteLength));
    FUZZ_CHECK(received > 2);
    const std::size_t length = static_cast<unsigned char>(sent[1]);
    const std::size_t payload = std::min(length, received - 2);
    FUZZ_CHECK(text.compare(at, payload, sent, 2, payload) == 0);
    at += payload;
  }
  FUZZ_CHECK(at == text.size());
  entry.SetDevice(nullptr);
  return 0;
}
