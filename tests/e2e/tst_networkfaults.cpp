// The update's second step (the real pipeline, in this process, in its own event loop) against a file
// server that goes wrong in every way a network or a server can: refused connections, connections cut
// in the middle of a body, stalls, a slow drip, false lengths, wrong bytes, error statuses, redirects,
// bodies longer than the manifest says and servers that ignore or garble ranges; on the files of the
// release and on the manifest and its signature. Whatever the server does, the installation ends as the
// old version or as the new one, byte for byte and mode for mode, the session directory holds only what
// the next run can use, and that next run, against an honest server, finishes the update without
// fetching an intact file again.
//
// The update engine's once-a-second poll of the download figures, which is also the downloads' stall
// clock, is made here every PollMs, and retries wait milliseconds instead of seconds, so the whole
// table runs in seconds.

#include "configuration.h"
#include "deliveryfixtures.h"
#include "downloadtaskspecification.h"
#include "executablerule.h"
#include "installplan.h"
#include "maintaskspecification.h"
#include "nginxserver.h"
#include "releasefixture.h"
#include "testfiles.h"
#include "testhttpserver.h"
#include "treesnapshot.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <functional>
#include <memory>

#include <sys/stat.h>

namespace {
using ReleaseFixture::filesBelow;

// The poll period that stands in for the engine's second; a stall fails after 16 polls.
constexpr int PollMs = 50;
constexpr int Version = 2;

// The files of version 2 that the rows aim at (paths on the server, below the version folder).
const QString Manifest = QStringLiteral("vt3_client_linux_amd64.ini");
const QString Container = Manifest + QStringLiteral("._lzma2_");
const QString Signature = Manifest + QStringLiteral(".sig");
// 3000 random bytes, new in version 2, delivered as they are.
const QString DataFile = QStringLiteral("client/new.bin");
// 48 random bytes, new in version 2, delivered as they are: small enough to drip a byte per poll.
const QString DripFile = QStringLiteral("client/data/drip.bin");
// Text new in version 2, delivered as gzip.
const QString GzipFile = QStringLiteral("client/data/notes.txt.gz");

// How the server answers one request for the row's file.
struct Answer {
    enum Kind {
        Honest,              // the file, with Range honoured as a static server does
        Status,              // an error page with status `value`
        Cut,                 // the connection closes after `value` bytes of the body
        Stall,               // no more bytes after `value` bytes of the body; the connection stays open
        Silent,              // not even a status line
        Drip,                // one byte per poll period
        LengthTooLong,       // a Content-Length 1000 larger than the body
        LengthTooShort,      // a Content-Length of half the body
        Corrupt,             // the right length, one byte changed
        Truncated,           // the server's file lacks its last third (and says so in Content-Length)
        Longer,              // 100 bytes past the file's end, with their Content-Length
        LongerWithoutLength, // 100 bytes past the file's end, no Content-Length
        Redirect,            // status `value` pointing at the same file
        IgnoresRange,        // the whole file with 200, whatever the request asks for
        WrongRange,          // 206 with the whole file as its range, whatever the request asks for
        Compresses,          // gzip on the fly (Content-Encoding) where the request accepts it
        SaysGzip,            // the file labelled "Content-Encoding: gzip" (a type map's rule for .gz files)
    };
    Kind kind = Honest;
    qint64 value = 0;
};
typedef QList<Answer> Answers;

// Where the row's server stands.
enum class Server {
    InProcess,      // the test's server, faults as the answers say
    NothingListens, // the port is closed for the whole run
    Restarts,       // goes away while sending the row's file and comes back after two refused attempts
    Nginx,          // a real static server, honest
};

Answer answer(Answer::Kind kind, qint64 value = 0)
{
    Answer a;
    a.kind = kind;
    a.value = value;
    return a;
}
const Answer honest = answer(Answer::Honest);

// The request target the server sees for a file of the version folder (encoded as the updater's URL).
QString urlPath(const QString &serverPath)
{
    return QUrl(QStringLiteral("http://127.0.0.1/base/%1/%2").arg(Version).arg(serverPath), QUrl::TolerantMode)
        .path(QUrl::FullyEncoded);
}

// Where a file of the version folder goes in the session directory: the manifest's files as they are,
// a section's files by their name in the section.
QString localName(const QString &serverPath)
{
    return serverPath.contains(QLatin1Char('/')) ? serverPath.section(QLatin1Char('/'), 1) : serverPath;
}

// The Range header of a request; empty without one.
QString rangeOf(const QByteArray &header)
{
    return QString::fromLatin1(TestHttpServer::headerValue(header, "range"));
}

// The server's answer for one request for the file at `path` (its bytes: `body`).
TestHttpServer::Response responseFor(const Answer &a, const QString &path, const QByteArray &body, const QUrl &self)
{
    using Response = TestHttpServer::Response;
    Response r = Response::file(path);
    r.honourRange = true;
    r.chunkSize = 1024;
    switch (a.kind) {
    case Answer::Honest:
        break;
    case Answer::Status:
        r = Response::withStatus(int(a.value), "<html>error page</html>");
        break;
    case Answer::Cut:
        r.cutAfter = a.value;
        break;
    case Answer::Stall:
        r.stallAfter = a.value;
        break;
    case Answer::Silent:
        r.silent = true;
        break;
    case Answer::Drip:
        r.chunkSize = 1;
        r.chunkDelayMs = PollMs;
        break;
    case Answer::LengthTooLong:
        r.contentLength = body.size() + 1000;
        break;
    case Answer::LengthTooShort:
        r.contentLength = body.size() / 2;
        break;
    case Answer::Corrupt: {
        QByteArray changed = body;
        changed[changed.size() / 2] = char(changed.at(changed.size() / 2) ^ 0x5a);
        r = Response::ok(changed);
        r.honourRange = true;
        break;
    }
    case Answer::Truncated:
        r = Response::ok(body.left(body.size() * 2 / 3));
        r.honourRange = true;
        break;
    case Answer::Longer:
    case Answer::LongerWithoutLength:
        r = Response::ok(body + QByteArray(100, 'x'));
        r.contentLength = a.kind == Answer::Longer ? -1 : -2;
        break;
    case Answer::Redirect:
        r = Response::redirect(int(a.value), self.toString());
        break;
    case Answer::IgnoresRange:
        r.honourRange = false;
        break;
    case Answer::Compresses:
        r.gzippedBody = DeliveryFixtures::gzip(body);
        break;
    case Answer::SaysGzip:
        r.headers.append(qMakePair(QByteArray("Content-Encoding"), QByteArray("gzip")));
        break;
    case Answer::WrongRange:
        r = Response::withStatus(206, body);
        r.headers.append(qMakePair(QByteArray("Content-Range"), "bytes 0-" + QByteArray::number(body.size() - 1) + '/' +
                                                                    QByteArray::number(body.size())));
        break;
    }
    return r;
}

// One installation of version 1 and its session directory for the second step.
struct Session {
    QTemporaryDir install;
    QTemporaryDir temp;
    Configuration config;

