// The program itself in headless mode (which runs the headless server beside it) with the
// simulated device (over USB HID, a loopback TCP port or a pty): started as a user would start
// it, spoken to over HTTP, ended with SIGTERM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim/uDovelaGsmModel.h"
#include "sim/uPtyDovelaGsm.h"
#include "sim/uTcpDovelaGsm.h"
#include "support/ProgramProcess.h"
#include "support/RawHttpClient.h"

namespace fs = std::filesystem;

namespace {
// A copy of the program with its pages and its headless server in a folder of the test's own,
// so that its config.xml lands there.
class TProgram {
 public:
  // withServer false leaves the headless server out.
  explicit TProgram(bool withServer = true) {
    // The folder is named after the process id and emptied before the copies, which would
    // otherwise meet files left from an earlier run.
    dir_ = fs::temp_directory_path() / ("dovela-headless-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Compile-time definitions giving the paths of the built program and of its headless server.
    const fs::path program = DOVELA_PROGRAM;
    const fs::path server = DOVELA_BRIDGE_PROGRAM;
    fs::copy_file(program, dir_ / program.filename());
    // Without this copy the program finds no server beside it, which
    // WithoutTheHeadlessServerItSaysWhichProgramIsMissing checks.
    if (withServer) fs::copy_file(server, dir_ / server.filename());
    fs::copy(program.parent_path() / "Web", dir_ / "Web", fs::copy_options::recursive);
    // The process runs the copy in this folder and writes its stderr to stderr.txt here.
    process_ = std::make_unique<testsupport::TProgramProcess>(dir_ / program.filename(),
                                                              dir_ / "stderr.txt");
  }
  ~TProgram() {
    // The process object is released before its folder is removed. Removal errors go into ec, so
    // the destructor does not throw.
    process_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Starts it and returns the first line it prints (the address), or "" after 30 s.
  std::string Start(std::vector<std::string> arguments) {
    return process_->Start(std::move(arguments));
  }
  // Sends signal and returns the exit status (-1 when it did not end within 30 s).
  int Stop(int signal = SIGTERM) { return process_->Stop(signal); }
  const fs::path& Dir() const { return dir_; }
  // What it has written to stderr so far.
  std::string Errors() const { return process_->Errors(); }

 private:
  fs::path dir_;
  std::unique_ptr<testsupport::TProgramProcess> process_;
};

std::uint16_t PortOf(const std::string& url, const std::string& host = "127.0.0.1") {
  const std::string prefix = "http://" + host + ":";
  if (url.rfind(prefix, 0) != 0) return 0;
  return static_cast<std::uint16_t>(std::stoi(url.substr(prefix.size())));
}

// A body of apn=x gives Content-Length: 5. The form content type is sent even with an empty body.
testsupport::THttpReply Post(std::uint16_t port, const std::string& path, const std::string& body) {
  return testsupport::HttpExchange(
      port, "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                "\r\nContent-Type: "
                "application/x-www-form-urlencoded\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
}
}  // namespace

TEST(Headless, ServesTheDemoDevicesPagesAndKeepsItsSettings) {
  TProgram program;
  const std::string url = program.Start({"--headless", "--demo"});
  const std::uint16_t port = PortOf(url);
  ASSERT_NE(port, 0) << "printed: " << url;

  struct Case {
    const char* path;
    const char* type;
  };
  // Each static page must come back 200 with the content type its extension calls for and a
  // non-empty body. The root serves HTML as index.html does.
  for (const Case c : {Case{"/", "text/html"}, Case{"/index.html", "text/html"},
                       Case{"/app.css", "text/css"}, Case{"/app.js", "text/javascript"}}) {
    const auto reply = testsupport::HttpExchange(
        port, std::string("GET ") + c.path +
                  " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
    EXPECT_EQ(reply.StatusLine(), "HTTP/1.1 200 OK") << c.path;
    EXPECT_EQ(reply.Header("Content-Type").value_or(""), c.type) << c.path;
    EXPECT_FALSE(reply.Body().empty()) << c.path;
  }

  const auto status = Post(port, "/status.json", "");
  EXPECT_EQ(status.Header("Content-Type").value_or(""), "application/json");
  EXPECT_NE(status.Body().find("\"imei\""), std::string::npos) << status.Body();

  // The setting is written, then read back through config.json, so the value is checked on its way
  // back as well as by the ok flag.
  const auto set = Post(port, "/set.json", "apn=internet.t-mobile.cz");
  EXPECT_NE(set.Body().find("\"ok\":true"), std::string::npos) << set.Body();
  const auto config = Post(port, "/config.json", "");
  EXPECT_NE(config.Body().find("internet.t-mobile.cz"), std::string::npos) << config.Body();

  // A two-digit PIN is refused with ok false and a message that names the PIN.
  const auto bad = Post(port, "/set.json", "simPin=12");
  EXPECT_NE(bad.Body().find("\"ok\":false"), std::string::npos) << bad.Body();
  EXPECT_NE(bad.Body().find("PIN"), std::string::npos) << bad.Body();

  EXPECT_EQ(program.Stop(), 0);
  std::ifstream saved(program.Dir() / "config.xml", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
  // rfind at position 0 checks a prefix. The file must begin with the XML declaration for
  // windows-1250, a CRLF and the root element with its WebPort attribute.
  EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"windows-1250\"?>\r\n<root WebPort=\"", 0),
            0u)
      << text;
}

TEST(Headless, ListensElsewhereOnlyWhenToldAndWarnsOfIt) {
  TProgram program;
  const std::string url = program.Start({"--headless", "--demo", "--listen", "127.0.0.2"});
  const std::uint16_t port = PortOf(url, "127.0.0.2");
  ASSERT_NE(port, 0) << "printed: " << url;
  // After the demo's lines about its unit on TCP.
  const std::string warning =
      "Warning: listening on 127.0.0.2: whoever reaches that address can configure the "
      "device.\n";
  const std::string errors = program.Errors();
  // The warning must end stderr. The size check comes first so compare is never given a position
  // before the start of a shorter text.
  EXPECT_TRUE(errors.size() >= warning.size() &&
              errors.compare(errors.size() - warning.size(), warning.size(), warning) == 0)
      << errors;
  const auto reply = testsupport::HttpExchange(
      port, "GET / HTTP/1.1\r\nHost: 127.0.0.2:" + std::to_string(port) + "\r\n\r\n", false,
      "127.0.0.2");
  EXPECT_EQ(reply.StatusLine(), "HTTP/1.1 200 OK");
  EXPECT_FALSE(testsupport::TRawHttpClient("127.0.0.1", port).Connected());
  EXPECT_EQ(program.Stop(), 0);
}

TEST(Headless, ASignalWithManyRequestsQueuedEndsWithinSecondsAndSavesTheSettings) {
  // The whole run is made once for SIGTERM and once for SIGHUP, each with a fresh program.
  for (const int signal : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    TProgram program;
    const std::uint16_t port = PortOf(program.Start({"--headless", "--demo"}));
    ASSERT_NE(port, 0);
    // Each exchange holds the device for a second of silence: 20 of them would take 20 s.
    std::vector<std::unique_ptr<testsupport::TRawHttpClient>> clients;
    for (int i = 0; i < 20; ++i) {
      clients.push_back(std::make_unique<testsupport::TRawHttpClient>("127.0.0.1", port));
      clients.back()->Send("POST /status.json HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                           "\r\nContent-Length: 0\r\n\r\n");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // read and queued
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(program.Stop(signal), 0);
    // Under 5 s, although the queued exchanges alone would take 20 s, so the queue is not worked
    // off before exiting.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
    EXPECT_TRUE(fs::exists(program.Dir() / "config.xml"));
    // Every client connection must have been closed by the program, each within a second of
    // reading.
    for (auto& client : clients) EXPECT_TRUE(client->ReadAll(std::chrono::seconds(1)).closed);
  }
}

TEST(Headless, WithoutASupportedDeviceItSaysSoAndEnds) {
  TProgram program;
  EXPECT_EQ(program.Start({"--headless"}), "");  // nothing attached here: nothing printed
  // A start that printed nothing must still end with a non-zero status.
  EXPECT_NE(program.Stop(), 0);
}

TEST(Headless, AnUnknownSwitchEndsWithStatusTwo) {
  TProgram program;
  program.Start({"--no-such-switch"});
  // Only the exit status is checked, not what was printed.
  EXPECT_EQ(program.Stop(), 2);
}

TEST(Headless, WithoutTheHeadlessServerItSaysWhichProgramIsMissing) {
  TProgram program(false);
  // A printed address means a headless server was found elsewhere, where the checks below would
  // not hold.
  if (!program.Start({"--headless", "--demo"}).empty())
    GTEST_SKIP() << "an installed headless server took its place";
  EXPECT_EQ(program.Stop(), 1);
  const std::string errors = program.Errors();
  // The message must begin stderr, and the path it names must end with the server's file name,
  // which this folder lacks.
  EXPECT_EQ(errors.rfind("dovela-gsm-configurator: cannot start the headless server /", 0), 0u)
      << errors;
  EXPECT_NE(errors.find("/dovela-gsm-bridge: No such file or directory\n"), std::string::npos)
      << errors;
}

// ---- over any channel: the simulated unit on a loopback TCP port and behind a pty

namespace {

// Sets an environment variable for the programs started meanwhile.
class TScopedEnv {
 public:
  // Overwrites any value already set. The destructor removes the variable rather than restoring an
  // earlier value.
  TScopedEnv(const char* name, const std::string& value) : name_(name) {
    ::setenv(name, value.c_str(), 1);
  }
  ~TScopedEnv() { ::unsetenv(name_); }
  // Not copyable, so exactly one object unsets the variable.
  TScopedEnv(const TScopedEnv&) = delete;
  TScopedEnv& operator=(const TScopedEnv&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive the object. The callers pass string
  // literals.
  const char* name_;
};

// The simulated unit behind one kind of channel, which can go away and come back where the
// channel string finds it again (the same port, the same COM link).
class TUnitPeer {
 public:
  virtual ~TUnitPeer() = default;
  virtual std::string Channel() const = 0;
  virtual void GoAway() = 0;
  virtual void ComeBack() = 0;
  // One model for the peer's whole life, shared by every unit that ComeBack creates, so settings
  // made before a loss are still there after it.
  std::shared_ptr<uDovelaGsmModel::TDovelaGsmModel> model =
      std::make_shared<uDovelaGsmModel::TDovelaGsmModel>();
};

class TTcpPeer : public TUnitPeer {
 public:
  // unit_ is declared before port_, so it is built first and port_ reads the port it got.
  TTcpPeer() : unit_(std::make_unique<uTcpDovelaGsm::TTcpDovelaGsm>(model)), port_(unit_->Port()) {}
  std::string Channel() const override {
    return "provider=TCP_CLIENT;host=127.0.0.1;port=" + std::to_string(port_);
  }
  void GoAway() override { unit_.reset(); }  // its connections and its listener close
  // Bound to the same port, where the channel string still points.
  void ComeBack() override { unit_ = std::make_unique<uTcpDovelaGsm::TTcpDovelaGsm>(model, port_); }

 private:
  std::unique_ptr<uTcpDovelaGsm::TTcpDovelaGsm> unit_;
  std::uint16_t port_;
};

// Linked as COM7 in a port-map folder, so a new pty is found under the same name.
class TPtyPeer : public TUnitPeer {
 public:
  // Calling ComeBack from the constructor creates the first pty and its link in map_.
  explicit TPtyPeer(fs::path map) : map_(std::move(map)) { ComeBack(); }
  std::string Channel() const override {
    return "provider=SERIAL_PORT;comport=COM7;baudrate=115200";
  }
  void GoAway() override { unit_.reset(); }  // the line hangs up
  void ComeBack() override {
    unit_ = std::make_unique<uPtyDovelaGsm::TPtyDovelaGsm>(model);
    // The 7 matches the COM7 in Channel, and the link is made again on each ComeBack.
    unit_->LinkAs(map_, 7);
  }

 private:
  fs::path map_;
  std::unique_ptr<uPtyDovelaGsm::TPtyDovelaGsm> unit_;
};

// No Host line here: Ask adds one for the port it is sent to.
const std::string kStatus = "POST /status.json HTTP/1.1\r\nContent-Length: 0\r\n\r\n";

testsupport::THttpReply Ask(std::uint16_t port, const std::string& request) {
  return testsupport::HttpExchange(port, testsupport::WithHost(request, port));
}

// Each kind of channel, with the program started on it.
struct TChannelCase {
  const char* name;
  std::function<std::unique_ptr<TUnitPeer>(const fs::path& map)> make;
};
// The first two HeadlessChannel tests loop over these, so their checks run both over TCP and over
// the pty.
const TChannelCase kChannelCases[] = {
    {"TCP", [](const fs::path&) { return std::make_unique<TTcpPeer>(); }},
    {"serial line", [](const fs::path& map) { return std::make_unique<TPtyPeer>(map); }},
};

}  // namespace

TEST(HeadlessChannel, ConfiguresTheSimulatedUnitOverTcpAndOverASerialLine) {
  for (const TChannelCase& c : kChannelCases) {
    SCOPED_TRACE(c.name);
    TProgram program;
    // Set before Start so the program inherits it. It points at the same ports folder in which the
    // pty peer links COM7.
    const TScopedEnv map("DOVELA_PORT_MAP", (program.Dir() / "ports").string());
    const auto peer = c.make(program.Dir() / "ports");
    const std::uint16_t port = PortOf(program.Start({"--headless", "--channel", peer->Channel()}));
    ASSERT_NE(port, 0) << program.Errors();

    const auto page = testsupport::HttpExchange(
        port, "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
    EXPECT_NE(page.Body().find("<title>Dovela GSM</title>"), std::string::npos);
    const auto status = Post(port, "/status.json", "");
    // The IMEI must be the peer model's exact value, quoted as a JSON string.
    EXPECT_NE(status.Body().find("\"imei\":\"" + peer->model->Imei() + "\""), std::string::npos)
        << status.Body();
    const auto set = Post(port, "/set.json", "apn=internet.t-mobile.cz&reportInterval=15");
    EXPECT_NE(set.Body().find("\"ok\":true"), std::string::npos) << set.Body();
    const auto config = Post(port, "/config.json", "");
    EXPECT_NE(config.Body().find("\"apn\":\"internet.t-mobile.cz\""), std::string::npos)
        << config.Body();
    // Both settings from the one request are checked in the unit's model directly.
    EXPECT_EQ(peer->model->Config().Apn, "internet.t-mobile.cz");
    EXPECT_EQ(peer->model->Config().ReportInterval, 15);
    EXPECT_EQ(program.Stop(), 0) << program.Errors();
  }
}

TEST(HeadlessChannel, APeerThatGoesAwayIsReportedAtOnceAndTheNextRequestReconnects) {
  for (const TChannelCase& c : kChannelCases) {
    SCOPED_TRACE(c.name);
    TProgram program;
    const TScopedEnv map("DOVELA_PORT_MAP", (program.Dir() / "ports").string());
    const auto peer = c.make(program.Dir() / "ports");
    const std::uint16_t port = PortOf(program.Start({"--headless", "--channel", peer->Channel()}));
    ASSERT_NE(port, 0) << program.Errors();
    EXPECT_NE(Post(port, "/set.json", "apn=before.loss").Body().find("\"ok\":true"),
              std::string::npos);

    peer->GoAway();
    // Twice: the first request may be the one that finds the peer gone, the second finds
    // the channel closed and cannot open it again.
    for (int i = 0; i < 2; ++i) {
      const auto begin = std::chrono::steady_clock::now();
      const auto gone = Ask(port, kStatus);
      EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5))
          << "not the 10 s first-answer limit";
      // A lost device is no HTTP error: the reply is 200 with an empty body. The X-Device-State
      // and X-Device-Reason headers carry the state and its cause.
      EXPECT_EQ(gone.StatusLine(), "HTTP/1.1 200 OK");
      EXPECT_EQ(gone.Body(), "");
      EXPECT_EQ(gone.Header("X-Device-State"), "not-connected");
      EXPECT_NE(gone.Header("X-Device-Reason").value_or(""), "") << "the user learns why";
    }

    peer->ComeBack();
    const auto back = Post(port, "/config.json", "");
    // The APN set before the loss is read back, since the model outlived the unit. With the device
    // back, the state header is absent.
    EXPECT_NE(back.Body().find("\"apn\":\"before.loss\""), std::string::npos) << back.Body();
    EXPECT_EQ(back.Header("X-Device-State"), std::nullopt);
    EXPECT_EQ(program.Stop(), 0) << program.Errors();
  }
}

TEST(HeadlessChannel, AChannelThatCannotBeUsedIsRefusedAtStartWithTheProblemNamed) {
  // A port where nothing listens: the unit's, once it is gone.
  std::uint16_t freePort = 0;
  {
    const uTcpDovelaGsm::TTcpDovelaGsm unit;
    freePort = unit.Port();
  }
  const std::string refused = "provider=TCP_CLIENT;host=127.0.0.1;port=" + std::to_string(freePort);
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string message;
  };
  // Bad channel strings and a missing page folder end with status 2, some of them without
  // --headless. A channel that parses but cannot be opened ends with 1 and repeats the connect
  // error.
  const Case cases[] = {
      {{"--headless", "--channel", "provider=TCP_CLIENT;host"}, 2, "\"host\" is not key=value"},
      {{"--channel", "provider=TCP_CLIENT;host=(127.0.0.1"}, 2, "a '(' without its ')'"},
      {{"--headless", "--channel", "provider=MODEM"}, 2, "unknown provider \"MODEM\""},
      {{"--channel", "provider=MODEM"}, 2, "the providers are SERIAL_PORT, TCP_CLIENT"},
      {{"--headless", "--channel", refused, "--device-type", "Modem"},
       2,
       "--device-type: no page folder Modem in "},
      {{"--headless", "--channel", refused},
       1,
       "err - not open: the channel " + refused + " could not be opened.\nconnect to 127.0.0.1:" +
           std::to_string(freePort) + ": Connection refused"},
  };
  for (const Case& c : cases) {
    // The last argument names the case in a failure.
    SCOPED_TRACE(c.arguments[c.arguments.size() - 1]);
    TProgram program;
    EXPECT_EQ(program.Start(c.arguments), "") << "nothing served";
    EXPECT_EQ(program.Stop(), c.status);
    EXPECT_NE(program.Errors().find(c.message), std::string::npos) << program.Errors();
  }
}

TEST(HeadlessChannel, TheDemoPrintsTheChannelThatReachesItsUnitOverTcp) {
  TProgram demo;
  const std::uint16_t demoPort = PortOf(demo.Start({"--headless", "--demo"}));
  ASSERT_NE(demoPort, 0);
  const std::string errors = demo.Errors();
  const std::string prefix = "--channel \"";
  // The demo prints its unit's channel on stderr as --channel followed by a quoted string. The
  // text between the quotes is taken as it stands, so --channel "provider=X" yields provider=X.
  const std::size_t at = errors.find(prefix);
  ASSERT_NE(at, std::string::npos) << errors;
  const std::size_t end = errors.find('"', at + prefix.size());
  ASSERT_NE(end, std::string::npos) << errors;
  const std::string channel = errors.substr(at + prefix.size(), end - at - prefix.size());

  // A second program over that channel reaches the same unit as the demo's own device.
  TProgram overTcp;
  const std::uint16_t port = PortOf(overTcp.Start({"--headless", "--channel", channel}));
  ASSERT_NE(port, 0) << overTcp.Errors();
  // Set through the second program and read back through the demo's own device, so both must reach
  // one model.
  EXPECT_NE(Post(port, "/set.json", "apn=over.tcp").Body().find("\"ok\":true"), std::string::npos);
  EXPECT_NE(Post(demoPort, "/config.json", "").Body().find("\"apn\":\"over.tcp\""),
            std::string::npos);
  // The second program is stopped before the demo whose unit it is connected to.
  EXPECT_EQ(overTcp.Stop(), 0);
  EXPECT_EQ(demo.Stop(), 0);
}
