// The real `update` program when things go wrong: killed in the middle of its downloads, a manifest
// whose signature does not match, an unusable proxy, a file server that goes away, a second updater
// started while one works; and its downloads through a real HTTP proxy. Whatever happens, the installation stays the
// old version until an update succeeds, and a later start finishes the job without fetching intact files again.

#include "nginxserver.h"
#include "processscan.h"
#include "testfiles.h"
#include "updatesandbox.h"

#include <QElapsedTimer>
#include <QDirIterator>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <signal.h>

namespace {
using TestFiles::readFile;
using TestFiles::writeFile;

QProcessEnvironment serverEnvironment(const NginxServer &server)
{
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("VT3_DOWNLOAD_BASE_URL"), server.url() + QStringLiteral("/"));
    environment.insert(QStringLiteral("VT3_VERSION_SERVER_URL"), server.url() + QStringLiteral("/vt3-client-2"));
    return environment;
}

// A free port on 127.0.0.1.
quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    return probe.serverPort();
}

// tinyproxy on 127.0.0.1 for one test, logging every request it forwards.
class Tinyproxy {
public:
    explicit Tinyproxy(const QString &dir) : m_Dir(dir) {}
    ~Tinyproxy()
    {
        m_Process.kill();
        m_Process.waitForFinished(5000);
    }

    bool start()
    {
        m_Port = freePort();
        const QByteArray config = "Port " + QByteArray::number(m_Port) +
                                  "\nListen 127.0.0.1\nTimeout 60\nLogLevel Info\nMaxClients 50\n"
                                  "Allow 127.0.0.1\nLogFile \"" +
                                  QFile::encodeName(log()) + "\"\n";
        if (!writeFile(m_Dir + QStringLiteral("/tinyproxy.conf"), config))
            return false;
        m_Process.start(QStringLiteral("tinyproxy"),
                        {QStringLiteral("-d"), QStringLiteral("-c"), m_Dir + QStringLiteral("/tinyproxy.conf")});
        if (!m_Process.waitForStarted(10000))
            return false;
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 10000) {
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, m_Port);
            if (probe.waitForConnected(200))
                return true;
        }
        return false;
    }

    quint16 port() const { return m_Port; }
    QString log() const { return m_Dir + QStringLiteral("/tinyproxy.log"); }

private:
    const QString m_Dir;
    QProcess m_Process;
    quint16 m_Port = 0;
};
} // namespace

class TestInterruptedUpdate : public QObject {
    Q_OBJECT

private:
    // Versions 1 and 2 released (2 patched from 1 when the arguments name it), served by nginx, version 1
    // installed.
    struct Setup {
        UpdateSandbox box;
        std::unique_ptr<NginxServer> server;
    };
    static void prepare(Setup &setup, const QStringList &releaseArguments, const QString &limitRate = QString());
    // Waits until nothing of the sandbox runs; fails the test otherwise.
    static bool finishes(const UpdateSandbox &box);
    // Waits until the second step runs from the session directory and some of big.dat has arrived.
    static bool stepTwoDownloads(const UpdateSandbox &box);
    // Whether every thread of the process has stopped (state T in /proc).
    static bool allThreadsStopped(qint64 pid);

private slots:
    void initTestCase();
    void killedInBothStepsResumes();
    void badSignatureChangesNothing();
    void invalidProxyEndsWithTwo();
    void serverGoneMidDownload();
    void secondUpdaterStopsWhileStepTwoWorks();
    void downloadsOfBothStepsUseTheProxy();
};

void TestInterruptedUpdate::prepare(Setup &setup, const QStringList &releaseArguments, const QString &limitRate)
{
    UpdateSandbox &box = setup.box;
    QVERIFY(box.isValid() && box.writeVersion(1) && box.writeVersion(2));
    QStringList arguments = releaseArguments;
    if (!arguments.contains(QStringLiteral("--from"))) {
        // Without the earlier version the release cannot see what went: it is told.
        const QString deletions = box.root + QStringLiteral("/deletions.txt");
        QVERIFY(writeFile(deletions, "gone.txt\ngonedir/\n"));
        arguments << QStringLiteral("--delete-list") << deletions;
    }
    const ToolRunner::Run built = box.release(2, arguments);
    QVERIFY2(built.exitCode == 0, qPrintable(built.standardError));
    setup.server.reset(new NginxServer(box.www, box.root + QStringLiteral("/nginx"), limitRate));
    QVERIFY(setup.server->start());
    QVERIFY(box.installVersion(1));
}