    // streams: downloads at once; with one, which files a failure leaves behind is known (those before it).
    bool start(const QString &version1, int streams)
    {
        if (!install.isValid() || !temp.isValid() || !QDir(install.path()).removeRecursively())
            return false;
        config.m_ClientUpdate = 1;
        config.m_VersionNumber = Version;
        config.m_InstallDir = install.path();
        config.m_TempDir = temp.path();
        config.m_Streams = streams;
        return QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-a"), version1, install.path()}) == 0;
    }
};

// How one run of the pipeline ended.
struct Run {
    int state = TASK_RUNNING;
    QStringList messages;
    QStringList errors;
    DownloadList downloads; // the plan's, in the order they were fetched
};
} // namespace

Q_DECLARE_METATYPE(Answers)
Q_DECLARE_METATYPE(Server)

class TestNetworkFaults : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void faultMatrix_data();
    void faultMatrix();

private:
    // Runs the pipeline of the session's second step to its end; onMessage sees every message as it comes.
    void runPipeline(Session &session, Run &run, const std::function<void(const QString &)> &onMessage = nullptr);
    // Honest answers for every file of the release.
    void serveRelease(TestHttpServer &server) const;
    // The files the row expects in the session directory: `kinds` names groups of them.
    QStringList expectedSessionFiles(const QStringList &kinds, const Run &run, const QString &target) const;
    // Every file left in the session directory is one the next run can use.
    void verifySessionFilesUsable(const QString &temp, const Run &run) const;
    QStringList treeDifferences(const QString &install, int version) const;

    QTemporaryDir m_Work;
    QString m_Www;
};

