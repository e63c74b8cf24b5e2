// Request paths decoded and resolved to page files against a fixture folder with symlinks
// that lead outside it: a file outside the device type's folder is never returned.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "FuzzCheck.h"
#include "FuzzTempDir.h"
#include "bridge/uHttpBridge.h"
#include "bridge/uHttpRequestReader.h"
#include "bridge/uHttpServer.h"

namespace fs = std::filesystem;

namespace {

void Write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// <root>/app/Web/dev is the device type's folder; every file in it says "inside", every
// file elsewhere "outside".
fs::path MakeFixture(const fs::path& root) {
  const fs::path folder = root / "app" / "Web" / "dev";
  Write(folder / "index.html", "inside index");
  Write(folder / "sub" / "page.htm", "inside sub page");
  Write(folder / "sub" / "deeper" / "a.js", "inside deeper");
  Write(root / "app" / "Web" / "other" / "index.html", "outside: another device type");
  Write(root / "app" / "Web" / "web.html", "outside: the page root");
  Write(root / "app" / "config.xml", "outside: next to the program");
  Write(root / "secret" / "secret.txt", "outside: the secret");
  fs::create_directory_symlink(root / "secret", folder / "out");
  fs::create_directory_symlink("../../../secret", folder / "sub" / "rel");
  fs::create_symlink(root / "secret" / "secret.txt", folder / "secret.txt");
  fs::create_symlink("../other/index.html", folder / "other.html");
  fs::create_symlink("index.html", folder / "same.html");  // inside: may be served
  fs::create_symlink("loop", folder / "loop");
  fs::create_directory_symlink("..", folder / "up");
  return root / "app";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const TFuzzTempDir root("fuzz-pages");
  static const fs::path applicationDir = MakeFixture(root.Path());
  static uHttpBridge::TBridge bridge = [] {
    uHttpBridge::TBridge b;
    b.ApplicationDir = applicationDir;
    b.DeviceType = [] { return std::string("dev"); };
    return b;
  }();

  uHttpServer::THttpRequest request;
  request.Method = size > 0 && (data[0] & 1) ? "POST" : "GET";
  request.Target.assign(reinterpret_cast<const char*>(data), size);
  request.Path = uHttpRequestReader::DecodePath(request.Target);
  uHttpServer::THttpResponse response;
  try {
    uHttpBridge::idhtpsrvr1CommandGet(bridge, request, response);
  } catch (const std::exception&) {
    return 0;  // a file that exists but cannot be opened: a 500 for the client
  }
  if (response.ContentStream) {
    const std::string content(std::istreambuf_iterator<char>(*response.ContentStream), {});
    if (content.rfind("inside", 0) != 0) {
      std::fprintf(stderr, "path \"%s\" gave \"%s\"\n", request.Path.c_str(), content.c_str());
      FUZZ_CHECK(!"a file outside the device folder was returned");
    }
  }
  return 0;
}
