/*
 * Tests PrePostInstallTaskSpecification and its list counterpart. One task runs a single command
 * entry (program path relative to the temporary directory, arguments, required flag). The list
 * task runs entries in order. One MainWindow is built for the whole run, because a command can
 * send it a reboot request as a queued call, which the counter filter swallows and counts. init
 * gives every test function and data row fresh temporary and install directories through m_Config.
 * runToEnd drives a task to its final state, which is compared with TASK_FINISHED or TASK_FAILED.
 */
#include "prepostinstalltaskspecification.h"

#include "configuration.h"
#include "fileopstestutil.h"
#include "mainwindow.h"
#include "prepostinstalllisttaskspecification.h"
#include "scratchdirectories.h"
#include "treesnapshot.h"
#include "widgettestmain.h"

#include <QApplication>
#include <QEvent>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include <sys/stat.h>

using namespace FileOpsTestUtil;

namespace {

// Counts the queued calls that reach the window and keeps them from running: the reboot request is the
// only one an install command sends, and what the window does with it is not this test's business.
class QueuedCallCounter : public QObject {
public:
    // Reset to zero by init before each test and read only after the posted calls have been
    // delivered.
    int count = 0;

protected:
    // Returning true for MetaCall consumes the event, so the queued slot never runs; every other
    // event takes the default path.
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::MetaCall) {
            ++count;
            return true;
        }
        return QObject::eventFilter(watched, event);
    }
};

} // namespace

class TestPrePostInstallTaskSpecification : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void commandEdgeCases_data();
    void commandEdgeCases();
    void argumentsArriveWithTheirPrefix();
    void programNotDownloadedRunsFromItsInstalledCopy_data();
    void programNotDownloadedRunsFromItsInstalledCopy();
    void installedProgramThatCannotBeCopiedFailsToStart();
    void listStopsAtARequiredFailure();
    void emptyListFinishesSilently();

private:
    QString temp(const QString &name) const { return m_Temp->filePath(name); }
    QString installed(const QString &name) const { return m_Install->filePath(name); }
    bool script(const QString &name, const QByteArray &body, mode_t mode = 0755) const;
    static bool scriptAt(const QString &path, const QByteArray &body, mode_t mode);
    QStringList texts(const QSignalSpy &spy) const;

    std::unique_ptr<ScratchDirectories> m_Scratch; // the window's single-instance socket goes there
    std::unique_ptr<Configuration> m_WindowConfig;
    std::unique_ptr<MainWindow> m_Window;
    QueuedCallCounter m_QueuedCalls;
    QScopedPointer<QTemporaryDir> m_Temp;
    QScopedPointer<QTemporaryDir> m_Install;
    Configuration m_Config;
};

void TestPrePostInstallTaskSpecification::initTestCase()
{
    // The scratch directories come first because the window's socket goes there; cleanupTestCase
    // tears them down in the opposite order.
    m_Scratch.reset(new ScratchDirectories);
    QVERIFY(m_Scratch->isValid());
    m_WindowConfig.reset(new Configuration);
    m_Window.reset(new MainWindow(m_WindowConfig.get()));
    // The filter is installed on this window, so the test requires it to be the one
    // MainWindow::s_Instance names.
    QCOMPARE(MainWindow::s_Instance, m_Window.get());
    m_Window->installEventFilter(&m_QueuedCalls);
}

void TestPrePostInstallTaskSpecification::cleanupTestCase()
{
    m_Window.reset();
    m_Scratch.reset();
}

void TestPrePostInstallTaskSpecification::init()
{
    // Resetting deletes the previous row's directory, so scripts and leftovers from one row cannot
    // affect the next.
    m_Temp.reset(new QTemporaryDir);
    QVERIFY(m_Temp->isValid());
    m_Config.m_TempDir = m_Temp->path();
    m_Install.reset(new QTemporaryDir);
    QVERIFY(m_Install->isValid());
    m_Config.m_InstallDir = m_Install->path();
    m_QueuedCalls.count = 0;
}

