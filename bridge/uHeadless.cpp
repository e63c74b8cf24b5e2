/*
 * Runs the configurator without a window. It connects either to the channel configuration from
 * --channel or to the single attached supported device, prints the server URL, waits for SIGINT,
 * SIGTERM or SIGHUP, and then shuts the core down. The exit code is 0 after a clean shutdown and 1
 * after any connection, selection or shutdown failure. Threads inherit the signal mask, so
 * BlockTerminationSignals has to run before other threads start; otherwise a signal may reach a
 * thread that does not wait for it and take its default action.
 */
#include "bridge/uHeadless.h"

#include <csignal>
#include <ostream>
#include <string>

#include "bridge/uConfiguratorCore.h"
#include "bridge/uDeviceTypes.h"

namespace uHeadless {

namespace {
sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);  // the terminal went: end as for SIGTERM
  return set;
}

using TConnectResult = uConfiguratorCore::TConfiguratorCore::TConnectResult;

// Serves the connected device's pages until a signal, then shuts down; when the connection
// (to what, e.g. "the device S") failed, says why and gives 1.
int ServeIfConnected(TConnectResult result, const std::string& what, const std::string& error,
                     uConfiguratorCore::TConfiguratorCore& core,
                     const uCommandLine::TOptions& options, std::ostream& out, std::ostream& err);
int Serve(uConfiguratorCore::TConfiguratorCore& core, const uCommandLine::TOptions& options,
          std::ostream& out, std::ostream& err);
}  // namespace

void BlockTerminationSignals() {
  const sigset_t set = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int RunHeadless(const uCommandLine::TOptions& options, const std::filesystem::path& applicationDir,
                std::ostream& out, std::ostream& err) {
  uConfiguratorCore::TConfiguratorCore core(applicationDir);
  core.Server().SetListenAddress(options.Listen);
  // Reopen is enabled before ConnectConfiguration starts the server, because the bridge reads it
  // without a lock.
  if (!options.Channel.empty()) {
    // Nobody is there to press "Připojit": a request that finds the channel closed opens it.
    core.SetReopenOnRequest(true);
    std::string error;
    const TConnectResult result =
        core.ConnectConfiguration(options.DeviceType, options.Channel, error);
    return ServeIfConnected(result, "the channel " + options.Channel, error, core, options, out,
                            err);
  }
  int count = 0;
  auto devices = uDeviceTypes::ListSupportedDevices(applicationDir, count);
  // An unmatched --serial gets its own message instead of the generic not-found one, since
  // supported devices may still be attached.
  if (!options.Serial.empty()) {
    std::erase_if(devices, [&](const auto& d) { return d.SerialNumber != options.Serial; });
    if (devices.empty()) {
      err << "No supported device with serial number " << options.Serial << " is attached.\n";
      return 1;
    }
  }
  if (devices.empty()) {
    err << "err - not found: no supported device is attached.\n";
    return 1;
  }
  // Ambiguity is refused instead of taking the first device, and the printed serials give the user
  // the value for --serial.
  if (devices.size() > 1) {
    err << "Several supported devices are attached; choose one with --serial:\n";
    for (const auto& d : devices) err << "  " << d.SerialNumber << "  " << d.ProductName << "\n";
    return 1;
  }

  std::string error;
  const TConnectResult result =
      core.Connect(devices.front().DeviceType, devices.front().SerialNumber, error);
  return ServeIfConnected(result, "the device " + devices.front().SerialNumber, error, core,
                          options, out, err);
}

namespace {
int ServeIfConnected(TConnectResult result, const std::string& what, const std::string& error,
                     uConfiguratorCore::TConfiguratorCore& core,
                     const uCommandLine::TOptions& options, std::ostream& out, std::ostream& err) {
  // NotOpen adds the provider's reason only when one was given, while ServerFailed prints the
  // server's message alone.
  switch (result) {
    case TConnectResult::NotOpen:
      err << "err - not open: " << what << " could not be opened.\n";
      if (!error.empty()) err << error << "\n";
      return 1;
    case TConnectResult::ServerFailed:
      err << error << "\n";
      return 1;
    case TConnectResult::Connected:
      break;
  }
  return Serve(core, options, out, err);
}

int Serve(uConfiguratorCore::TConfiguratorCore& core, const uCommandLine::TOptions& options,
          std::ostream& out, std::ostream& err) {
  if (!options.Listen.empty()) err << uCommandLine::ListenWarning(options.Listen) << std::flush;
  out << core.Url() << std::endl;

  const sigset_t set = TerminationSignals();
  int signal = 0;
  // sigwait gives nonzero only on error, so the loop retries and only a received termination
  // signal ends serving.
  while (sigwait(&set, &signal) != 0) {
  }
  // Shutdown still carries out its remaining steps after a failure and throws the first failure's
  // message, which turns into exit code 1.
  try {
    core.Shutdown();
  } catch (const std::exception& e) {
    err << e.what() << "\n";
    return 1;
  }
  return 0;
}
}  // namespace

}  // namespace uHeadless
