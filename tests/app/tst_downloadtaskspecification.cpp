/*
 * Exercises DownloadTaskSpecification against a local test HTTP server. Each test scripts one or
 * more responses for a single URL path, builds a task through makeTask(), calls execute(), and
 * waits for exactly one finished or canceled signal. It then checks the signals, the message
 * texts, the request counts and headers, and the files on disk. init() starts the environment
 * before every test, and cleanup() releases the spies, deletes the task and stops the server.
 * Retry waits are zero for the whole case, so failed attempts follow at once; poll() is called
 * only where a test means to feed the task's stall count.
 */
#include "downloadtaskspecification.h"
#include "downloadtestenv.h"
#include "testfiles.h"
#include "testhttpserver.h"

#include <QFile>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

namespace {
// Goes into the request path next to ServerPath, which gives UrlPath; the header check in
// downloadsBody() expects exactly that path.
const int Version = 7;
const QString ServerPath = QStringLiteral("data/file.bin");
const QString UrlPath = QStringLiteral("/base/7/data/file.bin");

// Byte i depends only on i, so makeBody(n) is a prefix of makeBody(m) for any m > n, and a shifted
// or truncated copy fails a comparison. For example, byte 1 is 7 and byte 251 is (1757 + 1) & 0xff
// = 222.
QByteArray makeBody(int size)
{
    // Uninitialized is enough because the loop writes every byte.
    QByteArray body(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        body[i] = char((i * 7 + i / 251) & 0xff);
    return body;
}

// Snapshot of what one poll of the task reports: bytes done, total, speed, and whether it still
// counts as downloading.
typedef DownloadTestEnv::Status Poll;
} // namespace

class TestDownloadTaskSpecification : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void downloadsBody_data();
    void downloadsBody();
    void statusOtherThan200Fails_data();
    void statusOtherThan200Fails();
    void brokenTransferIsRetriedFromByteZero_data();
    void brokenTransferIsRetriedFromByteZero();
    void stallTimesOutAtSixteenthPoll();
    void figuresAndSpeed();
    void slowTransferIsNotAStall();
    void endingRunKeepsPartialFile_data();
    void endingRunKeepsPartialFile();
    void cancelFromProgressHandler();
    void oversizeBodyIsCutAndRetried_data();
    void oversizeBodyIsCutAndRetried();
    void oversizeEveryTimeFails();
    void resetGivesFiveNewAttempts();
    void digestMismatchIsRetried();
    void uncreatableTargetFailsAtOnce();
    void retryContinuesPartialFile_data();
    void retryContinuesPartialFile();
    void partOfEarlierRunIsContinued_data();
    void partOfEarlierRunIsContinued();
    void rangeNotSatisfiableStartsOver();
    void retriesBackOff();

private:
    // Builds the task for the current server and temporary directory.
    DownloadTaskSpecification *makeTask(qint64 expectedSize);
    // Returns once either the finished or the canceled spy has recorded a signal.
    void waitForEnd();
    // Runs a task for body (with its digest when withDigest) and checks that body arrived whole in the
    // given number of requests, with no partial file left.
    void downloadIntact(const QByteArray &body, bool withDigest, int requests);
    // Every call counts as one poll for the task's stall rule and closes the window that speed is
    // measured over, so extra calls change later results.
    Poll poll();
    QString target() const { return m_Env.dir->filePath(QStringLiteral("file.bin")); }
    QString part() const { return target() + QStringLiteral(".part"); }

    DownloadTestEnv m_Env;
    DownloadTaskSpecification *m_Task = nullptr;
    // Created by makeTask() right after the task, so no signal from execute() is missed; tests
    // that build their own task leave these empty.
    std::unique_ptr<QSignalSpy> m_Finished, m_Canceled, m_Messages, m_Errors;
};

void TestDownloadTaskSpecification::initTestCase()
{
    // Retries follow at once; retriesBackOff() looks at the real waits.
    DownloadTaskSpecification::setRetryDelayUnit(0);
}

void TestDownloadTaskSpecification::init()
{
    QVERIFY(m_Env.start());
}

void TestDownloadTaskSpecification::cleanup()
{
    // The spies are released before the task they watch is deleted.
    m_Finished.reset();
    m_Canceled.reset();
    m_Messages.reset();
    m_Errors.reset();
    delete m_Task;
    m_Task = nullptr;
    m_Env.stop();
}

