#include "configuration.h"
#include "installplan.h"
#include "makedownloadreplacelisttaskspecification.h"
#include "prepostinstalllisttaskspecification.h"
#include "releasefixture.h"
#include "testfiles.h"
#include "testpaths.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using ReleaseFixture::filesBelow;
using ReleaseFixture::sha512Hex;
using TestFiles::readFile;
using TestFiles::writeFile;

namespace {
// A plan's records as lines, so that a failed comparison shows them.
QStringList describe(const InstallPlan &plan, const QString &installDir)
{
    QStringList lines;
    for (const DownloadEntry &entry : plan.downloads)
        lines << QStringLiteral("download %1/%2").arg(entry.section, entry.deliveredName);
    for (const ReplaceEntry &entry : plan.replacements)
        lines << QStringLiteral("replace %1 <- %2%3")
                     .arg(entry.targetName(), entry.deliveredName,
                          entry.hasPatch() ? QStringLiteral(" patched by ") + entry.patchName : QString());
    for (const DeleteEntry &entry : plan.deletions)
        lines << QStringLiteral("delete %1%2").arg(entry.path, entry.recursive ? QStringLiteral("/") : QString());
    const auto commands = [&lines, &installDir](const CommandList &list, const QString &phase) {
        for (const CommandEntry &entry : list)
            lines << QStringLiteral("%1 %2 [%3] %4")
                         .arg(phase, entry.command,
                              entry.arguments.join(QLatin1Char('|')).replace(installDir, QStringLiteral("INSTALL")),
                              entry.required ? QStringLiteral("required") : QStringLiteral("optional"));
    };
    commands(plan.preInstall, QStringLiteral("pre"));
    commands(plan.postInstall, QStringLiteral("post"));
    lines.sort();
    return lines;
}
} // namespace

// Releases built by the tool, read back by the updater's own plan task against installations of
// the earlier versions, and installed the way the plan says: the result is the new version.
class TestVt3ReleaseReadBack : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void clientPlanAgainstTheOldVersion();
    void updaterPlanBuildsTheNewUpdater();
    void eachEarlierVersionGetsItsPatch_data();
    void eachEarlierVersionGetsItsPatch();

private:
    QString path(const QString &name) const { return m_Dir.filePath(name); }
    QString version(int n) const { return path(QStringLiteral("v%1").arg(n)); }
    QString patchName(const QString &file, int from) const
    {
        return file + '.' + sha512Hex(readFile(version(from) + '/' + file)).left(16) + "._patch_";
    }
    // Runs the plan task for the manifest of the version folder against installDir, in a fresh
    // session directory (returned in *tempDir).
    InstallPlan plan(const QString &folder, const QString &installDir, int clientUpdate, QString *tempDir);
    // Does what the plan says with the files of the version folder: downloads into the session,
    // then replacements (copy, unpack or patch) and deletions in the installation.
    void download(const InstallPlan &plan, const QString &folder, const QString &tempDir);
    void install(const InstallPlan &plan, const QString &tempDir, const QString &installDir);
    // Runs the commands with the updater's own task; false when the list failed.
    bool runCommands(const CommandList &commands, const QString &tempDir, const QString &installDir);

    QTemporaryDir m_Dir;
    QList<QSharedPointer<QTemporaryDir>> m_Sessions;
};

namespace {
QStringList sorted(QStringList lines)
{
    lines.sort();
    return lines;
}
} // namespace

void TestVt3ReleaseReadBack::initTestCase()
{
    QVERIFY(m_Dir.isValid());
    for (int n = 1; n <= 4; ++n)
        QVERIFY(ReleaseFixture::writeVersion(version(n), n));
    // Command programs, files of versions 1 and 2 (written without execute bits, as downloads and
    // copies of them arrive): migrate.sh is the same in both, cleanup.sh changed, and the Windows
    // program is new. Each writes beside itself what it was given, or which version it is.
    const QByteArray migrate = "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.ran\"\n";
    for (int n = 1; n <= 2; ++n) {
        QVERIFY(writeFile(version(n) + "/tools/migrate.sh", migrate));
        QVERIFY(writeFile(version(n) + "/cleanup.sh",
                          "#!/bin/sh\necho cleanup " + QByteArray::number(n) + " > \"$0.ran\"\n"));
    }
    QVERIFY(writeFile(version(2) + "/windows-only.bat", "exit 0\r\n"));
    QVERIFY(writeFile(path("scripts/commands"), "preinstall tools/migrate.sh linux64::win32 -- __VT3_DIR__/data \"two "
                                                "words\"\npostinstall cleanup.sh linux64 optional both\n"
                                                "postinstall windows-only.bat win64\n"));
    ToolRunner::Run run = ReleaseFixture::build(version(2), 2, path("out"),
                                                {"--from", version(1), "--gzip", "docs/*", "--commands",
                                                 path("scripts/commands"), "--updater-file", "update", "--updater-file",
                                                 "translations/update_*.qm", "--updater-file", "cleanup.sh"});
    QVERIFY2(run.exitCode == 0, qPrintable(run.standardError));
    run = ReleaseFixture::build(version(4), 4, path("out"),
                                {"--from", version(1), "--from", version(2), "--from", version(3)});
    QVERIFY2(run.exitCode == 0, qPrintable(run.standardError));
}

