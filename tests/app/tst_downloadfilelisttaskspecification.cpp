/*
 * Drives DownloadFileListTaskSpecification against the local HTTP server and temp directory of
 * DownloadTestEnv. init starts the environment and a Configuration that points at that directory,
 * and addFile appends a DownloadEntry to m_Downloads and usually serves its body. makeList builds
 * the list task over those entries, together with spies on its finished, canceled and message
 * signals, and cleanup tears all of this down. The tests cover parallel streams, signature
 * failures, resumed transfers, directory errors and the reported byte totals.
 */
#include "configuration.h"
#include "downloadfilelisttaskspecification.h"
#include "downloadfiletaskspecification.h"
#include "downloadtaskspecification.h"
#include "testfiles.h"
#include "downloadtestenv.h"

#include <QDir>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

namespace {
// Used both for the version in the configuration and in every served URL path, so the paths the
// task requests match the ones set on the server.
const int Version = 12;

// Snapshot from DownloadTestEnv::poll, whose done, total and downloading fields the tests read.
typedef DownloadTestEnv::Status Poll;
} // namespace

class TestDownloadFileListTaskSpecification : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void emptyListFinishesAtOnce();
    void filesArriveInTheirDirectories();
    void sevenFilesWithSixStreams();
    void corruptedFileFailsTheList();
    void cutTransferIsContinued_data();
    void cutTransferIsContinued();
    void interruptedRunIsContinuedByTheNext();
    void directoryThatCannotBeMadeFailsFirst();
    void totalIsThePlannedSize();

private:
    // Adds an entry for a file with this body, served at its URL unless told otherwise.
    DownloadEntry addFile(const QString &name, const QByteArray &body, bool serve = true);
    // The server path of an entry is its section and delivered name under the version, the same
    // path the list task is expected to request.
    QString urlPath(const DownloadEntry &entry) const
    {
        return DownloadTestEnv::urlPath(Version, entry.section + QLatin1Char('/') + entry.deliveredName);
    }
    QString localPath(const QString &name) const { return m_Env.dir->filePath(name); }
    DownloadFileListTaskSpecification *makeList();
    void waitForEnd();
    Poll poll();

    DownloadTestEnv m_Env;
    std::unique_ptr<Configuration> m_Config;
    // The list task reads this list through a pointer, so entries added after makeList still count
    // when it runs.
    DownloadList m_Downloads;
    std::unique_ptr<DownloadFileListTaskSpecification> m_List;
    // makeList recreates these for each new list task, so their counts cover only that task.
    std::unique_ptr<QSignalSpy> m_Finished, m_Canceled, m_Messages;
};

void TestDownloadFileListTaskSpecification::initTestCase()
{
    // Sets a zero retry delay unit once for the whole test case, so repeated requests, such as the
    // five for the corrupted file, follow each other without a delay.
    DownloadTaskSpecification::setRetryDelayUnit(0);
}

void TestDownloadFileListTaskSpecification::init()
{
    QVERIFY(m_Env.start());
    m_Config.reset(new Configuration);
    // Downloaded files and their .part files land in the test directory, where localPath finds
    // them.
    m_Config->m_TempDir = m_Env.dir->path();
    m_Config->m_VersionNumber = Version;
    // Each test starts from an empty entry list.
    m_Downloads.clear();
}

void TestDownloadFileListTaskSpecification::cleanup()
{
    m_Finished.reset();
    m_Canceled.reset();
    m_Messages.reset();
    m_List.reset();
    m_Config.reset();
    m_Env.stop();
}

DownloadEntry TestDownloadFileListTaskSpecification::addFile(const QString &name, const QByteArray &body, bool serve)
{
    // The entry gets section "c" plus the SHA-512 hex and size of the body; the hash is taken now,
    // so a body changed afterwards no longer matches it.
    const DownloadEntry entry{QStringLiteral("c"), name, TestFiles::sha512Hex(body), quint64(body.size())};
    m_Downloads.append(entry);
    if (serve)
        m_Env.server->setResponse(urlPath(entry), TestHttpServer::Response::ok(body));
    return entry;
}

DownloadFileListTaskSpecification *TestDownloadFileListTaskSpecification::makeList()
{
    m_List.reset(
        new DownloadFileListTaskSpecification(&m_Downloads, m_Env.manager.get(), m_Config.get(), nullptr, 0.4));
    // The spies are made after the task and before execute, so they record the signals of this
    // task alone.
    m_Finished.reset(new QSignalSpy(m_List.get(), &TaskSpecification::finished));
    m_Canceled.reset(new QSignalSpy(m_List.get(), &TaskSpecification::canceled));
    m_Messages.reset(new QSignalSpy(m_List.get(), &TaskSpecification::message));
    return m_List.get();
}