DownloadTaskSpecification *TestDownloadTaskSpecification::makeTask(qint64 expectedSize)
{
    // No parent, and weight 0.5: a finished task reports progress 0.5, which is why the tests
    // compare progress against fractions of 0.5.
    m_Task =
        new DownloadTaskSpecification(m_Env.manager.get(), ServerPath, Version, target(), expectedSize, nullptr, 0.5);
    m_Finished.reset(new QSignalSpy(m_Task, &TaskSpecification::finished));
    m_Canceled.reset(new QSignalSpy(m_Task, &TaskSpecification::canceled));
    m_Messages.reset(new QSignalSpy(m_Task, &TaskSpecification::message));
    m_Errors.reset(new QSignalSpy(m_Task, &TaskSpecification::error));
    return m_Task;
}

void TestDownloadTaskSpecification::waitForEnd()
{
    DownloadTestEnv::waitForOneEnd(*m_Finished, *m_Canceled);
}

void TestDownloadTaskSpecification::downloadIntact(const QByteArray &body, bool withDigest, int requests)
{
    makeTask(body.size());
    if (withDigest)
        m_Task->setExpectedSha512(TestFiles::sha512Hex(body));
    m_Task->execute();
    waitForEnd();
    QCOMPARE(m_Finished->count(), 1);
    QCOMPARE(m_Env.server->requestCount(UrlPath), requests);
    QCOMPARE(TestFiles::readFile(target()), body);
    QVERIFY(!QFile::exists(part()));
}

Poll TestDownloadTaskSpecification::poll()
{
    return DownloadTestEnv::poll(m_Task);
}

void TestDownloadTaskSpecification::downloadsBody_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("sendLength");
    QTest::addColumn<qint64>("expectedSize");

    // An expected size of -1 means the size is not known in advance; the last row checks that an
    // empty body still finishes.
    QTest::newRow("length, size unknown") << 100000 << true << qint64(-1);
    QTest::newRow("no length, size unknown") << 100000 << false << qint64(-1);
    QTest::newRow("no length, size known") << 100000 << false << qint64(100000);
    QTest::newRow("length, size known") << 5000 << true << qint64(5000);
    QTest::newRow("empty body") << 0 << true << qint64(0);
}

void TestDownloadTaskSpecification::downloadsBody()
{
    QFETCH(int, size);
    QFETCH(bool, sendLength);
    QFETCH(qint64, expectedSize);

    const QByteArray body = makeBody(size);
    TestHttpServer::Response response = TestHttpServer::Response::ok(body);
    // -1 lets the server announce the body's length; -2 sends no length at all.
    response.contentLength = sendLength ? -1 : -2;
    response.chunkSize = 7000; // several pieces, so progress is seen on the way
    m_Env.server->setResponse(UrlPath, response);

    makeTask(expectedSize);
    QSignalSpy progress(m_Task, &TaskSpecification::updateProgress);
    m_Task->execute();
    // execute() returns while the transfer is still under way; the result comes only through
    // signals.
    QCOMPARE(m_Task->taskState(), int(TASK_RUNNING));
    waitForEnd();

    QCOMPARE(m_Finished->count(), 1);
    QCOMPARE(m_Task->taskState(), int(TASK_FINISHED));
    // After success the progress equals the task's weight.
    QCOMPARE(m_Task->progress(), 0.5);
    QCOMPARE(DownloadTestEnv::texts(*m_Messages), QStringList({QStringLiteral("Downloading data/file.bin"),
                                                               QStringLiteral("Downloading data/file.bin finished")}));
    QVERIFY(m_Errors->isEmpty());
    QFile file(target());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), body);
    QCOMPARE(m_Env.server->requestCount(UrlPath), 1);
    QVERIFY(m_Env.server->lastRequestHeader(UrlPath).startsWith("GET /base/7/data/file.bin HTTP/1.1\r\n"));

    // Without any total, progress stays 0 until the end reports the full weight.
    QVERIFY(!progress.isEmpty());
    // In every row the last report is the full weight, even for the empty body.
    QCOMPARE(progress.last().at(0).toReal(), 0.5);
    if (!sendLength && expectedSize < 0) {
        for (int i = 0; i + 1 < progress.size(); ++i)
            QCOMPARE(progress.at(i).at(0).toReal(), 0.0);
    }

    // The total is the known size, or the length the transfer reported.
    const Poll p = poll();
    QCOMPARE(p.done, quint64(size));
    QCOMPARE(p.total, quint64(size));
    // This is the first poll since the start, so speed counts every byte, and speed equals size.
    QCOMPARE(p.speed, quint64(size));
    QVERIFY(!p.downloading);
}