bool TestPrePostInstallTaskSpecification::script(const QString &name, const QByteArray &body, mode_t mode) const
{
    return scriptAt(temp(name), body, mode);
}

bool TestPrePostInstallTaskSpecification::scriptAt(const QString &path, const QByteArray &body, mode_t mode)
{
    // Both steps must succeed: the body is wrapped with a shebang and a trailing newline, then
    // given exactly the requested mode, e.g. 0644 leaves no execute bit.
    return writeFile(path, "#!/bin/sh\n" + body + "\n") && ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

QStringList TestPrePostInstallTaskSpecification::texts(const QSignalSpy &spy) const
{
    QStringList result;
    // Each emission's first argument is the message text.
    for (const QList<QVariant> &arguments : spy)
        result << arguments.at(0).toString();
    return result;
}

void TestPrePostInstallTaskSpecification::commandEdgeCases_data()
{
    QTest::addColumn<QByteArray>("body"); // empty: no program file at all
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("required");
    QTest::addColumn<int>("state");
    QTest::addColumn<QStringList>("messages"); // after "Starting c.sh"; a trailing "*" matches any rest
    QTest::addColumn<int>("reboots");

    // Rows using this expect nothing after the "Starting c.sh" line.
    const QStringList none;
    QTest::newRow("exit 0") << QByteArray("exit 0") << 0755 << true << int(TASK_FINISHED)
                            << QStringList{"c.sh completed sucessfully"} << 0;
    // A program's exit(1010) arrives as 242: Linux passes on the low 8 bits of an exit status.
    QTest::newRow("exit 1010 asks for a reboot") << QByteArray("exit 1010") << 0755 << true << int(TASK_FINISHED)
                                                 << QStringList{"c.sh completed sucessfully, reboot required"} << 1;
    // 243 is one above the reboot code of 242 (1010 mod 256), so it is treated as an ordinary
    // failure, and with no message after the start line.
    QTest::newRow("exit 243 is just a failure")
        << QByteArray("exit 243") << 0755 << true << int(TASK_FAILED) << none << 0;
    // Exit code 1 produces a failure message while exit code 2 produces none. In either case an
    // optional command still ends TASK_FINISHED.
    QTest::newRow("exit 1, required") << QByteArray("exit 1") << 0755 << true << int(TASK_FAILED)
                                      << QStringList{"Failed to complete c.sh, exit code: 1"} << 0;
    QTest::newRow("exit 1, optional") << QByteArray("exit 1") << 0755 << false << int(TASK_FINISHED)
                                      << QStringList{"Failed to complete c.sh, exit code: 1"} << 0;
    QTest::newRow("exit 2, required") << QByteArray("exit 2") << 0755 << true << int(TASK_FAILED) << none << 0;
    QTest::newRow("exit 2, optional") << QByteArray("exit 2") << 0755 << false << int(TASK_FINISHED) << none << 0;
    // The shell kills itself with SIGSEGV, so the program ends by a signal rather than an exit
    // code.
    QTest::newRow("crash, required") << QByteArray("kill -SEGV $$") << 0755 << true << int(TASK_FAILED) << none << 0;
    QTest::newRow("crash, optional") << QByteArray("kill -SEGV $$") << 0755 << false << int(TASK_FINISHED) << none << 0;
    // The mode of 0 is never used, because an empty body means no file is written.
    QTest::newRow("program missing, required")
        << QByteArray() << 0 << true << int(TASK_FAILED) << QStringList{"Failed to start c.sh: *"} << 0;
    QTest::newRow("program missing, optional")
        << QByteArray() << 0 << false << int(TASK_FINISHED) << QStringList{"Failed to start c.sh: *"} << 0;
    // The program is still run and completes even though no execute bit was set on it.
    QTest::newRow("delivered without its execute bit")
        << QByteArray("exit 0") << 0644 << true << int(TASK_FINISHED) << QStringList{"c.sh completed sucessfully"} << 0;
    // read gets end of input instead of blocking, so the task must not leave the program's input
    // open and waiting.
    QTest::newRow("waits for input that never comes")
        << QByteArray("read line; exit 0") << 0755 << true << int(TASK_FINISHED)
        << QStringList{"c.sh completed sucessfully"} << 0;
    // 300000 bytes is far beyond a default Linux pipe buffer of 65536, so the task finishes only
    // if the output is drained while the program runs.
    QTest::newRow("more output than a pipe holds")
        << QByteArray("head -c 300000 /dev/zero | tr '\\0' x") << 0755 << true << int(TASK_FINISHED)
        << QStringList{"c.sh completed sucessfully"} << 0;
}

void TestPrePostInstallTaskSpecification::commandEdgeCases()
{
    QFETCH(QByteArray, body);
    QFETCH(int, mode);
    QFETCH(bool, required);
    QFETCH(int, state);
    QFETCH(QStringList, messages);
    QFETCH(int, reboots);

    // An empty body leaves c.sh absent, which is the case for the two program-missing rows.
    if (!body.isEmpty())
        QVERIFY(script("c.sh", body, mode_t(mode)));
    const CommandEntry command{QStringLiteral("c.sh"), {}, required};
    PrePostInstallTaskSpecification task(&command, &m_Config, nullptr, 0.1);
    QSignalSpy messageSpy(&task, &TaskSpecification::message);
    QSignalSpy errors(&task, &TaskSpecification::error);
    QCOMPARE(runToEnd(&task), state);
    // No row emits error, not even a failing one; failures show up only as messages and the final
    // state.
    QCOMPARE(errors.count(), 0);

    QStringList seen = texts(messageSpy);
    QCOMPARE(seen.value(0), QStringLiteral("Starting c.sh"));
    seen.removeFirst();
    QCOMPARE(seen.size(), messages.size());
    for (int i = 0; i < messages.size(); ++i) {
        // For example, "Failed to start c.sh: *" accepts any reason text after the colon and
        // space.
        if (messages.at(i).endsWith(QLatin1Char('*')))
            QVERIFY2(seen.at(i).startsWith(messages.at(i).chopped(1)), qPrintable(seen.at(i)));
        else
            QCOMPARE(seen.at(i), messages.at(i));
    }
    // The request travels queued; every other posted call has arrived by the time this one has.
    QCoreApplication::sendPostedEvents(m_Window.get(), QEvent::MetaCall);
    // Only the exit 1010 row expects one reboot request; every other row expects zero.
    QCOMPARE(m_QueuedCalls.count, reboots);
}

void TestPrePostInstallTaskSpecification::argumentsArriveWithTheirPrefix()
{
    // The script writes the argument count, then each argument on its own line, to args.txt beside
    // itself.
    QVERIFY(script("args.sh", "printf '%s\\n' \"$#\" \"$@\" > \"$(dirname \"$0\")/args.txt\""));
    const CommandEntry command{QStringLiteral("args.sh"),
                               {QStringLiteral("a"), QStringLiteral("two words"), QStringLiteral("/opt/vt3 client")},
                               true};
    PrePostInstallTaskSpecification task(&command, &m_Config, nullptr, 0.1);
    QCOMPARE(runToEnd(&task), int(TASK_FINISHED));
    // A count of 3 shows that the arguments containing spaces were not split. Each argument
    // arrives with "--" in front.
    QCOMPARE(readFile(temp("args.txt")), QByteArray("3\n--a\n--two words\n--/opt/vt3 client\n"));
}

void TestPrePostInstallTaskSpecification::programNotDownloadedRunsFromItsInstalledCopy_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<bool>("isInstalled");
    QTest::addColumn<bool>("isDownloaded");
    QTest::addColumn<int>("state");
    QTest::addColumn<QByteArray>("ran"); // what the program that ran wrote beside itself

    // isInstalled puts the program in the install directory and isDownloaded puts it in the
    // temporary directory.
    QTest::newRow("unchanged program") << "c.sh" << true << false << int(TASK_FINISHED) << QByteArray("installed\n");
    QTest::newRow("unchanged program in a sub-directory")
        << "tools/setup/c.sh" << true << false << int(TASK_FINISHED) << QByteArray("installed\n");
    QTest::newRow("downloaded program wins")
        << "c.sh" << true << true << int(TASK_FINISHED) << QByteArray("downloaded\n");
    QTest::newRow("new program, downloaded")
        << "c.sh" << false << true << int(TASK_FINISHED) << QByteArray("downloaded\n");
    QTest::newRow("missing in both") << "c.sh" << false << false << int(TASK_FAILED) << QByteArray();
}