void TestDownloadFileListTaskSpecification::waitForEnd()
{
    // Returns once either finished or canceled has been emitted.
    DownloadTestEnv::waitForOneEnd(*m_Finished, *m_Canceled);
}

Poll TestDownloadFileListTaskSpecification::poll()
{
    return DownloadTestEnv::poll(m_List.get());
}

void TestDownloadFileListTaskSpecification::emptyListFinishesAtOnce()
{
    // An empty list finishes inside execute itself, so the counts hold without any waiting.
    makeList()->execute();
    QCOMPARE(m_Finished->count(), 1);
    QCOMPARE(m_List->taskState(), int(TASK_FINISHED));
    QCOMPARE(DownloadTestEnv::texts(*m_Messages), QStringList{"No downloads needed"});
    QCOMPARE(m_List->progress(), 0.4);
}

void TestDownloadFileListTaskSpecification::filesArriveInTheirDirectories()
{
    // The list is read when the task runs, not when it is built.
    makeList();
    const QByteArray a = TestFiles::randomBytes(70000, 1);
    const QByteArray b = TestFiles::randomBytes(1000, 2);
    const QByteArray c = TestFiles::randomBytes(0, 3);
    addFile(QStringLiteral("root.bin"), a);
    addFile(QStringLiteral("lib/deep/x.so"), b);
    addFile(QStringLiteral("lib/empty"), c);
    m_List->execute();
    waitForEnd();

    QCOMPARE(m_Finished->count(), 1);
    QCOMPARE(m_List->progress(), 0.4);
    QCOMPARE(TestFiles::readFile(localPath(QStringLiteral("root.bin"))), a);
    QCOMPARE(TestFiles::readFile(localPath(QStringLiteral("lib/deep/x.so"))), b);
    // A zero-byte entry still yields a regular file.
    QVERIFY(QFileInfo(localPath(QStringLiteral("lib/empty"))).isFile());
    QCOMPARE(DownloadTestEnv::texts(*m_Messages).first(), QStringLiteral("Downloading files"));
    QVERIFY(DownloadTestEnv::texts(*m_Messages).contains(QStringLiteral("Downloading c/lib/deep/x.so finished")));
    // Only the subdirectory and the empty file remain under lib, so no .part file is left behind.
    QCOMPARE(QDir(localPath(QStringLiteral("lib"))).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             QStringList({"deep", "empty"}));
    const Poll p = poll();
    // 70000 + 1000 + 0 bytes.
    QCOMPARE(p.done, quint64(71000));
    QCOMPARE(p.total, quint64(71000));
}

void TestDownloadFileListTaskSpecification::sevenFilesWithSixStreams()
{
    // Six transfers hang half way, the first ends slowly: the seventh starts only after the first file
    // task ended, while the other five still run.
    QList<DownloadEntry> entries;
    for (int i = 0; i < 7; ++i) {
        const QByteArray body = TestFiles::randomBytes(20000, quint32(i));
        entries << addFile(QStringLiteral("f%1.bin").arg(i), body, false);
        // On the first response, file 0 is sent in ten 2000-byte chunks 20 ms apart, files 1 to 5
        // stall after 10000 bytes, and file 6 is sent whole. A second request gets the full body.
        TestHttpServer::Response first = TestHttpServer::Response::ok(body);
        if (i == 0) {
            first.chunkSize = 2000;
            first.chunkDelayMs = 20;
        } else if (i < 6) {
            first.stallAfter = 10000;
        }
        m_Env.server->setResponses(urlPath(entries.last()), {first, TestHttpServer::Response::ok(body)});
    }
    // The scenario relies on the default configuration allowing six streams.
    QCOMPARE(m_Config->m_Streams, 6);
    makeList();

    QStringList statesAtSeventh;
    int runningAtSixth = -1;
    // On each request received, the states of all subtasks are sampled; the running count is kept
    // at the sixth request and the full list at the seventh.
    connect(m_Env.server.get(), &TestHttpServer::requestReceived, this, [&](const QString &) {
        QStringList states;
        for (const TaskSpecification *task : m_List->subtasks())
            states << QString::number(task->taskState());
        if (m_Env.server->totalRequests() == 6)
            runningAtSixth = states.count(QString::number(TASK_RUNNING));
        if (m_Env.server->totalRequests() == 7)
            statesAtSeventh = states;
    });
    m_List->execute();
    QCOMPARE(m_List->maxParallel(), 6);
    // The seventh request can only come after the slow first file has ended, because the other
    // five keep hanging.
    QTRY_COMPARE_WITH_TIMEOUT(m_Env.server->totalRequests(), 7, 20000);
    QCOMPARE(runningAtSixth, 6);
    QCOMPARE(m_Env.server->requestCount(urlPath(entries.last())), 1);
    // Subtask 0 has ended (state 2), while the six others, the new seventh included, all share
    // state 1.
    QCOMPARE(statesAtSeventh, QStringList({"2", "1", "1", "1", "1", "1", "1"}));

    // The hanging transfers break off and are fetched again.
    m_Env.server->closeAllConnections();
    // After the connections close, the five stalled files are requested again and get the full
    // second response, so the whole list finishes.
    waitForEnd();
    QCOMPARE(m_Finished->count(), 1);
    for (const DownloadEntry &entry : qAsConst(entries))
        QVERIFY(QFile::exists(localPath(entry.deliveredName)));
}

