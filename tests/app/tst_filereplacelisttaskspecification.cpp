#include "filereplacelisttaskspecification.h"

#include "configuration.h"
#include "deliveryfixtures.h"
#include "dircreatetaskspecification.h"
#include "executablerule.h"
#include "filedeletelisttaskspecification.h"
#include "fileentryops.h"
#include "fileopstestutil.h"
#include "filereplacetaskspecification.h"
#include "installleftovers.h"
#include "installnames.h"
#include "prepostinstalllisttaskspecification.h"
#include "rollback.h"
#include "slowfileopspecification.h"
#include "testpaths.h"
#include "treesnapshot.h"
#include "undeletableguard.h"

#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include <sys/stat.h>

using namespace FileOpsTestUtil;
using DeliveryFixtures::ensemblePatch;
using DeliveryFixtures::gzip;
using DeliveryFixtures::lzmaContainer;
using DeliveryFixtures::sha512Hex;

namespace {

// Mode of a file or directory created without asking for one (0666 or 0777 minus the umask).
unsigned defaultMode(const QString &scratch, bool directory)
{
    const QString probe = scratch + QStringLiteral("/mode-probe");
    if (directory)
        QDir().mkdir(probe);
    else
        writeFile(probe);
    const unsigned mode = TreeSnapshot::entryOf(probe).mode;
    directory ? QDir().rmdir(probe) : QFile::remove(probe);
    return mode;
}

bool put(const QString &root, const QString &name, const QByteArray &content, int mode = -1)
{
    const QString path = root + QLatin1Char('/') + name;
    return writeFile(path, content) && (mode < 0 || ::chmod(QFile::encodeName(path).constData(), mode_t(mode)) == 0);
}

// One release of the client: the installation of version 1, the session directory with what version 2
// delivers for it (in all four forms), the plan that turns one into the other, and version 2 as the
// installation must look afterwards.
class Release {
public:
    Release()
    {
        QVERIFY(m_Install.isValid() && m_Temp.isValid() && m_Expected.isValid());
        config.m_InstallDir = install();
        config.m_TempDir = temp();
        const unsigned fileMode = defaultMode(m_Expected.path(), false);
        const unsigned executable = ExecutableRule::withExecute(fileMode);
        const QByteArray client1 = readFile(TestPaths::dataFile(QStringLiteral("exe/elf-x64-pie-v1")));
        const QByteArray client2 = readFile(TestPaths::dataFile(QStringLiteral("exe/elf-x64-pie-v2")));
        QVERIFY(!client1.isEmpty() && !client2.isEmpty());
        const QByteArray readme2 = sampleBytes(40 * 1024, 12);
        const QByteArray core2 = sampleBytes(90 * 1024, 13);
        const QByteArray extra = sampleBytes(30 * 1024, 14);

        // Version 1.
        QVERIFY(put(install(), "update", "updater 1", 0755));
        QVERIFY(put(install(), "readme.txt", sampleBytes(30 * 1024, 11), 0600));
        QVERIFY(put(install(), "lib/libcore.so.5", sampleBytes(80 * 1024, 10), 0644));
        QVERIFY(put(install(), "bin/vt3client_linux_amd64", client1, 0755));
        QVERIFY(put(install(), "attic/old.dat", "deleted by code 0"));
        QVERIFY(put(install(), "attic/keep.txt", "stays"));
        QVERIFY(put(install(), "plugins/legacy/a.so", "legacy plugin", 0755));
        QVERIFY(put(install(), "plugins/legacy/sub/b.txt", "legacy data", 0640));
        QVERIFY(put(install(), "plugins/keep.so", "kept plugin", 0755));
        QVERIFY(QDir(install()).mkpath(QStringLiteral("empty/a/b")));
        QVERIFY(put(install(), "notes/user.txt", "a user's own file"));
        QVERIFY(put(install(), "keep.txt", "untouched"));
        QVERIFY(QFile::link(QStringLiteral("/nonexistent/target"), install() + QStringLiteral("/stale-link")));

        // What version 2 delivers.
        QVERIFY(put(temp(), "update", "updater 2"));
        QVERIFY(put(temp(), "readme.txt.gz", gzip(readme2)));
        QVERIFY(put(temp(), "lib/libcore.so.5._lzma2_", lzmaContainer(core2)));
        size_t elements = 0;
        QVERIFY(put(temp(), "bin/vt3client_linux_amd64.v1_patch_", ensemblePatch(client1, client2, &elements)));
        QCOMPARE(elements, size_t(1));
        QVERIFY(put(temp(), "share/new/data.bin", "new data file"));
        QVERIFY(put(temp(), "lib/plugins/libextra.so.gz", gzip(extra)));
        QVERIFY(put(temp(), "bin/error_report", "error reporter"));

        replacements = {
            plain("update"),
            packed("readme.txt.gz", "readme.txt", readme2),
            packed("lib/libcore.so.5._lzma2_", "lib/libcore.so.5", core2),
            patched("bin/vt3client_linux_amd64", "bin/vt3client_linux_amd64.v1_patch_", client2),
            plain("share/new/data.bin"),
            packed("lib/plugins/libextra.so.gz", "lib/plugins/libextra.so", extra),
            plain("bin/error_report"),
        };
        deletions = {
            {QStringLiteral("attic/old.dat"), false}, {QStringLiteral("plugins/legacy"), true},
            {QStringLiteral("empty/a/b"), false},     {QStringLiteral("notes"), false},
            {QStringLiteral("stale-link"), false},
        };

        // Version 2 as it must be installed.
        QVERIFY(put(expected(), "update", "updater 2", 0755));
        QVERIFY(put(expected(), "readme.txt", readme2, 0600));
        QVERIFY(put(expected(), "lib/libcore.so.5", core2, 0755));
        QVERIFY(put(expected(), "bin/vt3client_linux_amd64", client2, 0755));
        QVERIFY(put(expected(), "attic/keep.txt", "stays"));
        QVERIFY(put(expected(), "plugins/keep.so", "kept plugin", 0755));
        QVERIFY(put(expected(), "notes/user.txt", "a user's own file"));
        QVERIFY(put(expected(), "keep.txt", "untouched"));
        QVERIFY(put(expected(), "share/new/data.bin", "new data file", int(fileMode)));
        QVERIFY(put(expected(), "lib/plugins/libextra.so", extra, int(executable)));
        QVERIFY(put(expected(), "bin/error_report", "error reporter", int(executable)));
    }