bool TestInterruptedUpdate::finishes(const UpdateSandbox &box)
{
    return box.waitUntilNothingRuns(600000);
}

bool TestInterruptedUpdate::stepTwoDownloads(const UpdateSandbox &box)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 600000) {
        if (!ProcessScan::runningBelow(box.temp).isEmpty() &&
            box.waitForSessionFile(QStringLiteral("big.dat.part"), 0, 16 * 1024))
            return true;
        QThread::msleep(10);
    }
    return false;
}

bool TestInterruptedUpdate::allThreadsStopped(qint64 pid)
{
    QDirIterator threads(QStringLiteral("/proc/%1/task").arg(pid), QDir::Dirs | QDir::NoDotAndDotDot);
    while (threads.hasNext()) {
        const QByteArray stat = readFile(threads.next() + QStringLiteral("/stat"));
        // The state follows the command name, which is in parentheses and may itself hold some.
        const int state = stat.lastIndexOf(')') + 2;
        if (state < 2 || state >= stat.size() || stat.at(state) != 'T')
            return false;
    }
    return true;
}

void TestInterruptedUpdate::initTestCase()
{
    QVERIFY2(QFileInfo(UpdaterEnvironment::builtBinary()).isExecutable(), "build the target update first");
}

void TestInterruptedUpdate::killedInBothStepsResumes()
{
    // Without patches every changed file comes whole, and slowly enough to be interrupted.
    Setup setup;
    prepare(setup, QStringList(), QStringLiteral("150k"));
    if (QTest::currentTestFailed())
        return;
    const UpdateSandbox &box = setup.box;
    const NginxServer &server = *setup.server;
    const QProcessEnvironment environment = serverEnvironment(server);
    // At each kill: how many requests the server had answered, and what lay complete in the session
    // directory (a download's local name is its server path without the version folder and the
    // section): none of those may be asked for again afterwards.
    struct Kill {
        int requests;
        QSet<QString> intact;
    };
    QList<Kill> kills;
    const auto killEverything = [&] {
        ProcessScan::killBelow(box.root);
        QVERIFY(box.waitUntilNothingRuns(30000));
        Kill kill{server.requests().size(), {}};
        for (const QString &dir : box.sessionDirectories()) {
            QDirIterator it(dir, QDir::Files, QDirIterator::Subdirectories);
            while (it.hasNext()) {
                const QString file = it.next();
                if (!file.endsWith(QLatin1String(".part")))
                    kill.intact << file.mid(dir.size() + 1);
            }
        }
        kills << kill;
    };
    // The local names a server path may have: without "/2/" (the manifests), and without the section.
    const auto localName = [](const QString &serverPath) {
        QStringList names{serverPath.mid(3)};
        const int slash = names.first().indexOf(QLatin1Char('/'));
        if (slash > 0)
            names << names.first().mid(slash + 1);
        return names;
    };

    // Step one, killed while the new updater is on its way (some of it has arrived).
    std::unique_ptr<QProcess> first = box.startUpdater(QStringList(), environment);
    QVERIFY(box.waitForSessionFile(QStringLiteral("update*.part"), 240000, 16 * 1024));
    killEverything();
    QVERIFY(box.differencesFrom(1).isEmpty());

    // Started again: step one continues and hands over; step two is killed during its downloads, once
    // some of the big file has arrived (an empty partial file may rightly start over).
    first = box.startUpdater(QStringList(), environment);
    QVERIFY(stepTwoDownloads(box));
    killEverything();
    QVERIFY2(box.differencesFrom(1).isEmpty(), qPrintable(box.differencesFrom(1).join('\n')));

    // The third start finishes both steps.
    first = box.startUpdater(QStringList(), environment);
    QVERIFY(first->waitForFinished(600000));
    QCOMPARE(first->exitCode(), 0);
    QVERIFY(finishes(box));
    QVERIFY2(box.differencesFrom(2).isEmpty(), qPrintable(box.differencesFrom(2).join('\n')));
    QVERIFY(box.sessionDirectories().isEmpty());

    // Files that were complete at a kill were not fetched again, and interrupted ones were continued
    // with ranges rather than fetched from byte 0.
    const QList<NginxServer::Request> requests = server.requests();
    int resumed = 0;
    for (int i = 0; i < requests.size(); ++i) {
        const NginxServer::Request &request = requests.at(i);
        QVERIFY2(request.status == 200 || request.status == 206, qPrintable(request.path));
        resumed += request.status == 206;
        for (const Kill &kill : kills) {
            if (i < kill.requests)
                continue;
            for (const QString &name : localName(request.path))
                QVERIFY2(!kill.intact.contains(name), qPrintable(request.path + QStringLiteral(" fetched again")));
        }
    }
    QVERIFY(!kills.last().intact.isEmpty());
    QVERIFY(resumed >= 2);
}