void TestPrePostInstallTaskSpecification::programNotDownloadedRunsFromItsInstalledCopy()
{
    QFETCH(QString, command);
    QFETCH(bool, isInstalled);
    QFETCH(bool, isDownloaded);
    QFETCH(int, state);
    QFETCH(QByteArray, ran);

    // Without execute bits, as a download leaves a file and as an installation may hold one: only the
    // copy that runs may gain them.
    if (isInstalled)
        QVERIFY(scriptAt(installed(command), "echo installed > \"$0.ran\"", 0640));
    if (isDownloaded)
        QVERIFY(scriptAt(temp(command), "echo downloaded > \"$0.ran\"", 0644));
    // The snapshot taken before the run lets the test prove that the installation is left
    // unchanged, including file modes.
    const TreeSnapshot::Tree installation = TreeSnapshot::take(m_Install->path());

    const CommandEntry entry{command, {}, true};
    PrePostInstallTaskSpecification task(&entry, &m_Config, nullptr, 0.1);
    QSignalSpy messages(&task, &TaskSpecification::message);
    QCOMPARE(runToEnd(&task), state);

    // The program ran from the temporary directory, and the installation is as it was, modes included.
    QCOMPARE(readFile(temp(command + ".ran")), ran);
    QCOMPARE(TreeSnapshot::differences(installation, TreeSnapshot::take(m_Install->path())), QStringList());
    // When only the installed copy exists, it is copied into the temporary directory. The copy
    // gains owner execute, so 0640 becomes 0740, while the installed file keeps 0640.
    if (!isDownloaded && isInstalled) {
        QCOMPARE(readFile(temp(command)), readFile(installed(command)));
        QCOMPARE(TreeSnapshot::entryOf(temp(command)).mode, 0740u);
    }
    // Nothing but the program and what it wrote: no temporary name of the copy is left.
    QStringList expected;
    if (isInstalled || isDownloaded)
        expected << command << command + ".ran";
    // Directories are dropped, so in the sub-directory row "tools" and "tools/setup" vanish and
    // only files are compared. Any leftover temporary copy name would make the lists differ.
    QStringList files = TreeSnapshot::take(m_Temp->path()).keys();
    files.erase(std::remove_if(files.begin(), files.end(),
                               [this](const QString &name) { return QFileInfo(temp(name)).isDir(); }),
                files.end());
    QCOMPARE(files, expected);
    // In the missing-in-both row the start failure is the last message.
    if (state == TASK_FAILED)
        QVERIFY(texts(messages).last().startsWith(QStringLiteral("Failed to start c.sh: ")));
}

