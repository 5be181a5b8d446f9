/*
 * Tests the update pipeline MainTaskSpecification: the first message it sends and the stages it
 * builds for each value of m_ClientUpdate, and that a failure or a reset replays its rollback
 * journal. PipelineUnderTest exposes m_Journal so that tests can add rollback entries directly.
 * Each test adds a ManualTask before execute; that task sits at index 0 and decides whether the
 * pipeline keeps running, holds still or fails, so no download stage ever does real work.
 */
#include "maintaskspecification.h"

#include "configuration.h"
#include "tasktesthelpers.h"
#include "testfiles.h"

#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

namespace {
using TestFiles::readFile;
using TestFiles::writeFile;

// The pipeline with a stage of the test's own in front of its stages, and access to its journal.
class PipelineUnderTest : public MainTaskSpecification {
public:
    using MainTaskSpecification::m_Journal;
    using MainTaskSpecification::MainTaskSpecification;
};
} // namespace

class TestMainTaskSpecification : public QObject {
    Q_OBJECT

private slots:
    void announcesTheStep_data();
    void announcesTheStep();
    void stagesOfEachStep_data();
    void stagesOfEachStep();
    void failedRunRollsTheInstallationBack();
    void resetDropsTheStagesAndRollsBack();
};

void TestMainTaskSpecification::announcesTheStep_data()
{
    // 0 selects step one, which updates the updater, and 1 selects step two, which updates the
    // client.
    QTest::addColumn<int>("clientUpdate");
    QTest::addColumn<QString>("text");
    QTest::newRow("step one") << 0 << "Starting update process for updater";
    QTest::newRow("step two") << 1 << "Starting update process for client";
}

void TestMainTaskSpecification::announcesTheStep()
{
    QFETCH(int, clientUpdate);
    QFETCH(QString, text);
    Configuration configuration;
    configuration.m_ClientUpdate = clientUpdate;
    QNetworkAccessManager manager;
    // Built with no third argument and a weight of 1.0.
    PipelineUnderTest pipeline(&manager, &configuration, nullptr, 1.0);
    // A stage that keeps the pipeline running, so that nothing else happens here.
    pipeline.addSubtask(new ManualTask(&pipeline, 0.1));
    QSignalSpy messages(&pipeline, &TaskSpecification::message);
    pipeline.execute();
    // Still running because the ManualTask never finishes on its own.
    QCOMPARE(pipeline.taskState(), int(TASK_RUNNING));
    QVERIFY(messages.size() >= 1);
    // The announcement must be the very first message, before anything a stage reports.
    QCOMPARE(messages.at(0).at(0).toString(), text);
}

void TestMainTaskSpecification::stagesOfEachStep_data()
{
    QTest::addColumn<int>("clientUpdate");
    QTest::addColumn<QStringList>("stages");
    // Each entry is the class name followed by the weight. Step one ends with unpacking the new
    // updater, while step two replaces and deletes files instead.
    QTest::newRow("step one assembles the updater and deletes nothing")
        << 0 << QStringList{"IniDownloadTaskSpecification 0.1",      "MakeDownloadReplaceListTaskSpecification 0.05",
                            "DownloadFileListTaskSpecification 0.4", "PrePostInstallListTaskSpecification 0.1",
                            "UpdateSelfUnzipTaskSpecification 0.4",  "PrePostInstallListTaskSpecification 0.1"};
    QTest::newRow("step two replaces and deletes")
        << 1 << QStringList{"IniDownloadTaskSpecification 0.1",       "MakeDownloadReplaceListTaskSpecification 0.05",
                            "DownloadFileListTaskSpecification 0.4",  "PrePostInstallListTaskSpecification 0.1",
                            "FileReplaceListTaskSpecification 0.4",   "FileDeleteListTaskSpecification 0.05",
                            "PrePostInstallListTaskSpecification 0.1"};
}

