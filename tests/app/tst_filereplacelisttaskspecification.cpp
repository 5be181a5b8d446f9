/*
 * Tests the task that installs a whole list of delivered files. A clean install must make the
 * install directory match the release's expected tree. Each injected fault must end the stage at a
 * given step and state, report a given message, play the journal back without warnings, and leave
 * the install tree as it was with no leftovers. runInstallStage builds an InstallStage around a
 * Release and runs it; for two faults it also wires a cancel into progress updates or swaps the
 * replace step's run for an execute followed by a reset. Other cases check an empty list, how
 * directory subtasks are added and weighted, what the journal holds after success, and running
 * with no journal.
 */
#include "filereplacelisttaskspecification.h"

#include "dircreatetaskspecification.h"
#include "filereplacetaskspecification.h"
#include "installnames.h"
#include "installrelease.h"
#include "slowfileopspecification.h"
#include "undeletableguard.h"

#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace FileOpsTestUtil;
using namespace InstallRelease;

namespace {

// Each value picks one way to break the install stage. The data-driven test prepares the files or
// the release for most of them, while runInstallStage itself handles CancelWhileReplacing and
// ResetWhileProducing; None is a clean run.
enum class Fault {
    None,
    DirectoryCreation,
    CopySourceMissing,
    GzipCorrupt,
    LzmaCorrupt,
    PatchOldFileMissing,
    DigestMismatch,
    DirectoryInTheWay,
    DeletionBlocked,
    CancelWhileReplacing,
    ResetWhileProducing,
    PostInstallFails,
};

// Returns true once the journal shows a file that has actually reached its install place: a
// FILE_REPLACE record, or a FILE_CREATE whose path is not a leftover name. A journal holding only
// directory records or leftover creations gives false.
bool anyFileInPlace(const RollbackDataList &journal)
{
    for (const RollbackData &record : journal) {
        if (record.op == RollbackData::FILE_REPLACE ||
            (record.op == RollbackData::FILE_CREATE && !InstallNames::isLeftover(record.path)))
            return true;
    }
    return false;
}

// Looks inside each FileReplaceTaskSpecification subtask of the list for a SlowFileOpSpecification
// step in TASK_RUNNING; subtasks of other types, such as directory tasks, are skipped.
bool anyProducerRunning(const FileReplaceListTaskSpecification *list)
{
    for (const TaskSpecification *file : list->subtasks()) {
        const auto *replace = qobject_cast<const FileReplaceTaskSpecification *>(file);
        if (replace == nullptr)
            continue;
        for (const TaskSpecification *step : replace->subtasks()) {
            if (qobject_cast<const SlowFileOpSpecification *>(step) && step->m_TaskState == TASK_RUNNING)
                return true;
        }
    }
    return false;
}

StageResult runInstallStage(Release &release, Fault fault)
{
    InstallStage stage(release);
    FileReplaceListTaskSpecification &replace = stage.replace;
    // Declared after stage, so it is destroyed first and drops the connection below before replace
    // goes away.
    QObject context;
    if (fault == Fault::CancelWhileReplacing) {
        // Cancels on the first progress update after a file is in place, so the rollback has real
        // work to undo; the isCancelRequested check stops later updates from cancelling again.
        QObject::connect(&replace, &TaskSpecification::updateProgress, &context, [&]() {
            if (!replace.isCancelRequested() && anyFileInPlace(stage.journal))
                replace.cancel();
        });
    }
    if (fault != Fault::ResetWhileProducing)
        return stage.run();
    // The custom runner runs every other step to its end, but only starts replace. It then waits
    // until a producer step is running, resets the list, and reports the state the reset left,
    // which the data row expects to be TASK_IDLE.
    return stage.run([&](TaskSpecification *step) {
        if (step != &replace)
            return runToEnd(step);
        replace.execute();
        // If no producer runs within 30 seconds, this only logs a warning; the reset still
        // happens.
        if (!QTest::qWaitFor([&]() { return anyProducerRunning(&replace); }, 30000))
            qWarning("no producer ever ran");
        replace.reset();
        return replace.m_TaskState;
    });
}

// Keeps the messages that contain "warning" (case-sensitive). The tests expect this list to be
// empty.
QStringList warnings(const QStringList &messages)
{
    return messages.filter(QStringLiteral("warning"));
}

// Collects every path under root that InstallNames counts as a leftover, using the keys of a tree
// snapshot.
QStringList leftovers(const QString &root)
{
    QStringList names;
    for (const QString &path : TreeSnapshot::take(root).keys()) {
        if (InstallNames::isLeftover(path))
            names << path;
    }
    return names;
}

} // namespace

