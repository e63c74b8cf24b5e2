// Configuration strings: lookups of each kind of value on arbitrary text, and a value escaped
// the way the program builds a configuration comes back byte for byte.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzCheck.h"
#include "bridge/uDeviceTypes.h"
#include "ci/uConfigString.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string key = input.ConsumeRandomLengthString(32);
  const std::string value = input.ConsumeRandomLengthString(256);
  const std::string config = input.ConsumeRemainingBytesAsString();

  std::string text;
  std::int32_t number = 0;
  bool flag = false;
  if (!uConfigString::GetConfigString(config, key, text)) FUZZ_CHECK(text.empty());
  uConfigString::GetConfigInteger(config, key, number);
  uConfigString::GetConfigBoolean(config, key, flag);

  // As the program builds it: the value last, and with an entry after it.
  const std::string escaped = uConfigString::EscapeConfigValue(value);
  const std::string last = uDeviceTypes::kConfigurationPrefix + escaped;
  const bool found = uConfigString::GetConfigString(last, "serial_number", text);
  // A key at the very end, with nothing after its separator, is not found.
  FUZZ_CHECK(found == !value.empty());
  FUZZ_CHECK(text == value);
  const std::string middle = last + ";" + key + "=" + config;
  FUZZ_CHECK(uConfigString::GetConfigString(middle, "serial_number", text));
  FUZZ_CHECK(text == value);
  FUZZ_CHECK(uConfigString::GetConfigString(middle, "pid", text) && text == "$0301");
  return 0;
}
