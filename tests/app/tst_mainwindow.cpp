/*
 * Tests MainWindow: its form, images, header text, progress bar, download figures, status lines,
 * message boxes, closing, exit codes, hand-over to the next program, notice files, the
 * single-instance message and the German translation. AnsweringWindow replaces the modal boxes
 * with scripted answers and records each box, so no test blocks on a dialog. ManualTaskEngine
 * gives the tests a task they start, finish or fail by hand, and runEventLoop runs the real
 * application loop until the window ends the program, so exit codes can be compared. init gives
 * every test function new scratch directories and points VT3_CONFIG_DIR into them.
 */
#include "mainwindow.h"

#include "configuration.h"
#include "enginetesthelpers.h"
#include "flockholder.h"
#include "otheruser.h"
#include "recordingscript.h"
#include "scratchdirectories.h"
#include "singleinstancechecker.h"
#include "testfiles.h"
#include "testpaths.h"
#include "undeletableguard.h"
#include "updateinidata.h"
#include "urlclicklabel.h"
#include "widgettestmain.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLayout>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QTimer>
#include <QTranslator>
#include <QtTest>

#include <functional>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

namespace {
using TestFiles::readFile;
using TestFiles::writeFile;

// One box as it was shown, kept for the checks after the call.
struct ShownBox {
    QMessageBox::Icon icon;
    QString title;
    QString text;
};

// The window with its boxes answered by the test: questions take the next scripted answer (No when
// none is left), and every box is recorded. A hook may run while a box is "open", the way the event
// loop of a real modal box lets other signals in.
class AnsweringWindow : public MainWindow {
public:
    using MainWindow::MainWindow;

    // Used front first by question boxes only; other boxes leave it alone.
    QList<QMessageBox::StandardButton> answers;
    QList<ShownBox> boxes;
    // Runs at most once: it is cleared before it is called.
    std::function<void()> whileOpen;

    // Finds a child by object name; null when no child of that name and type exists.
    template <typename T> T *part(const char *name) const { return findChild<T *>(QLatin1String(name)); }

protected:
    QMessageBox::StandardButton showMessageBox(QMessageBox::Icon icon, const QString &title, const QString &text,
                                               QMessageBox::StandardButton defaultButton) override
    {
        Q_UNUSED(defaultButton)
        boxes.append({icon, title, text});
        if (whileOpen) {
            // The hook is copied and cleared before it runs, so a box it causes does not run it a
            // second time.
            const std::function<void()> hook = whileOpen;
            whileOpen = nullptr;
            hook();
        }
        // Boxes that ask nothing are answered Ok and use up no scripted answer.
        if (icon != QMessageBox::Question)
            return QMessageBox::Ok;
        // An empty script answers No, the answer that keeps a session running.
        return answers.isEmpty() ? QMessageBox::No : answers.takeFirst();
    }
};

// Runs the application's event loop until something ends it (or a minute passed) and returns its exit
// code: the real way the window ends the program.
int runEventLoop()
{
    // A hung test fails its exit-code comparison with 99 after 60 s instead of blocking the test
    // run.
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    guard.start(60000);
    // exec returns the code given to exit(), so the window's own exit code reaches the test.
    return QApplication::exec();
}

} // namespace

// The window on Qt's minimal platform, with a private TMPDIR (session directories, notice files, the
// single-instance socket) and program directory, and with a hand-driven task instead of the pipeline.
class TestMainWindow : public QObject {
    Q_OBJECT

private:
    // Replaced by init before each test function and dropped by cleanupTestCase.
    std::unique_ptr<ScratchDirectories> m_Dirs;

    // A configuration that is ready at once (the version came from the command line).
    static void makeReady(Configuration &configuration, int clientUpdate);
    // Starts a session in the window and checks that its task runs.
    static void startSession(AnsweringWindow &window, ManualTaskEngine *engine);

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void formAsSpecified();
    void imagesAreCompiledIn();
    void headerText_data();
    void headerText();
    void progress_data();
    void progress();
    void downloadFiguresLine_data();
    void downloadFiguresLine();
    void statusLinesArePlainText();
    void detailsButtonShowsTheLines();
    void startWaitsForTheConfiguration();
    void engineErrorShowsLineAndBox();
    void failedRunShowsCancellationOnce();
    void failedRunWithoutScreenEndsWithZero();
    void closingWhileRunningAsks();
    void confirmedAbortEndsWithZeroAndKeepsTheSession();
    void closingWithoutSessionCloses();
    void fatalErrorsEndTheProgram_data();
    void fatalErrorsEndTheProgram();
    void firstExitCodeStays();
    void invalidProxyEndsWithTwo();
    void finishedStepStartsTheNextProgram_data();
    void finishedStepStartsTheNextProgram();
    void rebootQuestionLeavesANotice_data();
    void rebootQuestionLeavesANotice();
    void newUpdaterFindsTheSessionFree();
    void sessionOfAnotherUpdaterEndsWithZero();
    void noticeFileNeverWritesThroughWhatLayThere_data();
    void noticeFileNeverWritesThroughWhatLayThere();
    void noticeFilesGoInStepOneOnly_data();
    void noticeFilesGoInStepOneOnly();
    void noticeFileLinkGoesButNotItsTarget();
    void otherInstanceRaisesTheWindow();
    void germanTranslation();
    void screenshot();
};

void TestMainWindow::makeReady(Configuration &configuration, int clientUpdate)
{
    // A non-zero clientUpdate selects the --clientupdate form with the client type; both forms
    // give version 7.
    QVERIFY(configuration.parseCommandLineOptions(
        clientUpdate ? QStringList{"update", "--clientupdate", "client_linux_amd64", "7"}
                     : QStringList{"update", "update_linux_amd64", "7"}));
    QVERIFY(configuration.isReady());
}

void TestMainWindow::startSession(AnsweringWindow &window, ManualTaskEngine *engine)
{
    // Needs a ready configuration, which is why the callers use makeReady first.
    window.onStartUpdate();
    QVERIFY(engine->task);
    QCOMPARE(engine->state(), int(UpdateEngine::RUNNING));
}

