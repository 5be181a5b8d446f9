/*
 * Tests UpdateSelfUnzipTaskSpecification, which prepares a session directory in which a new
 * updater can run step two. init builds an installation with an executable update, an update.ini
 * recording a current session and the user's settings, and translations, and points
 * ProgramDirectory at it. Each test fills the session (temp) directory with delivered files,
 * builds a ReplaceList, runs the task with runToEnd, and checks the signals, the subtasks, the
 * files in the session and that the installation tree stays unchanged. The last test removes
 * update.ini to reach the error path.
 */
#include "updateselfunziptaskspecification.h"

#include "configuration.h"
#include "deliveryfixtures.h"
#include "executablerule.h"
#include "filetaskspecification_patch.h"
#include "fileopstestutil.h"
#include "programdirectory.h"
#include "testpaths.h"
#include "treesnapshot.h"
#include "updaterenvironment.h"

#include <QDir>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using namespace FileOpsTestUtil;
using DeliveryFixtures::ensemblePatch;
using DeliveryFixtures::gzip;
using DeliveryFixtures::lzmaContainer;
using DeliveryFixtures::sha512Hex;

namespace {

// An entry for a delivered file that must be turned into installName; the digest is the SHA-512
// hex of the final content, and an empty patch means none.
ReplaceEntry transformed(const QString &delivered, const QString &installName, const QByteArray &content,
                         const QString &patch = QString())
{
    ReplaceEntry entry;
    entry.deliveredName = delivered;
    entry.installName = installName;
    entry.expectedDigest = sha512Hex(content);
    entry.patchName = patch;
    return entry;
}

} // namespace

class TestUpdateSelfUnzipTaskSpecification : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void assemblesARunnableUpdater();
    void failedUnpackStillPreparesTheSession();
    void sessionFileFailureIsAnError();

private:
    QString install(const QString &name) const { return m_Install->filePath(name); }
    QString temp(const QString &name) const { return m_Temp->filePath(name); }
    // Collects the first argument of each recorded emission as text, which is the message of
    // message() and error().
    QStringList texts(const QSignalSpy &spy) const;

    // Held by pointer so init can give every test fresh directories; reset removes the previous
    // ones.
    QScopedPointer<QTemporaryDir> m_Install;
    QScopedPointer<QTemporaryDir> m_Temp;
    Configuration m_Config;
};

void TestUpdateSelfUnzipTaskSpecification::init()
{
    m_Install.reset(new QTemporaryDir);
    m_Temp.reset(new QTemporaryDir);
    QVERIFY(m_Install->isValid() && m_Temp->isValid());
    m_Config.m_InstallDir = m_Install->path();
    m_Config.m_TempDir = m_Temp->path();
    // Step one runs the installed updater: its state file and translations lie in the installation.
    ProgramDirectory::setPath(m_Install->path());
    QVERIFY(writeFile(install("update"), "updater 1"));
    QVERIFY(QFile::setPermissions(install("update"), QFile::permissions(install("update")) | QFile::ExeOwner));
    // A state file with a current session and the user's settings; the task is expected to copy it
    // into the session, keeping version and dir, switching type to the client, and keeping streams
    // and Channel/beta.
    QSettings state(install("update.ini"), QSettings::IniFormat);
    state.setValue(QStringLiteral("current/version"), 7);
    state.setValue(QStringLiteral("current/dir"), m_Temp->path());
    state.setValue(QStringLiteral("current/vt3dir"), m_Install->path());
    state.setValue(QStringLiteral("current/type"), QStringLiteral("updater_linux_amd64"));
    state.setValue(QStringLiteral("update/streams"), 3);
    state.setValue(QStringLiteral("Channel/beta"), true);
    state.sync();
    // sync writes the file now, before the task reads it, and the status proves it was written.
    QCOMPARE(state.status(), QSettings::NoError);
    QVERIFY(writeFile(install("translations/update_de.qm"), "old German"));
    QVERIFY(writeFile(install("translations/update_fr.qm"), "old French"));
    // Not an updater translation: it must not be copied into the session directory.
    QVERIFY(writeFile(install("translations/qt_de.qm"), "not the updater's own"));
}

void TestUpdateSelfUnzipTaskSpecification::cleanup()
{
    ProgramDirectory::setPath(QString());
}