void TestNetworkFaults::initTestCase()
{
    // New files get 0666 minus the umask; version 2's files below are written with what that gives.
    ::umask(022);
    QVERIFY(m_Work.isValid());
    m_Www = m_Work.filePath(QStringLiteral("www"));
    for (int version : {1, 2}) {
        const QString dir = m_Work.filePath(QStringLiteral("v%1").arg(version));
        QVERIFY(ReleaseFixture::writeVersion(dir, version));
        if (version == 2) {
            QVERIFY(TestFiles::writeFile(dir + QStringLiteral("/data/drip.bin"), TestFiles::randomBytes(48, 9)));
            QVERIFY(TestFiles::writeFile(dir + QStringLiteral("/data/notes.txt"), ReleaseFixture::evolvingText(2, 5)));
        }
        // The modes the updater gives installed files.
        for (const QString &file : filesBelow(dir)) {
            const QString path = dir + QLatin1Char('/') + file;
            QVERIFY(::chmod(QFile::encodeName(path).constData(), ExecutableRule::appliesTo(path) ? 0755 : 0644) == 0);
        }
    }
    const ToolRunner::Run built =
        ReleaseFixture::build(m_Work.filePath(QStringLiteral("v2")), Version, m_Www,
                              {QStringLiteral("--from"), m_Work.filePath(QStringLiteral("v1")),
                               QStringLiteral("--gzip"), QStringLiteral("data/*.txt")});
    QVERIFY2(built.exitCode == 0, qPrintable(built.standardError));
    // The rows rely on these forms: new.bin and drip.bin as they are (packing does not pay), notes.txt gzipped.
    for (const QString &file : {DataFile, DripFile, GzipFile})
        QVERIFY2(QFileInfo::exists(m_Www + QStringLiteral("/2/") + file), qPrintable(file));
    DownloadTaskSpecification::setRetryDelayUnit(1);
}

void TestNetworkFaults::cleanupTestCase()
{
    DownloadTaskSpecification::setRetryDelayUnit(1000);
}

void TestNetworkFaults::runPipeline(Session &session, Run &run, const std::function<void(const QString &)> &onMessage)
{
    QNetworkAccessManager manager;
    manager.setProxy(QNetworkProxy::NoProxy);
    MainTaskSpecification pipeline(&manager, &session.config, nullptr, 1.0);
    QSignalSpy finished(&pipeline, &TaskSpecification::finished);
    QSignalSpy canceled(&pipeline, &TaskSpecification::canceled);
    connect(&pipeline, &TaskSpecification::message, &pipeline, [&run, &onMessage](const QString &text) {
        run.messages << text;
        if (onMessage)
            onMessage(text);
    });
    connect(&pipeline, &TaskSpecification::error, &pipeline, [&run](const QString &text) { run.errors << text; });
    QTimer poll;
    connect(&poll, &QTimer::timeout, &pipeline, [&pipeline] {
        quint64 done = 0, total = 0, speed = 0;
        bool downloading = false;
        pipeline.getDownloadStatus(done, total, speed, downloading);
    });
    poll.start(PollMs);
    pipeline.execute();
    QTRY_VERIFY_WITH_TIMEOUT(finished.count() + canceled.count() > 0, 60000);
    poll.stop();
    QCOMPARE(finished.count() + canceled.count(), 1);
    run.state = pipeline.taskState();
    run.downloads = pipeline.plan().downloads;
}

void TestNetworkFaults::serveRelease(TestHttpServer &server) const
{
    const QString folder = m_Www + QStringLiteral("/2");
    for (const QString &file : filesBelow(folder))
        server.setResponse(urlPath(file), responseFor(honest, folder + QLatin1Char('/') + file, {}, {}));
}

QStringList TestNetworkFaults::expectedSessionFiles(const QStringList &kinds, const Run &run,
                                                    const QString &target) const
{
    QStringList files;
    for (const QString &kind : kinds) {
        if (kind == QLatin1String("manifest"))
            files << Manifest << Container << Signature;
        else if (kind == QLatin1String("container"))
            files << Container;
        else if (kind == QLatin1String("unpacked manifest"))
            files << Manifest;
        else if (kind == QLatin1String("part"))
            files << localName(target) + DownloadTaskSpecification::partSuffix();
        for (const DownloadEntry &entry : run.downloads) {
            const QString served = entry.section + QLatin1Char('/') + entry.deliveredName;
            if (kind == QLatin1String("downloads before") && served == target)
                break;
            if (kind == QLatin1String("downloads") || kind == QLatin1String("downloads before"))
                files << entry.deliveredName;
        }
    }
    files.sort();
    return files;
}

