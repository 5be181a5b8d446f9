// The whole update as a user gets it: the real `update` program, started without arguments in an
// installation made from a release of `vt3-release build`, asks the version server (nginx), updates
// itself into a session directory, hands over to the new updater, which updates the client and starts
// it. Afterwards the installation is the new version byte for byte, modes included.

#include "nginxserver.h"
#include "processscan.h"
#include "testfiles.h"
#include "updatesandbox.h"

#include <QElapsedTimer>
#include <QSettings>
#include <QtTest>

namespace {
using TestFiles::writeFile;

// The environment that points the updater at the file server and its version reply.
QProcessEnvironment serverEnvironment(const NginxServer &server, const QString &basePath = QStringLiteral("/"))
{
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("VT3_DOWNLOAD_BASE_URL"), server.url() + basePath);
    environment.insert(QStringLiteral("VT3_VERSION_SERVER_URL"), server.url() + QStringLiteral("/vt3-client-2"));
    return environment;
}
} // namespace

class TestTwoStepUpdate : public QObject {
    Q_OBJECT

private:
    struct Outcome {
        int exitCode = -1;      // of the first step
        QStringList secondStep; // the second step's command line, as seen while it ran
        bool ended = false;     // nothing of the sandbox runs any more
    };
    // Runs the installation's updater without arguments and waits for both steps and the client start.
    static Outcome updateInstallation(const UpdateSandbox &box, const QProcessEnvironment &extra);
    // The end state every successful update has: the version installed, the client started from the
    // installation, the post-install command run, no session left, the user's settings kept.
    static void verifyUpdatedTo(const UpdateSandbox &box, int version);

private slots:
    void initTestCase();
    void twoStepsFromOneToTwo();
    void patchesFromEitherEarlierVersion_data();
    void patchesFromEitherEarlierVersion();
    void pinnedAlphaWithItsOwnDownloadUrl();
    void betaChannel();
};

TestTwoStepUpdate::Outcome TestTwoStepUpdate::updateInstallation(const UpdateSandbox &box,
                                                                 const QProcessEnvironment &extra)
{
    Outcome outcome;
    std::unique_ptr<QProcess> first = box.startUpdater(QStringList(), extra);
    QElapsedTimer clock;
    clock.start();
    // Step two runs detached from the session directory; its command line is read while it runs.
    while (clock.elapsed() < 600000) {
        for (qint64 pid : ProcessScan::runningBelow(box.temp)) {
            const QStringList args = ProcessScan::commandLine(pid);
            if (!args.isEmpty())
                outcome.secondStep = args;
        }
        if (first->state() == QProcess::NotRunning && ProcessScan::runningBelow(box.root).isEmpty()) {
            outcome.ended = true;
            break;
        }
        first->waitForFinished(20);
    }
    if (first->state() == QProcess::NotRunning && first->exitStatus() == QProcess::NormalExit)
        outcome.exitCode = first->exitCode();
    else
        qWarning() << "first step" << first->readAllStandardError();
    return outcome;
}

void TestTwoStepUpdate::verifyUpdatedTo(const UpdateSandbox &box, int version)
{
    const QStringList differences = box.differencesFrom(version);
    QVERIFY2(differences.isEmpty(), qPrintable(differences.join(QLatin1Char('\n'))));
    const QStringList record = box.recordLines();
    QVERIFY2(record.contains(QStringLiteral("postinstall --%1 --done").arg(box.install)), qPrintable(record.join('|')));
    QCOMPARE(record.last(), QStringLiteral("client started in %1 with 0 arguments").arg(box.install));
    QVERIFY2(box.sessionDirectories().isEmpty(), qPrintable(box.sessionDirectories().join(' ')));
    QSettings state(box.install + QStringLiteral("/update.ini"), QSettings::IniFormat);
    QCOMPARE(state.value(QStringLiteral("update/streams")).toInt(), 3);
    QVERIFY(!state.childGroups().contains(QStringLiteral("current")));
}

void TestTwoStepUpdate::initTestCase()
{
    QVERIFY2(QFileInfo(UpdaterEnvironment::builtBinary()).isExecutable(), "build the target update first");
}

void TestTwoStepUpdate::twoStepsFromOneToTwo()
{
    UpdateSandbox box;
    QVERIFY(box.isValid() && box.writeVersion(1) && box.writeVersion(2));
    const ToolRunner::Run built = box.release(2, {QStringLiteral("--from"), box.versionDir(1)});
    QVERIFY2(built.exitCode == 0, qPrintable(built.standardError));
    NginxServer server(box.www, box.root + QStringLiteral("/nginx"));
    QVERIFY(server.start());
    QVERIFY(box.installVersion(1));
    // A user's own settings, which every update keeps.
    QVERIFY(writeFile(box.install + QStringLiteral("/update.ini"), "[update]\nstreams=3\n"));

    const Outcome outcome = updateInstallation(box, serverEnvironment(server));
    QVERIFY(outcome.ended);
    QCOMPARE(outcome.exitCode, 0);
    // The first step handed over to the new updater in the session directory, with the version it got.
    QCOMPARE(outcome.secondStep.mid(1), QStringList({"--clientupdate", "client_linux_amd64", "2", "2.0"}));
    QVERIFY2(outcome.secondStep.value(0).startsWith(box.temp + QStringLiteral("/vantorel_temp_")),
             qPrintable(outcome.secondStep.value(0)));
    verifyUpdatedTo(box, 2);

    // Each step fetched its own manifest; the client's changed files came as patches.
    QStringList paths;
    for (const NginxServer::Request &request : server.requests())
        paths << request.path;
    for (const char *manifest : {"/2/update_linux_amd64.ini._lzma2_", "/2/update_linux_amd64.ini.sig",
                                 "/2/vt3_client_linux_amd64.ini._lzma2_", "/2/vt3_client_linux_amd64.ini.sig"})
        QVERIFY2(paths.count(QLatin1String(manifest)) == 1, manifest);
    QVERIFY2(!paths.filter(QStringLiteral("_patch_")).isEmpty(), qPrintable(paths.join(' ')));
}

