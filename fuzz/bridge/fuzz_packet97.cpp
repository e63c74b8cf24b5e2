// The communication log's packet helpers on arbitrary received text: every packet cut out is
// the front of the buffer, the rest stays, and the checks and hexadecimal form hold up.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzCheck.h"
#include "bridge/uPacket97.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string buffer(reinterpret_cast<const char*>(data), size);
  std::size_t consumed = 0;
  for (std::string packet = uPacket97::ExtractPacket97(buffer); !packet.empty();
       packet = uPacket97::ExtractPacket97(buffer)) {
    FUZZ_CHECK(packet.size() >= 4);
    FUZZ_CHECK(packet ==
               std::string(reinterpret_cast<const char*>(data) + consumed, packet.size()));
    consumed += packet.size();
    FUZZ_CHECK(buffer.size() == size - consumed);
    const int check = uPacket97::CheckPacket97(packet);
    FUZZ_CHECK(check >= 0 && check <= 6 && check != 2 && check != 3 && check != 4);
    if (check == 0) {
      FUZZ_CHECK(packet.size() > 7 && packet.back() == '\r');
      // What the log window shows of a packet: its code byte and the whole in hex.
      FUZZ_CHECK(uPacket97::HexWithSeparator(packet.substr(6, 1), "").size() == 2);
    }
    FUZZ_CHECK(uPacket97::HexWithSeparator(packet, " ").size() == packet.size() * 3 - 1);
  }
  FUZZ_CHECK(buffer ==
             std::string(reinterpret_cast<const char*>(data) + consumed, size - consumed));
  const int check = uPacket97::CheckPacket97(buffer);
  FUZZ_CHECK(check >= 0 && check <= 6);
  uPacket97::Checksum97(buffer);
  return 0;
}