class TestFileReplaceListTaskSpecification : public QObject {
    Q_OBJECT

private slots:
    void installsTheNewVersion();
    void failureLeavesTheInstallationAsItWas_data();
    void failureLeavesTheInstallationAsItWas();
    void emptyListFinishesAtOnce();
    void directoryTasks_data();
    void directoryTasks();
    void journalHoldsOnlyWhatIsThere();
    void withoutJournalEveryFileIsFinal();
};

// A clean run: a stage of -1 means no step stopped, there must be no warnings, and the installed
// tree must equal the expected tree, with any differences printed on failure.
void TestFileReplaceListTaskSpecification::installsTheNewVersion()
{
    Release release;
    const StageResult result = runInstallStage(release, Fault::None);
    QCOMPARE(result.stage, -1);
    QCOMPARE(warnings(result.messages), QStringList());
    const QStringList differences =
        TreeSnapshot::differences(TreeSnapshot::take(release.expected()), TreeSnapshot::take(release.install()));
    QVERIFY2(differences.isEmpty(), qPrintable(differences.join(QLatin1Char('\n'))));
}

void TestFileReplaceListTaskSpecification::failureLeavesTheInstallationAsItWas_data()
{
    QTest::addColumn<int>("fault");
    QTest::addColumn<int>("stage");    // the step that does not finish
    QTest::addColumn<int>("state");    // how it ends
    QTest::addColumn<QString>("text"); // the start of the message that reports it ($I install, $T temp)

    // Most faults stop step 0, the file replacement; the blocked deletion stops step 1 and the
    // post-install command stops step 2.
    QTest::newRow("directory creation") << int(Fault::DirectoryCreation) << 0 << int(TASK_FAILED)
                                        << "Could not create dir '$I/share' because it already exists and is not a dir";
    QTest::newRow("copy of a delivered file that is missing")
        << int(Fault::CopySourceMissing) << 0 << int(TASK_FAILED) << "Could not copy '$T/share/new/data.bin' to '";
    QTest::newRow("gzip unpack of a truncated download")
        << int(Fault::GzipCorrupt) << 0 << int(TASK_FAILED) << "Could not unzip '$T/readme.txt.gz' to '";
    QTest::newRow("LZMA unpack of a corrupt container")
        << int(Fault::LzmaCorrupt) << 0 << int(TASK_FAILED) << "Could not unpack '$T/lib/libcore.so.5._lzma2_' to '";
    QTest::newRow("patch whose old file is missing") << int(Fault::PatchOldFileMissing) << 0 << int(TASK_FAILED)
                                                     << "Could not patch '$I/bin/vt3client_linux_amd64' to '";
    QTest::newRow("digest mismatch after unpacking")
        << int(Fault::DigestMismatch) << 0 << int(TASK_FAILED) << "Signature check failed for $I/readme.txt";
    QTest::newRow("directory where a file goes")
        << int(Fault::DirectoryInTheWay) << 0 << int(TASK_FAILED) << "Could not install '$I/bin/error_report";
    QTest::newRow("deletion that cannot happen")
        << int(Fault::DeletionBlocked) << 1 << int(TASK_FAILED) << "Could not delete '$I/attic/old.dat'";
    QTest::newRow("cancellation while files are replaced")
        << int(Fault::CancelWhileReplacing) << 0 << int(TASK_CANCELED) << "rolling back file updates";
    // After a reset the step is back in TASK_IDLE; the only text required is the start of a
    // per-file message.
    QTest::newRow("reset while files are produced")
        << int(Fault::ResetWhileProducing) << 0 << int(TASK_IDLE) << "add/replace ";
    QTest::newRow("required post-install command exits 1")
        << int(Fault::PostInstallFails) << 2 << int(TASK_FAILED) << "Failed to complete post.sh, exit code: 1";
}

