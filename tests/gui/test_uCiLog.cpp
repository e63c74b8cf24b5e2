// The communication log window: packets and text of both directions as coloured lines, the
// "Disabled Inst" filter, Clear, Pause, the channel filter, reports while hidden or minimised,
// the bounded queue, ticks that leave the queue free, removal of the hook at destruction.
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextBlock>
#include <QTextDocument>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "bridge/uPacket97.h"
#include "ci/uCI_DataSpy.h"
#include "ci/uMyInterfacedObject.h"
#include "gui/uCiLog.h"
#include "gui/uCiLogSeam.h"
#include "support/Packet97.h"
#include "support/TestChannel.h"

using testsupport::Packet97;
using uCiLog::TfCiLog;

namespace {

// The direction codes the data spy passes with each report, for written and for read data.
constexpr std::uint8_t kSent = uCI_DataSpy::kDirectionWritten;
constexpr std::uint8_t kRead = uCI_DataSpy::kDirectionRead;
// SetClock makes the window read this fixed time, so every stamp equals kStamp.
const QDateTime kNow(QDate(2026, 3, 14), QTime(9, 26, 53));
const QString kStamp = "[2026-03-14 09:26:53] ";

// Bytes as hex pairs split by single spaces: a 9-byte packet gives nine pairs and eight spaces.
QString Hex(const std::string& data) {
  return QString::fromStdString(uPacket97::HexWithSeparator(data, " "));
}

// One paragraph of the view, rebuilt by Lines from its text and character formats.
struct TLine {
  QString text;        // the whole line
  bool stamped;        // starts with a time stamp in black, 6 pt
  QColor colour;       // of the text after the stamp
  QStringList family;  // of the text after the stamp
};

}  // namespace

// Lets std::string serve as a QTest data column, as the sent-text data table uses it.
Q_DECLARE_METATYPE(std::string)

