// The HID report-descriptor parser on arbitrary bytes: either lengths within the HID limits
// or a reason, never both, and nothing read past the descriptor (the address sanitizer sees
// the bytes in a buffer of their own size).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "providers/uHidLinux.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto copy = std::make_unique<char[]>(size);  // no slack after the last byte
  std::copy(data, data + size, copy.get());
  std::string error;
  const auto lengths = uHidLinux::ComputeReportLengths(std::string_view(copy.get(), size), error);
  if (!lengths) {
    FUZZ_CHECK(!error.empty());
    return 0;
  }
  FUZZ_CHECK(error.empty());
  // 4096 bytes of data and the report-id byte at most; never negative.
  for (const int length : {lengths->Input, lengths->Output, lengths->Feature})
    FUZZ_CHECK(length >= 0 && length <= 4097);
  return 0;
}