void TestTwoStepUpdate::patchesFromEitherEarlierVersion_data()
{
    QTest::addColumn<int>("installed");
    QTest::newRow("from version 1") << 1;
    QTest::newRow("from version 2") << 2;
}

void TestTwoStepUpdate::patchesFromEitherEarlierVersion()
{
    QFETCH(int, installed);
    UpdateSandbox box;
    QVERIFY(box.isValid() && box.writeVersion(1) && box.writeVersion(2) && box.writeVersion(3));
    ToolRunner::Run built = box.release(2, {QStringLiteral("--from"), box.versionDir(1)});
    QVERIFY2(built.exitCode == 0, qPrintable(built.standardError));
    // Version 3 patches from the first version's files and from the second's release folder.
    built = box.release(
        3, {QStringLiteral("--from"), box.versionDir(1), QStringLiteral("--from"), box.www + QStringLiteral("/2")});
    QVERIFY2(built.exitCode == 0, qPrintable(built.standardError));
    NginxServer server(box.www, box.root + QStringLiteral("/nginx"));
    QVERIFY(server.start());
    QVERIFY(box.installVersion(installed));
    QVERIFY(writeFile(box.install + QStringLiteral("/update.ini"), "[update]\nstreams=3\n"));

    const Outcome outcome = updateInstallation(box, serverEnvironment(server));
    QVERIFY(outcome.ended);
    QCOMPARE(outcome.exitCode, 0);
    verifyUpdatedTo(box, 3);

    // The big data file changed by a few KB: it came as a patch, never whole.
    qint64 bigBytes = 0;
    for (const NginxServer::Request &request : server.requests()) {
        if (request.path.contains(QLatin1String("big.dat")))
            bigBytes += request.bytes;
    }
    QVERIFY2(bigBytes > 0 && bigBytes < 64 * 1024, qPrintable(QString::number(bigBytes)));
}

void TestTwoStepUpdate::pinnedAlphaWithItsOwnDownloadUrl()
{
    UpdateSandbox box;
    QVERIFY(box.isValid() && box.writeVersion(1) && box.writeVersion(3));
    // The alpha build lies in a folder of its own; no version server knows it.
    const QString alpha = box.www + QStringLiteral("/alpha");
    const ToolRunner::Run built =
        box.release(3, {QStringLiteral("--from"), box.versionDir(1), QStringLiteral("--channel"), "alpha"}, alpha);
    QVERIFY2(built.exitCode == 0, qPrintable(built.standardError));
    NginxServer server(box.www, box.root + QStringLiteral("/nginx"));
    QVERIFY(server.start());
    QVERIFY(box.installVersion(1));
    QVERIFY(writeFile(box.install + QStringLiteral("/update.ini"), "[update]\nstreams=3\n"));
    QVERIFY(writeFile(box.config + QStringLiteral("/update.ini"),
                      "[Channel]\nalpha=" + server.url().toUtf8() + "/alpha\nalphaRevno=3\n"));

    // The default base URL and version server lead nowhere: only the alpha URL can work.
    QProcessEnvironment extra;
    extra.insert(QStringLiteral("VT3_DOWNLOAD_BASE_URL"), QStringLiteral("http://127.0.0.1:1/"));
    const Outcome outcome = updateInstallation(box, extra);
    QVERIFY(outcome.ended);
    QCOMPARE(outcome.exitCode, 0);
    verifyUpdatedTo(box, 3);
    for (const NginxServer::Request &request : server.requests())
        QVERIFY2(request.path.startsWith(QLatin1String("/alpha/3/")), qPrintable(request.path));
}

void TestTwoStepUpdate::betaChannel()
{
    UpdateSandbox box;
    QVERIFY(box.isValid() && box.writeVersion(1) && box.writeVersion(2) && box.writeVersion(3));
    ToolRunner::Run built = box.release(2, {QStringLiteral("--from"), box.versionDir(1)});
    QVERIFY2(built.exitCode == 0, qPrintable(built.standardError));
    built = box.release(3, {QStringLiteral("--from"), box.versionDir(1), QStringLiteral("--channel"), "beta"});
    QVERIFY2(built.exitCode == 0, qPrintable(built.standardError));
    NginxServer server(box.www, box.root + QStringLiteral("/nginx"));
    QVERIFY(server.start());
    QVERIFY(box.installVersion(1));
    QVERIFY(writeFile(box.install + QStringLiteral("/update.ini"), "[update]\nstreams=3\n[Channel]\nbeta=true\n"));

    const Outcome outcome = updateInstallation(box, serverEnvironment(server));
    QVERIFY(outcome.ended);
    QCOMPARE(outcome.exitCode, 0);
    QCOMPARE(outcome.secondStep.mid(1), QStringList({"--clientupdate", "client_linux_amd64", "3", "3.0"}));
    verifyUpdatedTo(box, 3);
    // The channel setting beside the updater survives the update too.
    QSettings state(box.install + QStringLiteral("/update.ini"), QSettings::IniFormat);
    QCOMPARE(state.value(QStringLiteral("Channel/beta")).toString(), QStringLiteral("true"));
}

QTEST_GUILESS_MAIN(TestTwoStepUpdate)
#include "tst_twostepupdate.moc"
