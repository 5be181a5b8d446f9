/*
 * Tests IniFileEdit on a file in a temporary directory. begin locks the file and makes a marked
 * copy, settings edits that copy, and commit puts it in place of the file. An edit destroyed
 * without commit leaves the file as it was. Every test ends by checking that no copy, lock or
 * temporary file remains. Further cases cover keeping the file mode, editing through a symbolic
 * link, a name held by a directory, and a lock left by a process that has exited.
 */
#include "inifileedit.h"

#include "installnames.h"
#include "testfiles.h"

#include <QDir>
#include <QFile>
#include <QHostInfo>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

namespace {
using TestFiles::readFile;
using TestFiles::writeFile;

QStringList entries(const QString &dir)
{
    // Hidden and system entries are included so that lock and temporary files also show up.
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

unsigned modeOf(const QString &path)
{
    struct stat info;
    // Only the permission bits are kept; 0 when stat fails.
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 07777 : 0;
}
} // namespace

class TestIniFileEdit : public QObject {
    Q_OBJECT

private slots:
    void commitReplacesTheFile_data();
    void commitReplacesTheFile();
    void uncommittedEditChangesNothing();
    void linkStaysAndItsTargetChanges();
    void fileThatCannotBeReplacedKeepsItsContent();
    void lockOfACrashedWriterIsTakenOver();
};

void TestIniFileEdit::commitReplacesTheFile_data()
{
    QTest::addColumn<QByteArray>("content"); // empty: no file
    QTest::addColumn<int>("mode");
    // Mode 0640 must survive the replacement.
    QTest::newRow("other groups and the mode stay") << QByteArray("[update]\nstreams=3\n") << 0640;
    // Mode 0 skips the mode check, as no file exists beforehand.
    QTest::newRow("a new file") << QByteArray() << 0;
}

void TestIniFileEdit::commitReplacesTheFile()
{
    QFETCH(QByteArray, content);
    QFETCH(int, mode);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("update.ini"));
    if (!content.isEmpty()) {
        QVERIFY(writeFile(path, content));
        QVERIFY(::chmod(QFile::encodeName(path).constData(), mode_t(mode)) == 0);
    }

    IniFileEdit edit(path);
    QVERIFY(edit.begin());
    // A missing key reads as 0, so a new file gives 0 and the prepared file gives 3.
    QCOMPARE(edit.settings().value("update/streams").toInt(), content.isEmpty() ? 0 : 3);
    edit.settings().setValue("current/version", 7);
    QCOMPARE(edit.commit(), QSettings::NoError);

    QSettings settings(path, QSettings::IniFormat);
    QCOMPARE(settings.value("current/version").toInt(), 7);
    QCOMPARE(settings.value("update/streams").toInt(), content.isEmpty() ? 0 : 3);
    if (mode != 0)
        QCOMPARE(modeOf(path), unsigned(mode));
    // The copy, the settings class's temporary file and both locks are gone.
    QCOMPARE(entries(dir.path()), QStringList{QStringLiteral("update.ini")});
}

void TestIniFileEdit::uncommittedEditChangesNothing()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("update.ini"));
    QVERIFY(writeFile(path, "[update]\nstreams=3\n"));
    {
        IniFileEdit edit(path);
        QVERIFY(edit.begin());
        edit.settings().setValue("update/streams", 9);
        // The copy carries the leftover marker while it exists.
        const QStringList during = entries(dir.path());
        QCOMPARE(during.size(), 3); // the file, its lock, the copy
        QCOMPARE(during.filter(InstallNames::marker()).size(), 1);
    }
    // Destroying the uncommitted edit leaves the original content and removes the lock and the
    // copy.
    QCOMPARE(readFile(path), QByteArray("[update]\nstreams=3\n"));
    QCOMPARE(entries(dir.path()), QStringList{QStringLiteral("update.ini")});
}

void TestIniFileEdit::linkStaysAndItsTargetChanges()
{
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("real.ini"));
    const QString link = dir.filePath(QStringLiteral("update.ini"));
    QVERIFY(writeFile(target, "[update]\nstreams=3\n"));
    QVERIFY(QFile::link(target, link));

    IniFileEdit edit(link);
    QVERIFY(edit.begin());
    edit.settings().setValue("current/version", 7);
    QCOMPARE(edit.commit(), QSettings::NoError);
    // The link itself stays a link, and the new value appears in its target.
    QVERIFY(QFileInfo(link).isSymLink());
    QCOMPARE(QSettings(target, QSettings::IniFormat).value("current/version").toInt(), 7);
    // Only the target and the link remain.
    QCOMPARE(entries(dir.path()).size(), 2);
}

void TestIniFileEdit::fileThatCannotBeReplacedKeepsItsContent()
{
    // A directory has the file's name: the copy is written but cannot take the name.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("update.ini"));
    QVERIFY(QDir().mkpath(path + QStringLiteral("/inside")));
    IniFileEdit edit(path);
    // begin may succeed or fail here; when it succeeds, commit must return AccessError, and either
    // way the directory and its content stay.
    if (edit.begin()) {
        edit.settings().setValue("current/version", 7);
        QCOMPARE(edit.commit(), QSettings::AccessError);
    }
    QVERIFY(QFileInfo(path + QStringLiteral("/inside")).isDir());
    QCOMPARE(entries(dir.path()), QStringList{QStringLiteral("update.ini")});
}

void TestIniFileEdit::lockOfACrashedWriterIsTakenOver()
{
    // A writer killed while it held the file's lock: its process is gone, so the lock is stale.
    QProcess gone;
    // The "true" command exits at once, so its pid belongs to a process that is no longer running.
    gone.start(QStringLiteral("true"), QStringList());
    QVERIFY(gone.waitForStarted(10000));
    const qint64 deadPid = gone.processId();
    QVERIFY(gone.waitForFinished(10000));
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("update.ini"));
    QVERIFY(writeFile(path, "[update]\nstreams=3\n"));
    // The lock file holds the dead pid, a name and this host's name, one per line.
    QVERIFY(writeFile(path + QStringLiteral(".lock"),
                      QByteArray::number(deadPid) + "\nupdate\n" + QHostInfo::localHostName().toUtf8() + '\n'));

    IniFileEdit edit(path);
    QVERIFY(edit.begin());
    edit.settings().setValue("current/version", 7);
    QCOMPARE(edit.commit(), QSettings::NoError);
    QCOMPARE(QSettings(path, QSettings::IniFormat).value("current/version").toInt(), 7);
    // The edit took over the old lock, and neither it nor its own lock is left behind.
    QCOMPARE(entries(dir.path()), QStringList{QStringLiteral("update.ini")});
}

QTEST_GUILESS_MAIN(TestIniFileEdit)
#include "tst_inifileedit.moc"