void TestFileReplaceListTaskSpecification::failureLeavesTheInstallationAsItWas()
{
    QFETCH(int, fault);
    QFETCH(int, stage);
    QFETCH(int, state);
    QFETCH(QString, text);

    Release release;
    const QString install = release.install();
    const QString temp = release.temp();
    // Declared outside the switch so the guard lives through the stage run and is released right
    // after it.
    std::unique_ptr<UndeletableGuard> undeletable;
    switch (Fault(fault)) {
    case Fault::DirectoryCreation:
        // A plain file named share sits where the release needs a directory.
        QVERIFY(put(install, "share", "a file where a directory must go"));
        break;
    case Fault::CopySourceMissing:
        QVERIFY(QFile::remove(temp + "/share/new/data.bin"));
        break;
    case Fault::GzipCorrupt:
        // Keeps only the first 4000 bytes of the gzip download, so it is cut short.
        QVERIFY(put(temp, "readme.txt.gz", readFile(temp + "/readme.txt.gz").left(4000)));
        break;
    case Fault::LzmaCorrupt: {
        QByteArray packed = readFile(temp + "/lib/libcore.so.5._lzma2_");
        // Flips one bit in the middle byte of the container.
        packed[packed.size() / 2] = char(packed[packed.size() / 2] ^ 0x40);
        QVERIFY(put(temp, "lib/libcore.so.5._lzma2_", packed));
        break;
    }
    case Fault::PatchOldFileMissing:
        QVERIFY(QFile::remove(install + "/bin/vt3client_linux_amd64"));
        break;
    case Fault::DigestMismatch:
        // Changing the expected digest of the second replacement makes the check after unpacking
        // fail; the data row names readme.txt for this entry.
        release.replacements[1].expectedDigest = sha512Hex("something else");
        break;
    case Fault::DirectoryInTheWay:
        QVERIFY(put(install, "bin/error_report/inside", "a directory's content"));
        break;
    case Fault::DeletionBlocked:
        undeletable.reset(new UndeletableGuard(install + "/attic/old.dat"));
        // Some systems block neither through the immutable attribute nor through permission bits;
        // the case is skipped there, not failed.
        if (!undeletable->blocks())
            QSKIP("neither the immutable attribute nor permission bits can block a deletion here");
        break;
    case Fault::PostInstallFails:
        QVERIFY(put(temp, "post.sh", "#!/bin/sh\nexit 1\n"));
        // The third field is true, and the row name calls this a required command.
        release.postInstall = {{QStringLiteral("post.sh"), {}, true}};
        break;
    case Fault::None:
    case Fault::CancelWhileReplacing:
    case Fault::ResetWhileProducing:
        break;
    }
    // Snapshot taken after the fault is set up, so the setup's own changes are part of the
    // baseline the rollback must restore.
    const TreeSnapshot::Tree before = TreeSnapshot::take(install);

    const StageResult result = runInstallStage(release, Fault(fault));
    // Lifts the deletion block before the tree is snapshotted and compared.
    undeletable.reset();
    QCOMPARE(result.stage, stage);
    QCOMPARE(result.state, state);
    const QString expectedText = QString(text).replace("$I", install).replace("$T", temp);
    QVERIFY2(std::any_of(result.messages.cbegin(), result.messages.cend(),
                         [&](const QString &message) { return message.startsWith(expectedText); }),
             qPrintable(result.messages.join(QLatin1Char('\n'))));
    // Every undo succeeded: nothing was recorded that was not there.
    QCOMPARE(warnings(result.messages), QStringList());
    // The rollback must restore every entry of the earlier snapshot and remove every leftover
    // name.
    const QStringList differences = TreeSnapshot::differences(before, TreeSnapshot::take(install));
    QVERIFY2(differences.isEmpty(), qPrintable(differences.join(QLatin1Char('\n'))));
    QCOMPARE(leftovers(install), QStringList());
}

// With an empty list the task finishes during execute itself. It sets progress straight to its
// weight of 0.4, sends only the start message, and leaves the existing journal record untouched.
void TestFileReplaceListTaskSpecification::emptyListFinishesAtOnce()
{
    QTemporaryDir install;
    Configuration config;
    config.m_InstallDir = install.path();
    // Install and temp can be the same directory, since no file is delivered.
    config.m_TempDir = install.path();
    const ReplaceList list;
    RollbackDataList journal;
    journal.append(RollbackData(RollbackData::DIR_CREATE, install.filePath("earlier")));
    FileReplaceListTaskSpecification task(&list, &journal, &config, nullptr, 0.4);
    QSignalSpy finished(&task, &TaskSpecification::finished);
    QSignalSpy messages(&task, &TaskSpecification::message);
    task.execute();
    QCOMPARE(finished.count(), 1);
    QCOMPARE(task.m_Progress, 0.4);
    QCOMPARE(messages.count(), 1);
    QCOMPARE(messages.at(0).at(0).toString(), QStringLiteral("Starting file updates"));
    QCOMPARE(journal.size(), 1);
}

// fileWeight is each file subtask's weight. When directories are missing, the directory tasks
// share 0.1 and the files share 0.9, so two files get 0.9 / 2 = 0.45 each; with none missing the
// files share 1.0. Ten files with three directory tasks give 0.9 / 10 = 0.09.
void TestFileReplaceListTaskSpecification::directoryTasks_data()
{
    QTest::addColumn<QStringList>("targets");
    QTest::addColumn<QStringList>("existingDirs");
    QTest::addColumn<QStringList>("dirTasks"); // relative, in order
    QTest::addColumn<qreal>("fileWeight");

    QTest::newRow("two files in one missing directory")
        << QStringList{"a/x", "a/y"} << QStringList() << QStringList{"a"} << 0.9 / 2;
    QTest::newRow("nested missing directories, parent first")
        << QStringList{"a/b/c/x", "a/b/y"} << QStringList{"a"} << QStringList{"a/b", "a/b/c"} << 0.9 / 2;
    QTest::newRow("nothing missing") << QStringList{"x", "a/y"} << QStringList{"a"} << QStringList() << 1.0 / 2;
    QStringList ten;
    // i % 3 spreads f0 to f9 over p, q and r, so three top-level directories are missing.
    for (int i = 0; i < 10; ++i)
        ten << QStringLiteral("%1/f%2").arg(QLatin1Char(char('p' + i % 3))).arg(i);
    QTest::newRow("three missing directories, ten files") << ten << QStringList() << QStringList{"p", "q", "r"} << 0.09;
}