void TestNetworkFaults::verifySessionFilesUsable(const QString &temp, const Run &run) const
{
    QHash<QString, QString> served; // local name -> path in the version folder
    for (const QString &name : {Manifest, Container, Signature})
        served.insert(name, name);
    for (const DownloadEntry &entry : run.downloads)
        served.insert(entry.deliveredName, entry.section + QLatin1Char('/') + entry.deliveredName);
    const QString suffix = DownloadTaskSpecification::partSuffix();
    for (const QString &file : filesBelow(temp)) {
        const bool partial = file.endsWith(suffix);
        const QString name = partial ? file.chopped(suffix.size()) : file;
        QVERIFY2(served.contains(name), qPrintable(QStringLiteral("unknown file ") + file));
        const QByteArray original = TestFiles::readFile(m_Www + QStringLiteral("/2/") + served.value(name));
        const QByteArray left = TestFiles::readFile(temp + QLatin1Char('/') + file);
        if (partial) {
            // The start of the file, to be continued.
            QVERIFY2(left.size() < original.size() && original.startsWith(left), qPrintable(file));
        } else if (name != Container || QFileInfo::exists(temp + QLatin1Char('/') + Manifest)) {
            // Complete and intact (a container that was never unpacked is fetched again instead).
            QVERIFY2(left == original, qPrintable(file));
        }
    }
}

QStringList TestNetworkFaults::treeDifferences(const QString &install, int version) const
{
    return TreeSnapshot::differences(TreeSnapshot::take(m_Work.filePath(QStringLiteral("v%1").arg(version))),
                                     TreeSnapshot::take(install));
}