void TestMainWindow::initTestCase()
{
    // Figures in the tests read "12.3", whatever the machine's language.
    QLocale::setDefault(QLocale::c());
}

void TestMainWindow::init()
{
    // The old directories go first, so that the new ones are not made inside them.
    m_Dirs.reset();
    // The new directories are made only after the old ones were removed by the reset above.
    m_Dirs.reset(new ScratchDirectories);
    QVERIFY(m_Dirs->isValid());
    // No channel file of the developer's own client.
    qputenv("VT3_CONFIG_DIR", m_Dirs->program(QStringLiteral("config")).toUtf8());
}

void TestMainWindow::cleanupTestCase()
{
    // Removes the last test's directories when the whole case ends.
    m_Dirs.reset();
}

void TestMainWindow::formAsSpecified()
{
    Configuration configuration;
    AnsweringWindow window(&configuration);
    QCOMPARE(window.objectName(), QStringLiteral("MainWindow"));
    // The constructor makes this window the one global instance.
    QCOMPARE(MainWindow::s_Instance, &window);
    QCOMPARE(window.windowTitle(), QStringLiteral("Vantorel 3 Client Update"));
    QCOMPARE(window.layout()->objectName(), QStringLiteral("verticalLayout"));
    // A fixed-size constraint is what makes the minimum and maximum sizes equal, as checked at the
    // end.
    QCOMPARE(window.layout()->sizeConstraint(), QLayout::SetFixedSize);

    // The rows, top to bottom.
    const QStringList rows{"horizontalLayout_2", "banner",         "totalProgressBar",
                           "downloadLabel",      "outputTextEdit", "horizontalLayout_3"};
    QCOMPARE(window.layout()->count(), rows.size());
    for (int i = 0; i < rows.size(); ++i) {
        QLayoutItem *item = window.layout()->itemAt(i);
        // A row is either a widget or a nested layout, so the name is taken from whichever the
        // item holds.
        const QString name = item->widget() ? item->widget()->objectName() : item->layout()->objectName();
        QCOMPARE(name, rows.at(i));
    }

    auto *version = window.part<QLabel>("versionLabel");
    QVERIFY(version);
    QCOMPARE(version->alignment(), Qt::AlignLeft | Qt::AlignTop);
    auto *logo = window.part<UrlClickLabel>("vantorelLabel");
    auto *banner = window.part<UrlClickLabel>("banner");
    QVERIFY(logo && banner);
    QCOMPARE(logo->cursor().shape(), Qt::PointingHandCursor);
    QCOMPARE(banner->cursor().shape(), Qt::PointingHandCursor);
    QVERIFY(logo->hasScaledContents() && banner->hasScaledContents());
    // Matches the 468 by 60 banner image checked in imagesAreCompiledIn.
    QCOMPARE(banner->minimumSize(), QSize(468, 60));
    QVERIFY(!banner->url().isEmpty());
    // Logo and banner open the same address.
    QCOMPARE(logo->url(), banner->url());

    auto *bar = window.part<QProgressBar>("totalProgressBar");
    QVERIFY(bar);
    QCOMPARE(bar->minimum(), 0);
    // The range 0 to 1000 turns a fraction into tenths of a percent; see the progress rows.
    QCOMPARE(bar->maximum(), 1000);
    QCOMPARE(bar->value(), 0);
    QCOMPARE(bar->alignment(), Qt::AlignCenter);

    auto *output = window.part<QTextEdit>("outputTextEdit");
    QVERIFY(output);
    QCOMPARE(output->maximumHeight(), 100);
    // Lets Tab leave the text view instead of inserting a tab, which the focus check below relies
    // on.
    QVERIFY(output->tabChangesFocus());
    QCOMPARE(output->lineWrapMode(), QTextEdit::NoWrap);
    QVERIFY(output->isReadOnly());

    auto *copyright = window.part<QLabel>("copyrightLabel");
    QVERIFY(copyright && copyright->openExternalLinks());
    QVERIFY(copyright->text().contains(QLatin1String("<a href=")));
    auto *details = window.part<QPushButton>("detailsButton");
    QVERIFY(details && details->isCheckable());
    QCOMPARE(details->text(), QStringLiteral("Details"));

    window.show();
    // Waits for an active window, since keyboard focus only moves inside one.
    QVERIFY(QTest::qWaitForWindowActive(&window));
    // Hidden until asked for: the lines and the download figures.
    QVERIFY(!output->isVisible());
    QVERIFY(!window.part<QLabel>("downloadLabel")->isVisible());
    // Tab order: the text view, then the button (Tab moves the focus out of the text view).
    details->click();
    output->setFocus();
    QTRY_VERIFY(output->hasFocus());
    QTest::keyClick(output, Qt::Key_Tab);
    QTRY_VERIFY(details->hasFocus());
    // The window takes exactly its contents' size.
    QCOMPARE(window.minimumSize(), window.maximumSize());
}

void TestMainWindow::imagesAreCompiledIn()
{
    Configuration configuration;
    AnsweringWindow window(&configuration);
    window.updateHeaderText();
    auto *banner = window.part<UrlClickLabel>("banner");
    auto *logo = window.part<UrlClickLabel>("vantorelLabel");
    // The banner is a JPEG: this also needs the image reader plugin at run time.
    const QPixmap bannerImage = banner->pixmap(Qt::ReturnByValue);
    const QPixmap logoImage = logo->pixmap(Qt::ReturnByValue);
    QCOMPARE(bannerImage.size(), QSize(468, 60));
    QVERIFY(!logoImage.isNull());
    // The logo must be square.
    QCOMPARE(logoImage.width(), logoImage.height());

    // isVisibleTo with the window as ancestor is false, so the logo is hidden before the window is
    // shown.
    QVERIFY(!logo->isVisibleTo(&window));
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // A square as tall as the header.
    QVERIFY(logo->isVisible());
    // The logo's side equals the height of the header label.
    const int side = window.part<QLabel>("versionLabel")->height();
    QCOMPARE(logo->maximumSize(), QSize(side, side));
}

