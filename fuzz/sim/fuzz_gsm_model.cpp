// The simulated device's request handling on arbitrary requests (several per input,
// separated by a zero byte): every answer is UTF-8 text, and the settings it keeps stay
// within their rules whatever was sent.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "sim/uDovelaGsmModel.h"

namespace {

// Checks each sequence by its lead byte: 0xC2–0xDF takes one continuation byte, 0xE0–0xEF two,
// 0xF0–0xF4 three, and any other lead of 0x80 or more fails at once.
bool IsUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    if (c < 0x80) {
      extra = 0;
    } else if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
    } else {
      return false;
    }
    // A sequence cut off by the end fails: for "ab" followed by a lead byte 0xE2 at i=2 in a
    // 3-byte text, extra=2 and 2+2 >= 3.
    if (extra > 0 && i + extra >= text.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    i += extra + 1;
  }
  return true;
}

bool AllDigits(std::string_view text) {
  return text.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  uDovelaGsmModel::TDovelaGsmModel model;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The loop runs while start equals the size too, so an empty input is one empty request and
  // "a\0" gives "a" and then "".
  for (std::size_t start = 0; start <= input.size();) {
    // Without a zero byte, find gives npos and min turns it into the end of the input.
    const std::size_t end = std::min(input.find('\0', start), input.size());
    const auto answer = model.Handle(std::string(input.substr(start, end - start)));
    FUZZ_CHECK(!answer.Text.empty());
    FUZZ_CHECK(IsUtf8(answer.Text));
    start = end + 1;
  }
  // The settings are checked only once, after every request of the input has been handled.
  const uDovelaGsmModel::TConfig config = model.Config();
  FUZZ_CHECK(!config.Apn.empty());
  FUZZ_CHECK(config.Phones.size() <= uDovelaGsmModel::kMaxPhones);
  FUZZ_CHECK(config.ReportInterval >= 0 && config.ReportInterval <= 1440);
  FUZZ_CHECK(config.SimPin.empty() ||
             (config.SimPin.size() >= 4 && config.SimPin.size() <= 8 && AllDigits(config.SimPin)));
  // These two run on the whole input, zero bytes included; ParseForm is run only for the
  // sanitizers to watch.
  FUZZ_CHECK(IsUtf8(uDovelaGsmModel::JsonString(input)));
  uDovelaGsmModel::ParseForm(input);
  return 0;
}
