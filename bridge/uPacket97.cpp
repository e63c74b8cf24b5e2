/*
 * Cuts, checks and shows Brisan 97 packets: ExtractPacket97 takes whole packets off a receive
 * buffer by their length field, CheckPacket97 validates one with Checksum97 over all but its last
 * two bytes, and HexWithSeparator renders bytes for the log.
 */
#include "bridge/uPacket97.h"

namespace uPacket97 {

std::string ExtractPacket97(std::string& buffer) {
  if (buffer.size() <= 3 || buffer[0] != '*' || buffer[1] != 'a') return {};
  const std::size_t length =
      (static_cast<std::uint8_t>(buffer[2]) << 8) | static_cast<std::uint8_t>(buffer[3]);
  // Length bytes 0x00 0x05 give 5, so the packet is 9 bytes in all, counting "*a" and the field
  // itself.
  const std::size_t whole = length + 4;
  if (buffer.size() < whole) return {};
  std::string packet = buffer.substr(0, whole);
  buffer.erase(0, whole);
  return packet;
}

int CheckPacket97(std::string_view packet) {
  if (packet.size() <= 7) return 1;
  if (packet[0] != '*') return 2;
  if (packet[1] != 'a') return 3;
  const std::size_t length =
      (static_cast<std::uint8_t>(packet[2]) << 8) | static_cast<std::uint8_t>(packet[3]);
  if (packet.size() != length + 4) return 4;
  // The checksum byte covers everything before it, header included.
  if (static_cast<std::uint8_t>(packet[packet.size() - 2]) !=
      Checksum97(packet.substr(0, packet.size() - 2)))
    return 5;
  if (packet.back() != '\r') return 6;
  return 0;
}

std::uint8_t Checksum97(std::string_view text) {
  std::uint8_t sum = 0;
  // Wraps modulo 256: 0xFF + 0x02 gives 0x01, and ~0x01 is 0xFE.
  for (char c : text) sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(c));
  return static_cast<std::uint8_t>(~sum);
}

std::string HexWithSeparator(std::string_view data, std::string_view separator) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  if (data.empty()) return text;
  text.reserve(data.size() * (2 + separator.size()));
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (i > 0) text += separator;
    const auto byte = static_cast<std::uint8_t>(data[i]);
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0F];
  }
  return text;
}

}  // namespace uPacket97