QStringList TestUpdateSelfUnzipTaskSpecification::texts(const QSignalSpy &spy) const
{
    QStringList result;
    for (const QList<QVariant> &arguments : spy)
        result << arguments.at(0).toString();
    return result;
}

void TestUpdateSelfUnzipTaskSpecification::assemblesARunnableUpdater()
{
    // The real built updater, delivered gzipped, so the finished session can be started below.
    const QByteArray updater = readFile(UpdaterEnvironment::builtBinary());
    QVERIFY2(!updater.isEmpty(),
             qPrintable(UpdaterEnvironment::builtBinary() + QStringLiteral(" is missing; build the target update")));
    const QByteArray library1 = readFile(TestPaths::dataFile(QStringLiteral("exe/elf-x64-pie-v1")));
    const QByteArray library2 = readFile(TestPaths::dataFile(QStringLiteral("exe/elf-x64-pie-v2")));
    const QByteArray data = sampleBytes(60 * 1024, 21);
    QVERIFY(writeFile(install("lib/libupdate.so.1"), library1));
    QVERIFY(writeFile(install("unchanged.txt"), "copied into the session by the plan"));

    // The session directory as the plan and the downloads left it.
    QVERIFY(writeFile(temp("update.gz"), gzip(updater)));
    // No file exists under the library entry's delivered name; the expected library2 comes from
    // applying this patch to the installed library1, announced by the only message.
    QVERIFY(writeFile(temp("lib/libupdate.so.1.v1_patch_"), ensemblePatch(library1, library2)));
    QVERIFY(writeFile(temp("data/table.bin._lzma2_"), lzmaContainer(data)));
    QVERIFY(writeFile(temp("unchanged.txt"), "copied into the session by the plan"));
    QVERIFY(writeFile(temp("translations/update_de.qm"), "new German, delivered"));
    // An entry without install name or digest needs no work: four entries give three subtasks.
    ReplaceEntry plain;
    plain.deliveredName = QStringLiteral("unchanged.txt");
    const ReplaceList list = {
        transformed("update.gz", "update", updater),
        transformed("lib/libupdate.so.1._lzma2_", "lib/libupdate.so.1", library2, "lib/libupdate.so.1.v1_patch_"),
        plain,
        transformed("data/table.bin._lzma2_", "data/table.bin", data),
    };
    const TreeSnapshot::Tree installBefore = TreeSnapshot::take(m_Install->path());

    // The 0.4 weight is for the task itself; each of its subtasks is expected to carry weight 1.0.
    UpdateSelfUnzipTaskSpecification task(&list, &m_Config, nullptr, 0.4);
    QSignalSpy messages(&task, &TaskSpecification::message);
    QSignalSpy errors(&task, &TaskSpecification::error);
    QCOMPARE(runToEnd(&task), int(TASK_FINISHED));
    QCOMPARE(errors.count(), 0);
    QCOMPARE(texts(messages), QStringList("Patching lib/libupdate.so.1"));
    QCOMPARE(task.subtasks().size(), 3);
    for (const TaskSpecification *subtask : task.subtasks())
        QCOMPARE(subtask->m_Weight, 1.0);
    // The patch subtask is second, after the unpacking of update, in list order.
    QVERIFY(qobject_cast<const FileTaskSpecification_patch *>(task.subtasks().at(1)));

    // All work happens in the session directory; the installation's tree must be the same as
    // before.
    QCOMPARE(TreeSnapshot::differences(installBefore, TreeSnapshot::take(m_Install->path())), QStringList());
    QCOMPARE(sha512Hex(readFile(temp("update"))), list.at(0).expectedDigest);
    QCOMPARE(readFile(temp("lib/libupdate.so.1")), library2);
    QCOMPARE(readFile(temp("data/table.bin")), data);
    const unsigned updaterMode = TreeSnapshot::entryOf(temp("update")).mode;
    // The mode must already have the bits withExecute would add, owner execute included, and no
    // write bit for group or others.
    QCOMPARE(updaterMode, ExecutableRule::withExecute(updaterMode));
    QVERIFY(updaterMode & 0100);
    QCOMPARE(updaterMode & 0022, 0u);
    // The delivered German translation wins; the French one, not delivered, comes from the
    // installation.
    QCOMPARE(readFile(temp("translations/update_de.qm")), QByteArray("new German, delivered"));
    QCOMPARE(readFile(temp("translations/update_fr.qm")), QByteArray("old French"));
    QVERIFY(!QFileInfo::exists(temp("translations/qt_de.qm")));
    QSettings session(temp("update.ini"), QSettings::IniFormat);
    QCOMPARE(session.value(QStringLiteral("current/version")).toInt(), 7);
    QCOMPARE(session.value(QStringLiteral("current/dir")).toString(), m_Temp->path());
    // The session names the client type, not the installed updater's.
    QCOMPARE(session.value(QStringLiteral("current/type")).toString(), QStringLiteral("client_linux_amd64"));
    // Step two uses the same network settings and channel as step one.
    QCOMPARE(session.value(QStringLiteral("update/streams")).toInt(), 3);
    QCOMPARE(session.value(QStringLiteral("Channel/beta")).toBool(), true);

    // The new updater starts from the session directory: a version that is no number ends it with 1.
    QTemporaryDir sandbox;
    // make returns an empty environment when it cannot prepare one.
    const QProcessEnvironment environment = UpdaterEnvironment::make(sandbox.path());
    QVERIFY(!environment.isEmpty());
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setWorkingDirectory(m_Temp->path());
    process.start(temp("update"), {QStringLiteral("client_linux_amd64"), QStringLiteral("4x")});
    QVERIFY2(process.waitForFinished(60000), qPrintable(process.errorString()));
    const QByteArray errorOutput = process.readAllStandardError();
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 1);
    QVERIFY2(errorOutput.contains("Invalid version nr (4x)"), errorOutput.constData());
    // Starting the new updater does not touch the installation either.
    QCOMPARE(TreeSnapshot::differences(installBefore, TreeSnapshot::take(m_Install->path())), QStringList());
}