void TestMainWindow::headerText_data()
{
    QTest::addColumn<QString>("versionString");
    QTest::addColumn<int>("channel");
    QTest::addColumn<int>("clientUpdate");
    QTest::addColumn<QString>("expected");

    // Step lines are set in italics with a small margin above them.
    const QString stepOne =
        QStringLiteral("<div style=\"margin-top:0.2em;font-style:italic\">Step one: Updating updater</div>");
    const QString stepTwo =
        QStringLiteral("<div style=\"margin-top:0.2em;font-style:italic\">Step two: Updating Vantorel client</div>");
    // Builds the channel line around a channel name; the rows below fill in the name each channel
    // number shows.
    auto channelDiv = [](const QString &name) {
        return QStringLiteral("<div style=\"margin-top:0.2em\">You are currently on <strong>") + name +
               QStringLiteral(" channel</strong>.</div>");
    };
    // With version text set, a bold title line comes before the channel line; the rows without it
    // start at the channel line.
    QTest::newRow("version text, stable, step one")
        << "3.5.6" << 0 << 0
        << QStringLiteral("<div style=\"font-weight:bold;font-size:large\">Update to Vantorel 3.5.6</div>") +
               channelDiv("Stable") + stepOne;
    QTest::newRow("no version text, beta, step two") << QString() << 1 << 1 << channelDiv("Beta") + stepTwo;
    QTest::newRow("alpha") << QString() << 2 << 0 << channelDiv("Alpha") + stepOne;
    // A channel number with no name still gives the line, with the name left empty.
    QTest::newRow("unknown channel: empty name") << QString() << 5 << 0 << channelDiv(QString()) + stepOne;
}

void TestMainWindow::headerText()
{
    QFETCH(QString, versionString);
    QFETCH(int, channel);
    QFETCH(int, clientUpdate);
    QFETCH(QString, expected);

    Configuration configuration;
    configuration.m_VersionString = versionString;
    configuration.m_Channel = channel;
    configuration.m_ClientUpdate = clientUpdate;
    AnsweringWindow window(&configuration);
    window.updateHeaderText();
    QCOMPARE(window.part<QLabel>("versionLabel")->text(), expected);
}

void TestMainWindow::progress_data()
{
    QTest::addColumn<QList<qreal>>("fractions"); // reported in this order
    QTest::addColumn<int>("value");

    // The bar shows fraction times 1000, truncated: 0.5 gives 500, 0.9999 gives 999.9 and so 999,
    // and 0.0004 gives 0.4 and so 0.
    QTest::newRow("half") << QList<qreal>{0.5} << 500;
    QTest::newRow("truncated, not rounded") << QList<qreal>{0.9999} << 999;
    QTest::newRow("below one step") << QList<qreal>{0.0004} << 0;
    QTest::newRow("whole") << QList<qreal>{1.0} << 1000;
    // The stage weights add up to more than 1, so the fraction passes 1 near the end.
    QTest::newRow("above 1000 is ignored") << QList<qreal>{0.9, 1.15} << 900;
    QTest::newRow("back to 1 after passing it") << QList<qreal>{0.9, 1.15, 1.0} << 1000;
    // 1e300 is far outside the integer range, and the bar keeps 250.
    QTest::newRow("a huge value changes nothing") << QList<qreal>{0.25, 1e300} << 250;
}

void TestMainWindow::progress()
{
    QFETCH(QList<qreal>, fractions);
    QFETCH(int, value);
    Configuration configuration;
    AnsweringWindow window(&configuration);
    for (qreal fraction : fractions)
        emit window.engine()->updateProgress(fraction);
    QCOMPARE(window.part<QProgressBar>("totalProgressBar")->value(), value);
}

void TestMainWindow::downloadFiguresLine_data()
{
    // Each report: done, total, bytes in the last second, downloading.
    QTest::addColumn<QList<QList<quint64>>>("reports");
    QTest::addColumn<QString>("line"); // empty: hidden

    // Units are decimal, so 5000 B reads 5.0 kB. The first row has 45.6 − 12.3 = 33.3 MB left at
    // 2.1 MB/s, which is about 15.9 s and reads "about 16 s".
    QTest::newRow("the usual line") << QList<QList<quint64>>{{12300000, 45600000, 2100000, 1}}
                                    << "12.3 MB of 45.6 MB, 2.1 MB/s, about 16 s left";
    // The speeds 1.0 and 3.0 MB/s are averaged to 2.0 MB/s, and the 8.0 MB left take 4 s.
    QTest::newRow("speed averaged over the last reports")
        << QList<QList<quint64>>{{1000000, 10000000, 1000000, 1}, {2000000, 10000000, 3000000, 1}}
        << "2.0 MB of 10.0 MB, 2.0 MB/s, about 4 s left";
    // 90 MB at 1.0 MB/s is 90 s, which is 1.5 min, rounded up to 2 min.
    QTest::newRow("minutes, rounded up") << QList<QList<quint64>>{{0, 90000000, 1000000, 1}}
                                         << "0 B of 90.0 MB, 1.0 MB/s, about 2 min left";
    // At 0 B/s no time estimate is given.
    QTest::newRow("stalled: no estimate") << QList<QList<quint64>>{{5000, 9000, 0, 1}} << "5.0 kB of 9.0 kB, 0 B/s";
    // A total of 0 means the size is unknown, so neither the "of" part nor an estimate appears.
    QTest::newRow("size not known yet") << QList<QList<quint64>>{{5000, 0, 5000, 1}} << "5.0 kB, 5.0 kB/s";
    QTest::newRow("hidden when nothing downloads")
        << QList<QList<quint64>>{{12300000, 45600000, 2100000, 1}, {0, 0, 0, 0}} << QString();
    // The idle report in between clears the 9 MB/s from before. Only 1000 B/s counts, and the 2000
    // B left take 2 s.
    QTest::newRow("a new download forgets the old speeds")
        << QList<QList<quint64>>{{1, 10, 9000000, 1}, {0, 0, 0, 0}, {1000, 3000, 1000, 1}}
        << "1.0 kB of 3.0 kB, 1.0 kB/s, about 2 s left";
}

