/*
 * Tests IniDownloadTaskSpecification against a local HTTP server that serves signed manifest
 * fixtures. Execute builds its subtasks from what already lies in the configured temporary
 * directory: download and unpack the LZMA2 manifest if it is missing, download the .sig file if it
 * is missing, then check the signature. layoutOf turns the built subtasks into "kind weight"
 * strings for comparison. Other tests check that a forged manifest fails the signature check and
 * removes the manifest files, and that a failed download stops the later steps.
 */
#include "checksignaturetaskspecification.h"
#include "configuration.h"
#include "downloadtaskspecification.h"
#include "fileunpacktaskspecification_lzma2.h"
#include "inidownloadtaskspecification.h"
#include "testfiles.h"
#include "downloadtestenv.h"
#include "testpaths.h"

#include <QSignalSpy>
#include <QtTest>

#include <memory>

namespace {
// Used both as the configured version number and in each served URL path.
const int Version = 41;

QByteArray fixture(const QString &name)
{
    return TestFiles::readFile(TestPaths::dataFile(QStringLiteral("manifest/") + name));
}

// "Kind weight" for each subtask, in order.
QStringList layoutOf(const ComposedTaskSpecification &task)
{
    QStringList layout;
    for (const TaskSpecification *subtask : task.subtasks()) {
        QString kind = QStringLiteral("?");
        // Download subtasks also show their server path; any other subtask type shows as "?".
        if (qobject_cast<const DownloadTaskSpecification *>(subtask))
            kind = QStringLiteral("download ") + qobject_cast<const DownloadTaskSpecification *>(subtask)->serverPath();
        else if (qobject_cast<const FileUnpackTaskSpecification_lzma2 *>(subtask))
            kind = QStringLiteral("unpack");
        else if (qobject_cast<const CheckSignatureTaskSpecification *>(subtask))
            kind = QStringLiteral("check");
        // The weight is printed with QString::number's default format, so 0.3333 appears as
        // "0.3333".
        layout << kind + QLatin1Char(' ') + QString::number(subtask->weight());
    }
    return layout;
}
} // namespace

class TestIniDownloadTaskSpecification : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void layouts_data();
    void layouts();
    void signatureOfAnotherFileStopsTheUpdate_data();
    void signatureOfAnotherFileStopsTheUpdate();
    void failedDownloadFailsTheTask();

private:
    QString localPath(const QString &name) const { return m_Env.dir->filePath(name); }
    // Serves the fixture under the manifest name of the configured update type.
    void serveRelease(const QString &manifest);
    QString urlPath(const QString &name) const { return DownloadTestEnv::urlPath(Version, name); }

    DownloadTestEnv m_Env;
    std::unique_ptr<Configuration> m_Config;
};

void TestIniDownloadTaskSpecification::initTestCase()
{
    // Applies to every test in this class before any task runs.
    DownloadTaskSpecification::setRetryDelayUnit(0);
    // Fails early if the signature fixture cannot be read from the data directory.
    QVERIFY(!fixture(QStringLiteral("signed.ini.sig")).isEmpty());
}

void TestIniDownloadTaskSpecification::init()
{
    // Each test gets a freshly started environment and a configuration pointing at its directory,
    // with version 41 and client update 1.
    QVERIFY(m_Env.start());
    m_Config.reset(new Configuration);
    m_Config->m_TempDir = m_Env.dir->path();
    m_Config->m_VersionNumber = Version;
    m_Config->m_ClientUpdate = 1;
}

void TestIniDownloadTaskSpecification::cleanup()
{
    // The configuration is dropped before the environment it points into is stopped.
    m_Config.reset();
    m_Env.stop();
}

void TestIniDownloadTaskSpecification::serveRelease(const QString &manifest)
{
    // The same signed fixture is served under the configured manifest name, container and
    // signature alike.
    m_Env.server->setResponse(urlPath(manifest + "._lzma2_"),
                              TestHttpServer::Response::ok(fixture(QStringLiteral("signed.ini._lzma2_"))));
    m_Env.server->setResponse(urlPath(manifest + ".sig"),
                              TestHttpServer::Response::ok(fixture(QStringLiteral("signed.ini.sig"))));
}

