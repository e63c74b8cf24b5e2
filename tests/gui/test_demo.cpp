// The configurator with the demo device, as a technician uses it: connect, the device's
// pages load, a setting changed through the page's own script reaches the device; then the
// same unit over a loopback TCP channel (--channel), which goes away and comes back. With
// DOVELA_SCREENSHOT_DIR set it also saves the README's screenshots there.
#include <QApplication>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QtTest>

#include <filesystem>
#include <memory>

#include "bridge/uDemoNetwork.h"
#include "gui/uAppHelpers.h"
#include "gui/uMain.h"
#include "gui/uMessageBox.h"
#include "gui/uMessageBoxSeam.h"
#include "gui/uStringListDialog.h"
#include "gui/uStringListDialogSeam.h"
#include "gui/uStyle.h"
#include "sim/uSimulatedDovelaGsm.h"
#include "sim/uTcpDovelaGsm.h"
#include "support/GuiTestMain.h"

namespace fs = std::filesystem;

namespace {
// Handed to testsupport::RunGuiTest in main. initTestCase dereferences it to add the simulated
// device, so it must hold a backend before the first slot runs.
std::shared_ptr<uHidSimulated::TSimulatedHidBackend> gBackend;

// The program's own pages in a folder of the test's, so that config.xml lands there.
fs::path CopyProgramFolder() {
  // The folder is named after the process id and emptied first, so files left by an earlier run
  // with the same id do not meet the recursive copy below.
  const fs::path dir = fs::temp_directory_path() / ("dovela-demo-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  // Only the Web folder is copied from beside the binary. The main window is then built on this
  // folder, so its pages are loaded from the copy.
  fs::copy(fs::path(uAppHelpers::ApplicationDir()) / "Web", dir / "Web",
           fs::copy_options::recursive);
  return dir;
}
}  // namespace

// QtTest runs the private slots in the order they are declared. Each slot here starts from what
// the previous one left: the connected device, the changed settings, the TCP unit and its channel.
class TestDemo : public QObject {
  Q_OBJECT

  fs::path dir_;
  std::shared_ptr<uSimulatedDovelaGsm::TSimulatedDovelaGsm> device_;
  std::unique_ptr<uStyle::TdmStyle> style_;
  std::unique_ptr<uMain::TfMain> main_;
  std::unique_ptr<uStringListDialog::TfrmStringListDialog> dialog_;
  QStringList messages_;
  QStringList offered_;                           // the device dialog's rows, last shown
  const char* dialogShot_ = "device-dialog.png";  // where the dialog's picture goes
  // Serves the model of device_ on a loopback port. Resetting it is how the later slots make the
  // peer go away.
  std::unique_ptr<uTcpDovelaGsm::TTcpDovelaGsm> tcpUnit_;
  // Kept so the unit can be re-created on the same port, where the channel string set on main_
  // still points.
  std::uint16_t tcpPort_ = 0;