void TestMainWindow::downloadFiguresLine()
{
    QFETCH(QList<QList<quint64>>, reports);
    QFETCH(QString, line);
    Configuration configuration;
    AnsweringWindow window(&configuration);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    for (const QList<quint64> &report : reports)
        emit window.engine()->downloadProgress(report.at(0), report.at(1), report.at(2), report.at(3) != 0);
    auto *label = window.part<QLabel>("downloadLabel");
    // The label is shown exactly when a line is expected.
    QCOMPARE(label->isVisible(), !line.isEmpty());
    if (!line.isEmpty())
        QCOMPARE(label->text(), line);
}

void TestMainWindow::statusLinesArePlainText()
{
    Configuration configuration;
    AnsweringWindow window(&configuration);
    // Markup in a message must appear as typed, not be rendered.
    emit window.engine()->message(QStringLiteral("Downloading <b>lib/a&b.so</b>"));
    emit window.engine()->message(QStringLiteral("Ok"));
    QCOMPARE(window.part<QTextEdit>("outputTextEdit")->toPlainText(),
             QStringLiteral("Downloading <b>lib/a&b.so</b>\nOk"));
}

void TestMainWindow::detailsButtonShowsTheLines()
{
    Configuration configuration;
    AnsweringWindow window(&configuration);
    // 50 lines are more than the text view shows at once, so its scroll bar gets a range, as
    // checked below.
    for (int i = 0; i < 50; ++i)
        emit window.engine()->message(QStringLiteral("line %1").arg(i));
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto *output = window.part<QTextEdit>("outputTextEdit");
    // Scrolled to the top first, so the check below proves that showing the view scrolls it to the
    // end.
    output->verticalScrollBar()->setValue(0);

    QTest::mouseClick(window.part<QPushButton>("detailsButton"), Qt::LeftButton);
    QVERIFY(output->isVisible());
    // Scrolled to the newest line once the view is shown.
    QTRY_COMPARE(output->verticalScrollBar()->value(), output->verticalScrollBar()->maximum());
    QVERIFY(output->verticalScrollBar()->maximum() > 0);
    QTest::mouseClick(window.part<QPushButton>("detailsButton"), Qt::LeftButton);
    QVERIFY(!output->isVisible());
}

void TestMainWindow::startWaitsForTheConfiguration()
{
    Configuration configuration;
    auto *engine = new ManualTaskEngine(&configuration);
    AnsweringWindow window(&configuration, engine);
    // ignoreMessage also makes the test fail if this debug line is not printed.
    QTest::ignoreMessage(QtDebugMsg, "Aborting start update, configuration not yet ready");
    window.onStartUpdate();
    // PRE_INIT means no session was started.
    QCOMPARE(engine->state(), int(UpdateEngine::PRE_INIT));

    // The version reply makes the configuration ready and starts the update.
    configuration.m_Channel = 0;
    configuration.on_updateAvailable(UpdateVersions{{"stable", {"7", "3.7"}}});
    QVERIFY(engine->task);
    QCOMPARE(engine->state(), int(UpdateEngine::RUNNING));
    // The start timer's call that comes later only logs.
    QTest::ignoreMessage(QtDebugMsg, "onStartUpdate false true");
    window.onStartUpdate();
    // The task was executed only once, although onStartUpdate was called a second time.
    QCOMPARE(engine->task->executeCount, 1);
}

void TestMainWindow::engineErrorShowsLineAndBox()
{
    Configuration configuration;
    AnsweringWindow window(&configuration);
    emit window.engine()->error(QStringLiteral("Failed to download lib/a.so"));
    emit window.engine()->error(QStringLiteral("Signature check failed for lib/a.so"));
    QCOMPARE(window.part<QTextEdit>("outputTextEdit")->toPlainText(),
             QStringLiteral("Failed to download lib/a.so\nSignature check failed for lib/a.so"));
    // Each error gives a line and a box of its own, so two errors give two of each.
    QCOMPARE(window.boxes.size(), 2);
    QCOMPARE(window.boxes.at(0).icon, QMessageBox::Critical);
    QCOMPARE(window.boxes.at(0).title, QStringLiteral("Error"));
    QCOMPARE(window.boxes.at(1).text, QStringLiteral("Signature check failed for lib/a.so"));
}

void TestMainWindow::failedRunShowsCancellationOnce()
{
    Configuration configuration;
    makeReady(configuration, 0);
    auto *engine = new ManualTaskEngine(&configuration);
    AnsweringWindow window(&configuration, engine);
    startSession(window, engine);
    // Progress is set so that the reset to 0 after the failure can be seen.
    emit engine->updateProgress(0.4);
    // A second end arrives while the first box is still open: no second box on top of it.
    window.whileOpen = [engine] { emit engine->updateCanceled(); };
    engine->task->fail();

    const QStringList lines = window.part<QTextEdit>("outputTextEdit")->toPlainText().split('\n');
    // Both ends write a line, but only the first one shows a box.
    QCOMPARE(lines.count(QStringLiteral("Update cancelled")), 2);
    QCOMPARE(window.part<QProgressBar>("totalProgressBar")->value(), 0);
    QCOMPARE(window.boxes.size(), 1);
    QCOMPARE(window.boxes.at(0).title, QStringLiteral("Update"));
    QCOMPARE(window.boxes.at(0).text, QStringLiteral("Update cancelled. Push \"Details\" to check reasons."));
    // Back to PRE_INIT after the failure.
    QCOMPARE(engine->state(), int(UpdateEngine::PRE_INIT));
    // This process starts no second session.
    window.onStartUpdate();
    // Still PRE_INIT: this process starts no second session after a failure.
    QCOMPARE(engine->state(), int(UpdateEngine::PRE_INIT));
}