void TestNetworkFaults::faultMatrix_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<Answers>("answers"); // request by request; the last one repeats
    QTest::addColumn<Server>("server");
    QTest::addColumn<QByteArray>("partBefore"); // the target's partial file left by an earlier run
    QTest::addColumn<int>("outcome");
    // Messages the run must show, each "<count>x <text>"; "%local" is the session directory.
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<int>("requests");          // requests for the target the server answered
    QTest::addColumn<QString>("lastRange");     // the Range header of the last of them
    QTest::addColumn<QStringList>("filesLeft"); // empty: any, as long as the next run can use them
    QTest::addColumn<int>("streams");

    const auto row = [](const char *name, const QString &target, const Answers &answers, Server server, int outcome,
                        const QStringList &texts, int requests, const QString &lastRange, const QStringList &filesLeft,
                        const QByteArray &partBefore = QByteArray(), int streams = 1) {
        QTest::newRow(name) << target << answers << server << partBefore << outcome << texts << requests << lastRange
                            << filesLeft << streams;
    };
    const int finished = TASK_FINISHED;
    const int failed = TASK_FAILED;
    const Server inProcess = Server::InProcess;
    const QStringList all{"manifest", "downloads"};
    const QStringList before{"manifest", "downloads before"};
    const QStringList none{"nothing"}; // an empty session directory
    using A = Answer;
    const QString unableManifest = QStringLiteral("1x Unable to download vt3_client_linux_amd64.ini._lzma2_");
    const QString unableFile = QStringLiteral("1x Unable to download client/new.bin");
    const QString digestFile = QStringLiteral("Signature check failed for %local/new.bin");
    const QString tooLarge = QStringLiteral("5x client/new.bin is larger than the expected 3000 bytes");
    const QByteArray dataBytes = TestFiles::readFile(m_Www + QStringLiteral("/2/") + DataFile);
    const qint64 containerSize = QFileInfo(m_Www + QStringLiteral("/2/") + Container).size();

    // The manifest and its signature: their size and digest are not known before the signature check.
    row("nothing listens", Container, {honest}, Server::NothingListens, failed,
        {"5x Connection refused", unableManifest}, 0, "", none);
    row("manifest: 404", Container, {answer(A::Status, 404)}, inProcess, failed,
        {"5x vt3_client_linux_amd64.ini._lzma2_ returned 404", unableManifest}, 5, "", none);
    row("manifest: 503 once", Container, {answer(A::Status, 503), honest}, inProcess, finished,
        {"1x vt3_client_linux_amd64.ini._lzma2_ returned 503"}, 2, "", all);
    row("manifest: reset mid-body", Container, {answer(A::Cut, 500), honest}, inProcess, finished,
        {"1x Connection closed"}, 2, "bytes=500-", all);
    row("manifest: stall once", Container, {answer(A::Stall, 0), honest}, inProcess, finished,
        {"1x file vt3_client_linux_amd64.ini._lzma2_ timed out"}, 2, "", all);
    // The whole container arrived before the connection ended; the retry asks for what follows it, gets the
    // whole file again and starts over.
    row("manifest: Content-Length too long once", Container, {answer(A::LengthTooLong), honest}, inProcess, finished,
        {"1x Connection closed"}, 2, QStringLiteral("bytes=%1-").arg(containerSize), all);
    row("manifest: corrupted", Container, {answer(A::Corrupt)}, inProcess, failed,
        {"1x Could not unpack '%local/vt3_client_linux_amd64.ini._lzma2_' to '%local/vt3_client_linux_amd64.ini'"}, 1,
        "", {"container"});
    row("signature: 500", Signature, {answer(A::Status, 500)}, inProcess, failed,
        {"5x vt3_client_linux_amd64.ini.sig returned 500", "1x Unable to download vt3_client_linux_amd64.ini.sig"}, 5,
        "", {"container", "unpacked manifest"});
    row("signature: corrupted", Signature, {answer(A::Corrupt)}, inProcess, failed,
        {"1x Signature check failed for %local/vt3_client_linux_amd64.ini",
         "1x Could not verify the product ini file. Aborting"},
        1, "", none);
    row("signature: Content-Length too short", Signature, {answer(A::LengthTooShort)}, inProcess, failed,
        {"1x Could not verify the product ini file. Aborting"}, 1, "", none);

    // A file of the release, whose size and digest the signed manifest names.
    row("server restarts, refused meanwhile", DataFile, {answer(A::Cut, 1000), honest}, Server::Restarts, finished,
        {"2x Connection refused"}, 2, "bytes=1000-", all);
    row("reset mid-body", DataFile, {answer(A::Cut, 1000), honest}, inProcess, finished, {"1x Connection closed"}, 2,
        "bytes=1000-", all);
    row("reset mid-body every time", DataFile, {answer(A::Cut, 1000)}, inProcess, finished, {"2x Connection closed"}, 3,
        "bytes=2000-", all);
    row("reset mid-body, then 503 every time", DataFile, {answer(A::Cut, 1000), answer(A::Status, 503)}, inProcess,
        failed, {"1x Connection closed", "4x client/new.bin returned 503", unableFile}, 5, "bytes=1000-",
        {"manifest", "downloads before", "part"});
    row("stall without bytes once", DataFile, {answer(A::Stall, 0), honest}, inProcess, finished,
        {"1x file client/new.bin timed out"}, 2, "", all);
    row("stall mid-body every time", DataFile, {answer(A::Stall, 1000)}, inProcess, finished,
        {"2x file client/new.bin timed out"}, 3, "bytes=2000-", all);
    row("silent every time", DataFile, {answer(A::Silent)}, inProcess, failed,
        {"5x file client/new.bin timed out", unableFile}, 5, "", before);
    row("slow drip, a byte per poll", DripFile, {answer(A::Drip)}, inProcess, finished,
        {"0x file client/data/drip.bin timed out"}, 1, "", all);
    row("Content-Length too long", DataFile, {answer(A::LengthTooLong)}, inProcess, failed, {tooLarge, unableFile}, 5,
        "", before);
    row("Content-Length too short", DataFile, {answer(A::LengthTooShort)}, inProcess, failed,
        {"5x " + digestFile, unableFile}, 5, "", before);
    row("corrupted once", DataFile, {answer(A::Corrupt), honest}, inProcess, finished, {"1x " + digestFile}, 2, "",
        all);
    row("corrupted every time", DataFile, {answer(A::Corrupt)}, inProcess, failed, {"5x " + digestFile, unableFile}, 5,
        "", before);
    row("truncated file on the server", DataFile, {answer(A::Truncated)}, inProcess, failed,
        {"5x " + digestFile, unableFile}, 5, "", before);
    row("404", DataFile, {answer(A::Status, 404)}, inProcess, failed, {"5x client/new.bin returned 404", unableFile}, 5,
        "", before);
    row("500", DataFile, {answer(A::Status, 500)}, inProcess, failed, {"5x client/new.bin returned 500", unableFile}, 5,
        "", before);
    // The other transfers are aborted when one fails: whatever they had is kept for the next run.
    row("404 with six streams", DataFile, {answer(A::Status, 404)}, inProcess, failed,
        {"5x client/new.bin returned 404", unableFile}, 5, "", {}, QByteArray(), 6);
    row("503 twice", DataFile, {answer(A::Status, 503), answer(A::Status, 503), honest}, inProcess, finished,
        {"2x client/new.bin returned 503"}, 3, "", all);
    row("redirect", DataFile, {answer(A::Redirect, 302)}, inProcess, failed,
        {"5x client/new.bin returned 302", unableFile}, 5, "", before);
    row("longer than the manifest size", DataFile, {answer(A::Longer)}, inProcess, failed, {tooLarge, unableFile}, 5,
        "", before);
    row("longer than the manifest size, no Content-Length", DataFile, {answer(A::LongerWithoutLength)}, inProcess,
        failed, {tooLarge, unableFile}, 5, "", before);
    row("reset mid-body, then Range ignored", DataFile, {answer(A::Cut, 1000), answer(A::IgnoresRange)}, inProcess,
        finished, {}, 2, "bytes=1000-", all);
    row("reset mid-body, then a wrong range", DataFile, {answer(A::Cut, 1000), answer(A::WrongRange), honest},
        inProcess, finished, {"1x client/new.bin returned an unusable range"}, 3, "", all);
    row("part file of an earlier run with other bytes", DataFile, {honest}, inProcess, finished, {"1x " + digestFile},
        2, "", all, TestFiles::randomBytes(1000, 77));
    row("compressed on the fly", DataFile, {answer(A::Compresses)}, inProcess, finished, {}, 1, "", all);
    row("gzip file labelled Content-Encoding: gzip", GzipFile, {answer(A::SaysGzip)}, inProcess, finished, {}, 1, "",
        all);
    row("nginx continues a part file of an earlier run", DataFile, {honest}, Server::Nginx, finished, {}, 1,
        "bytes=1000-", all, dataBytes.left(1000));
}

