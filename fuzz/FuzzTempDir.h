#pragma once
// A folder of the fuzz target's own, made once per process (in memory where there is
// /dev/shm) and removed when the process ends normally.

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "FuzzCheck.h"

class TFuzzTempDir {
 public:
  explicit TFuzzTempDir(const std::string& name) {
    const std::filesystem::path base = std::filesystem::is_directory("/dev/shm")
                                           ? std::filesystem::path("/dev/shm")
                                           : std::filesystem::temp_directory_path();
    std::string pattern = (base / ("dovela-" + name + "-XXXXXX")).string();
    FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
    path_ = pattern;
  }
  ~TFuzzTempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TFuzzTempDir(const TFuzzTempDir&) = delete;
  TFuzzTempDir& operator=(const TFuzzTempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};