void TestMainWindow::failedRunWithoutScreenEndsWithZero()
{
    // No one can close the window without a screen: after the cancellation box (its text on standard
    // error) the program ends as if the user had closed it, and the session stays for the next start.
    Configuration configuration;
    makeReady(configuration, 0);
    auto *engine = new ManualTaskEngine(&configuration);
    AnsweringWindow window(&configuration, engine);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    startSession(window, engine);
    // Failing from a zero-time timer puts the failure inside the running loop, where the window's
    // exit can end it; exit has no effect before the loop runs.
    QTimer::singleShot(0, engine, [engine] { engine->task->fail(); });
    QCOMPARE(runEventLoop(), 0);
    QCOMPARE(window.boxes.size(), 1);
    QVERIFY(!window.isVisible());
    // Finding the recorded session again shows it was left in place for the next start.
    QVERIFY(UpdateIniData::get(nullptr, nullptr, nullptr, nullptr));
}

void TestMainWindow::closingWhileRunningAsks()
{
    Configuration configuration;
    makeReady(configuration, 0);
    auto *engine = new ManualTaskEngine(&configuration);
    engine->onCancel = ManualTask::OnCancel::Record; // a pipeline that takes its time to stop
    AnsweringWindow window(&configuration, engine);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    startSession(window, engine);

    // With No, the close is refused and nothing is cancelled.
    window.answers = {QMessageBox::No};
    // close() returns false when the window ignores the close event.
    QVERIFY(!window.close());
    QVERIFY(window.isVisible());
    QCOMPARE(window.boxes.size(), 1);
    QCOMPARE(window.boxes.at(0).icon, QMessageBox::Question);
    QCOMPARE(window.boxes.at(0).title, QStringLiteral("Question"));
    QCOMPARE(window.boxes.at(0).text,
             QStringLiteral("<p>Update in progress.</p><p>Are you sure you want to abort?</p>"));
    QCOMPARE(engine->task->cancelCalls, 0);
    QCOMPARE(engine->state(), int(UpdateEngine::RUNNING));

    // With Yes, the task is cancelled once, but the window stays while the recording task has not
    // stopped.
    window.answers = {QMessageBox::Yes};
    QVERIFY(!window.close());
    QCOMPARE(engine->task->cancelCalls, 1);
    // Asked once: a second close while the abort is under way only waits.
    QVERIFY(!window.close());
    // The second box is the Yes question from above; the third close showed none.
    QCOMPARE(window.boxes.size(), 2);
    QCOMPARE(engine->task->cancelCalls, 1);
}

void TestMainWindow::confirmedAbortEndsWithZeroAndKeepsTheSession()
{
    Configuration configuration;
    makeReady(configuration, 0);
    auto *engine = new ManualTaskEngine(&configuration);
    AnsweringWindow window(&configuration, engine);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    startSession(window, engine);
    // Kept to compare with the session found again after the program ends.
    const QString session = configuration.m_TempDir;

    window.answers = {QMessageBox::Yes};
    // The close is sent from inside the event loop, so the window's exit can end that loop.
    QTimer::singleShot(0, &window, [&window] { window.close(); });
    QCOMPARE(runEventLoop(), 0);
    QVERIFY(window.part<QTextEdit>("outputTextEdit")->toPlainText().endsWith(QLatin1String("User aborted update")));
    // No cancellation box after an abort the user asked for.
    QCOMPARE(window.boxes.size(), 1);
    // The next start continues the session.
    QVERIFY(QFileInfo(session).isDir());
    QString dir;
    QVERIFY(UpdateIniData::get(nullptr, nullptr, &dir, nullptr));
    // The recorded session is the same directory this run used.
    QCOMPARE(dir, session);
}

void TestMainWindow::closingWithoutSessionCloses()
{
    Configuration configuration;
    AnsweringWindow window(&configuration);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // Without a session the window closes at once and asks nothing.
    QVERIFY(window.close());
    QVERIFY(window.boxes.isEmpty());
}

void TestMainWindow::fatalErrorsEndTheProgram_data()
{
    QTest::addColumn<bool>("fromEngine");
    QTest::addColumn<int>("exitCode");
    // A configuration error ends the program with 1, and an engine error ends it with 2.
    QTest::newRow("configuration: 1") << false << 1;
    QTest::newRow("engine: 2") << true << 2;
}

void TestMainWindow::fatalErrorsEndTheProgram()
{
    QFETCH(bool, fromEngine);
    QFETCH(int, exitCode);
    Configuration configuration;
    AnsweringWindow window(&configuration);
    // Emitted from inside the event loop so that the exit code the window sets ends the loop.
    QTimer::singleShot(0, &window, [&] {
        if (fromEngine)
            emit window.engine()->fatalError(QStringLiteral("broken"));
        else
            emit configuration.fatalError(QStringLiteral("broken"));
    });
    QCOMPARE(runEventLoop(), exitCode);
    QCOMPARE(window.boxes.size(), 1);
    QCOMPARE(window.boxes.at(0).title, QStringLiteral("Error"));
    QCOMPARE(window.boxes.at(0).text, QStringLiteral("broken"));
}

void TestMainWindow::firstExitCodeStays()
{
    // What was already queued when the engine's fatal error came still runs: a failed version reply
    // (which ends the program with 0 on its own) and the start timer. Neither changes the exit code,
    // and no session begins.
    Configuration configuration;
    makeReady(configuration, 0);
    auto *engine = new ManualTaskEngine(&configuration);
    AnsweringWindow window(&configuration, engine);
    // The fatal error comes first, and the two calls after it stand for work that was already
    // queued.
    QTimer::singleShot(0, &window, [&] {
        emit engine->fatalError(QStringLiteral("broken"));
        configuration.on_updateAvailable(UpdateVersions());
        window.onStartUpdate();
    });
    // 2 from the fatal error, not the 0 that the failed version reply alone would give.
    QCOMPARE(runEventLoop(), 2);
    QCOMPARE(engine->state(), int(UpdateEngine::PRE_INIT));
    // No task was made, so the start timer began no session.
    QVERIFY(!engine->task);
}

void TestMainWindow::invalidProxyEndsWithTwo()
{
    // The proxy address has no host part, which the program must reject.
    QVERIFY(writeFile(m_Dirs->program(QStringLiteral("update.ini")), "[update]\nproxy=\"http://:3128\"\n"));
    Configuration configuration;
    AnsweringWindow window(&configuration);
    // The program ends with 2 on its own, without any start being called.
    QCOMPARE(runEventLoop(), 2);
    QCOMPARE(window.boxes.size(), 1);
    QCOMPARE(window.boxes.at(0).text, QStringLiteral("'http://:3128' is an invalid proxy specification"));
}