void TestNetworkFaults::faultMatrix()
{
    QFETCH(QString, target);
    QFETCH(Answers, answers);
    QFETCH(Server, server);
    QFETCH(QByteArray, partBefore);
    QFETCH(int, outcome);
    QFETCH(QStringList, texts);
    QFETCH(int, requests);
    QFETCH(QString, lastRange);
    QFETCH(QStringList, filesLeft);
    QFETCH(int, streams);

    Session session;
    QVERIFY(session.start(m_Work.filePath(QStringLiteral("v1")), streams));
    const QString targetFile = m_Www + QStringLiteral("/2/") + target;
    const QByteArray targetBytes = TestFiles::readFile(targetFile);
    const QString localPart =
        session.temp.path() + QLatin1Char('/') + localName(target) + DownloadTaskSpecification::partSuffix();
    if (!partBefore.isEmpty())
        QVERIFY(TestFiles::writeFile(localPart, partBefore));

    TestHttpServer http;
    QVERIFY(http.listen());
    serveRelease(http);
    QList<TestHttpServer::Response> responses;
    for (const Answer &a : answers)
        responses << responseFor(a, targetFile, targetBytes, http.url(urlPath(target)));
    http.setResponses(urlPath(target), responses);
    Configuration::downloadBaseUrl = http.baseUrl() + QStringLiteral("/base/");

    std::unique_ptr<NginxServer> nginx;
    std::function<void(const QString &)> onMessage;
    int refused = 0;
    if (server == Server::NothingListens) {
        http.stopListening();
    } else if (server == Server::Restarts) {
        // Gone once the first piece of the file is on its way; back after the second refused attempt.
        connect(&http, &TestHttpServer::requestReceived, &http, [&http, target](const QString &path) {
            if (path == urlPath(target) && http.requestCount(path) == 1)
                http.stopListening();
        });
        onMessage = [&http, &refused](const QString &text) {
            if (text == QLatin1String("Connection refused") && ++refused == 2)
                QVERIFY(http.listen(http.port()));
        };
    } else if (server == Server::Nginx) {
        nginx.reset(new NginxServer(m_Www, m_Work.filePath(QStringLiteral("nginx"))));
        QVERIFY(nginx->start());
        Configuration::downloadBaseUrl = nginx->url() + QLatin1Char('/');
    }

    Run run;
    runPipeline(session, run, onMessage);
    if (QTest::currentTestFailed())
        return;
    const QString messages = run.messages.join(QLatin1Char('\n'));
    QVERIFY2(run.state == outcome, qPrintable(messages));
    QVERIFY2(run.errors.isEmpty(), qPrintable(run.errors.join(QLatin1Char('\n'))));
    for (QString text : texts) {
        const int count = text.section(QLatin1String("x "), 0, 0).toInt();
        text = text.section(QLatin1String("x "), 1).replace(QLatin1String("%local"), session.temp.path());
        QVERIFY2(run.messages.count(text) == count,
                 qPrintable(QStringLiteral("%1 times \"%2\" in\n%3").arg(count).arg(text, messages)));
    }
    if (outcome == TASK_FINISHED)
        QVERIFY2(run.messages.filter(QStringLiteral("Unable to download")).isEmpty(), qPrintable(messages));
    if (server == Server::Nginx) {
        QList<NginxServer::Request> served;
        for (const NginxServer::Request &request : nginx->requests()) {
            if (request.path == QStringLiteral("/2/") + target)
                served << request;
        }
        QCOMPARE(served.size(), requests);
        // A real static server continues the partial file.
        QCOMPARE(served.last().status, 206);
        QCOMPARE(served.last().range, lastRange);
        QCOMPARE(served.last().bytes, qint64(targetBytes.size() - partBefore.size()));
    } else {
        QCOMPARE(http.requestCount(urlPath(target)), requests);
        QCOMPARE(rangeOf(http.lastRequestHeader(urlPath(target))), lastRange);
    }

    // Nothing in the session directory that the next run could not use, and no mixed installation.
    verifySessionFilesUsable(session.temp.path(), run);
    if (!filesLeft.isEmpty())
        QCOMPARE(filesBelow(session.temp.path()), expectedSessionFiles(filesLeft, run, target));
    const QStringList differences = treeDifferences(session.install.path(), outcome == TASK_FINISHED ? 2 : 1);
    QVERIFY2(differences.isEmpty(), qPrintable(differences.join(QLatin1Char('\n'))));
    if (outcome == TASK_FINISHED)
        return;

    // The next start of the session, against an honest server, finishes the update and fetches no file
    // that is already complete; a partial file is continued where it ended.
    const QStringList kept = filesBelow(session.temp.path());
    const qint64 partSize = QFileInfo(localPart).size();
    if (!http.isListening())
        QVERIFY(http.listen(http.port()));
    serveRelease(http);
    const QStringList released = filesBelow(m_Www + QStringLiteral("/2"));
    QHash<QString, int> requestsBefore;
    for (const QString &file : released)
        requestsBefore.insert(file, http.requestCount(urlPath(file)));
    Run again;
    runPipeline(session, again);
    if (QTest::currentTestFailed())
        return;
    QVERIFY2(again.state == TASK_FINISHED, qPrintable(again.messages.join(QLatin1Char('\n'))));
    const QStringList updated = treeDifferences(session.install.path(), 2);
    QVERIFY2(updated.isEmpty(), qPrintable(updated.join(QLatin1Char('\n'))));
    for (const QString &file : released) {
        // A container that could not be unpacked is fetched again; everything else kept is used.
        const bool reusable = kept.contains(localName(file)) && (file != Container || kept.contains(Manifest));
        const int fetched = http.requestCount(urlPath(file)) - requestsBefore.value(file);
        if (reusable)
            QVERIFY2(fetched == 0, qPrintable(file + QStringLiteral(" fetched again")));
    }
    for (const DownloadEntry &entry : again.downloads) {
        const QString file = entry.section + QLatin1Char('/') + entry.deliveredName;
        QCOMPARE(http.requestCount(urlPath(file)) - requestsBefore.value(file), 1);
    }
    if (partSize > 0)
        QCOMPARE(rangeOf(http.lastRequestHeader(urlPath(target))), QStringLiteral("bytes=%1-").arg(partSize));
}

QTEST_GUILESS_MAIN(TestNetworkFaults)
#include "tst_networkfaults.moc"