void TestIniDownloadTaskSpecification::layouts_data()
{
    QTest::addColumn<int>("clientUpdate");
    QTest::addColumn<bool>("manifestPresent");
    QTest::addColumn<bool>("signaturePresent");
    QTest::addColumn<QStringList>("layout");

    const QString client = QStringLiteral("vt3_client_linux_amd64.ini");
    const QString updater = QStringLiteral("update_linux_amd64.ini");
    // The check weight is 1 less 0.3333 per download: with two downloads 1 − 0.3333 − 0.3333 =
    // 0.3334, with one 0.6667, with none 1; the unpack step's weight of 1 is not subtracted.
    QTest::newRow("nothing present") << 1 << false << false
                                     << QStringList{"download " + client + "._lzma2_ 0.3333", "unpack 1",
                                                    "download " + client + ".sig 0.3333",
                                                    "check " + QString::number(0.6667 - 0.3333)};
    QTest::newRow("manifest only") << 1 << true << false
                                   << QStringList{"download " + client + ".sig 0.3333",
                                                  "check " + QString::number(1 - 0.3333)};
    QTest::newRow("both") << 1 << true << true << QStringList{"check 1"};
    QTest::newRow("signature only") << 1 << false << true
                                    << QStringList{"download " + client + "._lzma2_ 0.3333", "unpack 1",
                                                   "check 0.6667"};
    // Client update 0 selects the updater's manifest name instead of the client's.
    QTest::newRow("updater, nothing present")
        << 0 << false << false
        << QStringList{"download " + updater + "._lzma2_ 0.3333", "unpack 1", "download " + updater + ".sig 0.3333",
                       "check " + QString::number(0.6667 - 0.3333)};
}

void TestIniDownloadTaskSpecification::layouts()
{
    QFETCH(int, clientUpdate);
    QFETCH(bool, manifestPresent);
    QFETCH(bool, signaturePresent);
    QFETCH(QStringList, layout);

    m_Config->m_ClientUpdate = clientUpdate;
    const QString manifest = IniDownloadTaskSpecification::manifestName(clientUpdate);
    if (manifestPresent)
        QVERIFY(TestFiles::writeFile(localPath(manifest), fixture(QStringLiteral("signed.ini"))));
    if (signaturePresent)
        QVERIFY(TestFiles::writeFile(localPath(manifest + ".sig"), fixture(QStringLiteral("signed.ini.sig"))));
    serveRelease(manifest);

    // Weight 0.1: once finished, the task's progress must equal exactly that weight.
    IniDownloadTaskSpecification task(m_Env.manager.get(), m_Config.get(), nullptr, 0.1);
    QSignalSpy finished(&task, &TaskSpecification::finished);
    QSignalSpy canceled(&task, &TaskSpecification::canceled);
    QSignalSpy messages(&task, &TaskSpecification::message);
    task.execute();
    // Checked straight after execute, so the subtasks exist before any of them has run.
    QCOMPARE(layoutOf(task), layout);
    QCOMPARE(DownloadTestEnv::texts(messages).value(0), QStringLiteral("Download / check product ini"));

    QTRY_COMPARE_WITH_TIMEOUT(finished.count() + canceled.count(), 1, 20000);
    QCOMPARE(finished.count(), 1);
    QCOMPARE(task.progress(), 0.1);
    QCOMPARE(TestFiles::readFile(localPath(manifest)), fixture(QStringLiteral("signed.ini")));
    // A file already in place is never requested; a missing one is requested once.
    QCOMPARE(m_Env.server->requestCount(urlPath(manifest + "._lzma2_")), manifestPresent ? 0 : 1);
    QCOMPARE(m_Env.server->requestCount(urlPath(manifest + ".sig")), signaturePresent ? 0 : 1);

    // A second run finds everything in place and only checks.
    task.reset();
    QCOMPARE(task.taskState(), int(TASK_IDLE));
    // The server's request counts are cumulative, so the second run must add no requests to those
    // of the first.
    task.execute();
    QCOMPARE(layoutOf(task), QStringList{"check 1"});
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 2, 20000);
    QCOMPARE(m_Env.server->totalRequests(), int(!manifestPresent) + int(!signaturePresent));
}

void TestIniDownloadTaskSpecification::signatureOfAnotherFileStopsTheUpdate_data()
{
    QTest::addColumn<bool>("downloaded");
    QTest::newRow("both in the temporary directory") << false;
    QTest::newRow("both downloaded") << true;
}