    QString install() const { return m_Install.path(); }
    QString temp() const { return m_Temp.path(); }
    QString expected() const { return m_Expected.path(); }

    Configuration config;
    ReplaceList replacements;
    DeleteList deletions;
    CommandList postInstall;

private:
    static ReplaceEntry plain(const QString &name)
    {
        ReplaceEntry entry;
        entry.deliveredName = name;
        return entry;
    }
    static ReplaceEntry packed(const QString &delivered, const QString &installName, const QByteArray &content)
    {
        ReplaceEntry entry;
        entry.deliveredName = delivered;
        entry.installName = installName;
        entry.expectedDigest = sha512Hex(content);
        entry.installedSize = quint64(content.size());
        return entry;
    }
    static ReplaceEntry patched(const QString &installName, const QString &patch, const QByteArray &content)
    {
        ReplaceEntry entry = packed(installName + QStringLiteral("._lzma2_"), installName, content);
        entry.patchName = patch;
        return entry;
    }

    QTemporaryDir m_Install;
    QTemporaryDir m_Temp;
    QTemporaryDir m_Expected;
};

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

// How the installation stage of a run ended, as the pipeline sees it.
struct StageResult {
    int stage = -1; // index of the step that did not finish (-1: all finished)
    int state = TASK_FINISHED;
    QStringList messages; // every message of every step, the playback's warnings included
};

bool anyFileInPlace(const RollbackDataList &journal)
{
    for (const RollbackData &record : journal) {
        if (record.op == RollbackData::FILE_REPLACE ||
            (record.op == RollbackData::FILE_CREATE && !InstallNames::isLeftover(record.path)))
            return true;
    }
    return false;
}

bool anyProducerRunning(const TaskSpecification *list)
{
    for (const TaskSpecification *file : static_cast<const ComposedTaskSpecification *>(list)->subtasks()) {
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

// What the pipeline does with the installation stage: the replacements, the deletions and the
// post-install commands, one after another under one journal. When a step does not finish, the whole
// journal is played back; when all finish it is committed and a crashed run's leftovers are removed.
StageResult runInstallStage(Release &release, Fault fault)
{
    StageResult result;
    RollbackDataList journal;
    QObject owner;
    FileReplaceListTaskSpecification replace(&release.replacements, &journal, &release.config, nullptr, 0.4);
    FileDeleteListTaskSpecification remove(&release.deletions, &journal, &release.config, nullptr, 0.05);
    PrePostInstallListTaskSpecification post(&release.postInstall, &release.config, nullptr, 0.1);
    const QList<TaskSpecification *> steps{&replace, &remove, &post};
    for (TaskSpecification *step : steps) {
        QObject::connect(step, &TaskSpecification::message, &owner,
                         [&result](const QString &text) { result.messages << text; });
    }
    if (fault == Fault::CancelWhileReplacing) {
        QObject::connect(&replace, &TaskSpecification::updateProgress, &owner, [&]() {
            if (!replace.isCancelRequested() && anyFileInPlace(journal))
                replace.cancel();
        });
    }

    for (int i = 0; i < steps.size() && result.stage < 0; ++i) {
        if (fault == Fault::ResetWhileProducing && steps[i] == &replace) {
            replace.execute();
            if (!QTest::qWaitFor([&]() { return anyProducerRunning(&replace); }, 30000))
                qWarning("no producer ever ran");
            replace.reset();
            result.stage = i;
            result.state = replace.m_TaskState;
            break;
        }
        const int state = runToEnd(steps[i]);
        if (state != TASK_FINISHED) {
            result.stage = i;
            result.state = state;
        }
    }
    if (result.stage >= 0) {
        journal.rollback(&replace);
    } else {
        journal.commit(&replace);
        InstallLeftovers::remove(release.install(), &replace);
    }
    return result;
}

QStringList warnings(const QStringList &messages)
{
    return messages.filter(QStringLiteral("warning"));
}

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
};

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
    std::unique_ptr<UndeletableGuard> undeletable;
    switch (Fault(fault)) {
    case Fault::DirectoryCreation:
        QVERIFY(put(install, "share", "a file where a directory must go"));
        break;
    case Fault::CopySourceMissing:
        QVERIFY(QFile::remove(temp + "/share/new/data.bin"));
        break;
    case Fault::GzipCorrupt:
        QVERIFY(put(temp, "readme.txt.gz", readFile(temp + "/readme.txt.gz").left(4000)));
        break;
    case Fault::LzmaCorrupt: {
        QByteArray packed = readFile(temp + "/lib/libcore.so.5._lzma2_");
        packed[packed.size() / 2] = char(packed[packed.size() / 2] ^ 0x40);
        QVERIFY(put(temp, "lib/libcore.so.5._lzma2_", packed));
        break;
    }
    case Fault::PatchOldFileMissing:
        QVERIFY(QFile::remove(install + "/bin/vt3client_linux_amd64"));
        break;
    case Fault::DigestMismatch:
        release.replacements[1].expectedDigest = sha512Hex("something else");
        break;
    case Fault::DirectoryInTheWay:
        QVERIFY(put(install, "bin/error_report/inside", "a directory's content"));
        break;
    case Fault::DeletionBlocked:
        undeletable.reset(new UndeletableGuard(install + "/attic/old.dat"));
        if (!undeletable->blocks())
            QSKIP("neither the immutable attribute nor permission bits can block a deletion here");
        break;
    case Fault::PostInstallFails:
        QVERIFY(put(temp, "post.sh", "#!/bin/sh\nexit 1\n"));
        release.postInstall = {{QStringLiteral("post.sh"), {}, true}};
        break;
    case Fault::None:
    case Fault::CancelWhileReplacing:
    case Fault::ResetWhileProducing:
        break;
    }
    const TreeSnapshot::Tree before = TreeSnapshot::take(install);

    const StageResult result = runInstallStage(release, Fault(fault));
    undeletable.reset();
    QCOMPARE(result.stage, stage);
    QCOMPARE(result.state, state);
    const QString expectedText = QString(text).replace("$I", install).replace("$T", temp);
    QVERIFY2(std::any_of(result.messages.cbegin(), result.messages.cend(),
                         [&](const QString &message) { return message.startsWith(expectedText); }),
             qPrintable(result.messages.join(QLatin1Char('\n'))));
    // Every undo succeeded: nothing was recorded that was not there.
    QCOMPARE(warnings(result.messages), QStringList());
    const QStringList differences = TreeSnapshot::differences(before, TreeSnapshot::take(install));
    QVERIFY2(differences.isEmpty(), qPrintable(differences.join(QLatin1Char('\n'))));
    QCOMPARE(leftovers(install), QStringList());
}

void TestFileReplaceListTaskSpecification::emptyListFinishesAtOnce()
{
    QTemporaryDir install;
    Configuration config;
    config.m_InstallDir = install.path();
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
            QVERIFY(InstallNames::isLeftover(QFileInfo(record.oldPath).fileName()));
            QVERIFY(FileEntryOps::entryExists(record.oldPath));
        } else if (record.op == RollbackData::FILE_CREATE) {
            ++created;
            QVERIFY(!InstallNames::isLeftover(record.path));
        }
    }
    QCOMPARE(replaced, 4);
    QCOMPARE(created, 3);
}

QTEST_GUILESS_MAIN(TestFileReplaceListTaskSpecification)
#include "tst_filereplacelisttaskspecification.moc"
