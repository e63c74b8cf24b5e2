// config.xml from arbitrary bytes: loading never fails loudly, and saving what was loaded
// gives a file that loads to the same port.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "FuzzCheck.h"
#include "FuzzTempDir.h"
#include "bridge/uConfigFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const TFuzzTempDir folder("fuzz-config");
  const std::filesystem::path file = folder.Path() / uConfigFile::kConfigFileName;
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    FUZZ_CHECK(out.good());
  }
  std::int32_t port = -12345;
  if (!uConfigFile::LoadConfigFile(file, port)) {
    FUZZ_CHECK(port == -12345);  // nothing changed
    return 0;
  }
  std::string error;
  FUZZ_CHECK(uConfigFile::SaveConfigFile(file, port, error));
  std::int32_t again = -12345;
  FUZZ_CHECK(uConfigFile::LoadConfigFile(file, again));
  FUZZ_CHECK(again == port);
  return 0;
}