void TestDownloadTaskSpecification::statusOtherThan200Fails_data()
{
    QTest::addColumn<int>("status");
    QTest::newRow("404") << 404;
    QTest::newRow("301") << 301;
    QTest::newRow("302") << 302;
    QTest::newRow("500") << 500;
    // A 206 answers a request that asked for no range, so it is a failure like the others.
    QTest::newRow("206") << 206;
}

void TestDownloadTaskSpecification::statusOtherThan200Fails()
{
    QFETCH(int, status);
    // Redirect rows point at /elsewhere, and the later check that it got no request shows the task
    // does not follow redirects.
    TestHttpServer::Response response =
        (status == 301 || status == 302)
            ? TestHttpServer::Response::redirect(status, m_Env.server->baseUrl() + QStringLiteral("/elsewhere"))
            : TestHttpServer::Response::withStatus(status, "a body that must not be saved");
    m_Env.server->setResponse(UrlPath, response);
    m_Env.server->setResponse(QStringLiteral("/elsewhere"), TestHttpServer::Response::ok("followed"));

    makeTask(-1)->execute();
    waitForEnd();

    QCOMPARE(m_Canceled->count(), 1);
    QCOMPARE(m_Task->taskState(), int(TASK_FAILED));
    const QString returned = QStringLiteral("data/file.bin returned %1").arg(status);
    // One start message, one "returned" reason for each of five attempts, then the failure
    // message: five attempts, then the task gives up.
    QCOMPARE(DownloadTestEnv::texts(*m_Messages),
             QStringList({QStringLiteral("Downloading data/file.bin"), returned, returned, returned, returned, returned,
                          QStringLiteral("Unable to download data/file.bin")}));
    QVERIFY(m_Errors->isEmpty());
    QCOMPARE(m_Env.server->requestCount(UrlPath), 5);
    QCOMPARE(m_Env.server->requestCount(QStringLiteral("/elsewhere")), 0);
    // The error body is never written to the target.
    QVERIFY(!QFile::exists(target()));
}

void TestDownloadTaskSpecification::brokenTransferIsRetriedFromByteZero_data()
{
    QTest::addColumn<int>("failures");
    QTest::addColumn<bool>("lieAboutLength");
    QTest::newRow("cut once") << 1 << false;
    QTest::newRow("cut four times, fifth succeeds") << 4 << false;
    // The server announces 300000 bytes but sends only 120000, so the body ends early without the
    // connection being cut mid-send.
    QTest::newRow("length larger than the body") << 2 << true;
}

void TestDownloadTaskSpecification::brokenTransferIsRetriedFromByteZero()
{
    QFETCH(int, failures);
    QFETCH(bool, lieAboutLength);

    const QByteArray body = makeBody(300000);
    QList<TestHttpServer::Response> responses;
    for (int i = 0; i < failures; ++i) {
        TestHttpServer::Response broken = TestHttpServer::Response::ok(body);
        if (lieAboutLength) {
            broken.body = body.left(120000);
            broken.contentLength = body.size();
        } else {
            // The connection is dropped after 120000 bytes of the announced 300000.
            broken.cutAfter = 120000;
        }
        responses << broken;
    }
    responses << TestHttpServer::Response::ok(body);
    m_Env.server->setResponses(UrlPath, responses);

    makeTask(-1)->execute();
    waitForEnd();

    QCOMPARE(m_Finished->count(), 1);
    // Each broken attempt costs one request and the last succeeds; four cuts use all five
    // attempts.
    QCOMPARE(m_Env.server->requestCount(UrlPath), failures + 1);
    QFile file(target());
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The size matches exactly, so none of the 120000 bytes from a broken attempt stayed in front
    // of the good copy.
    QCOMPARE(file.size(), qint64(body.size()));
    QVERIFY(file.readAll() == body);
    // The start message, one reason per broken attempt, the end message.
    QCOMPARE(m_Messages->count(), failures + 2);
    QCOMPARE(poll().done, quint64(body.size()));
}

