#ifndef INSTALLRELEASE_H
#define INSTALLRELEASE_H

// A client release to install in tests of the installation stage (tests/app only: uses the updater's
// task classes and the patch engine's creator), and the stage itself run the way the pipeline runs it.

#include "configuration.h"
#include "deliveryfixtures.h"
#include "executablerule.h"
#include "filedeletelisttaskspecification.h"
#include "fileentryops.h"
#include "fileopstestutil.h"
#include "filereplacelisttaskspecification.h"
#include "installleftovers.h"
#include "installplan.h"
#include "prepostinstalllisttaskspecification.h"
#include "rollback.h"
#include "testpaths.h"
#include "treesnapshot.h"

#include <QDir>
#include <QList>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>

#include <sys/stat.h>

namespace InstallRelease {

using DeliveryFixtures::ensemblePatch;
using DeliveryFixtures::gzip;
using DeliveryFixtures::lzmaContainer;
using DeliveryFixtures::sha512Hex;
using FileOpsTestUtil::readFile;
using FileOpsTestUtil::sampleBytes;
using FileOpsTestUtil::writeFile;

// Mode of a file or directory created without asking for one (0666 or 0777 minus the umask).
inline unsigned defaultMode(const QString &scratch, bool directory)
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

inline bool put(const QString &root, const QString &name, const QByteArray &content, int mode = -1)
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
        // The whole file too, for an installation whose old client is not the one the patch knows.
        QVERIFY(put(temp(), "bin/vt3client_linux_amd64._lzma2_", lzmaContainer(client2)));
        m_PatchSource = sha512Hex(client1);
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

    // The plan a later run of the same session makes for the installation as it is now: files whose
    // digest is not yet the new one (patched only when the installed file is the patch's old version),
    // and the deletions whose path still exists.
    void replan()
    {
        ReplaceList outdated;
        for (ReplaceEntry entry : qAsConst(replacements)) {
            const QString target = install() + QLatin1Char('/') + entry.targetName();
            const QString installed = FileEntryOps::entryExists(target) ? sha512Hex(readFile(target)) : QString();
            const QString wanted = entry.installName.isEmpty()
                                       ? sha512Hex(readFile(temp() + QLatin1Char('/') + entry.deliveredName))
                                       : entry.expectedDigest;
            if (installed == wanted)
                continue;
            if (entry.hasPatch() && installed != m_PatchSource)
                entry.patchName.clear();
            outdated << entry;
        }
        replacements = outdated;
        DeleteList present;
        for (const DeleteEntry &entry : qAsConst(deletions)) {
            if (FileEntryOps::entryExists(install() + QLatin1Char('/') + entry.path))
                present << entry;
        }
        deletions = present;
    }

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
    QString m_PatchSource;
};

// How the installation stage of a run ended, as the pipeline sees it.
struct StageResult {
    int stage = -1; // index of the step that did not finish (-1: all finished)
    int state = TASK_FINISHED;
    QStringList messages; // every message of every step, the playback's warnings included
};

// What the pipeline does with the installation stage: the replacements, the deletions and the
// post-install commands, one after another under one journal. When a step does not finish, the whole
// journal is played back; when all finish it is committed and a crashed run's leftovers are removed.
// Tests connect to the steps before run(), and may run a step their own way.
class InstallStage {
public:
    explicit InstallStage(Release &release)
        : replace(&release.replacements, &journal, &release.config, nullptr, 0.4),
          remove(&release.deletions, &journal, &release.config, nullptr, 0.05),
          post(&release.postInstall, &release.config, nullptr, 0.1), m_InstallDir(release.install())
    {
        for (TaskSpecification *step : steps())
            QObject::connect(step, &TaskSpecification::message, &m_Context,
                             [this](const QString &text) { m_Result.messages << text; });
    }

    QList<TaskSpecification *> steps() { return {&replace, &remove, &post}; }

    // runStep runs one step to its end and returns its state (FileOpsTestUtil::runToEnd by default).
    StageResult run(const std::function<int(TaskSpecification *)> &runStep = nullptr)
    {
        const QList<TaskSpecification *> all = steps();
        for (int i = 0; i < all.size() && m_Result.stage < 0; ++i) {
            const int state = runStep ? runStep(all[i]) : FileOpsTestUtil::runToEnd(all[i]);
            if (state != TASK_FINISHED) {
                m_Result.stage = i;
                m_Result.state = state;
            }
        }
        if (m_Result.stage >= 0) {
            journal.rollback(&replace);
        } else {
            journal.commit(&replace);
            InstallLeftovers::remove(m_InstallDir, &replace);
        }
        return m_Result;
    }

    RollbackDataList journal;
    FileReplaceListTaskSpecification replace;
    FileDeleteListTaskSpecification remove;
    PrePostInstallListTaskSpecification post;

private:
    QObject m_Context;
    QString m_InstallDir;
    StageResult m_Result;
};

} // namespace InstallRelease

#endif // INSTALLRELEASE_H
