#pragma once
// Brisan 97 packets as the communication log shows them: "*a", a 16-bit big-endian length of
// what follows it, the body, a checksum byte and a closing carriage return.

#include <cstdint>
#include <string>
#include <string_view>

namespace uPacket97 {

// Cuts the first packet out of buffer when buffer starts with "*a" and holds the whole
// packet (length field + 4 bytes); otherwise returns empty and leaves buffer unchanged.
std::string ExtractPacket97(std::string& buffer);
// 0 for a well-formed packet; otherwise the first failing test: 1 too short, 2 no "*",
// 3 no "a", 4 length field disagrees, 5 bad checksum, 6 no closing carriage return.
int CheckPacket97(std::string_view packet);
// The bitwise NOT of the 8-bit sum of the bytes.
std::uint8_t Checksum97(std::string_view text);
// Each byte as two upper-case hex digits, separator between them.
std::string HexWithSeparator(std::string_view data, std::string_view separator);

}  // namespace uPacket97