InstallPlan TestVt3ReleaseReadBack::plan(const QString &folder, const QString &installDir, int clientUpdate,
                                         QString *tempDir)
{
    m_Sessions << QSharedPointer<QTemporaryDir>::create();
    *tempDir = m_Sessions.last()->path();
    const QString manifest = clientUpdate ? "vt3_client_linux_amd64.ini" : "update_linux_amd64.ini";
    // The manifest as the session holds it after the verified download.
    QFile::copy(folder + '/' + manifest, *tempDir + '/' + manifest);
    Configuration config;
    config.m_ClientUpdate = clientUpdate;
    config.m_TempDir = *tempDir;
    config.m_InstallDir = installDir;
    InstallPlan result;
    MakeDownloadReplaceListTaskSpecification task(&config, &result, nullptr, 1.0);
    QSignalSpy finished(&task, &TaskSpecification::finished);
    QSignalSpy failed(&task, &TaskSpecification::canceled);
    task.execute();
    [&] { QTRY_COMPARE_WITH_TIMEOUT(finished.count() + failed.count(), 1, 60000); }();
    [&] { QCOMPARE(task.taskState(), int(TASK_FINISHED)); }();
    return result;
}

void TestVt3ReleaseReadBack::download(const InstallPlan &plan, const QString &folder, const QString &tempDir)
{
    for (const DownloadEntry &entry : plan.downloads) {
        const QByteArray bytes = readFile(folder + '/' + entry.section + '/' + entry.deliveredName);
        QCOMPARE(sha512Hex(bytes), entry.digest);
        QCOMPARE(quint64(bytes.size()), entry.size);
        QVERIFY(writeFile(tempDir + '/' + entry.deliveredName, bytes));
    }
}

void TestVt3ReleaseReadBack::install(const InstallPlan &plan, const QString &tempDir, const QString &installDir)
{
    for (const ReplaceEntry &entry : plan.replacements) {
        const QString target = installDir + '/' + entry.targetName();
        QByteArray bytes;
        if (entry.hasPatch())
            bytes = ReleaseFixture::applyPatch(target, tempDir + '/' + entry.patchName, tempDir);
        else if (!entry.installName.isEmpty())
            bytes = ReleaseFixture::unpack(tempDir + '/' + entry.deliveredName, tempDir);
        else
            bytes = readFile(tempDir + '/' + entry.deliveredName);
        if (!entry.expectedDigest.isEmpty())
            QCOMPARE(sha512Hex(bytes), entry.expectedDigest);
        QVERIFY(writeFile(target, bytes));
    }
    for (const DeleteEntry &entry : plan.deletions) {
        const QString target = installDir + '/' + entry.path;
        QVERIFY(entry.recursive ? QDir(target).removeRecursively() : QFile::remove(target));
    }
}

bool TestVt3ReleaseReadBack::runCommands(const CommandList &commands, const QString &tempDir, const QString &installDir)
{
    Configuration config;
    config.m_TempDir = tempDir;
    config.m_InstallDir = installDir;
    PrePostInstallListTaskSpecification list(&commands, &config, nullptr, 0.1);
    QSignalSpy finished(&list, &TaskSpecification::finished);
    QSignalSpy failed(&list, &TaskSpecification::canceled);
    list.execute();
    [&] { QTRY_COMPARE_WITH_TIMEOUT(finished.count() + failed.count(), 1, 60000); }();
    return list.taskState() == TASK_FINISHED;
}

