/*
 * These tests pin how Parse turns an argument list into TOptions. It returns false with a one-line
 * error for unknown switches, for missing values and for combinations that exclude each other. The
 * table gives one expected outcome per argument list. Checks of the usage, warning and version
 * texts follow.
 */
#include "bridge/uCommandLine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using uCommandLine::TOptions;

TEST(CommandLine, ReadsTheSwitchesAndRejectsOthers) {
  // ok and error are the expected return value and message. The flag and string fields are
  // compared only when ok is true.
  struct Case {
    std::vector<std::string> arguments;
    bool ok;
    bool demo, headless, help, version;
    std::string serial;
    std::string error;
    // These defaults let the shorter rows leave listen, channel and deviceType empty.
    std::string listen = "";
    std::string channel = "";
    std::string deviceType = "";
  };
  // Both "--x v" and "--x=v" are read, and a value may contain spaces. --listen needs --headless
  // and an IP literal; a host name is refused. --channel alone fills in a default device type.
  // --device-type needs --channel. --serial and --channel exclude each other. -dst with its two
  // arguments leaves every option at its default.
  const Case cases[] = {
      {{}, true, false, false, false, false, "", ""},
      {{"--demo"}, true, true, false, false, false, "", ""},
      {{"--headless", "--serial", "DG1"}, true, false, true, false, false, "DG1", ""},
      {{"--headless", "--serial=DG 2"}, true, false, true, false, false, "DG 2", ""},
      {{"-dst", "/DST", "dst"}, true, false, false, false, false, "", ""},  // the data spy's
      {{"--help"}, true, false, false, true, false, "", ""},
      {{"-h"}, true, false, false, true, false, "", ""},
      {{"--version"}, true, false, false, false, true, "", ""},
      {{"--serial"}, false, false, false, false, false, "", "--serial needs a serial number"},
      {{"--demo", "--bogus"}, false, true, false, false, false, "", "unknown switch: --bogus"},
      {{"demo"}, false, false, false, false, false, "", "unknown switch: demo"},
      {{"--headless", "--listen", "192.168.1.10"},
       true,
       false,
       true,
       false,
       false,
       "",
       "",
       "192.168.1.10"},
      {{"--listen=::", "--headless"}, true, false, true, false, false, "", "", "::"},
      {{"--headless", "--listen"},
       false,
       false,
       true,
       false,
       false,
       "",
       "--listen needs an address"},
      {{"--headless", "--listen", "lan-host"},
       false,
       false,
       true,
       false,
       false,
       "",
       "--listen needs an IP address, such as 192.168.1.10 or ::1: lan-host"},
      {{"--listen", "0.0.0.0"},
       false,
       false,
       false,
       false,
       false,
       "",
       "--listen works only with --headless"},
      {{"--channel", "provider=TCP_CLIENT;host=127.0.0.1;port=1"},
       true,
       false,
       false,
       false,
       false,
       "",
       "",
       "",
       "provider=TCP_CLIENT;host=127.0.0.1;port=1",
       "DovelaGSM"},
      {{"--headless", "--channel=provider=SERIAL_PORT;comport=COM1", "--device-type", "Other"},
       true,
       false,
       true,
       false,
       false,
       "",
       "",
       "",
       "provider=SERIAL_PORT;comport=COM1",
       "Other"},
      {{"--channel"},
       false,
       false,
       false,
       false,
       false,
       "",
       "--channel needs a configuration string, such as "
       "provider=TCP_CLIENT;host=192.168.1.10;port=10001"},
      {{"--channel", "provider=HID", "--device-type"},
       false,
       false,
       false,
       false,
       false,
       "",
       "--device-type needs the name of a page folder, such as DovelaGSM"},
      {{"--device-type=DovelaGSM"},
       false,
       false,
       false,
       false,
       false,
       "",
       "--device-type works only with --channel"},
      {{"--headless", "--serial", "DG1", "--channel", "provider=HID"},
       false,
       false,
       true,
       false,
       false,
       "DG1",
       "--serial chooses a listed USB device, --channel names the channel itself: give one"},
  };
  for (const Case& c : cases) {
    TOptions options;
    std::string error;
    // The trace names the last argument, or "(none)" for the empty list.
    SCOPED_TRACE(c.arguments.empty() ? "(none)" : c.arguments.back());
    EXPECT_EQ(uCommandLine::Parse(c.arguments, options, error), c.ok);
    EXPECT_EQ(error, c.error);
    // After a failed parse the options are not compared, so a partly filled TOptions is allowed.
    if (!c.ok) continue;
    EXPECT_EQ(options.Demo, c.demo);
    EXPECT_EQ(options.Headless, c.headless);
    EXPECT_EQ(options.Help, c.help);
    EXPECT_EQ(options.Version, c.version);
    EXPECT_EQ(options.Serial, c.serial);
    EXPECT_EQ(options.Listen, c.listen);
    EXPECT_EQ(options.Channel, c.channel);
    EXPECT_EQ(options.DeviceType, c.deviceType);
  }
  EXPECT_NE(uCommandLine::UsageText().find("--channel"), std::string::npos);
  EXPECT_NE(uCommandLine::UsageText().find("--headless"), std::string::npos);
  EXPECT_NE(uCommandLine::UsageText().find("--listen"), std::string::npos);
  // The warning text for a listening address is compared whole, trailing newline included.
  EXPECT_EQ(uCommandLine::ListenWarning("0.0.0.0"),
            "Warning: listening on 0.0.0.0: whoever reaches that address can configure the "
            "device.\n");
  EXPECT_EQ(uCommandLine::VersionText(), "Dovela GSM Configurator 1.4.0.0\n");
}