void TestFileReplaceListTaskSpecification::directoryTasks()
{
    QFETCH(QStringList, targets);
    QFETCH(QStringList, existingDirs);
    QFETCH(QStringList, dirTasks);
    QFETCH(qreal, fileWeight);

    QTemporaryDir install;
    QTemporaryDir temp;
    Configuration config;
    config.m_InstallDir = install.path();
    config.m_TempDir = temp.path();
    for (const QString &dir : existingDirs)
        QVERIFY(QDir(install.path()).mkpath(dir));
    ReplaceList list;
    for (const QString &target : targets) {
        // Each delivered file holds its own relative name as content, so the final check can
        // compare content against the name.
        QVERIFY(put(temp.path(), target, target.toUtf8()));
        ReplaceEntry entry;
        entry.deliveredName = target;
        list << entry;
    }
    RollbackDataList journal;
    FileReplaceListTaskSpecification task(&list, &journal, &config, nullptr, 1.0);
    QCOMPARE(runToEnd(&task), int(TASK_FINISHED));

    QStringList made;
    for (const TaskSpecification *subtask : task.subtasks()) {
        if (qobject_cast<const DirCreateTaskSpecification *>(subtask)) {
            // Each directory task gets an equal share of 0.1; this loop only counts them, and
            // their order is checked through the journal below.
            QCOMPARE(subtask->m_Weight, 0.1 / dirTasks.size());
            made << QStringLiteral("dir");
        } else {
            QCOMPARE(subtask->m_Weight, fileWeight);
        }
    }
    QCOMPARE(made.size(), dirTasks.size());
    QStringList journaled;
    for (const RollbackData &record : journal) {
        if (record.op == RollbackData::DIR_CREATE)
            journaled << QDir(install.path()).relativeFilePath(record.path);
    }
    // DIR_CREATE records must appear in the listed order, parents before children, relative to the
    // install directory.
    QCOMPARE(journaled, dirTasks);
    for (const QString &target : targets)
        QCOMPARE(readFile(install.filePath(target)), target.toUtf8());
}

void TestFileReplaceListTaskSpecification::journalHoldsOnlyWhatIsThere()
{
    // After success the journal names the installed files and their kept copies, never a staged name
    // that no longer exists; a later step's failure plays it back without a single warning.
    Release release;
    RollbackDataList journal;
    FileReplaceListTaskSpecification task(&release.replacements, &journal, &release.config, nullptr, 0.4);
    QCOMPARE(runToEnd(&task), int(TASK_FINISHED));
    int replaced = 0;
    int created = 0;
    for (const RollbackData &record : journal) {
        QVERIFY2(FileEntryOps::entryExists(record.path), qPrintable(record.path));
        if (record.op == RollbackData::FILE_REPLACE) {
            ++replaced;
            // The kept copy of a replaced file has a leftover name and must still exist, since
            // nothing has committed or played it back yet.
            QVERIFY(InstallNames::isLeftover(QFileInfo(record.oldPath).fileName()));
            QVERIFY(FileEntryOps::entryExists(record.oldPath));
        } else if (record.op == RollbackData::FILE_CREATE) {
            ++created;
            QVERIFY(!InstallNames::isLeftover(record.path));
        }
    }
    // The fixture release is expected to replace four existing files and create three new ones.
    QCOMPARE(replaced, 4);
    QCOMPARE(created, 3);
}

void TestFileReplaceListTaskSpecification::withoutJournalEveryFileIsFinal()
{
    Release release;
    // A null journal: the task runs with no record to play back.
    FileReplaceListTaskSpecification task(&release.replacements, nullptr, &release.config, nullptr, 0.4);
    QCOMPARE(runToEnd(&task), int(TASK_FINISHED));
    // No kept copies wait for a commit that will not come.
    QCOMPARE(leftovers(release.install()), QStringList());
    // The updater holds its new content, so the list ran to its end.
    QCOMPARE(readFile(release.install() + "/update"), QByteArray("updater 2"));
}

QTEST_GUILESS_MAIN(TestFileReplaceListTaskSpecification)
#include "tst_filereplacelisttaskspecification.moc"
