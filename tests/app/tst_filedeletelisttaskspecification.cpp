/*
 * Tests FileDeleteListTaskSpecification on a temporary installation directory given through
 * Configuration::m_InstallDir. Each DeleteList entry is a path, relative to the installation
 * unless absolute, with a recursive flag, and the task runs one deletion subtask per entry.
 * Entries that are missing, or that still hold files not planned for deletion, are left alone
 * without failing the run. With a RollbackDataList, deleted paths are journaled as leftovers
 * beside the originals: commit() completes the deletions and rollback() restores them.
 * TreeSnapshot compares whole trees before and after.
 */
#include "configuration.h"
#include "filedeletelisttaskspecification.h"
#include "fileopstestutil.h"
#include "installnames.h"
#include "rollback.h"
#include "treesnapshot.h"
#include "undeletableguard.h"

#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using namespace FileOpsTestUtil;

class TestFileDeleteListTaskSpecification : public QObject {
    Q_OBJECT

private slots:
    void init();

    void emptyListFinishesAtOnce();
    void deletesEveryEntryAndToleratesFailures();
    void resetBuildsAFreshRun();
    void journaledDeletionsComeBack_data();
    void journaledDeletionsComeBack();
    void emptiedParentsGoUpToTheInstallation();
    void failedDeletionUndoesOnlyThisRun();
    void installationItselfIsNeverDeleted();

private:
    QString install(const QString &name) const { return m_Install->filePath(name); }
    // Collects the first argument of each recorded signal, which is the text for message and error
    // signals.
    QStringList texts(const QSignalSpy &spy) const;

    // Recreated for each test by init().
    QScopedPointer<QTemporaryDir> m_Install;
    QScopedPointer<Configuration> m_Config;
};

void TestFileDeleteListTaskSpecification::init()
{
    m_Install.reset(new QTemporaryDir);
    QVERIFY(m_Install->isValid());
    // Keeps the installation from being empty; several tests check that this file survives.
    QVERIFY(writeFile(install("update"), "the updater stays"));
    m_Config.reset(new Configuration);
    m_Config->m_InstallDir = m_Install->path();
}

QStringList TestFileDeleteListTaskSpecification::texts(const QSignalSpy &spy) const
{
    QStringList result;
    for (const QList<QVariant> &arguments : spy) {
        result << arguments.at(0).toString();
    }
    return result;
}

void TestFileDeleteListTaskSpecification::emptyListFinishesAtOnce()
{
    const DeleteList list;
    // No journal and weight 0.05; with nothing to delete the task finishes inside execute() and
    // only reports its start.
    FileDeleteListTaskSpecification task(&list, nullptr, m_Config.data(), nullptr, 0.05);
    QSignalSpy finished(&task, &TaskSpecification::finished);
    QSignalSpy messages(&task, &TaskSpecification::message);
    task.execute();
    QCOMPARE(finished.count(), 1);
    QCOMPARE(task.m_Progress, 0.05);
    QCOMPARE(texts(messages), QStringList("Starting deleting files"));
}

void TestFileDeleteListTaskSpecification::deletesEveryEntryAndToleratesFailures()
{
    QTemporaryDir outside;
    QVERIFY(writeFile(outside.filePath("absolute"), "x"));
    QVERIFY(writeFile(install("old.so"), "x"));
    QVERIFY(QDir(m_Install->path()).mkpath("plugins/sub"));
    QVERIFY(writeFile(install("plugins/sub/p.so"), "x"));
    QVERIFY(QDir(m_Install->path()).mkpath("keep"));
    QVERIFY(writeFile(install("keep/file"), "x"));

    // Covers a plain file, a recursive directory, a non-empty directory without the flag, a
    // missing path and an absolute path outside the installation.
    const DeleteList list = {
        {"old.so", false},
        {"plugins", true},
        {"keep", false},    // not empty and not recursive: fails, which the list tolerates
        {"missing", false}, // nothing there: tolerated
        {outside.filePath("absolute"), false},
    };
    FileDeleteListTaskSpecification task(&list, nullptr, m_Config.data(), nullptr, 0.05);
    QSignalSpy messages(&task, &TaskSpecification::message);
    QSignalSpy errors(&task, &TaskSpecification::error);
    QCOMPARE(runToEnd(&task), int(TASK_FINISHED));
    QCOMPARE(task.m_Progress, 0.05);
    // The entry that could not be deleted and the missing one raise no error signal.
    QCOMPARE(errors.count(), 0);

    QCOMPARE(task.subtasks().size(), 5);
    for (const TaskSpecification *subtask : task.subtasks()) {
        // The five subtasks share the task's progress evenly.
        QCOMPARE(subtask->m_Weight, 1.0 / 5);
        QCOMPARE(subtask->m_TaskState, int(TASK_FINISHED));
    }
    // Only the paths actually deleted get a message; "keep" and "missing" get none.
    QCOMPARE(texts(messages),
             QStringList({"Starting deleting files", QStringLiteral("Deleted file '%1'").arg(install("old.so")),
                          QStringLiteral("Recursively deleted directory '%1'").arg(install("plugins")),
                          QStringLiteral("Deleted file '%1'").arg(outside.filePath("absolute"))}));
    QVERIFY(!QFileInfo::exists(install("old.so")));
    QVERIFY(!QFileInfo::exists(install("plugins")));
    QVERIFY(!QFileInfo::exists(outside.filePath("absolute")));
    QVERIFY(QFileInfo::exists(install("keep/file")));
    QVERIFY(QFileInfo::exists(install("update")));
}

