// The core over the simulated USB device: a device unplugged during a session is reported as
// not connected at once, and plugged in again it is reached by the next request in headless
// mode, or after the next Connect in the window.
#include "bridge/uConfiguratorCore.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "providers/uCI_Providers.h"
#include "sim/uSimulatedDovelaGsm.h"
#include "support/RawHttpClient.h"

namespace fs = std::filesystem;

namespace {

// This sends a POST to status.json with an empty body. WithHost adds the Host header for the port.
testsupport::THttpReply Status(std::uint16_t port) {
  return testsupport::HttpExchange(
      port, testsupport::WithHost("POST /status.json HTTP/1.1\r\nContent-Length: 0\r\n\r\n", port));
}

}  // namespace

TEST(ConfiguratorCore, AnUnpluggedDeviceIsNotConnectedAtOnceAndIsReachedAgainWhenBack) {
  // One simulated backend and one simulated device serve both passes of the loop. The providers
  // scope puts the backend in place for the whole test.
  const auto backend = std::make_shared<uHidSimulated::TSimulatedHidBackend>();
  uCI_Providers::TProvidersScope providers({.Linux = false, .Simulated = backend});
  const auto device = uSimulatedDovelaGsm::TSimulatedDovelaGsm::Add(*backend);
  const fs::path app = fs::temp_directory_path() / ("dovela-core-" + std::to_string(::getpid()));
  fs::create_directories(app / "Web" / "DovelaGSM");

  // Both passes run against the same device: first with reopening on each request, then without
  // it, as in the window.
  for (const bool headless : {true, false}) {
    SCOPED_TRACE(headless ? "headless: the next request reconnects" : "window: Connect does");
    uConfiguratorCore::TConfiguratorCore core(app);
    // Port 0 lets the system pick a free port, which BoundPort reads back after Connect.
    core.Server().SetDefaultPort(0);
    core.SetReopenOnRequest(headless);
    std::string error;
    ASSERT_EQ(core.Connect("DovelaGSM", "DG0001234", error),
              uConfiguratorCore::TConfiguratorCore::TConnectResult::Connected)
        << error;
    const std::uint16_t port = core.Server().BoundPort();
    EXPECT_NE(Status(port).Body().find("\"ok\":true"), std::string::npos);

    device->Device()->Unplug();
    const auto begin = std::chrono::steady_clock::now();
    const auto gone = Status(port);
    // The reply must come within 5 seconds, with an empty body and the header saying
    // not-connected. A stale connection must not make the request wait.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
    EXPECT_EQ(gone.Body(), "");
    EXPECT_EQ(gone.Header("X-Device-State"), "not-connected");

    device->Device()->Plug();
    // Without reopening on request nothing reconnects by itself, so Connect is called again. In
    // headless mode the next request alone must reach the device once it is plugged back in.
    if (!headless) {
      ASSERT_EQ(core.Connect("DovelaGSM", "DG0001234", error),
                uConfiguratorCore::TConfiguratorCore::TConnectResult::Connected)
          << error;
    }
    const auto back = Status(port);
    EXPECT_NE(back.Body().find("\"ok\":true"), std::string::npos) << back.Body();
    // Once the device is reached again, the reply carries no X-Device-State header at all.
    EXPECT_EQ(back.Header("X-Device-State"), std::nullopt);
    core.Shutdown();
  }
  std::error_code ec;
  fs::remove_all(app, ec);
}