void TestDownloadTaskSpecification::stallTimesOutAtSixteenthPoll()
{
    const QByteArray body = makeBody(50000);
    TestHttpServer::Response stalled = TestHttpServer::Response::ok(body);
    // The server sends 20000 bytes and then keeps the connection open without sending more.
    stalled.stallAfter = 20000;
    m_Env.server->setResponses(UrlPath, {stalled, TestHttpServer::Response::ok(body)});

    makeTask(body.size())->execute();
    // Wait through the progress, not through polls: a poll is what counts towards the stall.
    QTRY_COMPARE(m_Task->progress(), 0.5 * 20000 / 50000);

    // Fifteen polls without new data still count as downloading and keep the first attempt and its
    // single request alive.
    for (int i = 1; i <= 15; ++i) {
        const Poll p = poll();
        QVERIFY2(p.downloading, qPrintable(QStringLiteral("poll %1").arg(i)));
        QCOMPARE(p.done, quint64(20000));
    }
    QCOMPARE(m_Messages->count(), 1);
    QCOMPARE(m_Env.server->requestCount(UrlPath), 1);

    QSignalSpy progress(m_Task, &TaskSpecification::updateProgress);
    // The sixteenth poll in a row without data ends the attempt.
    const Poll sixteenth = poll();
    QVERIFY(!sixteenth.downloading);
    QCOMPARE(DownloadTestEnv::texts(*m_Messages).at(1), QStringLiteral("file data/file.bin timed out"));
    // The timed-out attempt is dropped and the next one starts from byte 0.
    QVERIFY(!progress.isEmpty());
    // The first report after the timeout is 0, because the retry starts from byte 0.
    QCOMPARE(progress.first().at(0).toReal(), 0.0);

    waitForEnd();
    QCOMPARE(m_Finished->count(), 1);
    QCOMPARE(m_Env.server->requestCount(UrlPath), 2);
    QFile file(target());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(file.readAll() == body);
}

void TestDownloadTaskSpecification::figuresAndSpeed()
{
    const QByteArray body = makeBody(10000);
    TestHttpServer::Response stalled = TestHttpServer::Response::ok(body);
    stalled.stallAfter = 3000;
    m_Env.server->setResponses(UrlPath, {stalled, TestHttpServer::Response::ok(body)});

    makeTask(body.size())->execute();
    // Waits until 3000 of 10000 bytes have arrived, which is progress 0.5 * 0.3 = 0.15.
    QTRY_COMPARE(m_Task->progress(), 0.5 * 3000 / 10000);

    Poll p = poll();
    QCOMPARE(p.done, quint64(3000));
    QCOMPARE(p.total, quint64(10000));
    // This is the first poll, so speed is all 3000 bytes since the start.
    QCOMPARE(p.speed, quint64(3000));
    QVERIFY(p.downloading);
    // Speed counts the bytes since the previous poll.
    p = poll();
    QCOMPARE(p.done, quint64(3000));
    QCOMPARE(p.speed, quint64(0));
    QVERIFY(p.downloading);

    // The server drops the stalled connection before the announced length: a failed attempt, retried.
    m_Env.server->closeAllConnections();
    waitForEnd();
    QCOMPARE(m_Finished->count(), 1);
    QCOMPARE(m_Env.server->requestCount(UrlPath), 2);
    p = poll();
    QCOMPARE(p.done, quint64(10000));
    QCOMPARE(p.total, quint64(10000));
    // The retry's 10000 bytes count as new since the last poll, so speed is the whole body.
    QCOMPARE(p.speed, quint64(10000));
    QVERIFY(!p.downloading);
    // A finished download keeps reporting its bytes, so a list's done figure does not fall back.
    p = poll();
    QCOMPARE(p.done, quint64(10000));
    QCOMPARE(p.speed, quint64(0));
}

void TestDownloadTaskSpecification::slowTransferIsNotAStall()
{
    // Every piece of data resets the stall count: many more than sixteen polls in all, never sixteen in
    // a row without data, so the slow transfer finishes on its first attempt.
    const QByteArray body = makeBody(24000);
    TestHttpServer::Response slow = TestHttpServer::Response::ok(body);
    // 24 pieces of 1000 bytes, each sent 10 ms after the one before.
    slow.chunkSize = 1000;
    slow.chunkDelayMs = 10;
    m_Env.server->setResponse(UrlPath, slow);

    makeTask(body.size());
    int polls = 0;
    // Ten polls per progress signal: two signals without fresh data between them would pass
    // sixteen polls and time out, so finishing on one request proves the data resets the count.
    connect(m_Task, &TaskSpecification::updateProgress, this, [this, &polls] {
        // Signals that come after the run has ended must not poll.
        if (m_Task->taskState() != TASK_RUNNING)
            return;
        for (int i = 0; i < 10; ++i, ++polls)
            poll();
    });
    m_Task->execute();
    waitForEnd();
    QCOMPARE(m_Finished->count(), 1);
    // More than 48 polls shows that far more than sixteen polls happened in all.
    QVERIFY2(polls > 16 * 3, qPrintable(QString::number(polls)));
    QCOMPARE(m_Env.server->requestCount(UrlPath), 1);
    QVERIFY(!DownloadTestEnv::texts(*m_Messages).contains(QStringLiteral("file data/file.bin timed out")));
}

