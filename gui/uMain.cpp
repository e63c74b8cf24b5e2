/*
 * The main window shows a web view above a button bar and owns a configurator core, made in
 * FormCreate when the window is built and shut down in FormDestroy when it goes. The core comes
 * from a factory that the test seam can set, otherwise from TConfiguratorCore on the application
 * folder. The device, settings and log windows are handed in afterwards and not owned. Errors
 * while starting are kept in startError_ and shown in a message box; when making the core fails,
 * core_ stays empty, and the port and channel accessors then give 0 and an empty wrapper.
 */
#include "gui/uMain.h"

#include "gui/uMainSeam.h"

#include <QUrl>
#include <QWebEngineView>

#include "bridge/uAppPaths.h"
#include "gui/uAppHelpers.h"
#include "gui/uCiLog.h"
#include "gui/uMessageBox.h"
#include "gui/uSettings.h"
#include "gui/uShapeEx.h"
#include "gui/uStyle.h"

namespace uMain {

// An empty folder means the program's own folder.
TfMain::TfMain(std::filesystem::path applicationDir, QWidget* parent)
    : QWidget(parent),
      applicationDir_(applicationDir.empty() ? std::filesystem::path(uAppHelpers::ApplicationDir())
                                             : std::move(applicationDir)) {
  setObjectName("fMain");
  setWindowTitle(kCaption);
  // Qt's DPI scaling takes the place of the invisible sizing panels.
  resize(kClientWidth, kClientHeight);

  // Every child exists before PlaceButtons sets their geometry, and FormCreate comes last because
  // ShowBackground needs wb1_.
  shpLine2_ = uStyle::MakeLine(this, "shpLine2");

  wb1_ = new QWebEngineView(this);
  wb1_->setObjectName("wb1");

  pnlButtons_ = uStyle::MakeButtonBar(this);
  connect(pnlButtons_, &uStyle::TPanel::mouseDown, this, &TfMain::shpBackMouseDown);
  shpxConnect_ = uStyle::MakeButton(pnlButtons_, "shpxConnect", "Připojit", nullptr);
  shpxDisconnect_ = uStyle::MakeButton(pnlButtons_, "shpxDisconnect", "Odpojit", nullptr);
  shpxLog_ = uStyle::MakeButton(pnlButtons_, "shpxLog", "Log", nullptr);
  shpxSettings_ = uStyle::MakeButton(pnlButtons_, "shpxSettings", "Nastavení", nullptr);
  shpxClose_ = uStyle::MakeButton(pnlButtons_, "shpxClose", "Zavřít", nullptr);
  shpxLog_->setVisible(false);
  shpxSettings_->setVisible(false);
  connect(shpxConnect_, &uShapeEx::TShapeEx::clicked, this, &TfMain::shpxConnectClick);
  connect(shpxDisconnect_, &uShapeEx::TShapeEx::clicked, this, &TfMain::shpxDisconnectClick);
  connect(shpxLog_, &uShapeEx::TShapeEx::clicked, this, &TfMain::shpxLogClick);
  connect(shpxSettings_, &uShapeEx::TShapeEx::clicked, this, &TfMain::shpxSettingsClick);
  connect(shpxClose_, &uShapeEx::TShapeEx::clicked, this, &TfMain::shpxCloseClick);
  PlaceButtons();

  FormCreate();
}

TfMain::~TfMain() {
  FormDestroy();
}

namespace {
// A function-local static is initialised on first use and stays empty until the seam sets it.
TfMain::TCoreFactory& CoreFactory() {
  static TfMain::TCoreFactory factory;
  return factory;
}
}  // namespace

void TMainSeam::SetCoreFactory(TfMain::TCoreFactory factory) {
  CoreFactory() = std::move(factory);
}

void TfMain::FormCreate() {
  try {
    // core_ is assigned only when the factory or the constructor returns, so a throw leaves it
    // empty.
    core_ = CoreFactory() ? CoreFactory()(applicationDir_)
                          : std::make_unique<uConfiguratorCore::TConfiguratorCore>(applicationDir_);
    // read_symlink throws a filesystem error when /proc/self/exe cannot be read; it is caught
    // below like a failing core.
    uAppHelpers::SetBrowserEmulation(
        std::filesystem::read_symlink("/proc/self/exe").filename().string(), 10000);
    // Qt WebEngine needs neither the doubled navigation nor the pause between them.
    ShowBackground();
  } catch (const std::exception& e) {
    startError_ = QString::fromStdString(e.what());
    uMessageBox::ShowMessage(this, startError_);
  }
}

void TfMain::FormDestroy() {
  try {
    // Errors are shown, never let out, since this runs from the destructor.
    if (core_) core_->Shutdown();
  } catch (const std::exception& e) {
    uMessageBox::ShowMessage(this, QString::fromStdString(e.what()));
  }
}

void TfMain::BindStyle(uStyle::TdmStyle& style) {
  for (auto* button : {shpxConnect_, shpxDisconnect_, shpxLog_, shpxSettings_, shpxClose_})
    button->SetColorSchema(style.shpxclrschmButtons());
}

void TfMain::SetDeviceDialog(uStringListDialog::TfrmStringListDialog* dialog) {
  deviceDialog_ = dialog;
}

std::int32_t TfMain::DefaultPort() const {
  return core_ ? core_->Server().GetDefaultPort() : 0;
}

void TfMain::SetDefaultPort(std::int32_t port) {
  if (core_) core_->Server().SetDefaultPort(port);
}

const uCI_Wrapper::TWrapperPtr& TfMain::Channel() const noexcept {
  // A reference is returned, so the empty value needs static storage that outlives the call.
  static const uCI_Wrapper::TWrapperPtr kNone;
  return core_ ? core_->Channel() : kNone;
}

std::filesystem::path TfMain::BackgroundPage() const {
  return uAppPaths::WebDir(applicationDir_) / "Background.html";
}

void TfMain::ShowBackground() {
  wb1_->setUrl(QUrl::fromLocalFile(QString::fromStdString(BackgroundPage().string())));
}

void TfMain::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  PlaceButtons();
}