void TestFileDeleteListTaskSpecification::resetBuildsAFreshRun()
{
    QVERIFY(writeFile(install("a"), "x"));
    const DeleteList list = {{"a", false}};
    FileDeleteListTaskSpecification task(&list, nullptr, m_Config.data(), nullptr, 1.0);
    QCOMPARE(runToEnd(&task), int(TASK_FINISHED));

    QSignalSpy progress(&task, &TaskSpecification::updateProgress);
    // reset() drops the subtasks and reports progress 0; the next run builds them again.
    task.reset();
    QCOMPARE(task.m_TaskState, int(TASK_IDLE));
    QVERIFY(task.subtasks().isEmpty());
    QCOMPARE(progress.count(), 1);
    QCOMPARE(progress.at(0).at(0).toReal(), 0.0);

    QVERIFY(writeFile(install("a"), "x"));
    QCOMPARE(runToEnd(&task), int(TASK_FINISHED));
    QCOMPARE(task.subtasks().size(), 1);
    QVERIFY(!QFileInfo::exists(install("a")));
}

void TestFileDeleteListTaskSpecification::journaledDeletionsComeBack_data()
{
    QTest::addColumn<bool>("commit");
    QTest::newRow("played back") << false;
    QTest::newRow("committed") << true;
}

void TestFileDeleteListTaskSpecification::journaledDeletionsComeBack()
{
    QFETCH(bool, commit);
    QVERIFY(writeFile(install("old.so"), "old"));
    // old.so loses its write permission before it is deleted.
    QVERIFY(QFile::setPermissions(install("old.so"), QFile::ReadOwner | QFile::ExeOwner));
    QVERIFY(writeFile(install("plugins/sub/p.so"), "p"));
    QVERIFY(writeFile(install("plugins/q.txt"), "q"));
    QVERIFY(writeFile(install("keep/user.txt"), "a user's file"));
    // A symbolic link whose target does not exist; it is deleted as an entry of its own.
    QVERIFY(QFile::link(install("missing-target"), install("dangling")));
    const TreeSnapshot::Tree before = TreeSnapshot::take(m_Install->path());
    TreeSnapshot::Tree after = before;
    // The tree expected after a commit: everything planned for deletion is gone, and "keep" and
    // its file remain.
    for (const char *gone : {"old.so", "plugins", "plugins/sub", "plugins/sub/p.so", "plugins/q.txt", "dangling"})
        after.remove(gone);

    const DeleteList list = {
        {"old.so", false},      {"plugins", true},
        {"keep", false},        // still holds a file that was not planned for deletion: stays
        {"plugins/sub", false}, // went with its parent already: nothing left to do
        {"dangling", false},
    };
    RollbackDataList journal;
    FileDeleteListTaskSpecification task(&list, &journal, m_Config.data(), nullptr, 0.05);
    QSignalSpy messages(&task, &TaskSpecification::message);
    QCOMPARE(runToEnd(&task), int(TASK_FINISHED));
    QCOMPARE(texts(messages),
             QStringList({"Starting deleting files", QStringLiteral("Deleted file '%1'").arg(install("old.so")),
                          QStringLiteral("Recursively deleted directory '%1'").arg(install("plugins")),
                          QStringLiteral("Deleted file '%1'").arg(install("dangling"))}));
    // Three records: old.so, plugins and dangling; "keep" stays and plugins/sub was already gone
    // with its parent.
    QCOMPARE(journal.size(), 3);
    for (const RollbackData &record : journal) {
        QCOMPARE(record.op, int(RollbackData::PATH_DELETE));
        // Each leftover sits in the same directory as the path it stands for.
        QCOMPARE(QFileInfo(record.oldPath).path(), QFileInfo(record.path).path());
        QVERIFY(InstallNames::isLeftover(QFileInfo(record.oldPath).fileName()));
    }

    if (commit) {
        QVERIFY(journal.commit(nullptr));
        QCOMPARE(TreeSnapshot::differences(after, TreeSnapshot::take(m_Install->path())), QStringList());
    } else {
        QVERIFY(journal.rollback(nullptr));
        QCOMPARE(TreeSnapshot::differences(before, TreeSnapshot::take(m_Install->path())), QStringList());
    }
}