class TestCiLog : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<TfCiLog> log_;
  uInterfaces::TInterfacePtr<testsupport::TTestChannel> channel_;

  // Widgets are found by object name, so renaming one in the window makes these return null.
  QPlainTextEdit* View() const { return log_->findChild<QPlainTextEdit*>("reLog"); }
  QLineEdit* Filter() const { return log_->findChild<QLineEdit*>("edtDisabledInst"); }
  QPushButton* Button(const char* name) const { return log_->findChild<QPushButton*>(name); }
  // Calls the data spy as a channel would, with this test's channel as the source.
  void Report(const std::string& text, std::uint8_t direction) {
    uCI_DataSpy::CallDataSpy(channel_.Get(), text, direction);
  }

  QList<TLine> Lines() const {
    QList<TLine> lines;
    // An empty QTextDocument still has one block, so without this check an empty view would yield
    // one blank line.
    if (View()->document()->isEmpty()) return lines;
    for (QTextBlock block = View()->document()->begin(); block.isValid(); block = block.next()) {
      TLine line{block.text(), false, {}, {}};
      for (auto it = block.begin(); !it.atEnd(); ++it) {
        const QTextFragment fragment = it.fragment();
        const QTextCharFormat format = fragment.charFormat();
        // A stamp is recognised only as the block's first fragment, starting with a bracket, at 6
        // pt in black. Colour and families come from the last other fragment.
        if (fragment.position() == block.position() && fragment.text().startsWith('[') &&
            format.fontPointSize() == 6 && format.foreground().color() == QColor(Qt::black)) {
          line.stamped = true;
          continue;
        }
        line.colour = format.foreground().color();
        line.family = format.fontFamilies().toStringList();
      }
      lines << line;
    }
    return lines;
  }

 private slots:
  void init() {
    channel_ = uMyInterfacedObject::Create<testsupport::TTestChannel>();
    log_ = std::make_unique<TfCiLog>();
    // An hour's interval keeps the window's own timer from ticking during a test, so only Tick
    // calls flush the queue. pauseHoldsReportsUntilReleased shortens it to get real ticks.
    uCiLog::TCiLogSeam::SetTickInterval(*log_, 60 * 60 * 1000);  // ticks come from the tests
    uCiLog::TCiLogSeam::SetClock(*log_, [] { return kNow; });
    log_->ShowLog(QString());
    // reportsWhileHiddenAreNotShownLater shows reports are not taken while hidden, so each test
    // starts with the window exposed.
    QVERIFY(QTest::qWaitForWindowExposed(log_.get()));
  }
  void cleanup() {
    log_.reset();
    channel_.Reset();
    // Clears the hook after each test, whether or not the destroyed window removed it.
    uCI_DataSpy::SetOnDataSpy({});
  }

  void windowAtCreation() {
    QCOMPARE(log_->windowTitle(), QString::fromUtf8("Komunikační log"));
    QVERIFY(View()->isReadOnly());
    QCOMPARE(Filter()->text(), QString("Disabled Inst"));
    QVERIFY(!Button("sbPause")->isChecked());
    // Constructing the window installs its AddLogEntry as the data-spy hook.
    QVERIFY(uCI_DataSpy::GetOnDataSpy() ==
            uCI_DataSpy::TDataSpyHook(log_.get(), &TfCiLog::AddLogEntry));
  }

  void sentPacketIsOneGreenStampedLine() {
    const std::string packet = Packet97(0x0A);
    QCOMPARE(packet.size(), std::size_t{9});
    Report(packet, kSent);
    uCiLog::TCiLogSeam::Tick(*log_);
    const auto lines = Lines();
    QCOMPARE(lines.size(), 1);
    QCOMPARE(lines[0].text, kStamp + "=> " + Hex(packet));
    // Eleven spaces: two inside the stamp, one after the arrow and eight between the nine hex
    // pairs.
    QCOMPARE(lines[0].text.count(' '), 2 + 1 + 8);  // stamp, arrow, nine pairs
    QVERIFY(lines[0].stamped);
    QCOMPARE(lines[0].colour, QColor(0x00, 0x80, 0x00));
    // The line names a first font family and also carries a fallback family.
    QCOMPARE(lines[0].family.value(0), QString("Calibri"));
    QVERIFY(lines[0].family.contains("DejaVu Sans"));
  }

  // The colour depends on the packet's code: blue for 0, red for 5.
  void receivedPacketSplitOverReportsShowsOnce_data() {
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("tickBetween");
    QTest::addColumn<QColor>("colour");
    QTest::newRow("code 0, one tick") << 0 << false << QColor(0x00, 0x00, 0xFF);
    QTest::newRow("code 0, a tick between") << 0 << true << QColor(0x00, 0x00, 0xFF);
    QTest::newRow("code 5 is an error") << 5 << true << QColor(0xFF, 0x00, 0x00);
  }
  void receivedPacketSplitOverReportsShowsOnce() {
    QFETCH(int, code);
    QFETCH(bool, tickBetween);
    QFETCH(QColor, colour);
    // The packet is split after its fifth byte into two reads. No line may appear until the second
    // part arrives.
    const std::string packet = Packet97(static_cast<std::uint8_t>(code), "xyz");
    Report(packet.substr(0, 5), kRead);
    if (tickBetween) {
      uCiLog::TCiLogSeam::Tick(*log_);
      QCOMPARE(Lines().size(), 0);
    }
    Report(packet.substr(5), kRead);
    uCiLog::TCiLogSeam::Tick(*log_);
    uCiLog::TCiLogSeam::Tick(*log_);  // a quiet tick has nothing left to flush
    const auto lines = Lines();
    QCOMPARE(lines.size(), 1);
    QCOMPARE(lines[0].text, kStamp + "<= " + Hex(packet));
    QCOMPARE(lines[0].colour, colour);
  }

  void disabledCodeHidesPacketAndItsAnswer_data() {
    QTest::addColumn<bool>("tickBetween");
    QTest::newRow("all in one tick") << false;
    QTest::newRow("answer in the next tick") << true;
  }
  void disabledCodeHidesPacketAndItsAnswer() {
    QFETCH(bool, tickBetween);
    // With 0A in the filter, the 0A packet and the received answer after it are both hidden,
    // whether the answer arrives in the same tick or the next. The 0B packet still shows.
    Filter()->setText("0A");
    Report(Packet97(0x0A), kSent);
    if (tickBetween) uCiLog::TCiLogSeam::Tick(*log_);
    Report(Packet97(0x00, "ans"), kRead);
    Report(Packet97(0x0B), kSent);
    uCiLog::TCiLogSeam::Tick(*log_);
    const auto lines = Lines();
    QCOMPARE(lines.size(), 1);
    QCOMPARE(lines[0].text, kStamp + "=> " + Hex(Packet97(0x0B)));
  }

  void initialFilterHidesNothing() {
    // With the filter left at its starting text, none of the five codes is hidden.
    for (std::uint8_t code : {0x00, 0x0A, 0xDA, 0xDE, 0xFF}) Report(Packet97(code), kSent);
    uCiLog::TCiLogSeam::Tick(*log_);
    QCOMPARE(Lines().size(), 5);
  }

  void sentTextIsOrangeAfterPackets_data() {
    QTest::addColumn<std::string>("text");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("no packet") << std::string("AT+CSQ") << QStringList{": AT+CSQ"};
    // The trailing line break is dropped from the text line.
    QTest::newRow("line break at the end") << std::string("AT+CSQ\r\n") << QStringList{": AT+CSQ"};
    QTest::newRow("packet, then text")
        << Packet97(0x01) + "rest" << QStringList{"=> " + Hex(Packet97(0x01)), ": rest"};
    QTest::newRow("two packets, then text")
        << Packet97(0x01) + Packet97(0x02) + "OK"
        << QStringList{"=> " + Hex(Packet97(0x01)), "=> " + Hex(Packet97(0x02)), ": OK"};
  }
  void sentTextIsOrangeAfterPackets() {
    QFETCH(std::string, text);
    QFETCH(QStringList, expected);
    // Text after the last whole packet becomes one orange line. Packets before it keep their own
    // lines, in order.
    Report(text, kSent);
    uCiLog::TCiLogSeam::Tick(*log_);
    const auto lines = Lines();
    QCOMPARE(lines.size(), expected.size());
    const TLine& last = lines.back();
    QVERIFY(last.stamped);
    QCOMPARE(last.colour, QColor(0xFF, 0x80, 0x00));
    for (qsizetype i = 0; i < lines.size(); ++i) QCOMPARE(lines[i].text, kStamp + expected[i]);
  }

  void receivedTextIsMagentaWithoutStamp_data() {
    QTest::addColumn<bool>("sentAfter");
    QTest::newRow("after a quiet tick") << false;
    QTest::newRow("before the next sent report") << true;
  }
  void receivedTextIsMagentaWithoutStamp() {
    QFETCH(bool, sentAfter);
    Report("+CSQ: 20", kRead);
    uCiLog::TCiLogSeam::Tick(*log_);
    QCOMPARE(Lines().size(), 0);  // may still become a packet's start... or not
    // A sent report ends the wait for the held received text, so both lines appear in the same
    // tick.
    if (sentAfter) Report("AT", kSent);
    uCiLog::TCiLogSeam::Tick(*log_);
    const auto lines = Lines();
    QCOMPARE(lines.size(), sentAfter ? 2 : 1);
    // Received text is unstamped and magenta in either row.
    QCOMPARE(lines[0].text, QString("+CSQ: 20"));
    QVERIFY(!lines[0].stamped);
    QCOMPARE(lines[0].colour, QColor(0xFF, 0x00, 0xFF));
  }

  void malformedPacketShowsNothing_data() {
    QTest::addColumn<std::uint8_t>("direction");
    QTest::newRow("received") << kRead;
    QTest::newRow("sent") << kSent;
  }
  void malformedPacketShowsNothing() {
    QFETCH(std::uint8_t, direction);
    std::string packet = Packet97(0x00, "abc");
    // Adding one to the second-to-last byte spoils the packet. Even after two ticks, nothing is
    // shown in either direction.
    packet[packet.size() - 2] = static_cast<char>(packet[packet.size() - 2] + 1);
    Report(packet, direction);
    uCiLog::TCiLogSeam::Tick(*log_);
    uCiLog::TCiLogSeam::Tick(*log_);
    QCOMPARE(Lines().size(), 0);
  }

  void reportsWhileHiddenAreNotShownLater() {
    // Reports made while the window is hidden are dropped, not held for when it shows again.
    log_->hide();
    Report(Packet97(0x01), kSent);
    Report("OK", kRead);
    log_->ShowLog(QString());
    uCiLog::TCiLogSeam::Tick(*log_);
    uCiLog::TCiLogSeam::Tick(*log_);
    QCOMPARE(Lines().size(), 0);
  }

  void channelFilter_data() {
    QTest::addColumn<bool>("ownGuid");
    QTest::addColumn<int>("queued");
    QTest::newRow("this channel") << true << 1;
    QTest::newRow("another channel") << false << 0;
  }
  void channelFilter() {
    QFETCH(bool, ownGuid);
    QFETCH(int, queued);
    uInterfaces::TInterfacePtr<uNodedInterface::INodedInterfaceCore> node;
    QVERIFY(uInterfaces::Supports(channel_.Get(), node));
    // The first row passes the channel's own GUID, the second a different one.
    log_->ShowLog(ownGuid ? QString::fromStdString(node->GetGUIDString())
                          : QString("{00000000-0000-0000-0000-000000000001}"));
    Report("AT", kSent);
    QCOMPARE(uCiLog::TCiLogSeam::Queued(*log_), std::size_t(queued));
    // A report with no channel and one with empty text add nothing in either row.
    uCI_DataSpy::CallDataSpy(nullptr, "AT", kSent);
    Report("", kSent);
    QCOMPARE(uCiLog::TCiLogSeam::Queued(*log_), std::size_t(queued));
  }

  void clearKeepsPartialReceivedPacket_data() {
    QTest::addColumn<bool>("tickBeforeClear");
    QTest::addColumn<bool>("sentQueued");  // a sent report queued before the half
    QTest::newRow("half already ticked") << true << false;
    QTest::newRow("half still queued") << false << false;
    QTest::newRow("half queued after a sent report") << false << true;
  }
  void clearKeepsPartialReceivedPacket() {
    // Clear drops the shown lines and any queued sent report but keeps the received half. The
    // answer then still becomes one whole line.
    QFETCH(bool, tickBeforeClear);
    QFETCH(bool, sentQueued);
    Report(Packet97(0x01), kSent);
    uCiLog::TCiLogSeam::Tick(*log_);
    QCOMPARE(Lines().size(), 1);
    const std::string packet = Packet97(0x00, "answer");
    if (sentQueued) Report("AT", kSent);  // dropped by Clear
    Report(packet.substr(0, 6), kRead);
    if (tickBeforeClear) uCiLog::TCiLogSeam::Tick(*log_);
    QTest::mouseClick(Button("btnClear"), Qt::LeftButton);
    QCOMPARE(Lines().size(), 0);
    Report(packet.substr(6), kRead);
    uCiLog::TCiLogSeam::Tick(*log_);
    uCiLog::TCiLogSeam::Tick(*log_);
    const auto lines = Lines();
    QCOMPARE(lines.size(), 1);
    QCOMPARE(lines[0].text, kStamp + "<= " + Hex(packet));
  }

  void clearDropsPendingTextBeforeALaterSentReport() {
    // Clear drops what came before the last sent report, the held *a included, and keeps the +
    // received after it.
    Report("*a", kRead);  // may start a packet, but a sent report follows it
    Report("AT", kSent);
    Report("+", kRead);
    QTest::mouseClick(Button("btnClear"), Qt::LeftButton);
    uCiLog::TCiLogSeam::Tick(*log_);  // the marker: "+" is no packet, nothing is cut
    QCOMPARE(Lines().size(), 0);
    uCiLog::TCiLogSeam::Tick(*log_);  // a quiet tick flushes only the kept tail
    const auto lines = Lines();
    QCOMPARE(lines.size(), 1);
    QCOMPARE(lines[0].text, QString("+"));
  }

  // Eight bytes of the answer arrive before Clear and the rest after. All of them follow the last
  // sent report, so all are kept.
  void clearKeepsReceivedTailAfterLastSentReport() {
    const std::string packet = Packet97(0x00, "answer");
    Report(Packet97(0x01), kSent);
    Report(packet.substr(0, 4), kRead);
    Report(packet.substr(4, 4), kRead);
    QTest::mouseClick(Button("btnClear"), Qt::LeftButton);
    Report(packet.substr(8), kRead);
    uCiLog::TCiLogSeam::Tick(*log_);
    const auto lines = Lines();
    QCOMPARE(lines.size(), 1);
    QCOMPARE(lines[0].text, kStamp + "<= " + Hex(packet));
  }

  void pauseHoldsReportsUntilReleased() {
    // A 5 ms interval lets the window's own timer tick. During the 40 ms pause several ticks pass
    // while the report stays queued.
    uCiLog::TCiLogSeam::SetTickInterval(*log_, 5);
    QTest::mouseClick(Button("sbPause"), Qt::LeftButton);
    QVERIFY(Button("sbPause")->isChecked());
    Report(Packet97(0x01), kSent);
    QTest::qWait(40);
    QCOMPARE(Lines().size(), 0);
    QCOMPARE(uCiLog::TCiLogSeam::Queued(*log_), std::size_t{1});
    QTest::mouseClick(Button("sbPause"), Qt::LeftButton);
    QVERIFY(!Button("sbPause")->isChecked());
    // Once released, a timer tick shows the held report within 2 s.
    QTRY_COMPARE_WITH_TIMEOUT(Lines().size(), 1, 2000);
  }

  // Minimising is not closing: the window keeps collecting, and "Log" restores it.
  void minimisedWindowKeepsCollectingAndLogRestoresIt() {
    log_->showMinimized();
    QVERIFY(log_->isMinimized());
    Report(Packet97(0x01), kSent);
    // Even minimised, the window still queues the report.
    QCOMPARE(uCiLog::TCiLogSeam::Queued(*log_), std::size_t{1});
    log_->ShowLog(QString());
    QVERIFY(!log_->isMinimized());
    QVERIFY(log_->isVisible());
    uCiLog::TCiLogSeam::Tick(*log_);
    QCOMPARE(Lines().size(), 1);
  }

  // While a tick fills the view, a report from another thread is queued without waiting
  // for it.
  void reportsAreQueuedWhileATickFormats() {
    Report(Packet97(0x01), kSent);
    std::future<void> during;
    bool queuedDuringTheTick = false;
    // The document changes while the tick appends. The first change starts a report on another
    // thread and waits up to 5 s for it, so a tick that kept the queue busy would make that wait
    // time out.
    const auto connection = connect(View()->document(), &QTextDocument::contentsChange, this, [&] {
      if (during.valid()) return;
      during = std::async(std::launch::async, [this] { Report(Packet97(0x02), kSent); });
      queuedDuringTheTick = during.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    });
    uCiLog::TCiLogSeam::Tick(*log_);
    disconnect(connection);
    QVERIFY(during.valid());
    during.wait();
    QVERIFY(queuedDuringTheTick);
    // The report made during the tick stays queued for the next one.
    QCOMPARE(uCiLog::TCiLogSeam::Queued(*log_), std::size_t{1});
  }

  // A paused window holds a bounded queue; what did not fit is shown as one line in its
  // place, and reports after the next tick are queued again.
  void fullQueueDropsReportsAndSaysHowMany_data() {
    QTest::addColumn<int>("maxEntries");
    QTest::addColumn<int>("maxBytes");
    QTest::addColumn<int>("kept");
    QTest::newRow("entries") << 3 << 1000 << 3;
    // An entry limit of 3 keeps 3 of the 6 and drops 3 (30 bytes). A byte limit of 25 keeps two
    // 10-byte packets, since a third would make 30, and drops 4 (40 bytes).
    QTest::newRow("bytes") << 1000 << 25 << 2;  // each packet has 10 bytes
  }
  void fullQueueDropsReportsAndSaysHowMany() {
    QFETCH(int, maxEntries);
    QFETCH(int, maxBytes);
    QFETCH(int, kept);
    uCiLog::TCiLogSeam::SetQueueLimits(*log_, std::size_t(maxEntries), std::size_t(maxBytes));
    QTest::mouseClick(Button("sbPause"), Qt::LeftButton);
    QStringList expected;
    constexpr int kReports = 6;
    for (int i = 0; i < kReports; ++i) {
      // One payload byte per packet makes each exactly 10 bytes and each hex line different.
      const std::string packet = Packet97(0x01, std::string(1, static_cast<char>(i)));
      QCOMPARE(packet.size(), std::size_t{10});
      Report(packet, kSent);
      if (i < kept) expected << kStamp + "=> " + Hex(packet);
    }
    const int dropped = kReports - kept;
    expected << kStamp + QString("%1 reports (%2 bytes) dropped: the log queue was full")
                             .arg(dropped)
                             .arg(dropped * 10);
    QTest::mouseClick(Button("sbPause"), Qt::LeftButton);
    // Unpaused, one tick shows the kept packets and the drop line. The next report is queued again
    // and shown on the tick after.
    uCiLog::TCiLogSeam::Tick(*log_);
    const std::string after = Packet97(0x02);
    Report(after, kSent);
    uCiLog::TCiLogSeam::Tick(*log_);
    expected << kStamp + "=> " + Hex(after);
    QStringList texts;
    for (const TLine& line : Lines()) texts << line.text;
    QCOMPARE(texts, expected);
    // The drop line, at index kept, is grey.
    QCOMPARE(Lines()[kept].colour, QColor(0x80, 0x80, 0x80));
    if (qEnvironmentVariableIsSet("DOVELA_SCREENSHOT_DIR"))
      log_->grab().save(qEnvironmentVariable("DOVELA_SCREENSHOT_DIR") + "/log-dropped-" +
                        QTest::currentDataTag() + ".png");
  }

  void backlogBeyondTheBudgetIsShownOverPassesInOrder() {
    // With a zero budget each Tick still shows 64 entries, so 150 take three passes: 64, 128, then
    // the last 22, in the order reported.
    uCiLog::TCiLogSeam::SetTickBudget(*log_, std::chrono::milliseconds(0));
    QStringList expected;
    for (int i = 0; i < 150; ++i) {
      const std::string packet = Packet97(0x01, std::string(1, static_cast<char>(i)));
      Report(packet, kSent);
      expected << kStamp + "=> " + Hex(packet);
    }
    QList<int> shown;
    for (int pass = 0; pass < 3; ++pass) {
      uCiLog::TCiLogSeam::Tick(*log_);
      shown << static_cast<int>(Lines().size());
    }
    QCOMPARE(shown, (QList<int>{64, 128, 150}));
    QStringList texts;
    for (const TLine& line : Lines()) texts << line.text;
    QCOMPARE(texts, expected);
  }

  void appendingKeepsTheUserSelection() {
    // The first call adds no stamp and the second passes kNow. The selection covers positions 1 to
    // 4 of first, that is irs, and must survive the append.
    uCiLog::AppendLogLine(View(), "first", Qt::blue, std::nullopt, true);
    QTextCursor selection(View()->document());
    selection.setPosition(1);
    selection.setPosition(4, QTextCursor::KeepAnchor);
    View()->setTextCursor(selection);
    uCiLog::AppendLogLine(View(), "second", Qt::blue, kNow, true);
    QCOMPARE(View()->textCursor().selectedText(), QString("irs"));
    QCOMPARE(Lines().size(), 2);
  }

  void destroyedWindowIsNoLongerReached() {
    std::atomic<bool> stop{false};
    // The reporter calls the hook without pause, so the window is destroyed while calls may be in
    // flight.
    std::thread reporter([&] {
      while (!stop) uCI_DataSpy::CallDataSpy(channel_.Get(), "AT", kSent);
    });
    QTest::qWait(5);
    log_.reset();
    QVERIFY(!uCI_DataSpy::GetOnDataSpy().IsAssigned());
    stop = true;
    reporter.join();
    uCI_DataSpy::CallDataSpy(channel_.Get(), Packet97(0x01), kSent);  // harmless
  }

  void laterHookIsLeftInPlace() {
    // Created after log_, this window's hook replaces the first one's.
    TfCiLog second;
    log_.reset();  // replaced by the second window: must not remove its hook
    QVERIFY(uCI_DataSpy::GetOnDataSpy() ==
            uCI_DataSpy::TDataSpyHook(&second, &TfCiLog::AddLogEntry));
  }
};

QTEST_MAIN(TestCiLog)
#include "test_uCiLog.moc"
