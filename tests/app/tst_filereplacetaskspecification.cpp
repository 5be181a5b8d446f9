/*
 * Tests the task that moves one delivered file from the temp directory into the install directory
 * and records it in the journal. init gives every test function fresh install and temp
 * directories, and m_Config points at them. The cases cover the mode the installed file gets,
 * replacing a program that is still running, replacing a symbolic link instead of writing through
 * it, and a failed digest check that must leave the journal and the install directory as they
 * were. Playback and commit of the journal are checked along the way.
 */
#include "filereplacetaskspecification.h"

#include "configuration.h"
#include "executablerule.h"
#include "fileopstestutil.h"
#include "installnames.h"
#include "rollback.h"
#include "treesnapshot.h"

#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace FileOpsTestUtil;

class TestFileReplaceTaskSpecification : public QObject {
    Q_OBJECT

private slots:
    void init();

    void modesOfInstalledFiles_data();
    void modesOfInstalledFiles();
    void runningProgramIsReplaced();
    void linkIsReplacedNotWrittenThrough();
    void failureHandsNothingUp();

private:
    QString install(const QString &name) const { return m_Install->filePath(name); }
    QString temp(const QString &name) const { return m_Temp->filePath(name); }
    static ReplaceEntry plain(const QString &name)
    {
        ReplaceEntry entry;
        entry.deliveredName = name;
        return entry;
    }
    // Reads the mode from a tree snapshot entry of the single path.
    unsigned mode(const QString &path) const { return TreeSnapshot::entryOf(path).mode; }

    QScopedPointer<QTemporaryDir> m_Install;
    QScopedPointer<QTemporaryDir> m_Temp;
    Configuration m_Config;
};

// Runs before each test function; resetting the scoped pointers deletes the previous temporary
// directories and with them their contents.
void TestFileReplaceTaskSpecification::init()
{
    m_Install.reset(new QTemporaryDir);
    m_Temp.reset(new QTemporaryDir);
    QVERIFY(m_Install->isValid() && m_Temp->isValid());
    m_Config.m_InstallDir = m_Install->path();
    m_Config.m_TempDir = m_Temp->path();
}

void TestFileReplaceTaskSpecification::modesOfInstalledFiles_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("previousMode"); // -1: a new file
    QTest::addColumn<int>("expectedMode"); // -1: as created (0666 minus the umask), -2: that plus execute

    QTest::newRow("new data file") << "data.txt" << -1 << -1;
    QTest::newRow("new program, by name") << "update" << -1 << -2;
    QTest::newRow("new library, suffix so.5") << "lib/libQt5Core.so.5" << -1 << -2;
    QTest::newRow("suffix so.5.12.1 is no library suffix") << "lib/libfoo.so.5.12.1" << -1 << -1;
    QTest::newRow("replaced file keeps 0600") << "secret.txt" << 0600 << 0600;
    QTest::newRow("replaced file keeps 0750") << "bin/tool" << 0750 << 0750;
    // Replaced files keep their mode unless the rule counts them as executable, in which case
    // execute bits are added: 0600 becomes 0700 and 0644 becomes 0755, as in these rows.
    QTest::newRow("replaced library 0600 becomes 0700") << "lib.so" << 0600 << 0700;
    QTest::newRow("replaced program 0644 becomes 0755") << "update" << 0644 << 0755;
}

void TestFileReplaceTaskSpecification::modesOfInstalledFiles()
{
    QFETCH(QString, name);
    QFETCH(int, previousMode);
    QFETCH(int, expectedMode);

    QVERIFY(writeFile(temp(name), "version 2"));
    if (previousMode >= 0) {
        QVERIFY(writeFile(install(name), "version 1"));
        QVERIFY(::chmod(QFile::encodeName(install(name)).constData(), mode_t(previousMode)) == 0);
    }
    // The install-side parent directory must exist even when no previous file was written there,
    // for example lib/ for a new library.
    QVERIFY(QDir().mkpath(QFileInfo(install(name)).path()));
    // The temp file was created under the same umask, so its mode is the baseline for "as
    // created".
    const unsigned created = mode(temp(name));

    RollbackDataList journal;
    FileReplaceTaskSpecification task(plain(name), &journal, &m_Config, nullptr, 1.0);
    QCOMPARE(runToEnd(&task), int(TASK_FINISHED));
    QCOMPARE(readFile(install(name)), QByteArray("version 2"));
    const unsigned expected = expectedMode == -1   ? created
                              : expectedMode == -2 ? ExecutableRule::withExecute(created)
                                                   : unsigned(expectedMode);
    // Compared as octal strings, so a failure prints readable modes.
    QCOMPARE(QString::number(mode(install(name)), 8), QString::number(expected, 8));
    QCOMPARE(journal.size(), 1);
    QCOMPARE(journal.at(0).op, int(previousMode >= 0 ? RollbackData::FILE_REPLACE : RollbackData::FILE_CREATE));

    // The playback brings back exactly what was there, mode included.
    QVERIFY(journal.rollback(nullptr));
    if (previousMode >= 0) {
        QCOMPARE(readFile(install(name)), QByteArray("version 1"));
        QCOMPARE(mode(install(name)), unsigned(previousMode));
    } else {
        QVERIFY(!QFileInfo::exists(install(name)));
    }
    // After playback the directory holds exactly one file when there was a previous one and none
    // otherwise, so no kept copy remains; the bool compares as 1 or 0.
    QCOMPARE(QDir(QFileInfo(install(name)).path()).entryList(QDir::Files | QDir::Hidden).size(), previousMode >= 0);
}