void TestDownloadTaskSpecification::endingRunKeepsPartialFile_data()
{
    QTest::addColumn<bool>("userCancel");
    QTest::newRow("cancel") << true;
    // In this row the task ends because another task reports it was cancelled, not because the
    // user cancelled it.
    QTest::newRow("sibling cancelled") << false;
}

void TestDownloadTaskSpecification::endingRunKeepsPartialFile()
{
    QFETCH(bool, userCancel);
    const QByteArray body = makeBody(100000);
    TestHttpServer::Response stalled = TestHttpServer::Response::ok(body);
    stalled.stallAfter = 40000;
    m_Env.server->setResponse(UrlPath, stalled);

    makeTask(100000)->execute();
    QTRY_COMPARE(m_Task->progress(), 0.5 * 40000 / 100000);

    if (userCancel) {
        // cancel() takes effect before it returns, and it adds no message.
        m_Task->cancel();
        QCOMPARE(m_Task->taskState(), int(TASK_CANCELED));
        QCOMPARE(m_Messages->count(), 1);
    } else {
        DownloadTaskSpecification sibling(m_Env.manager.get(), QStringLiteral("other"), Version, target() + ".other",
                                          -1, nullptr, 1);
        // The reaction is invoked by name through the meta-object system; it ends the run as
        // failed rather than canceled and adds an abort message.
        QVERIFY(QMetaObject::invokeMethod(m_Task, "onOtherTaskCancelled", Q_ARG(TaskSpecification *, &sibling)));
        QCOMPARE(m_Task->taskState(), int(TASK_FAILED));
        QCOMPARE(DownloadTestEnv::texts(*m_Messages).last(), QStringLiteral("Abort downloading data/file.bin"));
    }
    QCOMPARE(m_Canceled->count(), 1);
    // Ending the run drops the progress back to 0.
    QCOMPARE(m_Task->progress(), 0.0);
    // The target never exists half-written; what arrived waits for the next run.
    QVERIFY(!QFile::exists(target()));
    // The part file holds exactly the 40000 bytes that arrived, ready to be continued.
    QCOMPARE(TestFiles::readFile(part()), body.left(40000));
    // Nothing of the dropped transfer reaches the task afterwards.
    QTest::qWait(50);
    QCOMPARE(m_Canceled->count() + m_Finished->count(), 1);
    QCOMPARE(m_Env.server->requestCount(UrlPath), 1);
    QCOMPARE(TestFiles::readFile(part()), body.left(40000));
}

void TestDownloadTaskSpecification::cancelFromProgressHandler()
{
    // A parent may cancel while the task is still writing a piece (its progress signal comes from there).
    m_Env.server->setResponse(UrlPath, TestHttpServer::Response::ok(makeBody(200000)));
    makeTask(200000);
    // Cancels on the first progress above 0, while the task is inside its writing of a piece.
    connect(m_Task, &TaskSpecification::updateProgress, this, [this](qreal progress) {
        if (progress > 0 && m_Task->taskState() == TASK_RUNNING)
            m_Task->cancel();
    });
    m_Task->execute();
    waitForEnd();
    QCOMPARE(m_Canceled->count(), 1);
    QCOMPARE(m_Task->taskState(), int(TASK_CANCELED));
    QVERIFY(!QFile::exists(target()));
    QCOMPARE(m_Env.server->requestCount(UrlPath), 1);
}

void TestDownloadTaskSpecification::oversizeBodyIsCutAndRetried_data()
{
    QTest::addColumn<bool>("sendLength");
    QTest::newRow("announced length too large") << true;
    QTest::newRow("no length, body too long") << false;
}

