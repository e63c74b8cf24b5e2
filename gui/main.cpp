// The Dovela GSM Configurator. The library is started first, then the windows in their
// order (main window, device dialog, style module, settings dialog, log window); they go in
// reverse. With --headless no window is made: the Qt-free headless server beside the program
// (dovela-gsm-bridge) takes its place, with the same switches.
#include <unistd.h>
#include <QApplication>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>

#include "bridge/uAppPaths.h"
#include "bridge/uChannelOption.h"
#include "bridge/uCommandLine.h"
#include "bridge/uProgramScope.h"
#include "gui/uAppHelpers.h"
#include "gui/uCiLog.h"
#include "gui/uMain.h"
#include "gui/uSettings.h"
#include "gui/uStringListDialog.h"
#include "gui/uStyle.h"

namespace {
// Qt WebEngine's Chromium refuses to run its sandbox as root, and on these machines its
// background services only knock on a closed network.
void PrepareBrowserEngine() {
  if (::geteuid() == 0 && !qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX"))
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
  if (!qEnvironmentVariableIsSet("QTWEBENGINE_CHROMIUM_FLAGS"))
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS",
            "--disable-background-networking --disable-component-update --disable-sync");
}

int RunWindows(int argc, char** argv, const uCommandLine::TOptions& options) {
  PrepareBrowserEngine();
  // Qt WebEngine shares OpenGL contexts with the widgets; this must be set before the
  // application object exists.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication application(argc, argv);
  QApplication::setApplicationName(uMain::kCaption);
  uStyle::InstallFontSubstitutions();

  auto fMain = std::make_unique<uMain::TfMain>();
  auto frmStringListDialog =
      std::make_unique<uStringListDialog::TfrmStringListDialog>(nullptr, fMain.get());
  auto dmStyle = std::make_unique<uStyle::TdmStyle>();
  fMain->BindStyle(*dmStyle);
  fMain->SetChannel(options.Channel, options.DeviceType);
  frmStringListDialog->SetStyle(dmStyle.get());
  frmStringListDialog->setWindowTitle("Seznam zařízení");
  fMain->SetDeviceDialog(frmStringListDialog.get());
  auto frmSettings = std::make_unique<uSettings::TfrmSettings>(dmStyle.get(), fMain.get());
  fMain->SetSettingsDialog(frmSettings.get());
  // Installs itself as the data-spy hook.
  auto fCiLog = std::make_unique<uCiLog::TfCiLog>();
  fMain->SetLogWindow(fCiLog.get());
  fMain->show();
  const int result = application.exec();

  fMain->SetLogWindow(nullptr);
  fCiLog.reset();
  fMain->SetSettingsDialog(nullptr);
  frmSettings.reset();
  dmStyle.reset();
  frmStringListDialog.reset();
  fMain.reset();
  return result;
}

// Replaces this process by the headless server with the same arguments; returns only when
// that fails, with the exit status.
int RunHeadlessServer(char** argv) {
  const std::string program = uAppPaths::HeadlessProgram(uAppHelpers::ApplicationDir()).string();
  argv[0] = const_cast<char*>(program.c_str());
  ::execv(program.c_str(), argv);
  std::cerr << "dovela-gsm-configurator: cannot start the headless server " << program << ": "
            << std::strerror(errno) << "\n";
  return 1;
}
}  // namespace

int main(int argc, char** argv) {
  uCommandLine::TOptions options;
  std::string error;
  if (!uCommandLine::Parse(std::vector<std::string>(argv + 1, argv + argc), options, error)) {
    std::cerr << "dovela-gsm-configurator: " << error << "\n\n" << uCommandLine::UsageText();
    return 2;
  }
  if (options.Help) {
    std::cout << uCommandLine::UsageText()
              << uAppPaths::ConfigFileHelp(uAppHelpers::ApplicationDir());
    return 0;
  }
  if (options.Version) {
    std::cout << uCommandLine::VersionText();
    return 0;
  }
  if (options.Headless) return RunHeadlessServer(argv);

  uProgramScope::TProgramScope scope(options.Demo);
  if (uChannelOption::Refused(options, uAppHelpers::ApplicationDir(), std::cerr)) return 2;
  scope.StartDemo(std::cerr);
  return RunWindows(argc, argv, options);
}
