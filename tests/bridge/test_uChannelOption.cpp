// The channel named on the command line: what is refused at start (with the problem named)
// and how the device dialog describes the channel.
#include "bridge/uChannelOption.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "providers/uCI_Providers.h"

namespace fs = std::filesystem;

namespace {

class ChannelOptionTest : public testing::Test {
 protected:
  // Each test gets a folder named by its process id, holding Web with one page folder and one
  // plain file. The plain file shows that a file is not taken for a page folder.
  void SetUp() override {
    app_ = fs::temp_directory_path() / ("dovela-channel-" + std::to_string(::getpid()));
    fs::create_directories(app_ / "Web" / "DovelaGSM");
    std::ofstream(app_ / "Web" / "Background.html") << "<html></html>";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(app_, ec);
  }

  // This scope holds the provider settings for the fixture's lifetime. With them, the FTD_USB row
  // below expects "not built into this program".
  uCI_Providers::TProvidersScope providers_{{.Linux = false, .Simulated = nullptr}};
  fs::path app_;
};

}  // namespace

TEST_F(ChannelOptionTest, AConfigurationThatCannotBeUsedIsRefusedWithTheProblemNamed) {
  struct Case {
    const char* config;
    std::string problem;  // "" when it is taken
  };
  const std::string known = "the providers are SERIAL_PORT, TCP_CLIENT, UDP_CLIENT, FTD_USB, HID";
  // The rows show the parsing rules. Entries are split on ';', and a trailing ';' is accepted. A
  // backslash escapes ';' (A\;B), and parentheses let a value hold ';'. Spaces around a value are
  // kept. A key may appear only once. Provider names match exactly, with letter case. An empty
  // string and a string without a provider entry get the same message.
  const Case cases[] = {
      {"provider=TCP_CLIENT;host=127.0.0.1;port=10001", ""},
      {"provider=UDP_CLIENT;host=10.0.0.2;port=7;", ""},
      // The spaces belong to the value, as the wrapper reads it.
      {"provider = UDP_CLIENT ;port=7",
       "unknown provider \" UDP_CLIENT \"; " + known + " (written as here)"},
      {"provider=SERIAL_PORT;comport=/dev/ttyUSB0;baudrate=115200", ""},
      {"provider=HID;vid=$2047;pid=$0301;serial_number=A\\;B", ""},
      {"provider=SERIAL_PORT;comport=(/dev/serial/by-id/x;y)", ""},
      {"provider=TCP_CLIENT;host", "\"host\" is not key=value"},
      {"provider=TCP_CLIENT;host:127.0.0.1", "\"host:127.0.0.1\" is not key=value"},
      {"provider=TCP_CLIENT;=5", "\"=5\" does not start with a key (letters, digits, '_')"},
      {"provider=TCP_CLIENT;port=1;port=2", "the key port is given twice"},
      {"provider=SERIAL_PORT;comport=(COM1", "a '(' without its ')' in \"comport=(COM1\""},
      {"provider=SERIAL_PORT;comport=COM1)", "a ')' without its '(' in \"comport=COM1)\""},
      {"provider=SERIAL_PORT;comport=(COM1)x",
       "\"comport=(COM1)x\": a value in parentheses must end with its ')'"},
      {"", "no provider=... entry; " + known},
      {"host=127.0.0.1;port=1", "no provider=... entry; " + known},
      {"provider=TCP", "unknown provider \"TCP\"; " + known + " (written as here)"},
      {"provider=tcp_client", "unknown provider \"tcp_client\"; " + known + " (written as here)"},
      {"provider=FTD_USB;serial_number=A1", "the provider FTD_USB is not built into this program"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    EXPECT_EQ(uChannelOption::ConfigurationProblem(c.config), c.problem);
  }
}

TEST_F(ChannelOptionTest, ADeviceTypeNeedsItsOwnPageFolder) {
  const std::string web = (app_ / "Web").string();
  struct Case {
    const char* type;
    std::string problem;
  };
  // A device type must be the bare name of an existing folder under app/Web. ".", "..", empty
  // names and names with a separator are refused as names. Other names fail as "no page folder",
  // letter case and plain files included.
  const Case cases[] = {
      {"DovelaGSM", ""},
      {"Other", "no page folder Other in " + web},
      {"dovelagsm", "no page folder dovelagsm in " + web},  // letter case counts on disk
      {"Background.html", "no page folder Background.html in " + web},
      {"..", "\"..\" is not the name of a page folder in " + web},
      {".", "\".\" is not the name of a page folder in " + web},
      {"DovelaGSM/../DovelaGSM",
       "\"DovelaGSM/../DovelaGSM\" is not the name of a page folder in " + web},
      {"", "\"\" is not the name of a page folder in " + web},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(uChannelOption::DeviceTypeProblem(app_, c.type), c.problem);
  }
}

TEST_F(ChannelOptionTest, RefusedSaysWhichOptionAndWhy) {
  struct Case {
    std::string channel, deviceType;
    std::string message;  // "" when it is not refused
  };
  // A refusal is one line on err, beginning with the program's name and the option at fault. An
  // empty channel is not checked at all. "provider=TCP_CLIENT" alone passes the channel check, so
  // the last row is refused only for its device type.
  const Case cases[] = {
      {"", "", ""},  // nothing to check: the USB devices are listed
      {"provider=TCP_CLIENT;host=127.0.0.1;port=1", "DovelaGSM", ""},
      {"provider=NONE", "DovelaGSM",
       "dovela-gsm-configurator: --channel provider=NONE: unknown provider \"NONE\"; the providers "
       "are SERIAL_PORT, TCP_CLIENT, UDP_CLIENT, FTD_USB, HID (written as here)\n"},
      {"provider=TCP_CLIENT", "Other",
       "dovela-gsm-configurator: --device-type: no page folder Other in " +
           (app_ / "Web").string() + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channel);
    uCommandLine::TOptions options;
    options.Channel = c.channel;
    options.DeviceType = c.deviceType;
    std::ostringstream err;
    EXPECT_EQ(uChannelOption::Refused(options, app_, err), !c.message.empty());
    EXPECT_EQ(err.str(), c.message);
  }
}

TEST(ChannelOption, TheDescriptionNamesTheProviderAndThePeer) {
  struct Case {
    const char* config;
    const char* description;
  };
  // The provider comes first, then the peer. A host and port are joined as host:port whatever
  // their key order. The baud rate gets " Bd" only when given. HID and FTD_USB show the serial
  // number with its escapes removed.
  const Case cases[] = {
      {"provider=TCP_CLIENT;host=127.0.0.1;port=40123", "TCP_CLIENT 127.0.0.1:40123"},
      {"provider=UDP_CLIENT;port=7;host=10.0.0.2", "UDP_CLIENT 10.0.0.2:7"},
      {"provider=SERIAL_PORT;comport=/dev/ttyUSB0;baudrate=115200",
       "SERIAL_PORT /dev/ttyUSB0 115200 Bd"},
      {"provider=SERIAL_PORT;comport=COM3", "SERIAL_PORT COM3"},
      {"provider=HID;vid=$2047;pid=$0301;serial_number=A\\;B", "HID A;B"},
      {"provider=FTD_USB;serial_number=A1", "FTD_USB A1"},
  };
  for (const Case& c : cases) EXPECT_EQ(uChannelOption::Describe(c.config), c.description);
}