// The gzip is cut to 3000 bytes so unpacking fails; the task fails with a message naming both
// paths, leaves no partial output, and still makes update executable, writes update.ini and copies
// the translations.
void TestUpdateSelfUnzipTaskSpecification::failedUnpackStillPreparesTheSession()
{
    // Delivered plain and not in the list, yet still expected to end up executable.
    QVERIFY(writeFile(temp("update"), "updater 2, delivered plain"));
    QVERIFY(writeFile(temp("lib/core.so.gz"), gzip(sampleBytes(50 * 1024, 22)).left(3000)));
    const ReplaceList list = {transformed("lib/core.so.gz", "lib/core.so", sampleBytes(50 * 1024, 22))};
    const TreeSnapshot::Tree installBefore = TreeSnapshot::take(m_Install->path());

    UpdateSelfUnzipTaskSpecification task(&list, &m_Config, nullptr, 0.4);
    QSignalSpy messages(&task, &TaskSpecification::message);
    QCOMPARE(runToEnd(&task), int(TASK_FAILED));
    QCOMPARE(
        texts(messages),
        QStringList(QStringLiteral("Could not unzip '%1' to '%2'").arg(temp("lib/core.so.gz"), temp("lib/core.so"))));
    QVERIFY(!QFileInfo::exists(temp("lib/core.so")));
    QVERIFY(QFileInfo(temp("update")).isExecutable());
    QVERIFY(QFileInfo::exists(temp("update.ini")));
    QCOMPARE(readFile(temp("translations/update_fr.qm")), QByteArray("old French"));
    QCOMPARE(TreeSnapshot::differences(installBefore, TreeSnapshot::take(m_Install->path())), QStringList());
}

void TestUpdateSelfUnzipTaskSpecification::sessionFileFailureIsAnError()
{
    // Without a session in the running updater's state file there is nothing to hand to step two.
    QVERIFY(QFile::remove(install("update.ini")));
    const ReplaceList list;
    UpdateSelfUnzipTaskSpecification task(&list, &m_Config, nullptr, 0.4);
    QSignalSpy errors(&task, &TaskSpecification::error);
    QCOMPARE(runToEnd(&task), int(TASK_FAILED));
    // The failure comes through error(), not message().
    QCOMPARE(texts(errors), QStringList("Failed to write temp update.ini. The updater does not seem to have the "
                                        "required write permissions."));
    // Nothing of the session is written, not even the translations, so the state file is handled
    // before them.
    QVERIFY(!QFileInfo::exists(temp("update.ini")));
    QVERIFY(!QFileInfo::exists(temp("translations")));
}

QTEST_GUILESS_MAIN(TestUpdateSelfUnzipTaskSpecification)
#include "tst_updateselfunziptaskspecification.moc"
