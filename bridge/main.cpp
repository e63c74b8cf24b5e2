// The headless server: the configurator's pages served for any browser on the machine,
// without a window and without the window's libraries. The same core, server and switches
// as "dovela-gsm-configurator --headless", which runs this program.
#include <iostream>
#include <string>
#include <vector>

#include "bridge/uAppPaths.h"
#include "bridge/uChannelOption.h"
#include "bridge/uCommandLine.h"
#include "bridge/uHeadless.h"
#include "bridge/uProgramScope.h"

namespace {
// The switch list of the configurator's usage, under this program's own first lines.
std::string UsageText() {
  const std::string usage = uCommandLine::UsageText();
  const std::size_t switches = usage.find("\n\n");
  return "Usage: dovela-gsm-bridge [--headless] [--demo] [--serial S] [--listen A]\n"
         "                         [--channel CONFIG [--device-type NAME]] [DST]\n"
         "\n"
         "Serves the device's pages without a window, as dovela-gsm-configurator --headless\n"
         "does; --headless may be given and changes nothing.\n" +
         (switches == std::string::npos ? std::string() : usage.substr(switches));
}
}  // namespace

int main(int argc, char** argv) {
  uCommandLine::TOptions options;
  options.Headless = true;
  std::string error;
  if (!uCommandLine::Parse(std::vector<std::string>(argv + 1, argv + argc), options, error)) {
    std::cerr << "dovela-gsm-bridge: " << error << "\n\n" << UsageText();
    return 2;
  }
  const std::string programDir = uAppPaths::ProgramDir();
  if (options.Help) {
    std::cout << UsageText() << uAppPaths::ConfigFileHelp(programDir);
    return 0;
  }
  if (options.Version) {
    std::cout << uCommandLine::VersionText();
    return 0;
  }
  // Before any thread exists, so that only the headless loop takes these signals.
  uHeadless::BlockTerminationSignals();
  uProgramScope::TProgramScope scope(options.Demo);
  if (uChannelOption::Refused(options, programDir, std::cerr)) return 2;
  scope.StartDemo(std::cerr);
  return uHeadless::RunHeadless(options, programDir, std::cout, std::cerr);
}