void TestDownloadFileListTaskSpecification::corruptedFileFailsTheList()
{
    const QByteArray good = TestFiles::randomBytes(30000, 4);
    QByteArray bad = TestFiles::randomBytes(30000, 5);
    addFile(QStringLiteral("good.bin"), good);
    const DownloadEntry entry = addFile(QStringLiteral("bad.bin"), bad, false);
    // The byte is flipped after addFile took the hash, so the served body never matches its
    // signature.
    bad[29999] = char(bad[29999] ^ 1);
    m_Env.server->setResponse(urlPath(entry), TestHttpServer::Response::ok(bad));
    // A single stream keeps the two files from running side by side.
    m_Config->m_Streams = 1;

    makeList()->execute();
    waitForEnd();

    QCOMPARE(m_List->taskState(), int(TASK_FAILED));
    // The file is tried five times, each attempt ending in a signature check failure, before the
    // list fails.
    QCOMPARE(m_Env.server->requestCount(urlPath(entry)), 5);
    const QStringList lines = DownloadTestEnv::texts(*m_Messages);
    QCOMPARE(lines.count(QStringLiteral("Signature check failed for %1").arg(localPath(QStringLiteral("bad.bin")))), 5);
    QCOMPARE(lines.last(), QStringLiteral("Unable to download c/bad.bin"));
    // Neither the final file nor its .part file is kept after the failure.
    QVERIFY(!QFile::exists(localPath(QStringLiteral("bad.bin"))));
    QVERIFY(!QFile::exists(localPath(QStringLiteral("bad.bin.part"))));
    // What was fetched before the failure stays for the next run.
    QCOMPARE(TestFiles::readFile(localPath(QStringLiteral("good.bin"))), good);
}

void TestDownloadFileListTaskSpecification::cutTransferIsContinued_data()
{
    QTest::addColumn<bool>("honourRange");
    QTest::newRow("server answers the range") << true;
    QTest::newRow("server ignores the range") << false;
}

void TestDownloadFileListTaskSpecification::cutTransferIsContinued()
{
    QFETCH(bool, honourRange);
    const QByteArray body = TestFiles::randomBytes(500000, 6);
    const DownloadEntry entry = addFile(QStringLiteral("big.bin"), body, false);
    TestHttpServer::Response cut = TestHttpServer::Response::ok(body);
    // The first response ends after 300000 of the 500000 bytes.
    cut.cutAfter = 300000; // 60%
    TestHttpServer::Response rest = TestHttpServer::Response::ok(body);
    rest.honourRange = honourRange;
    m_Env.server->setResponses(urlPath(entry), {cut, rest});

    makeList()->execute();
    waitForEnd();

    QCOMPARE(m_Finished->count(), 1);
    QCOMPARE(TestFiles::readFile(localPath(entry.deliveredName)), body);
    QVERIFY(!QFile::exists(localPath(entry.deliveredName) + ".part"));
    QCOMPARE(m_Env.server->requestCount(urlPath(entry)), 2);
    // The second request resumes from the byte count already on disk.
    QVERIFY(m_Env.server->lastRequestHeader(urlPath(entry)).contains("Range: bytes=300000-\r\n"));
    // If the range is honoured, the server sends 300000 + 200000 = 500000 bytes in all. If it is
    // ignored, the server sends the whole body again, 800000 in all, and the task must still end
    // with the right file.
    QCOMPARE(m_Env.server->bytesSent(urlPath(entry)), qint64(honourRange ? body.size() : 300000 + body.size()));
}

