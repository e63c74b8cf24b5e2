// The packet helpers of the communication log: cutting packets out of received text, their
// checks, the checksum and the hexadecimal form.
#include "bridge/uPacket97.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "support/Packet97.h"

using testsupport::Packet97;

namespace {

struct TExtractCase {
  const char* name;
  std::string buffer;
  std::string packet;
  std::string rest;
};

TEST(Packet97Test, ExtractCutsOnlyAWholePacketAtTheStart) {
  const std::string p = Packet97(0x03, "q");
  // Only a whole packet that starts at byte 0 is cut; otherwise nothing is returned and the buffer
  // stays as it was, as the text-in-front case shows.
  const TExtractCase cases[] = {
      {"empty", "", "", ""},
      {"header only", std::string("*a\x00", 3), "", std::string("*a\x00", 3)},
      {"incomplete", p.substr(0, 7), "", p.substr(0, 7)},
      {"exact", p, p, ""},
      {"with more after", p + "*a", p, "*a"},
      {"text in front", "x" + p, "", "x" + p},
  };
  for (const TExtractCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string buffer = c.buffer;
    EXPECT_EQ(uPacket97::ExtractPacket97(buffer), c.packet);
    EXPECT_EQ(buffer, c.rest);
  }
}

TEST(Packet97Test, CheckNamesTheFirstFailingTest) {
  const std::string p = Packet97(0x00, "ab");
  // Copies p with one byte changed, so each case breaks exactly one thing.
  auto with = [&p](std::size_t at, char c) {
    std::string q = p;
    q[at] = c;
    return q;
  };
  std::string noCr = p;
  noCr.back() = '\n';
  // The length case appends z, which also moves the carriage return away from the end, yet expects
  // 4: length is checked before the final carriage return.
  const struct {
    const char* name;
    std::string packet;
    int code;
  } cases[] = {
      {"well formed", p, 0},
      {"seven bytes", p.substr(0, 7), 1},
      {"no star", with(0, '#'), 2},
      {"no a", with(1, 'b'), 3},
      {"length disagrees", p + "z", 4},
      {"checksum", with(p.size() - 2, static_cast<char>(p[p.size() - 2] ^ 1)), 5},
      {"no carriage return", noCr, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(uPacket97::CheckPacket97(c.packet), c.code);
  }
}

TEST(Packet97Test, HexAndChecksum) {
  // Two uppercase hex digits per byte, the separator only between bytes; the NUL byte needs the
  // explicit length 3.
  EXPECT_EQ(uPacket97::HexWithSeparator(std::string("\x2A\x61\x00", 3), " "), "2A 61 00");
  EXPECT_EQ(uPacket97::HexWithSeparator("", " "), "");
  EXPECT_EQ(uPacket97::HexWithSeparator("\xAB\x0F", "-"), "AB-0F");
  // Both expected values equal 255 minus the byte sum modulo 256: 255 - 0 = 0xFF, and 255 - 1 =
  // 0xFE.
  EXPECT_EQ(uPacket97::Checksum97(""), std::uint8_t{0xFF});
  EXPECT_EQ(uPacket97::Checksum97("\xFF\x02"), std::uint8_t{0xFE});  // (255 + 2) mod 256 = 1
}

}  // namespace