void TestMainWindow::finishedStepStartsTheNextProgram_data()
{
    QTest::addColumn<int>("clientUpdate");
    QTest::addColumn<QString>("versionText");
    QTest::addColumn<QStringList>("arguments");

    // Step two starts the client's script with no arguments. Step one passes --clientupdate, the
    // type, version 7 and the version text, or "#" when the text is empty.
    QTest::newRow("step two: the client's start script, no arguments") << 1 << "3.7" << QStringList();
    QTest::newRow("step one: the new updater")
        << 0 << "3.7 beta" << QStringList{"[--clientupdate]", "[client_linux_amd64]", "[7]", "[3.7 beta]"};
    QTest::newRow("step one without version text: #")
        << 0 << QString() << QStringList{"[--clientupdate]", "[client_linux_amd64]", "[7]", "[#]"};
}

void TestMainWindow::finishedStepStartsTheNextProgram()
{
    QFETCH(int, clientUpdate);
    QFETCH(QString, versionText);
    QFETCH(QStringList, arguments);

    Configuration configuration;
    makeReady(configuration, clientUpdate);
    configuration.m_VersionString = versionText;
    auto *engine = new ManualTaskEngine(&configuration);
    AnsweringWindow window(&configuration, engine);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    startSession(window, engine);

    // Step two hands over to the client in the installation, step one to the new updater that the
    // pipeline unpacked into the session directory.
    const QString output = m_Dirs->tmp(QStringLiteral("started.txt"));
    // Step two starts the script in the installation directory, and step one starts the unpacked
    // updater in the session directory.
    const QString program = clientUpdate ? configuration.m_InstallDir + QStringLiteral("/vt3client_runscript.sh")
                                         : configuration.m_TempDir + QStringLiteral("/update");
    // A program at that path that records its working directory and arguments into `output`.
    QVERIFY(RecordingScript::write(program, output));
    engine->task->finish();
    // The window closes itself after starting the program, which ends the event loop.
    QCOMPARE(runEventLoop(), 0);
    QVERIFY(!window.isVisible());

    // The started program runs on its own and may write its record after the loop has ended, so
    // the check waits.
    QTRY_VERIFY(QFileInfo::exists(output));
    const RecordingScript::Record record = RecordingScript::read(output);
    // The program is started in its own directory.
    QCOMPARE(record.workingDirectory, QFileInfo(program).absolutePath());
    QCOMPARE(record.arguments, arguments);
}

void TestMainWindow::newUpdaterFindsTheSessionFree()
{
    // Step one hands its session over to the new updater in the session directory.
    Configuration configuration;
    makeReady(configuration, 0);
    auto *engine = new ManualTaskEngine(&configuration);
    AnsweringWindow window(&configuration, engine);
    startSession(window, engine);
    const QString session = configuration.m_TempDir;
    // While the session runs, this process holds its lock.
    QVERIFY(!FlockHolder::isFree(session));

    // The program started next tries the session's lock at once, as the new updater does later.
    const QString output = m_Dirs->tmp(QStringLiteral("lock.txt"));
    const QString program = session + QStringLiteral("/update");
    // The result is written under a .part name and moved into place, so the exists check below
    // never sees a half-written file.
    const QByteArray script = "#!/bin/sh\nif flock --nonblock '" + QFile::encodeName(session) +
                              "' true; then r=free; else r=held; fi\necho $r > '" + QFile::encodeName(output) +
                              ".part' && mv '" + QFile::encodeName(output) + ".part' '" + QFile::encodeName(output) +
                              "'\n";
    QVERIFY(writeFile(program, script));
    // Without the owner's execute bit the script could not be started.
    QVERIFY(QFile::setPermissions(program, QFile::permissions(program) | QFile::ExeOwner));
    engine->task->finish();
    QCOMPARE(runEventLoop(), 0);
    QTRY_VERIFY(QFileInfo::exists(output));
    // "free" shows the lock was no longer held when the started program tried it.
    QCOMPARE(readFile(output), QByteArray("free\n"));
}