void TestPrePostInstallTaskSpecification::installedProgramThatCannotBeCopiedFailsToStart()
{
    // The installed program sits under tools/, so copying it needs a tools directory inside the
    // temporary directory.
    QVERIFY(scriptAt(installed("tools/c.sh"), "exit 0", 0755));
    // A file where the copy needs a directory: no copy can be made, whoever runs the test.
    QVERIFY(writeFile(temp("tools"), "not a directory"));
    const TreeSnapshot::Tree installation = TreeSnapshot::take(m_Install->path());

    const CommandEntry entry{QStringLiteral("tools/c.sh"), {}, true};
    PrePostInstallTaskSpecification task(&entry, &m_Config, nullptr, 0.1);
    QSignalSpy messages(&task, &TaskSpecification::message);
    QCOMPARE(runToEnd(&task), int(TASK_FAILED));
    // The message names the installed source and the temporary-directory path that is blocked, not
    // the full target file path.
    QCOMPARE(texts(messages),
             QStringList({"Starting tools/c.sh", "Failed to start tools/c.sh: cannot copy " + installed("tools/c.sh") +
                                                     " to " + temp("tools")}));
    QCOMPARE(TreeSnapshot::differences(installation, TreeSnapshot::take(m_Install->path())), QStringList());
    // The blocking file is left exactly as it was.
    QCOMPARE(readFile(temp("tools")), QByteArray("not a directory"));
}