void TestMainTaskSpecification::stagesOfEachStep()
{
    QFETCH(int, clientUpdate);
    QFETCH(QStringList, stages);
    Configuration configuration;
    configuration.m_ClientUpdate = clientUpdate;
    QNetworkAccessManager manager;
    PipelineUnderTest pipeline(&manager, &configuration, nullptr, 1.0);
    // Holds the pipeline at its first place, so the stages are built but none starts.
    pipeline.addSubtask(new ManualTask(&pipeline, 0.0));
    pipeline.execute();

    QStringList built;
    // mid(1) skips the test's own ManualTask at index 0.
    for (TaskSpecification *stage : pipeline.subtasks().mid(1))
        built << QStringLiteral("%1 %2").arg(QLatin1String(stage->metaObject()->className())).arg(stage->weight());
    QCOMPARE(built, stages);
    // Stages run one after another, never side by side.
    QCOMPARE(pipeline.maxParallel(), 1);
    // Ends the held run before the pipeline goes out of scope.
    pipeline.cancel();
}

void TestMainTaskSpecification::failedRunRollsTheInstallationBack()
{
    // A file that a stage replaced (its old content kept aside), then a stage that fails.
    QTemporaryDir install;
    QVERIFY(install.isValid());
    const QString file = install.filePath(QStringLiteral("client"));
    const QString kept = install.filePath(QStringLiteral(".client.kept"));
    QVERIFY(writeFile(file, "new"));
    QVERIFY(writeFile(kept, "old"));

    Configuration configuration;
    configuration.m_ClientUpdate = 1;
    QNetworkAccessManager manager;
    PipelineUnderTest pipeline(&manager, &configuration, nullptr, 1.0);
    // The replace entry pairs the kept old content with the file it stood for. Rolling it back
    // must put "old" back at `file` and remove `kept`, as checked below.
    pipeline.m_Journal.append(RollbackData(RollbackData::FILE_REPLACE, kept, file));
    auto *failing = new ManualTask(&pipeline, 0.1);
    // The task fails as soon as the pipeline starts it.
    failing->onExecute = ManualTask::OnExecute::Fail;
    pipeline.addSubtask(failing);
    QSignalSpy canceled(&pipeline, &TaskSpecification::canceled);
    pipeline.execute();
    // QTRY_COMPARE runs the event loop until the cancellation arrives, for up to its default
    // timeout.
    QTRY_COMPARE(canceled.size(), 1);

    QCOMPARE(pipeline.taskState(), int(TASK_FAILED));
    QCOMPARE(readFile(file), QByteArray("old"));
    QVERIFY(!QFileInfo::exists(kept));
    // The journal is emptied once it has been replayed.
    QVERIFY(pipeline.journal().isEmpty());
}

void TestMainTaskSpecification::resetDropsTheStagesAndRollsBack()
{
    QTemporaryDir install;
    QVERIFY(install.isValid());
    const QString created = install.filePath(QStringLiteral("new.dat"));
    QVERIFY(writeFile(created, "x"));

    Configuration configuration;
    QNetworkAccessManager manager;
    PipelineUnderTest pipeline(&manager, &configuration, nullptr, 1.0);
    pipeline.addSubtask(new ManualTask(&pipeline, 0.1));
    pipeline.execute();
    // The entry is added after execute, while the pipeline runs, as a stage would record a file it
    // created.
    pipeline.m_Journal.append(RollbackData(RollbackData::FILE_CREATE, created));
    pipeline.reset();

    QCOMPARE(pipeline.taskState(), int(TASK_IDLE));
    // Reset drops every subtask, the ManualTask included.
    QVERIFY(pipeline.subtasks().isEmpty());
    // Rolling back the create entry deletes the file that was created.
    QVERIFY(!QFileInfo::exists(created));
    QVERIFY(pipeline.journal().isEmpty());
}

QTEST_GUILESS_MAIN(TestMainTaskSpecification)
#include "tst_maintaskspecification.moc"
