// The headless server dovela-gsm-bridge laid out as an installed program under a folder of
// the test's own (usr/bin, usr/share/dovela-gsm-configurator/Web), as its package unpacks:
// it finds its pages beside its share folder and keeps config.xml in the user's folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "support/ProgramProcess.h"
#include "support/RawHttpClient.h"

namespace fs = std::filesystem;

namespace {

class TInstalled {
 public:
  TInstalled() {
    // mkdtemp rewrites the trailing XXXXXX in place, so the pattern must be a writable std::string
    // buffer. Its result names a new folder that belongs to this test alone, so tests running side
    // by side do not share an install tree.
    std::string pattern = (fs::temp_directory_path() / "bridge-program-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    const fs::path program = DOVELA_BRIDGE_PROGRAM;
    fs::create_directories(root_ / "usr" / "bin");
    fs::create_directories(root_ / "usr" / "share" / "dovela-gsm-configurator");
    // The executable lands in usr/bin with no Web folder beside it, and the pages exist only under
    // usr/share. A page served from this layout therefore shows they were found through the share
    // folder.
    fs::copy_file(program, Exe());
    fs::copy(program.parent_path() / "Web",
             root_ / "usr" / "share" / "dovela-gsm-configurator" / "Web",
             fs::copy_options::recursive);
    // The process wrapper runs the copied executable, not the build output, and sends its stderr
    // to a file inside the same temporary root.
    process_ = std::make_unique<testsupport::TProgramProcess>(Exe(), root_ / "stderr.txt");
  }
  ~TInstalled() {
    // The process wrapper is destroyed before the folder it runs from and writes into is removed.
    process_.reset();
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of the destructor; such
    // failures are ignored.
    fs::remove_all(root_, ec);
  }
  TInstalled(const TInstalled&) = delete;
  TInstalled& operator=(const TInstalled&) = delete;

  fs::path Exe() const { return root_ / "usr" / "bin" / "dovela-gsm-bridge"; }
  fs::path Home() const { return root_ / "home"; }
  fs::path UserFolder() const { return Home() / ".config" / "dovela-gsm-configurator"; }
  // The user's environment: XDG_CONFIG_HOME empty (as unset), HOME in the test's folder.
  std::vector<std::string> Environment() const {
    return {"HOME=" + Home().string(), "XDG_CONFIG_HOME="};
  }
  testsupport::TProgramProcess& Process() { return *process_; }

 private:
  fs::path root_;
  std::unique_ptr<testsupport::TProgramProcess> process_;
};

std::string ReadFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

TEST(BridgeProgram, AnInstalledServerServesTheDemoAndKeepsConfigXmlInTheUsersFolder) {
  TInstalled installed;
  // --demo needs no device. Start returns what the program printed, which is expected to be its
  // URL.
  const std::string url = installed.Process().Start({"--demo"}, installed.Environment());
  const std::string prefix = "http://127.0.0.1:";
  ASSERT_EQ(url.rfind(prefix, 0), 0u) << "printed: " << url << installed.Process().Errors();
  const std::string port = url.substr(prefix.size());
  const auto portNumber = static_cast<std::uint16_t>(std::stoi(port));

  const auto page = testsupport::HttpExchange(
      portNumber, "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n");
  EXPECT_EQ(page.StatusLine(), "HTTP/1.1 200 OK");
  EXPECT_EQ(page.Header("Content-Type").value_or(""), "text/html");
  const auto status = testsupport::HttpExchange(
      portNumber,
      "POST /status.json HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nContent-Length: 0\r\n\r\n");
  // The demo's status reply must carry an "imei" key, which shows the request reached the demo
  // device and not just the page server.
  EXPECT_NE(status.Body().find("\"imei\""), std::string::npos) << status.raw;

  EXPECT_EQ(installed.Process().Stop(), 0) << installed.Process().Errors();
  // The bytes are compared exactly, CRLF line ends included, after a stop that returned status 0.
  EXPECT_EQ(ReadFile(installed.UserFolder() / "config.xml"),
            "<?xml version=\"1.0\" encoding=\"windows-1250\"?>\r\n<root WebPort=\"0\"/>\r\n");
  struct stat info {};
  ASSERT_EQ(::stat(installed.UserFolder().c_str(), &info), 0);
  // The user folder the program made must be private to its owner: only the owner bits 0700 are
  // set.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // usr/bin is writable here, but no pages sit beside the program, so config.xml must not appear
  // next to the executable.
  EXPECT_FALSE(fs::exists(installed.Exe().parent_path() / "config.xml"));
}

TEST(BridgeProgram, HelpNamesTheConfigXmlRuleAndTheFileInUse) {
  TInstalled installed;
  // env -u removes XDG_CONFIG_HOME, where Environment() sets it to empty. This covers the truly
  // unset case. The single quotes keep the paths whole for the shell.
  const std::string command = "env -u XDG_CONFIG_HOME HOME='" + installed.Home().string() + "' '" +
                              installed.Exe().string() + "' --help";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string help;
  char buffer[512];
  // The loop appends each chunk until fread returns 0 at the end of the pipe.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) help.append(buffer, n);
  // pclose returns the child's wait status, and 0 means --help exited normally with status 0.
  EXPECT_EQ(::pclose(pipe), 0);
  EXPECT_EQ(help.rfind("Usage: dovela-gsm-bridge ", 0), 0u) << help;
  EXPECT_NE(help.find("--serial S"), std::string::npos) << help;
  EXPECT_NE(help.find("otherwise in $XDG_CONFIG_HOME/dovela-gsm-configurator/"), std::string::npos)
      << help;
  // The config file in use must appear on a line of its own, indented by two spaces, and it must
  // be the path under HOME/.config.
  EXPECT_NE(help.find("\n  " + (installed.UserFolder() / "config.xml").string() + "\n"),
            std::string::npos)
      << help;
}

TEST(BridgeProgram, ListenNeedsNoHeadlessSwitchAndBadSwitchesEndWithStatusTwo) {
  TInstalled installed;
  // Without --headless, --listen is still judged on its address. The run must end with status 2
  // and name the bad address, not a missing switch.
  installed.Process().Start({"--listen", "not-an-address"}, installed.Environment());
  EXPECT_EQ(installed.Process().Stop(), 2);
  EXPECT_NE(installed.Process().Errors().find("--listen needs an IP address"), std::string::npos)
      << installed.Process().Errors();
}
