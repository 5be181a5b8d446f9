#include "processtools.h"

#include "recordingscript.h"
#include "testfiles.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

namespace {
using TestFiles::writeFile;
} // namespace

// Real programs started detached from real directories.
class TestProcessTools : public QObject {
    Q_OBJECT

private slots:
    void startsTheClientScript();
    void startsTheNewUpdater_data();
    void startsTheNewUpdater();
    void missingUpdaterStartsNothing();
    void programThatCannotStartIsLogged();
};

void TestProcessTools::startsTheClientScript()
{
    QTemporaryDir install;
    QTemporaryDir elsewhere;
    QVERIFY(install.isValid() && elsewhere.isValid());
    // The record is written outside the directory under test, so that directory holds only the
    // program being started.
    const QString output = elsewhere.filePath(QStringLiteral("started"));
    QVERIFY(RecordingScript::write(install.filePath(QStringLiteral("vt3client_runscript.sh")), output));

    ProcessTools::startVt3Client(install.path());
    // QTRY_VERIFY runs the event loop and polls until the file appears or its default timeout of
    // five seconds passes.
    QTRY_VERIFY(QFileInfo::exists(output));
    const RecordingScript::Record record = RecordingScript::read(output);
    QCOMPARE(record.workingDirectory, install.path());
    // The client script is started with no arguments at all.
    QCOMPARE(record.arguments, QStringList());
    // Detached: not a child of the updater, so it outlives it.
    QVERIFY(record.parentPid != 0);
    QVERIFY(record.parentPid != QCoreApplication::applicationPid());
}

void TestProcessTools::startsTheNewUpdater_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("the step two command line") << QStringList{"--clientupdate", "client_linux_amd64", "37", "#"};
    // No shell in between: nothing is split, expanded or interpreted.
    QTest::newRow("passed as they are") << QStringList{"--clientupdate", "client_linux_amd64", "37",
                                                       "3.7 beta $HOME *"};
}

void TestProcessTools::startsTheNewUpdater()
{
    QFETCH(QStringList, arguments);
    QTemporaryDir session;
    QTemporaryDir elsewhere;
    QVERIFY(session.isValid() && elsewhere.isValid());
    const QString output = elsewhere.filePath(QStringLiteral("started"));
    QVERIFY(RecordingScript::write(session.filePath(QStringLiteral("update")), output));

    ProcessTools::startClientUpdater(session.path(), arguments);
    QTRY_VERIFY(QFileInfo::exists(output));
    const RecordingScript::Record record = RecordingScript::read(output);
    QCOMPARE(record.workingDirectory, session.path());
    QStringList expected;
    // The recorded arguments come back wrapped in brackets, so "[3.7 beta $HOME *]" arriving as
    // one entry shows it was neither split nor expanded.
    for (const QString &argument : arguments)
        expected << QLatin1Char('[') + argument + QLatin1Char(']');
    QCOMPARE(record.arguments, expected);
    QVERIFY(record.parentPid != QCoreApplication::applicationPid());
}

void TestProcessTools::missingUpdaterStartsNothing()
{
    QTemporaryDir session;
    QVERIFY(session.isValid());
    const QString executable = session.filePath(QStringLiteral("update"));
    // The debug line naming the missing executable in quotes must appear; no program is started
    // and nothing is awaited.
    QTest::ignoreMessage(QtDebugMsg, qPrintable(QStringLiteral("Failed to find \"%1\"").arg(executable)));
    ProcessTools::startClientUpdater(session.path(), {"--clientupdate", "client_linux_amd64", "37", "#"});
}

void TestProcessTools::programThatCannotStartIsLogged()
{
    // A script without execute permission cannot be started; the caller goes on regardless.
    QTemporaryDir install;
    QVERIFY(install.isValid());
    const QString script = install.filePath(QStringLiteral("vt3client_runscript.sh"));
    QVERIFY(writeFile(script, "#!/bin/sh\n"));
    // Only owner read and write remain, with no execute bit, so starting the script fails.
    QVERIFY(QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner));
    QTest::ignoreMessage(QtWarningMsg, qPrintable(QStringLiteral("Failed to start \"%1\"").arg(script)));
    // Beyond the expected warning, the test only requires that this call returns normally.
    ProcessTools::startVt3Client(install.path());
}

QTEST_GUILESS_MAIN(TestProcessTools)
#include "tst_processtools.moc"