void TestInterruptedUpdate::badSignatureChangesNothing()
{
    Setup setup;
    prepare(setup, {QStringLiteral("--from"), setup.box.versionDir(1)});
    if (QTest::currentTestFailed())
        return;
    const UpdateSandbox &box = setup.box;
    const QString signature = box.www + QStringLiteral("/2/update_linux_amd64.ini.sig");
    const QByteArray good = readFile(signature);
    QByteArray bad = good;
    bad[40] = char(bad.at(40) ^ 0x20);
    QVERIFY(writeFile(signature, bad));

    QByteArray errors;
    QCOMPARE(box.runUpdater(QStringList(), &errors, serverEnvironment(*setup.server)), 0);
    QVERIFY2(errors.contains("Update cancelled"), errors.constData());
    QVERIFY(finishes(box));
    QVERIFY(box.differencesFrom(1).isEmpty());
    // Nothing but the manifest and its signature was fetched.
    for (const NginxServer::Request &request : setup.server->requests())
        QVERIFY2(request.path == QLatin1String("/vt3-client-2") || request.path.startsWith(QLatin1String("/2/update_")),
                 qPrintable(request.path));

    // With the publisher's signature back, the next start updates.
    QVERIFY(writeFile(signature, good));
    QCOMPARE(box.runUpdater(QStringList(), nullptr, serverEnvironment(*setup.server)), 0);
    QVERIFY(finishes(box));
    QVERIFY2(box.differencesFrom(2).isEmpty(), qPrintable(box.differencesFrom(2).join('\n')));
}

void TestInterruptedUpdate::invalidProxyEndsWithTwo()
{
    Setup setup;
    prepare(setup, QStringList());
    if (QTest::currentTestFailed())
        return;
    const UpdateSandbox &box = setup.box;
    QVERIFY(writeFile(box.install + QStringLiteral("/update.ini"), "[update]\nproxy=\"http://:3128\"\n"));
    QByteArray errors;
    QCOMPARE(box.runUpdater(QStringList(), &errors, serverEnvironment(*setup.server)), 2);
    QVERIFY2(errors.contains("'http://:3128' is an invalid proxy specification"), errors.constData());
    QVERIFY(box.differencesFrom(1).isEmpty());
    QVERIFY(box.sessionDirectories().isEmpty());
}

void TestInterruptedUpdate::serverGoneMidDownload()
{
    Setup setup;
    prepare(setup, QStringList(), QStringLiteral("150k"));
    if (QTest::currentTestFailed())
        return;
    const UpdateSandbox &box = setup.box;
    std::unique_ptr<QProcess> first = box.startUpdater(QStringList(), serverEnvironment(*setup.server));
    QVERIFY(box.waitForSessionFile(QStringLiteral("*.part")));
    setup.server->stop();
    // Every retry is refused; the update fails and the program ends (there is no one to close it).
    QVERIFY(first->waitForFinished(600000));
    QCOMPARE(first->exitCode(), 0);
    QVERIFY2(first->readAllStandardError().contains("Update cancelled"), "no cancellation");
    QVERIFY(finishes(box));
    QVERIFY(box.differencesFrom(1).isEmpty());

    // The server is back (on another port): the next start finishes.
    NginxServer again(box.www, box.root + QStringLiteral("/nginx-again"));
    QVERIFY(again.start());
    QCOMPARE(box.runUpdater(QStringList(), nullptr, serverEnvironment(again)), 0);
    QVERIFY(finishes(box));
    QVERIFY2(box.differencesFrom(2).isEmpty(), qPrintable(box.differencesFrom(2).join('\n')));
}