void TfMain::PlaceButtons() {
  const int w = width();
  const int h = height();
  shpLine2_->setGeometry(0, 0, w, 1);
  // The view fills the space between the one-pixel line and the bar; max keeps its height from
  // going negative in a very short window.
  wb1_->setGeometry(0, 1, w, std::max(0, h - 1 - kBarHeight));
  pnlButtons_->setGeometry(0, h - kBarHeight, w, kBarHeight);
  constexpr int kTop = uStyle::kBarButtonTop;
  constexpr int kButtonWidth = 73;
  shpxConnect_->move(8, kTop);
  shpxDisconnect_->move(88, kTop);
  shpxLog_->move(168, kTop);
  // Anchored to the right edge: "Zavřít" ends 72 px before the end of the bar, "Nastavení"
  // stands 80 px left of it.
  const int closeLeft = w - 72 - kButtonWidth;
  shpxClose_->move(closeLeft, kTop);
  shpxSettings_->move(closeLeft - 80, kTop);
}

void TfMain::shpBackMouseDown(Qt::MouseButton button, Qt::KeyboardModifiers modifiers,
                              bool doubleClick) {
  if (!uAppHelpers::IsUnlockGesture(button, modifiers, doubleClick)) return;
  // Hidden state, not visibility: it holds also while the window itself is not shown.
  shpxLog_->setHidden(!shpxLog_->isHidden());
  shpxSettings_->setHidden(!shpxSettings_->isHidden());
}

void TfMain::shpxCloseClick() {
  close();
}

void TfMain::shpxLogClick() {
  if (logWindow_) logWindow_->ShowLog(QString());  // all channels
}

// The port is used from the next start of the server; a listening one keeps its port.
void TfMain::shpxSettingsClick() {
  if (!settingsDialog_ || !core_) return;  // without a core there is no server to set
  std::int32_t port = DefaultPort();
  // Execute edits port in place; it is stored only when the dialog returns true.
  if (settingsDialog_->Execute(port)) SetDefaultPort(port);
}

}  // namespace uMain