void TestFileDeleteListTaskSpecification::emptiedParentsGoUpToTheInstallation()
{
    // The installation directory holds nothing but the chain (the updater is moved away for this).
    QVERIFY(QFile::remove(install("update")));
    // A chain of directories, each of which holds only the next.
    QVERIFY(QDir(m_Install->path()).mkpath("a/b/c"));
    const DeleteList list = {{"a/b/c", false}};
    RollbackDataList journal;
    FileDeleteListTaskSpecification task(&list, &journal, m_Config.data(), nullptr, 1.0);
    QCOMPARE(runToEnd(&task), int(TASK_FINISHED));
    // One record covers the highest emptied directory, "a", rather than one per level.
    QCOMPARE(journalText(journal).size(), 1);
    QCOMPARE(journal.at(0).path, install("a"));
    QVERIFY(journal.commit(nullptr));
    // Commit removed the whole chain but left the installation directory itself, now empty.
    QVERIFY(QFileInfo(m_Install->path()).isDir());
    QCOMPARE(QDir(m_Install->path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
}

void TestFileDeleteListTaskSpecification::failedDeletionUndoesOnlyThisRun()
{
    QVERIFY(writeFile(install("first"), "1"));
    QVERIFY(writeFile(install("locked/second"), "2"));
    QVERIFY(writeFile(install("third"), "3"));
    QVERIFY(writeFile(install("earlier"), "an earlier step's file"));
    const TreeSnapshot::Tree before = TreeSnapshot::take(m_Install->path());
    RollbackDataList journal;
    // A record from an earlier step, which must survive this run's failure.
    journal.append(RollbackData(RollbackData::FILE_CREATE, install("earlier")));

    UndeletableGuard guard(install("locked/second"));
    // The test needs a file that really cannot be deleted.
    if (!guard.blocks())
        QSKIP("neither the immutable attribute nor permission bits can block a deletion here");
    const DeleteList list = {{"first", false}, {"locked/second", false}, {"third", false}};
    FileDeleteListTaskSpecification task(&list, &journal, m_Config.data(), nullptr, 1.0);
    QSignalSpy messages(&task, &TaskSpecification::message);
    QCOMPARE(runToEnd(&task), int(TASK_FAILED));
    QCOMPARE(texts(messages),
             QStringList({"Starting deleting files", QStringLiteral("Deleted file '%1'").arg(install("first")),
                          QStringLiteral("Could not delete '%1'").arg(install("locked/second")),
                          "rolling back file deletions"}));
    // Only the earlier record remains: the deletion of "first" was restored and its record
    // dropped, and "third" was never reached.
    QCOMPARE(journalText(journal), QStringList(QStringLiteral("FILE_CREATE %1").arg(install("earlier"))));
    QCOMPARE(TreeSnapshot::differences(before, TreeSnapshot::take(m_Install->path())), QStringList());
}

void TestFileDeleteListTaskSpecification::installationItselfIsNeverDeleted()
{
    const TreeSnapshot::Tree before = TreeSnapshot::take(m_Install->path());
    // "." with the recursive flag points at the installation itself; the run fails and the tree
    // and the journal stay unchanged.
    const DeleteList list = {{".", true}};
    RollbackDataList journal;
    FileDeleteListTaskSpecification task(&list, &journal, m_Config.data(), nullptr, 1.0);
    QSignalSpy messages(&task, &TaskSpecification::message);
    QCOMPARE(runToEnd(&task), int(TASK_FAILED));
    QVERIFY(texts(messages).contains(QStringLiteral("Could not delete '%1'").arg(install("."))));
    QCOMPARE(TreeSnapshot::differences(before, TreeSnapshot::take(m_Install->path())), QStringList());
    QVERIFY(journal.isEmpty());
}

QTEST_GUILESS_MAIN(TestFileDeleteListTaskSpecification)
#include "tst_filedeletelisttaskspecification.moc"