void TestDownloadTaskSpecification::oversizeBodyIsCutAndRetried()
{
    QFETCH(bool, sendLength);
    const QByteArray body = makeBody(30000);
    // 30000 expected bytes followed by 200000 more.
    TestHttpServer::Response oversize = TestHttpServer::Response::ok(body + makeBody(200000));
    oversize.contentLength = sendLength ? -1 : -2;
    m_Env.server->setResponses(UrlPath, {oversize, TestHttpServer::Response::ok(body)});

    makeTask(body.size())->execute();
    // Connected before the event loop runs, so it records every progress report of both attempts.
    QSignalSpy progress(m_Task, &TaskSpecification::updateProgress);
    waitForEnd();

    QCOMPARE(m_Finished->count(), 1);
    QCOMPARE(m_Env.server->requestCount(UrlPath), 2);
    QVERIFY(DownloadTestEnv::texts(*m_Messages)
                .contains(QStringLiteral("data/file.bin is larger than the expected 30000 bytes")));
    QFile file(target());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(file.readAll() == body);
    // The progress never went past the full share, so no more than the expected bytes were written.
    for (const QList<QVariant> &args : progress)
        QVERIFY(args.at(0).toReal() <= 0.5);
}

void TestDownloadTaskSpecification::oversizeEveryTimeFails()
{
    TestHttpServer::Response oversize = TestHttpServer::Response::ok(makeBody(5000));
    oversize.contentLength = -2;
    m_Env.server->setResponse(UrlPath, oversize);

    // One byte over the expected size already counts as oversize, and every attempt is oversize,
    // so all five fail.
    makeTask(4999)->execute();
    waitForEnd();
    QCOMPARE(m_Task->taskState(), int(TASK_FAILED));
    QCOMPARE(m_Env.server->requestCount(UrlPath), 5);
    QCOMPARE(DownloadTestEnv::texts(*m_Messages).last(), QStringLiteral("Unable to download data/file.bin"));
    QVERIFY(!QFile::exists(target()));
}

void TestDownloadTaskSpecification::resetGivesFiveNewAttempts()
{
    m_Env.server->setResponse(UrlPath, TestHttpServer::Response::withStatus(404));
    makeTask(-1)->execute();
    waitForEnd();
    QCOMPARE(m_Env.server->requestCount(UrlPath), 5);

    // reset() returns the finished run to idle so that execute() can run it again.
    m_Task->reset();
    QCOMPARE(m_Task->taskState(), int(TASK_IDLE));
    // Cleared so that only the second run's signals remain.
    m_Canceled->clear();
    m_Env.server->setResponses(UrlPath,
                               {TestHttpServer::Response::withStatus(404), TestHttpServer::Response::withStatus(404),
                                TestHttpServer::Response::withStatus(404), TestHttpServer::Response::withStatus(404),
                                TestHttpServer::Response::withStatus(404), TestHttpServer::Response::withStatus(404),
                                TestHttpServer::Response::withStatus(404), TestHttpServer::Response::withStatus(404),
                                TestHttpServer::Response::withStatus(404), TestHttpServer::Response::ok("fine")});
    m_Task->execute();
    waitForEnd();
    QCOMPARE(m_Finished->count(), 1);
    QCOMPARE(m_Env.server->requestCount(UrlPath), 10);
}

void TestDownloadTaskSpecification::digestMismatchIsRetried()
{
    const QByteArray body = makeBody(40000);
    QByteArray damaged = body;
    // One bit flipped in byte 12345: same size and same length, so only the digest can catch it.
    damaged[12345] = char(damaged[12345] ^ 1);
    m_Env.server->setResponses(UrlPath, {TestHttpServer::Response::ok(damaged), TestHttpServer::Response::ok(body)});

    makeTask(body.size());
    // Upper-case hex passes with the correct body, so the digest comparison ignores the case of
    // the hex.
    m_Task->setExpectedSha512(TestFiles::sha512Hex(body).toUpper());
    m_Task->execute();
    waitForEnd();

    QCOMPARE(m_Finished->count(), 1);
    QCOMPARE(m_Env.server->requestCount(UrlPath), 2);
    QVERIFY(
        DownloadTestEnv::texts(*m_Messages).contains(QStringLiteral("Signature check failed for %1").arg(target())));
    QFile file(target());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(file.readAll() == body);
}

void TestDownloadTaskSpecification::uncreatableTargetFailsAtOnce()
{
    m_Env.server->setResponse(UrlPath, TestHttpServer::Response::ok("x"));
    const QString missingDir = m_Env.dir->filePath(QStringLiteral("no/such/dir/file.bin"));
    // Built by hand in a directory that does not exist; cleanup() still deletes m_Task, and its
    // spies stay empty.
    m_Task = new DownloadTaskSpecification(m_Env.manager.get(), ServerPath, Version, missingDir, -1, nullptr, 1);
    QSignalSpy canceled(m_Task, &TaskSpecification::canceled);
    QSignalSpy errors(m_Task, &TaskSpecification::error);
    m_Task->execute();
    // Checked straight after execute() with no waiting, so the failure happens inside execute().
    QCOMPARE(canceled.count(), 1);
    QCOMPARE(m_Task->taskState(), int(TASK_FAILED));
    QCOMPARE(errors.count(), 1);
    QCOMPARE(errors.first().at(0).toString(), QStringLiteral("Unable to create file %1 for saving").arg(missingDir));
    // Gives any stray request time to reach the server before the count is checked.
    QTest::qWait(20);
    QCOMPARE(m_Env.server->totalRequests(), 0);
}