void TestFileReplaceTaskSpecification::runningProgramIsReplaced()
{
    // A copy of the system sleep binary serves as a real program that can be kept running.
    const QString sleep = QStandardPaths::findExecutable(QStringLiteral("sleep"));
    if (sleep.isEmpty())
        QSKIP("no sleep program to run");
    const QByteArray program = readFile(sleep);
    QVERIFY(!program.isEmpty());
    QVERIFY(writeFile(install("bin/update"), program));
    QVERIFY(::chmod(QFile::encodeName(install("bin/update")).constData(), 0755) == 0);
    const QByteArray replacement = program + QByteArray("version 2 appended");
    QVERIFY(writeFile(temp("bin/update"), replacement));

    QProcess running;
    // Argument 600 keeps sleep alive for ten minutes, far longer than the test.
    running.start(install("bin/update"), {QStringLiteral("600")});
    QVERIFY(running.waitForStarted());
    // Writing into the file of a running program is what fails with "text file busy".
    const int busy = ::open(QFile::encodeName(install("bin/update")).constData(), O_WRONLY);
    QCOMPARE(busy, -1);
    QCOMPARE(errno, ETXTBSY);

    RollbackDataList journal;
    FileReplaceTaskSpecification task(plain("bin/update"), &journal, &m_Config, nullptr, 1.0);
    QSignalSpy messages(&task, &TaskSpecification::message);
    // The task must succeed by putting a new file in place rather than writing into the busy one.
    QCOMPARE(runToEnd(&task), int(TASK_FINISHED));
    QCOMPARE(readFile(install("bin/update")), replacement);
    QCOMPARE(mode(install("bin/update")), 0755u);
    QCOMPARE(running.state(), QProcess::Running);
    // The process still runs from the previous file, which the journal keeps for a playback.
    QCOMPARE(journal.size(), 1);
    QCOMPARE(readFile(journal.at(0).oldPath), program);
    // Commit removes the kept copy while the process still runs from it.
    QVERIFY(journal.commit(nullptr));

    running.kill();
    QVERIFY(running.waitForFinished());
    QCOMPARE(running.exitStatus(), QProcess::CrashExit); // killed, not ended by a missing file
    // After commit only update remains in bin, with no kept copy.
    QCOMPARE(QDir(install("bin")).entryList(QDir::Files | QDir::Hidden), QStringList("update"));
}

void TestFileReplaceTaskSpecification::linkIsReplacedNotWrittenThrough()
{
    QTemporaryDir elsewhere;
    QVERIFY(writeFile(elsewhere.filePath("precious"), "outside the installation"));
    // The installed name is a link to a file outside the install directory.
    QVERIFY(QFile::link(elsewhere.filePath("precious"), install("libfoo.so")));
    QVERIFY(writeFile(temp("libfoo.so"), "new library"));

    RollbackDataList journal;
    FileReplaceTaskSpecification task(plain("libfoo.so"), &journal, &m_Config, nullptr, 1.0);
    QCOMPARE(runToEnd(&task), int(TASK_FINISHED));
    QVERIFY(!QFileInfo(install("libfoo.so")).isSymLink());
    QCOMPARE(readFile(install("libfoo.so")), QByteArray("new library"));
    QCOMPARE(readFile(elsewhere.filePath("precious")), QByteArray("outside the installation"));

    QVERIFY(journal.rollback(nullptr));
    // Playback restores the link itself, pointing to the same target.
    QCOMPARE(QFileInfo(install("libfoo.so")).symLinkTarget(), elsewhere.filePath("precious"));
}

void TestFileReplaceTaskSpecification::failureHandsNothingUp()
{
    QVERIFY(writeFile(install("readme.txt"), "version 1"));
    QVERIFY(writeFile(temp("readme.txt.gz"), "not gzip data, so it unpacks to itself"));
    ReplaceEntry entry;
    entry.deliveredName = QStringLiteral("readme.txt.gz");
    entry.installName = QStringLiteral("readme.txt");
    entry.expectedDigest = QString(128, QLatin1Char('0'));
    RollbackDataList journal;
    // An earlier record that the failing task must neither remove nor add to.
    journal.append(RollbackData(RollbackData::DIR_CREATE, install("earlier")));

    FileReplaceTaskSpecification task(entry, &journal, &m_Config, nullptr, 1.0);
    QSignalSpy messages(&task, &TaskSpecification::message);
    QCOMPARE(runToEnd(&task), int(TASK_FAILED));
    QCOMPARE(journalText(journal), QStringList(QStringLiteral("DIR_CREATE %1").arg(install("earlier"))));
    QCOMPARE(readFile(install("readme.txt")), QByteArray("version 1"));
    // The install directory must hold only readme.txt, with no staged or kept names.
    QCOMPARE(QDir(m_Install->path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList("readme.txt"));
    QStringList texts;
    for (const QList<QVariant> &arguments : qAsConst(messages))
        texts << arguments.at(0).toString();
    // The first message names the delivered file and the last reports the digest failure for the
    // install path.
    QCOMPARE(texts.first(), QStringLiteral("add/replace readme.txt.gz"));
    QVERIFY(texts.last().startsWith(QStringLiteral("Signature check failed for %1").arg(install("readme.txt"))));
    QCOMPARE(texts.filter(QStringLiteral("warning")), QStringList());
}

QTEST_GUILESS_MAIN(TestFileReplaceTaskSpecification)
#include "tst_filereplacetaskspecification.moc"
