#pragma once
// Builds well-formed "97" packets for the tests of the packet helpers and the log window.

#include <cstdint>
#include <string>

#include "bridge/uPacket97.h"

namespace testsupport {

// A well-formed packet with the code byte and body; without body it has 9 bytes.
inline std::string Packet97(std::uint8_t code, const std::string& body = {}) {
  const std::size_t length = 5 + body.size();
  std::string p = "*a";
  p += static_cast<char>(length >> 8);
  p += static_cast<char>(length & 0xFF);
  p += "\x01\x02";
  p += static_cast<char>(code);
  p += body;
  p += static_cast<char>(uPacket97::Checksum97(p));
  p += '\r';
  return p;
}

}  // namespace testsupport