void TestVt3ReleaseReadBack::clientPlanAgainstTheOldVersion()
{
    const QString installDir = path("installed-1");
    QVERIFY(ReleaseFixture::copyTree(version(1), installDir));
    QString tempDir;
    const InstallPlan result = plan(path("out/2"), installDir, 1, &tempDir);

    // The unchanged program is not downloaded; the changed and the new one come as they are.
    QCOMPARE(describe(result, installDir),
             sorted({"download client/" + patchName("bin/vt3client_linux_amd64", 1),
                     "download client/" + patchName("docs/manual.html", 1),
                     "download client/" + patchName("readme.txt", 1),
                     QString::fromUtf8("download client/dir with space/ü%.txt"),
                     "download client/new.bin",
                     "download client/windows-only.bat",
                     "download update/cleanup.sh",
                     "download update/" + patchName("update", 1),
                     "download update/translations/update_de.qm",
                     "delete gone.txt",
                     "delete gonedir/",
                     "post cleanup.sh [] optional",
                     "pre tools/migrate.sh [INSTALL/data|two words] required",
                     "replace bin/vt3client_linux_amd64 <- bin/vt3client_linux_amd64._lzma2_ patched by " +
                         patchName("bin/vt3client_linux_amd64", 1),
                     QString::fromUtf8("replace dir with space/ü%.txt <- dir with space/ü%.txt"),
                     "replace docs/manual.html <- docs/manual.html.gz patched by " + patchName("docs/manual.html", 1),
                     "replace new.bin <- new.bin",
                     "replace readme.txt <- readme.txt._lzma2_ patched by " + patchName("readme.txt", 1),
                     "replace translations/update_de.qm <- translations/update_de.qm",
                     "replace update <- update._lzma2_ patched by " + patchName("update", 1),
                     "replace cleanup.sh <- cleanup.sh",
                     "replace windows-only.bat <- windows-only.bat"}));

    // As the update runs them: the pre-install command before anything is installed, from a copy
    // of the installed program; the post-install one afterwards, the new version.
    download(result, path("out/2"), tempDir);
    QVERIFY(runCommands(result.preInstall, tempDir, installDir));
    QCOMPARE(readFile(tempDir + "/tools/migrate.sh.ran"), "--" + installDir.toUtf8() + "/data\n--two words\n");
    install(result, tempDir, installDir);
    QVERIFY(runCommands(result.postInstall, tempDir, installDir));
    QCOMPARE(readFile(tempDir + "/cleanup.sh.ran"), QByteArray("cleanup 2\n"));
    QStringList installed = filesBelow(installDir);
    QCOMPARE(installed, filesBelow(version(2)));
    for (const QString &file : installed)
        QVERIFY2(readFile(installDir + '/' + file) == readFile(version(2) + '/' + file), qPrintable(file));
}

void TestVt3ReleaseReadBack::updaterPlanBuildsTheNewUpdater()
{
    const QString installDir = path("installed-1-updater");
    QVERIFY(ReleaseFixture::copyTree(version(1), installDir));
    QString tempDir;
    const InstallPlan result = plan(path("out/2"), installDir, 0, &tempDir);
    // Only the updater's files and the command meant for both steps; the unchanged translation is
    // copied into the session, so that it holds the whole new updater.
    QCOMPARE(
        describe(result, installDir),
        sorted({"download update/cleanup.sh", "download update/" + patchName("update", 1),
                "download update/translations/update_de.qm", "post cleanup.sh [] optional",
                "replace cleanup.sh <- cleanup.sh", "replace translations/update_de.qm <- translations/update_de.qm",
                "replace update <- update._lzma2_ patched by " + patchName("update", 1)}));
    QCOMPARE(readFile(tempDir + "/translations/update_fr.qm"), readFile(version(2) + "/translations/update_fr.qm"));
}

void TestVt3ReleaseReadBack::eachEarlierVersionGetsItsPatch_data()
{
    QTest::addColumn<int>("from");
    QTest::newRow("from version 1") << 1;
    QTest::newRow("from version 2") << 2;
    QTest::newRow("from version 3") << 3;
}

void TestVt3ReleaseReadBack::eachEarlierVersionGetsItsPatch()
{
    QFETCH(int, from);
    const QString installDir = path(QStringLiteral("installed-%1-to-4").arg(from));
    QVERIFY(ReleaseFixture::copyTree(version(from), installDir));
    QString tempDir;
    const InstallPlan result = plan(path("out/4"), installDir, 1, &tempDir);

    // Every changed file that has content in the installed version is patched from exactly that
    // content (versions that share a content share the patch); the rest come whole.
    QStringList patched;
    for (const ReplaceEntry &entry : result.replacements) {
        const QString installed = version(from) + '/' + entry.targetName();
        if (QFileInfo::exists(installed) && QFileInfo(installed).size() > 0 && !entry.installName.isEmpty()) {
            QCOMPARE(entry.patchName, patchName(entry.targetName(), from));
            patched << entry.targetName();
        }
    }
    patched.sort();
    QCOMPARE(patched, QStringList({"bin/vt3client_linux_amd64", "docs/manual.html", "readme.txt", "update"}));

    download(result, path("out/4"), tempDir);
    install(result, tempDir, installDir);
    QCOMPARE(filesBelow(installDir), filesBelow(version(4)));
    for (const QString &file : filesBelow(installDir))
        QVERIFY2(readFile(installDir + '/' + file) == readFile(version(4) + '/' + file), qPrintable(file));
}

QTEST_GUILESS_MAIN(TestVt3ReleaseReadBack)
#include "tst_vt3release_readback.moc"