void TestDownloadTaskSpecification::retryContinuesPartialFile_data()
{
    QTest::addColumn<bool>("honourRange");
    QTest::addColumn<QByteArray>("contentRange"); // sent instead of the true one when set
    QTest::addColumn<bool>("withDigest");
    QTest::addColumn<int>("requests");

    QTest::newRow("206 continues") << true << QByteArray() << false << 2;
    QTest::newRow("206 continues, digest covers both parts") << true << QByteArray() << true << 2;
    QTest::newRow("200 starts over") << false << QByteArray() << true << 2;
    // This row's false range starts at byte 0 instead of 60000, the next row's claims another
    // total size, and the last has no range; each is dropped and the third request fetches the
    // whole body.
    QTest::newRow("206 from another byte is dropped") << true << QByteArray("bytes 0-99999/100000") << true << 3;
    QTest::newRow("206 of another size is dropped") << true << QByteArray("bytes 60000-99998/99999") << false << 3;
    QTest::newRow("206 without a range is dropped") << true << QByteArray("garbage") << false << 3;
}

void TestDownloadTaskSpecification::retryContinuesPartialFile()
{
    QFETCH(bool, honourRange);
    QFETCH(QByteArray, contentRange);
    QFETCH(bool, withDigest);
    QFETCH(int, requests);

    const QByteArray body = makeBody(100000);
    TestHttpServer::Response cut = TestHttpServer::Response::ok(body);
    cut.cutAfter = 60000;
    // The header announces all 100000 bytes while the server cuts after 60000, so the client sees
    // a body that ended early.
    cut.contentLength = body.size(); // the client sees a body that ended early
    TestHttpServer::Response rest = TestHttpServer::Response::ok(body);
    rest.honourRange = honourRange;
    if (!contentRange.isEmpty()) {
        // The second answer becomes a 206 carrying bytes from 60000 on, with the false
        // Content-Range from the row.
        rest = TestHttpServer::Response::withStatus(206, body.mid(60000));
        rest.headers.append(qMakePair(QByteArray("Content-Range"), contentRange));
    }
    m_Env.server->setResponses(UrlPath, {cut, rest, TestHttpServer::Response::ok(body)});

    downloadIntact(body, withDigest, requests);
    if (requests == 2) {
        // The second request asked only for the bytes after the 60000 already kept.
        QVERIFY(m_Env.server->lastRequestHeader(UrlPath).contains("Range: bytes=60000-\r\n"));
    } else {
        QVERIFY(
            DownloadTestEnv::texts(*m_Messages).contains(QStringLiteral("data/file.bin returned an unusable range")));
        // The dropped bytes are not asked for again: the third request starts at byte 0.
        QVERIFY(!m_Env.server->lastRequestHeader(UrlPath).contains("Range:"));
    }
    if (honourRange && contentRange.isEmpty())
        QCOMPARE(m_Env.server->bytesSent(UrlPath), qint64(body.size()));
    QCOMPARE(poll().done, quint64(body.size()));
}

void TestDownloadTaskSpecification::partOfEarlierRunIsContinued_data()
{
    QTest::addColumn<int>("partSize");
    QTest::addColumn<bool>("damaged");
    QTest::addColumn<QByteArray>("expectedRange"); // empty: the request has no Range header
    QTest::addColumn<int>("requests");

    // A part shorter than the whole is continued from its length; a damaged one passes the range
    // step but fails the digest; a part at least as long as the whole is ignored and the file is
    // fetched from byte 0.
    QTest::newRow("60% of the file") << 60000 << false << QByteArray("bytes=60000-") << 1;
    QTest::newRow("all but one byte") << 99999 << false << QByteArray("bytes=99999-") << 1;
    QTest::newRow("damaged part fails the digest, then starts over") << 60000 << true << QByteArray() << 2;
    QTest::newRow("as long as the whole starts over") << 100000 << false << QByteArray() << 1;
    QTest::newRow("longer than the whole starts over") << 100005 << false << QByteArray() << 1;
}