void TestIniDownloadTaskSpecification::signatureOfAnotherFileStopsTheUpdate()
{
    QFETCH(bool, downloaded);
    const QString manifest = IniDownloadTaskSpecification::manifestName(1);
    // Swapping one name inside the signed manifest leaves the fixture's signature not matching
    // these bytes.
    const QByteArray forged = fixture(QStringLiteral("signed.ini")).replace("readme.txt", "evil.bin");
    if (downloaded) {
        // A container of other bytes made with the same tool as the fixture's, beside the fixture's signature.
        const QString packed = localPath(QStringLiteral("forged.ini._lzma2_"));
        QVERIFY(TestFiles::writeFile(localPath(QStringLiteral("forged.ini")), forged));
        QProcess pack;
        // The pack tool from the build's bin directory makes the container; it must exit with code
        // 0 within 30 s.
        pack.start(TestPaths::binDir() + QStringLiteral("/vtpatch"),
                   {QStringLiteral("pack"), localPath(QStringLiteral("forged.ini")), packed});
        QVERIFY(pack.waitForFinished(30000) && pack.exitCode() == 0);
        m_Env.server->setResponse(urlPath(manifest + "._lzma2_"),
                                  TestHttpServer::Response::ok(TestFiles::readFile(packed)));
        m_Env.server->setResponse(urlPath(manifest + ".sig"),
                                  TestHttpServer::Response::ok(fixture(QStringLiteral("signed.ini.sig"))));
    } else {
        QVERIFY(TestFiles::writeFile(localPath(manifest), forged));
        QVERIFY(TestFiles::writeFile(localPath(manifest + ".sig"), fixture(QStringLiteral("signed.ini.sig"))));
    }

    IniDownloadTaskSpecification task(m_Env.manager.get(), m_Config.get(), nullptr, 1);
    QSignalSpy finished(&task, &TaskSpecification::finished);
    QSignalSpy canceled(&task, &TaskSpecification::canceled);
    QSignalSpy messages(&task, &TaskSpecification::message);
    QSignalSpy errors(&task, &TaskSpecification::error);
    task.execute();
    // The failure ends the task through canceled; the short wait shows that no finished signal
    // follows.
    QTRY_COMPARE_WITH_TIMEOUT(canceled.count(), 1, 20000);
    QTest::qWait(50);
    QCOMPARE(finished.count() + canceled.count(), 1);
    QCOMPARE(task.taskState(), int(TASK_FAILED));
    const QStringList lines = DownloadTestEnv::texts(messages);
    QCOMPARE(lines.mid(lines.size() - 2),
             QStringList({QStringLiteral("Signature check failed for %1").arg(localPath(manifest)),
                          QStringLiteral("Could not verify the product ini file. Aborting")}));
    // The failure is reported in messages only, not through error.
    QVERIFY(errors.isEmpty());
    // Nothing more was fetched, and the next run fetches the manifest afresh instead of failing on it.
    QCOMPARE(m_Env.server->totalRequests(), downloaded ? 2 : 0);
    QVERIFY(!QFile::exists(localPath(manifest)));
    QVERIFY(!QFile::exists(localPath(manifest + ".sig")));
    QVERIFY(!QFile::exists(localPath(manifest + "._lzma2_")));
}

void TestIniDownloadTaskSpecification::failedDownloadFailsTheTask()
{
    const QString manifest = IniDownloadTaskSpecification::manifestName(1);
    // The manifest container answers 404.
    m_Env.server->setResponse(urlPath(manifest + "._lzma2_"), TestHttpServer::Response::withStatus(404));

    IniDownloadTaskSpecification task(m_Env.manager.get(), m_Config.get(), nullptr, 1);
    QSignalSpy canceled(&task, &TaskSpecification::canceled);
    QSignalSpy messages(&task, &TaskSpecification::message);
    task.execute();
    QTRY_COMPARE_WITH_TIMEOUT(canceled.count(), 1, 20000);
    QCOMPARE(task.taskState(), int(TASK_FAILED));
    // The last message names the container that could not be fetched.
    QCOMPARE(DownloadTestEnv::texts(messages).last(), QStringLiteral("Unable to download %1._lzma2_").arg(manifest));
    // Later steps never ran: no signature was asked for.
    QCOMPARE(m_Env.server->requestCount(urlPath(manifest + ".sig")), 0);
}

QTEST_GUILESS_MAIN(TestIniDownloadTaskSpecification)
#include "tst_inidownloadtaskspecification.moc"