  QString Shots() const { return qEnvironmentVariable("DOVELA_SCREENSHOT_DIR"); }
  void Shot(QWidget* widget, const char* name) {
    if (!Shots().isEmpty()) widget->grab().save(Shots() + "/" + name);
  }
  // Runs script in the page and waits for its value.
  QVariant Eval(const QString& script) {
    auto value = std::make_shared<QVariant>();
    auto done = std::make_shared<bool>(false);
    main_->Browser()->page()->runJavaScript(script, [value, done](const QVariant& v) {
      *value = v;
      *done = true;
    });
    QElapsedTimer timer;
    timer.start();
    while (!*done && timer.elapsed() < 10000) QTest::qWait(10);
    return *value;
  }
  // Polls every 100 ms until the script's value is true. Each Eval can itself take up to 10 s, so
  // the whole wait may run past ms by that much.
  bool Waited(const QString& condition, int ms = 30000) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
      if (Eval(condition).toBool()) return true;
      QTest::qWait(100);
    }
    return false;
  }

 private slots:
  void initTestCase() {
    dir_ = CopyProgramFolder();
    device_ = uSimulatedDovelaGsm::TSimulatedDovelaGsm::Add(*gBackend);
    // Both hooks are set before the main window exists: message boxes are collected into messages_
    // instead of shown, and the device dialog's run goes through the hook below.
    uMessageBox::SetShowMessageHook([this](const QString& text) { messages_ << text; });
    uStringListDialog::TStringListDialogSeam::SetExecuteHook(
        [this](uStringListDialog::TfrmStringListDialog& dialog) {
          // Row 0 is chosen and the offered rows are recorded for the TCP slot to compare. The
          // dialog is shown only long enough to be grabbed for its screenshot, then true is
          // returned.
          uStringListDialog::TStringListDialogSeam::SetCurrentRow(dialog, 0);
          offered_ = dialog.Items();
          dialog.show();
          Shot(&dialog, dialogShot_);
          dialog.hide();
          return true;
        });
    main_ = std::make_unique<uMain::TfMain>(dir_);
    dialog_ = std::make_unique<uStringListDialog::TfrmStringListDialog>();
    dialog_->setWindowTitle("Seznam zařízení");
    style_ = std::make_unique<uStyle::TdmStyle>();
    // One style object is bound to both the main window and the device dialog. cleanupTestCase
    // resets it only after both are gone.
    main_->BindStyle(*style_);
    dialog_->SetStyle(style_.get());
    main_->SetDeviceDialog(dialog_.get());
    main_->show();
  }
  void cleanupTestCase() {
    // The window and the TCP unit go first, then posted deferred deletions are run while the
    // dialog and style still exist. The hooks, which capture this, are cleared before the test
    // object ends.
    main_.reset();
    tcpUnit_.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    dialog_.reset();
    style_.reset();
    device_.reset();
    uMessageBox::SetShowMessageHook({});
    uStringListDialog::TStringListDialogSeam::SetExecuteHook({});
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void idleWindowShowsTheBackgroundPage() {
    // The title changes once the idle page has loaded. The readyState wait and the short pause
    // follow so the screenshot shows the finished page.
    QTRY_VERIFY_WITH_TIMEOUT(main_->Browser()->title() == "Dovela GSM Configurator", 30000);
    QVERIFY(Waited("document.readyState === 'complete'"));
    QTest::qWait(100);  // the frame that shows it
    Shot(main_.get(), "main-window.png");
  }

  void connectShowsTheDeviceStatus() {
    main_->shpxConnectClick();
    QVERIFY2(messages_.isEmpty(), qPrintable(messages_.join("; ")));
    QTRY_VERIFY_WITH_TIMEOUT(main_->Browser()->title() == "Dovela GSM", 30000);
    const QString imei = QString::fromStdString(device_->Model()->Imei());
    // One exchange and the status page is ready: the settings wait for their own tab.
    QVERIFY(Waited("document.getElementById('s-imei').textContent === '" + imei + "' && " +
                   "document.getElementById('busy').hidden"));
    QVERIFY(!Eval("document.getElementById('status-refresh').disabled").toBool());
    // The count is taken after the page is ready, so any further request made while loading the
    // status page would show here.
    QCOMPARE(device_->Requests(), 1);
    Shot(main_.get(), "page-status.png");
  }

  void aSettingChangedInThePageReachesTheDevice() {
    // Changing the hash opens the settings tab. The wait below holds until the APN field shows the
    // device's value and is enabled.
    Eval("location.hash = '#nastaveni'");
    QVERIFY(
        Waited("document.getElementById('f-apn').value === 'internet' && "
               "!document.getElementById('f-apn').disabled"));
    // Setting value from script fires no input event, so one is dispatched by hand. That lets the
    // page's own script see the change before the save button is clicked.
    Eval(
        "var f = document.getElementById('f-apn'); f.value = 'internet.t-mobile.cz';"
        "f.dispatchEvent(new Event('input', {bubbles: true}));"
        "document.getElementById('config-save').click();");
    QTRY_VERIFY_WITH_TIMEOUT(device_->Model()->Config().Apn == "internet.t-mobile.cz", 30000);
    QVERIFY(Waited("document.getElementById('busy').hidden"));
    Shot(main_.get(), "page-settings.png");

    // A bad value gets the device's own message beside the field.
    Eval(
        "var p = document.getElementById('f-simPin'); p.value = '12';"
        "p.dispatchEvent(new Event('input', {bubbles: true}));"
        "document.getElementById('config-save').click();");
    QVERIFY(Waited("document.body.innerText.indexOf('PIN musí mít 4 až 8 číslic') >= 0"));
    // The rejected PIN never reached the model, whose SimPin stays empty.
    QCOMPARE(QString::fromStdString(device_->Model()->Config().SimPin), QString());
    Shot(main_.get(), "page-settings-error.png");
  }

  void theActionsTab() {
    Eval("location.hash = '#akce'");
    QVERIFY(Waited("!document.getElementById('tab-akce').hidden"));
    QTest::qWait(100);  // the frame that shows it
    Shot(main_.get(), "page-actions.png");
  }

  // The same unit on a loopback TCP port, as --demo serves it, connected by --channel.
  void overTcpTheDialogOffersTheChannelAndThePagesWork() {
    // A TCP unit over the same model as device_, so the pages seen over the channel show the same
    // IMEI and settings.
    tcpUnit_ = std::make_unique<uTcpDovelaGsm::TTcpDovelaGsm>(device_->Model());
    tcpPort_ = tcpUnit_->Port();
    main_->SetChannel(uDemoNetwork::ChannelFor(tcpPort_), "DovelaGSM");
    main_->shpxDisconnectClick();  // so the pages are seen to load again
    QTRY_VERIFY_WITH_TIMEOUT(main_->Browser()->title() == "Dovela GSM Configurator", 30000);
    // The execute hook reads this field, so the dialog shown for the channel is saved under a
    // different name.
    dialogShot_ = "device-dialog-channel.png";
    main_->shpxConnectClick();
    QVERIFY2(messages_.isEmpty(), qPrintable(messages_.join("; ")));
    // offered_ was filled by the execute hook during this connect: the dialog offered exactly one
    // row, the channel with its name and the loopback port.
    QCOMPARE(offered_,
             QStringList{"DovelaGSM – TCP_CLIENT 127.0.0.1:" + QString::number(tcpPort_)});
    QVERIFY(main_->Channel()->IsOpen());
    QCOMPARE(QString::fromStdString(main_->Channel()->GetProvider()->GetProviderName()),
             QString("TCP_CLIENT"));
    QTRY_VERIFY_WITH_TIMEOUT(main_->Browser()->title() == "Dovela GSM", 30000);
    const QString imei = QString::fromStdString(device_->Model()->Imei());
    QVERIFY(
        Waited("document.getElementById('s-imei').textContent === '" + imei + "' && " +
               "document.getElementById('status-text').textContent.indexOf('Stav načten') === 0"));
    QVERIFY(Waited("document.getElementById('not-connected').hidden"));
    // The unit accepted a single connection, serving both the connect and the page's requests.
    QCOMPARE(tcpUnit_->Accepted(), 1);
    Shot(main_.get(), "page-status-channel.png");
  }

  void aPeerThatGoesAwayShowsNotConnectedAndPripojitReconnects() {
    tcpUnit_.reset();  // the unit's connections and its listener close
    QTRY_VERIFY_WITH_TIMEOUT(!main_->Channel()->IsOpen(), 10000);
    QElapsedTimer timer;
    timer.start();
    // A refresh after the loss must report the device as not connected and mark the status cards
    // stale, within the 5 s checked below.
    Eval("document.getElementById('status-refresh').click()");
    QVERIFY(
        Waited("!document.getElementById('not-connected').hidden && "
               "document.getElementById('status-text').textContent.indexOf("
               "'Zařízení není připojeno') === 0 && "
               "document.getElementById('status-cards').classList.contains('stale')"));
    QVERIFY2(timer.elapsed() < 5000, "not after the 10 s first-answer limit");
    QTest::qWait(100);  // the frame that shows it
    Shot(main_.get(), "page-not-connected.png");

    tcpUnit_ = std::make_unique<uTcpDovelaGsm::TTcpDovelaGsm>(device_->Model(), tcpPort_);
    main_->shpxConnectClick();
    QVERIFY2(messages_.isEmpty(), qPrintable(messages_.join("; ")));
    QVERIFY(main_->Channel()->IsOpen());
    QVERIFY(
        Waited("document.getElementById('not-connected').hidden && "
               "document.getElementById('status-text').textContent.indexOf('Stav načten') === 0 && "
               "!document.getElementById('status-cards').classList.contains('stale')"));
    // The new unit object counts from zero, so 1 here means one connection since it came back.
    QCOMPARE(tcpUnit_->Accepted(), 1);
  }

  void odpojitClosesTheChannel() {
    main_->shpxDisconnectClick();
    // Disconnect closes the channel at once, and the unit sees its connection go within 10 s.
    QVERIFY(!main_->Channel()->IsOpen());
    QTRY_COMPARE_WITH_TIMEOUT(tcpUnit_->Connected(), 0, 10000);
  }
};

int main(int argc, char** argv) {
  return testsupport::RunGuiTest<TestDemo>(argc, argv, gBackend);
}

#include "test_demo.moc"
