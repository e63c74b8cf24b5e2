/*
 * Reads the switches in one pass and stores each value in TOptions, then checks the combinations
 * that depend on more than one switch, so the order of switches does not matter. A switch that
 * takes a value accepts it as the next argument or after '=' in the same argument. Parsing stops
 * at the first error and leaves options partly filled. The usage and version texts are fixed
 * strings.
 */
#include "bridge/uCommandLine.h"

#include <boost/asio/ip/address.hpp>

#include "ci/uCI_DataSpy.h"

namespace uCommandLine {

bool Parse(const std::vector<std::string>& arguments, TOptions& options, std::string& error) {
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    if (a == "--demo") {
      options.Demo = true;
    } else if (a == "--headless") {
      options.Headless = true;
    } else if (a == "--serial") {
      // The next argument is taken as it is, even if it looks like a switch: "--serial --demo"
      // makes Serial "--demo".
      if (i + 1 >= arguments.size()) {
        error = "--serial needs a serial number";
        return false;
      }
      options.Serial = arguments[++i];
    } else if (a.rfind("--serial=", 0) == 0) {
      // "--serial=" gives an empty Serial, which the checks after the loop treat as not given.
      options.Serial = a.substr(9);
    } else if (a == "--listen" || a.rfind("--listen=", 0) == 0) {
      if (a == "--listen" && i + 1 >= arguments.size()) {
        error = "--listen needs an address";
        return false;
      }
      options.Listen = a == "--listen" ? arguments[++i] : a.substr(9);
      boost::system::error_code ec;
      // make_address accepts only IPv4 or IPv6 literals, so "localhost" is refused, and so is an
      // empty value from "--listen=".
      boost::asio::ip::make_address(options.Listen, ec);
      if (ec) {
        error = "--listen needs an IP address, such as 192.168.1.10 or ::1: " + options.Listen;
        return false;
      }
    } else if (a == "--channel" || a.rfind("--channel=", 0) == 0) {
      if (a == "--channel" && i + 1 >= arguments.size()) {
        error =
            "--channel needs a configuration string, such as "
            "provider=TCP_CLIENT;host=192.168.1.10;port=10001";
        return false;
      }
      options.Channel = a == "--channel" ? arguments[++i] : a.substr(10);
    } else if (a == "--device-type" || a.rfind("--device-type=", 0) == 0) {
      if (a == "--device-type" && i + 1 >= arguments.size()) {
        error = "--device-type needs the name of a page folder, such as DovelaGSM";
        return false;
      }
      options.DeviceType = a == "--device-type" ? arguments[++i] : a.substr(14);
    } else if (a == "--help" || a == "-h") {
      options.Help = true;
    } else if (a == "--version") {
      options.Version = true;
    } else if (uCI_DataSpy::IsDataSpySwitch(a)) {
      // the library reads it from the process's command line
    } else {
      error = "unknown switch: " + a;
      return false;
    }
  }
  // These checks run after the loop, so "--listen A --headless" passes in either order. The bridge
  // presets Headless, so there --listen needs no switch beside it.
  if (!options.Listen.empty() && !options.Headless) {
    error = "--listen works only with --headless";
    return false;
  }
  if (!options.DeviceType.empty() && options.Channel.empty()) {
    error = "--device-type works only with --channel";
    return false;
  }
  if (!options.Serial.empty() && !options.Channel.empty()) {
    error = "--serial chooses a listed USB device, --channel names the channel itself: give one";
    return false;
  }
  // The default is filled in only after the checks, so it can never set off the "--device-type
  // without --channel" error.
  if (!options.Channel.empty() && options.DeviceType.empty())
    options.DeviceType = kDefaultDeviceType;
  return true;
}

std::string ListenWarning(const std::string& listenAddress) {
  return "Warning: listening on " + listenAddress +
         ": whoever reaches that address can configure the device.\n";
}

std::string UsageText() {
  return "Usage: dovela-gsm-configurator [--demo] [--headless [--serial S] [--listen A]]\n"
         "                               [--channel CONFIG [--device-type NAME]] [DST]\n"
         "\n"
         "  --demo        add a simulated Dovela GSM device to the device list, and serve it\n"
         "                on a loopback TCP port too (the --channel string is printed)\n"
         "  --headless    no window: connect to the supported device, serve its pages and\n"
         "                print their address; runs until SIGINT, SIGTERM or SIGHUP\n"
         "  --serial S    in headless mode, the device with serial number S\n"
         "  --listen A    in headless mode, listen on the address A instead of 127.0.0.1 and\n"
         "                ::1; whoever reaches A can configure the device\n"
         "  --channel C   open the channel of the configuration string C instead of a listed\n"
         "                USB device, e.g. provider=TCP_CLIENT;host=192.168.1.10;port=10001\n"
         "                or provider=SERIAL_PORT;comport=/dev/ttyUSB0;baudrate=115200\n"
         "  --device-type N  with --channel, the pages of device type N (default DovelaGSM)\n"
         "  DST           in headless mode, forward the device traffic to an external\n"
         "                terminal (the window shows it in its log window instead)\n"
         "  --help        this text\n"
         "  --version     the program's version\n";
}

std::string VersionText() {
  return "Dovela GSM Configurator 1.4.0.0\n";
}

}  // namespace uCommandLine