void TestInterruptedUpdate::secondUpdaterStopsWhileStepTwoWorks()
{
    // The user starts the installed updater again while the second step, a program of another path
    // and so not caught by the single-instance guard, still works on the session.
    Setup setup;
    prepare(setup, QStringList(), QStringLiteral("150k"));
    if (QTest::currentTestFailed())
        return;
    const UpdateSandbox &box = setup.box;
    const QProcessEnvironment environment = serverEnvironment(*setup.server);
    std::unique_ptr<QProcess> first = box.startUpdater(QStringList(), environment);
    QVERIFY(stepTwoDownloads(box));
    // Held still meanwhile, so that the second updater surely meets it at work.
    const QList<qint64> stepTwo = ProcessScan::runningBelow(box.temp);
    for (const qint64 pid : stepTwo)
        QCOMPARE(::kill(pid_t(pid), SIGSTOP), 0);
    // The signal arrives some time after kill() returns; until then a thread may still write.
    for (const qint64 pid : stepTwo)
        QTRY_VERIFY(allThreadsStopped(pid));
    const QStringList sessions = box.sessionDirectories();
    QCOMPARE(sessions.size(), 1);
    const QByteArray state = readFile(box.install + QStringLiteral("/update.ini"));
    const TreeSnapshot::Tree session = TreeSnapshot::take(sessions.first());

    QByteArray errors;
    QCOMPARE(box.runUpdater(QStringList(), &errors, environment, 600000), 0);
    // What it left, seen before the second step may go on.
    const QStringList sessionsAfter = box.sessionDirectories();
    const QStringList changed = TreeSnapshot::differences(session, TreeSnapshot::take(sessions.first()));
    const QByteArray stateAfter = readFile(box.install + QStringLiteral("/update.ini"));
    const QStringList installChanged = box.differencesFrom(1);
    for (const qint64 pid : stepTwo)
        QCOMPARE(::kill(pid_t(pid), SIGCONT), 0);
    QVERIFY2(errors.contains("Another updater is already working on this installation. Wait until it has finished."),
             errors.constData());
    // It changed nothing, and the second step finishes the update alone.
    QCOMPARE(sessionsAfter, sessions);
    QVERIFY2(changed.isEmpty(), qPrintable(changed.join(QLatin1Char('\n'))));
    QCOMPARE(stateAfter, state);
    QVERIFY2(installChanged.isEmpty(), qPrintable(installChanged.join(QLatin1Char('\n'))));
    QVERIFY(finishes(box));
    QVERIFY2(box.differencesFrom(2).isEmpty(), qPrintable(box.differencesFrom(2).join('\n')));
    QVERIFY(box.sessionDirectories().isEmpty());
}

void TestInterruptedUpdate::downloadsOfBothStepsUseTheProxy()
{
    Setup setup;
    prepare(setup, {QStringLiteral("--from"), setup.box.versionDir(1)});
    if (QTest::currentTestFailed())
        return;
    const UpdateSandbox &box = setup.box;
    Tinyproxy proxy(box.root);
    QVERIFY(proxy.start());
    QVERIFY(writeFile(box.install + QStringLiteral("/update.ini"),
                      "[update]\nproxy=http://127.0.0.1:" + QByteArray::number(proxy.port()) + "\n"));

    QCOMPARE(box.runUpdater(QStringList(), nullptr, serverEnvironment(*setup.server)), 0);
    QVERIFY(finishes(box));
    QVERIFY2(box.differencesFrom(2).isEmpty(), qPrintable(box.differencesFrom(2).join('\n')));

    // Both manifests, and with them every download of both steps, went through the proxy.
    const QByteArray log = readFile(proxy.log());
    for (const char *manifest : {"/2/update_linux_amd64.ini._lzma2_", "/2/vt3_client_linux_amd64.ini._lzma2_"}) {
        const QByteArray line = "GET " + setup.server->url().toUtf8() + manifest;
        QVERIFY2(log.contains(line), line.constData());
    }
    int proxied = 0;
    for (const NginxServer::Request &request : setup.server->requests()) {
        if (request.path != QLatin1String("/vt3-client-2")) {
            ++proxied;
            QVERIFY2(log.contains(setup.server->url().toUtf8() + request.path.toUtf8()), qPrintable(request.path));
        }
    }
    QVERIFY(proxied >= 4);
}

QTEST_GUILESS_MAIN(TestInterruptedUpdate)
#include "tst_interruptedupdate.moc"
