// config.xml from arbitrary bytes: loading never fails loudly, and saving what was loaded
// gives a file that loads to the same port.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "FuzzCheck.h"
#include "bridge/uConfigFile.h"

namespace {

std::filesystem::path Folder() {
  static const std::filesystem::path folder = [] {
    // In memory where there is /dev/shm: every save syncs the file to its disk.
    const std::filesystem::path base = std::filesystem::is_directory("/dev/shm")
                                           ? "/dev/shm"
                                           : std::filesystem::temp_directory_path();
    std::string pattern = (base / "dovela-fuzz-config-XXXXXX").string();
    FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
    return std::filesystem::path(pattern);
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path file = Folder() / uConfigFile::kConfigFileName;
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