void TestPrePostInstallTaskSpecification::listStopsAtARequiredFailure()
{
    // Every script appends its own name to one shared ran.txt in the temporary directory, so the
    // file records which scripts ran and in what order.
    QVERIFY(script("first.sh", "echo first >> \"$(dirname \"$0\")/ran.txt\""));
    QVERIFY(script("optional.sh", "echo optional >> \"$(dirname \"$0\")/ran.txt\"; exit 1"));
    QVERIFY(script("required.sh", "echo required >> \"$(dirname \"$0\")/ran.txt\"; exit 3"));
    QVERIFY(script("never.sh", "echo never >> \"$(dirname \"$0\")/ran.txt\""));
    const CommandList commands = {
        {QStringLiteral("first.sh"), {}, true},
        {QStringLiteral("optional.sh"), {}, false},
        {QStringLiteral("required.sh"), {}, true},
        {QStringLiteral("never.sh"), {}, true},
    };
    PrePostInstallListTaskSpecification list(&commands, &m_Config, nullptr, 0.1);
    QSignalSpy messages(&list, &TaskSpecification::message);
    QCOMPARE(runToEnd(&list), int(TASK_FAILED));
    // The optional failure lets the list go on, but required.sh exiting with 3 stops it, so
    // never.sh does not run.
    QCOMPARE(readFile(temp("ran.txt")), QByteArray("first\noptional\nrequired\n"));
    // The list announces itself first. Exit code 3 of required.sh adds no failure message, as with
    // exit code 2.
    QCOMPARE(texts(messages), QStringList({"Starting install condition", "Starting first.sh",
                                           "first.sh completed sucessfully", "Starting optional.sh",
                                           "Failed to complete optional.sh, exit code: 1", "Starting required.sh"}));
    // Each entry, including never.sh, becomes a subtask carrying the same weight of 0.1 that the
    // list was given.
    QCOMPARE(list.subtasks().size(), 4);
    for (const TaskSpecification *subtask : list.subtasks())
        QCOMPARE(subtask->m_Weight, 0.1);
    // Two finished commands of weight 0.1 each, in a list of weight 0.1.
    QVERIFY(qFuzzyCompare(list.m_Progress, 0.1 * 0.2));
}

void TestPrePostInstallTaskSpecification::emptyListFinishesSilently()
{
    const CommandList commands;
    PrePostInstallListTaskSpecification list(&commands, &m_Config, nullptr, 0.1);
    QSignalSpy messages(&list, &TaskSpecification::message);
    QSignalSpy finished(&list, &TaskSpecification::finished);
    // execute is called directly; the single finished signal is already there when it returns.
    list.execute();
    QCOMPARE(finished.count(), 1);
    QCOMPARE(messages.count(), 0);
    // With no subtasks, progress still reaches the list's full weight of 0.1.
    QCOMPARE(list.m_Progress, 0.1);
}

VT3_WIDGET_TEST_MAIN(TestPrePostInstallTaskSpecification)
#include "tst_prepostinstalltaskspecification.moc"