void TestMainWindow::sessionOfAnotherUpdaterEndsWithZero()
{
    // The installed updater finds the session recorded that a second step, still running from the
    // session directory, holds.
    const QString session = m_Dirs->tmp(QStringLiteral("vantorel_temp_0"));
    QVERIFY(QDir().mkpath(session));
    // The session directory is made readable, writable and searchable by its owner alone.
    QVERIFY(QFile::setPermissions(session, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    // The state file records this session: version 7, its directory, the program directory and the
    // client type.
    const QByteArray state = "[current]\nversion=7\ndir=" + QFile::encodeName(session) +
                             "\nvt3dir=" + QFile::encodeName(m_Dirs->program()) + "\ntype=client_linux_amd64\n";
    QVERIFY(writeFile(m_Dirs->stateFile(), state));
    // Another holder keeps the session's lock for the whole test.
    FlockHolder other(session);
    QVERIFY(other.held());

    Configuration configuration;
    makeReady(configuration, 0);
    auto *engine = new ManualTaskEngine(&configuration);
    AnsweringWindow window(&configuration, engine);
    // Queued, so the start runs inside the event loop that the window then ends.
    QMetaObject::invokeMethod(&window, "onStartUpdate", Qt::QueuedConnection);
    QCOMPARE(runEventLoop(), 0);
    // No task was made, because the session is held by another updater.
    QVERIFY(!engine->task);
    QCOMPARE(engine->state(), int(UpdateEngine::PRE_INIT));
    const QString text =
        QStringLiteral("Another updater is already working on this installation. Wait until it has finished.");
    QCOMPARE(window.boxes.size(), 1);
    QCOMPARE(window.boxes.at(0).text, text);
    // The same text appears in the box and as the only status line.
    QCOMPARE(window.part<QTextEdit>("outputTextEdit")->toPlainText(), text);
    // The record of the other updater's session is left exactly as it was.
    QCOMPARE(readFile(m_Dirs->stateFile()), state);
    // No new session directory was made next to the held one.
    QCOMPARE(QDir(m_Dirs->tmp()).entryList({"vantorel_temp_*"}, QDir::Dirs), QStringList{"vantorel_temp_0"});
}

void TestMainWindow::rebootQuestionLeavesANotice_data()
{
    QTest::addColumn<bool>("yes");
    QTest::addColumn<QString>("notice");
    // Yes leaves vt3_force_update, and No leaves vt3_force_update_check.
    QTest::newRow("yes") << true << "vt3_force_update";
    QTest::newRow("no") << false << "vt3_force_update_check";
}

void TestMainWindow::rebootQuestionLeavesANotice()
{
    QFETCH(bool, yes);
    QFETCH(QString, notice);
    Configuration configuration;
    makeReady(configuration, 1);
    auto *engine = new ManualTaskEngine(&configuration);
    AnsweringWindow window(&configuration, engine);
    startSession(window, engine);

    window.answers = {yes ? QMessageBox::Yes : QMessageBox::No};
    // Requested by a post-install command from its worker thread.
    QMetaObject::invokeMethod(&window, "onRebootWithConfirmation", Qt::QueuedConnection);
    QCOMPARE(runEventLoop(), 0);
    QCOMPARE(window.boxes.size(), 1);
    QCOMPARE(window.boxes.at(0).title, QStringLiteral("Confirm reboot"));
    QVERIFY(window.boxes.at(0).text.contains(QLatin1String("Do you want to reboot now?")));
    // Exactly one notice, the one that matches the answer.
    const QStringList notices = QDir(m_Dirs->tmp()).entryList({"vt3_force_update*"}, QDir::Files);
    QCOMPARE(notices, QStringList{notice});
}

void TestMainWindow::noticeFileNeverWritesThroughWhatLayThere_data()
{
    QTest::addColumn<QString>("planted"); // what lies under the notice's name before it is written
    QTest::addColumn<bool>("stored");

    QTest::newRow("nothing") << "nothing" << true;
    QTest::newRow("an earlier notice") << "earlier" << true;
    QTest::newRow("a link to a file of the user's") << "link" << true;
    QTest::newRow("a hard link to a file of the user's") << "hard link" << true;
    QTest::newRow("a FIFO of another user") << "fifo" << true;
    QTest::newRow("a file of another user") << "foreign" << true;
    // Only an entry that cannot be removed keeps the notice from being stored.
    QTest::newRow("an entry that cannot be removed") << "undeletable" << false;
}

void TestMainWindow::noticeFileNeverWritesThroughWhatLayThere()
{
    QFETCH(QString, planted);
    QFETCH(bool, stored);
    // The FIFO and foreign rows need a second user id, so they are skipped without one.
    const bool byOtherUser = planted == QLatin1String("fifo") || planted == QLatin1String("foreign");
    if (byOtherUser && !OtherUser::available())
        QSKIP("needs root and setpriv to act as another user");
    QVERIFY(OtherUser::shareLikeTmp(m_Dirs->tmp()));
    QTemporaryDir elsewhere;
    QVERIFY(elsewhere.isValid());
    const QString precious = elsewhere.filePath(QStringLiteral("precious"));
    QVERIFY(writeFile(precious, "keep"));
    const QString notice = m_Dirs->tmp(QStringLiteral("vt3_force_update"));
    // Another name of what was planted, to see afterwards whether it was written to.
    QString witness = precious;
    std::unique_ptr<UndeletableGuard> undeletable;
    if (planted == QLatin1String("earlier")) {
        QVERIFY(writeFile(notice, "old"));
    } else if (planted == QLatin1String("link")) {
        QVERIFY(QFile::link(precious, notice));
    } else if (planted == QLatin1String("hard link")) {
        // A second name for the same file, so writing through the notice would change `precious`.
        QCOMPARE(::link(QFile::encodeName(precious).constData(), QFile::encodeName(notice).constData()), 0);
    } else if (planted == QLatin1String("fifo")) {
        QVERIFY(OtherUser::run(QStringLiteral("mkfifo"), {notice}));
    } else if (planted == QLatin1String("foreign")) {
        // The other user's file gets a second name, so its content can still be read after the
        // notice's name is replaced.
        witness = m_Dirs->tmp(QStringLiteral("theirs"));
        QVERIFY(OtherUser::writeFile(notice, "keep"));
        QVERIFY(OtherUser::run(QStringLiteral("ln"), {notice, witness}));
    } else if (planted == QLatin1String("undeletable")) {
        QVERIFY(writeFile(notice, "keep"));
        // Here the notice itself is what must keep its content.
        witness = notice;
        undeletable.reset(new UndeletableGuard(notice));
        // Some file systems or users cannot make an entry undeletable, so the row is skipped
        // there.
        if (!undeletable->blocks())
            QSKIP("cannot make an entry undeletable here");
    }

    Configuration configuration;
    AnsweringWindow window(&configuration);
    window.write_force_update_file(QStringLiteral("vt3_force_update"));
    // The guard is released before the checks, so the scratch directories can be removed
    // afterwards.
    undeletable.reset();
    // "keep" shows that nothing was written through what lay under the notice's name.
    QCOMPARE(readFile(witness), QByteArray("keep"));
    QCOMPARE(window.part<QTextEdit>("outputTextEdit")->toPlainText(),
             stored ? QString() : QStringLiteral("Failed to store force update notice"));
    if (stored) {
        // A new empty file of the user's own, with no other name.
        struct stat st;
        QCOMPARE(::lstat(QFile::encodeName(notice).constData(), &st), 0);
        // lstat does not follow links, so this also shows the entry is neither a link nor a FIFO.
        QVERIFY(S_ISREG(st.st_mode));
        QCOMPARE(st.st_size, off_t(0));
        QCOMPARE(st.st_uid, ::geteuid());
        // A link count of 1 means no other name leads to this file.
        QCOMPARE(st.st_nlink, nlink_t(1));
    }
}

void TestMainWindow::noticeFilesGoInStepOneOnly_data()
{
    QTest::addColumn<int>("clientUpdate");
    QTest::addColumn<bool>("removed");
    QTest::newRow("step one removes") << 0 << true;
    // In step two both notice files are kept.
    QTest::newRow("step two keeps") << 1 << false;
}

void TestMainWindow::noticeFilesGoInStepOneOnly()
{
    QFETCH(int, clientUpdate);
    QFETCH(bool, removed);
    const QString force = m_Dirs->tmp(QStringLiteral("vt3_force_update"));
    const QString check = m_Dirs->tmp(QStringLiteral("vt3_force_update_check"));
    QVERIFY(writeFile(force));
    QVERIFY(writeFile(check));

    Configuration configuration;
    configuration.m_ClientUpdate = clientUpdate;
    AnsweringWindow window(&configuration);
    window.delete_force_update_files();
    QCOMPARE(QFileInfo::exists(force), !removed);
    QCOMPARE(QFileInfo::exists(check), !removed);
}

void TestMainWindow::noticeFileLinkGoesButNotItsTarget()
{
    QTemporaryDir elsewhere;
    QVERIFY(elsewhere.isValid());
    const QString target = elsewhere.filePath(QStringLiteral("precious"));
    QVERIFY(writeFile(target, "keep"));
    const QString link = m_Dirs->tmp(QStringLiteral("vt3_force_update"));
    QVERIFY(QFile::link(target, link));

    Configuration configuration;
    AnsweringWindow window(&configuration);
    window.delete_force_update_files();
    // The link itself is gone.
    QVERIFY(!QFileInfo(link).isSymLink());
    // The file the link pointed to is still there.
    QVERIFY(QFileInfo::exists(target));
}

void TestMainWindow::otherInstanceRaisesTheWindow()
{
    Configuration configuration;
    AnsweringWindow window(&configuration);
    QWidget other;
    window.show();
    other.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window) && QTest::qWaitForWindowExposed(&other));
    other.activateWindow();
    // Another window is made active first, so raising the updater's window can be seen.
    QTRY_COMPARE(QApplication::activeWindow(), &other);

    QSignalSpy spy(window.findChild<SingleInstanceChecker *>(), &SingleInstanceChecker::otherInstanceActivate);
    // Any other message is ignored.
    QVERIFY(SingleInstanceChecker::isOtherInstanceRunning(QStringLiteral("x")));
    QVERIFY(spy.wait(5000));
    // Gives the window a chance to act on the signal before the active window is checked.
    QCoreApplication::processEvents();
    QCOMPARE(QApplication::activeWindow(), &other);

    // What a second start of the updater sends.
    QVERIFY(SingleInstanceChecker::isOtherInstanceRunning(QStringLiteral("#")));
    QTRY_COMPARE(QApplication::activeWindow(), static_cast<QWidget *>(&window));
}