void TestDownloadTaskSpecification::partOfEarlierRunIsContinued()
{
    QFETCH(int, partSize);
    QFETCH(bool, damaged);
    QFETCH(QByteArray, expectedRange);
    QFETCH(int, requests);

    const QByteArray body = makeBody(100000);
    // Appending 10 more pattern bytes lets the 100005-byte row build a part longer than the body.
    QByteArray earlier = (body + makeBody(10)).left(partSize);
    if (damaged)
        earlier[100] = char(earlier[100] ^ 0x55);
    QVERIFY(TestFiles::writeFile(part(), earlier));
    TestHttpServer::Response response = TestHttpServer::Response::ok(body);
    response.honourRange = true;
    m_Env.server->setResponse(UrlPath, response);

    downloadIntact(body, true, requests);
    if (damaged)
        QVERIFY(DownloadTestEnv::texts(*m_Messages)
                    .contains(QStringLiteral("Signature check failed for %1").arg(target())));
    const QByteArray header = m_Env.server->lastRequestHeader(UrlPath);
    if (expectedRange.isEmpty())
        QVERIFY(!header.contains("Range:"));
    else
        QVERIFY2(header.contains("Range: " + expectedRange + "\r\n"), header.constData());
}

void TestDownloadTaskSpecification::rangeNotSatisfiableStartsOver()
{
    // The file on the server is shorter than our part: 416, and the part must not be asked for again.
    const QByteArray body = makeBody(5000);
    // A part of 8000 bytes for a file of 5000, so a range starting at 8000 cannot be satisfied.
    QVERIFY(TestFiles::writeFile(part(), makeBody(8000)));
    m_Env.server->setResponses(UrlPath,
                               {TestHttpServer::Response::withStatus(416), TestHttpServer::Response::ok(body)});

    makeTask(-1)->execute();
    waitForEnd();

    QCOMPARE(m_Finished->count(), 1);
    QCOMPARE(m_Env.server->requestCount(UrlPath), 2);
    // The retry asks for the whole file, not for the range that already failed.
    QVERIFY(!m_Env.server->lastRequestHeader(UrlPath).contains("Range:"));
    QCOMPARE(TestFiles::readFile(target()), body);
}

void TestDownloadTaskSpecification::retriesBackOff()
{
    // With unit 0 from initTestCase() there is no wait.
    QCOMPARE(DownloadTaskSpecification::retryDelayMs(1), 0);
    DownloadTaskSpecification::setRetryDelayUnit(1000);
    const QList<int> waits = {DownloadTaskSpecification::retryDelayMs(1), DownloadTaskSpecification::retryDelayMs(2),
                              DownloadTaskSpecification::retryDelayMs(3), DownloadTaskSpecification::retryDelayMs(4)};
    // The wait doubles with each attempt: the unit times 2 to the power of attempt minus 1.
    QCOMPARE(waits, QList<int>({1000, 2000, 4000, 8000}));

    // The first failure waits a second before the next request; the task stays running meanwhile.
    m_Env.server->setResponse(UrlPath, TestHttpServer::Response::withStatus(500));
    makeTask(-1);
    QSignalSpy requests(m_Env.server.get(), &TestHttpServer::requestReceived);
    m_Task->execute();
    // Two messages, the start and the "returned 500" reason, mean the first attempt has failed and
    // the retry is waiting.
    QTRY_COMPARE(m_Messages->count(), 2);
    const int pending = m_Task->pendingRetryMs();
    // The unit goes back to 0 before any QCOMPARE, so a failed check cannot leave one-second waits
    // behind for later tests.
    DownloadTaskSpecification::setRetryDelayUnit(0);
    QCOMPARE(pending, 1000);
    QCOMPARE(m_Task->taskState(), int(TASK_RUNNING));
    QCOMPARE(requests.count(), 1);
    const Poll p = poll();
    QVERIFY(!p.downloading); // waiting is not a stall

    // Cancelling during the wait ends the run at once; no request follows.
    m_Task->cancel();
    QCOMPARE(m_Task->taskState(), int(TASK_CANCELED));
    // -1 means no retry is pending.
    QCOMPARE(m_Task->pendingRetryMs(), -1);
    QTest::qWait(50);
    QCOMPARE(m_Env.server->requestCount(UrlPath), 1);
}

QTEST_GUILESS_MAIN(TestDownloadTaskSpecification)
#include "tst_downloadtaskspecification.moc"
