#pragma once
// The channel given on the command line (--channel CONFIG, --device-type NAME): checked once
// at start, before anything is opened, and described for the device dialog's row.

#include <filesystem>
#include <iosfwd>
#include <string>

#include "bridge/uCommandLine.h"

namespace uChannelOption {

// Why config cannot be used: an entry that is not key=value, a key that is no name, unbalanced
// parentheses, a key given twice, no "provider", a provider name the wrapper does not know (the
// message lists the known ones) or one this program was built without. Empty when it can.
std::string ConfigurationProblem(const std::string& config);

// Why deviceType has no pages: a name that is not one folder name, or no such folder under
// the page folders of applicationDir (uAppPaths::WebDir). Empty when it has.
std::string DeviceTypeProblem(const std::filesystem::path& applicationDir,
                              const std::string& deviceType);

// Both checks for the options (nothing to check without --channel): when one fails, writes
// the message naming the problem to err and returns true. Call it after the providers are
// known to the wrapper (uCI_Providers::TProvidersScope).
bool Refused(const uCommandLine::TOptions& options, const std::filesystem::path& applicationDir,
             std::ostream& err);

// The provider and where it leads, for people: "TCP_CLIENT 127.0.0.1:10001",
// "SERIAL_PORT /dev/ttyUSB0 115200 Bd", "HID DV1" (the serial number).
std::string Describe(const std::string& config);

}  // namespace uChannelOption