void TestDownloadFileListTaskSpecification::interruptedRunIsContinuedByTheNext()
{
    const QByteArray body = TestFiles::randomBytes(400000, 7);
    const DownloadEntry entry = addFile(QStringLiteral("lib/big.bin"), body, false);
    TestHttpServer::Response stalled = TestHttpServer::Response::ok(body);
    stalled.stallAfter = 240000;
    m_Env.server->setResponse(urlPath(entry), stalled);

    // The first run is given up half way, as when the user aborts the update.
    makeList()->execute();
    // Waits until the stalled transfer has reported its 240000 bytes.
    QTRY_COMPARE_WITH_TIMEOUT(poll().done, quint64(240000), 20000);
    m_List->cancel();
    QCOMPARE(m_List->taskState(), int(TASK_CANCELED));
    // Cancelling leaves only the .part file, holding the bytes received so far.
    QVERIFY(!QFile::exists(localPath(entry.deliveredName)));
    QCOMPARE(QFileInfo(localPath(entry.deliveredName) + ".part").size(), qint64(240000));

    // The next run of the session (a new process: new tasks) asks for the rest only.
    m_Env.server->closeAllConnections();
    // The second list task, made anew by makeList, finds the .part file on disk.
    TestHttpServer::Response rest = TestHttpServer::Response::ok(body);
    rest.honourRange = true;
    m_Env.server->setResponse(urlPath(entry), rest);
    makeList()->execute();
    waitForEnd();
    QCOMPARE(m_Finished->count(), 1);
    QCOMPARE(TestFiles::readFile(localPath(entry.deliveredName)), body);
    QVERIFY(!QFile::exists(localPath(entry.deliveredName) + ".part"));
    // 240000 bytes from the first run plus 160000 requested now make 400000 sent in all, the body
    // size.
    QVERIFY(m_Env.server->lastRequestHeader(urlPath(entry)).contains("Range: bytes=240000-\r\n"));
    QCOMPARE(m_Env.server->bytesSent(urlPath(entry)), qint64(body.size()));
}

void TestDownloadFileListTaskSpecification::directoryThatCannotBeMadeFailsFirst()
{
    addFile(QStringLiteral("ok/a.bin"), "a");
    addFile(QStringLiteral("blocked/sub/b.bin"), "b");
    // A plain file named blocked makes blocked/sub impossible to create.
    QVERIFY(TestFiles::writeFile(localPath(QStringLiteral("blocked")), "a file where a directory should be"));

    makeList()->execute();
    // The failure arrives through canceled inside execute, with a single message carrying the
    // canonical form of the temp path.
    QCOMPARE(m_Canceled->count(), 1);
    QCOMPARE(m_List->taskState(), int(TASK_FAILED));
    QCOMPARE(DownloadTestEnv::texts(*m_Messages),
             QStringList{
                 QStringLiteral("Could not create dir %1/blocked/sub").arg(QDir(m_Env.dir->path()).canonicalPath())});
    // A short wait gives any transfer a chance to start; none may start, not even the one for
    // ok/a.bin.
    QTest::qWait(20);
    QCOMPARE(m_Env.server->totalRequests(), 0);
}

void TestDownloadFileListTaskSpecification::totalIsThePlannedSize()
{
    for (int i = 0; i < 3; ++i) {
        const DownloadEntry entry =
            addFile(QStringLiteral("s%1").arg(i), TestFiles::randomBytes(1000 * (i + 1), 9), false);
        TestHttpServer::Response silent;
        // With silent responses, the test expects the transfers to still be downloading when
        // polled.
        silent.silent = true;
        m_Env.server->setResponse(urlPath(entry), silent);
    }
    makeList();
    // The plan exists only once execute has read the entries.
    QCOMPARE(m_List->plannedBytes(), quint64(0));
    m_List->execute();
    QCOMPARE(m_List->plannedBytes(), quint64(6000));
    Poll p = poll();
    QCOMPARE(p.total, quint64(6000));
    QCOMPARE(p.done, quint64(0));
    QTRY_COMPARE(m_Env.server->totalRequests(), 3);
    p = poll();
    QCOMPARE(p.total, quint64(6000));
    QVERIFY(p.downloading);

    // reset drops the planned total and the subtasks again.
    m_List->reset();
    QCOMPARE(m_List->plannedBytes(), quint64(0));
    QVERIFY(m_List->subtasks().isEmpty());
}

QTEST_GUILESS_MAIN(TestDownloadFileListTaskSpecification)
#include "tst_downloadfilelisttaskspecification.moc"