void TestMainWindow::germanTranslation()
{
    // The .qm file is looked for in the build tree next to the test binaries.
    const QString qm = TestPaths::binDir() + QStringLiteral("/../src/translations/update_de.qm");
    QVERIFY2(QFileInfo::exists(qm), "build the target update_translations first");
    QTranslator translator;
    QVERIFY(translator.load(qm));
    QCoreApplication::installTranslator(&translator);

    Configuration configuration;
    configuration.m_VersionString = QStringLiteral("3.7");
    AnsweringWindow window(&configuration);
    window.updateHeaderText();
    // The title contains an en dash.
    QCOMPARE(window.windowTitle(), QStringLiteral("Vantorel 3 – Client-Aktualisierung"));
    QCOMPARE(window.part<QPushButton>("detailsButton")->text(), QStringLiteral("Details"));
    const QString header = window.part<QLabel>("versionLabel")->text();
    QVERIFY2(header.contains(QLatin1String("Aktualisierung auf Vantorel 3.7")), qPrintable(header));
    QVERIFY2(header.contains(QLatin1String("Kanal <strong>Stabil</strong>")), qPrintable(header));
    QVERIFY2(header.contains(QLatin1String("Schritt eins")), qPrintable(header));
    emit window.engine()->downloadProgress(1000, 3000, 1000, true);
    // The figures keep the dot because initTestCase set the C locale as default.
    QCOMPARE(window.part<QLabel>("downloadLabel")->text(),
             QStringLiteral("1.0 kB von 3.0 kB, 1.0 kB/s, noch etwa 2 s"));
    emit window.engine()->error(QStringLiteral("x"));
    QCOMPARE(window.boxes.at(0).title, QStringLiteral("Fehler"));
    // Without a session, closing shows no question, so the error box stays the only box.
    window.close();
    QCOMPARE(window.boxes.size(), 1);

    // The translator is removed before it goes out of scope, so later tests run in English.
    QCoreApplication::removeTranslator(&translator);
}

void TestMainWindow::screenshot()
{
    // The window during a download, as docs/window.png shows it. Saved where VT3_WINDOW_SCREENSHOT
    // says (run with "-platform offscreen" for real fonts).
    Configuration configuration;
    configuration.m_VersionString = QStringLiteral("3.7.0");
    configuration.m_Channel = 1;
    AnsweringWindow window(&configuration);
    window.updateHeaderText();
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    for (const char *line : {"Starting update process for updater", "Previous update session for v. 37 found",
                             "Downloading update", "Downloading lib/libvt3core.so.3"})
        emit window.engine()->message(QLatin1String(line));
    // 0.42 gives the bar a value of 420.
    emit window.engine()->updateProgress(0.42);
    emit window.engine()->downloadProgress(12300000, 45600000, 2100000, true);
    // The click shows the status lines in the shot.
    window.part<QPushButton>("detailsButton")->click();
    // Lets the window lay out its new contents before it is grabbed.
    QCoreApplication::processEvents();

    const QImage image = window.grab().toImage();
    QCOMPARE(image.size(), window.size());
    const QString path = qEnvironmentVariable("VT3_WINDOW_SCREENSHOT");
    // The image is written only when the variable names a path; otherwise only its size is
    // checked.
    if (!path.isEmpty())
        QVERIFY(image.save(path));
}

VT3_WIDGET_TEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
