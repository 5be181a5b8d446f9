// The real `update` program killed with SIGKILL at random moments of a whole two-step update (and the new
// updater of the second step with it), then started again, until an update finishes. Whatever moment a
// crash hits, and however often, the start that finishes leaves the installation exactly the new version
// (bytes and modes), with nothing of the updater's own left in it, no session left behind, and the client
// started.
//
// Kill points come from the crash point library (tests/support/crashpoint.c): it counts the updater's
// calls that change a directory and kills at the N-th, so a crash lands exactly between two steps of the
// installation. A first run of the update only counts them, which tells how many calls each part of the
// update makes; plain timed kills cover the moments without such calls (waiting, downloading, hashing).
// The counting run also fails when a staged file is renamed into the installation before its content was
// forced to disk: a power cut, which no test here can cause, would punish exactly that.
//
//   killedAnywhere           random kill points over both steps, weighted toward the installation
//   killedDuringReplacement  kill points inside the installation of the files only: after or before each
//                            of its renames, links, deletions and removals, spread evenly over all of them
//   killedWhileRecordingTheSession
//                            the same inside the writes of the installation's state file (update.ini)
//
// Run by hand with more trials: VT3_CRASH_TRIALS=200 (killedAnywhere, default 5), VT3_CRASH_POINTS=all
// and VT3_CRASH_STATE_POINTS=all (every point before and after each call; by default 3 and 2 points),
// VT3_CRASH_SEED to repeat a run. Each function prints its figures: trials, kills, restarts, failures.

#include "crashpoint.h"
#include "nginxserver.h"
#include "processscan.h"
#include "testfiles.h"
#include "updatesandbox.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QSettings>
#include <QtTest>

namespace {
using TestFiles::writeFile;

// How long one run may take before it counts as hung.
constexpr int RunTimeoutMs = 180000;

QProcessEnvironment serverEnvironment(const NginxServer &server)
{
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("VT3_DOWNLOAD_BASE_URL"), server.url() + QStringLiteral("/"));
    environment.insert(QStringLiteral("VT3_VERSION_SERVER_URL"), server.url() + QStringLiteral("/vt3-client-2"));
    return environment;
}

int environmentCount(const char *name, int fallback)
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok && value > 0 ? value : fallback;
}

// The parts of an update a kill can be aimed at: the calls of one step, optionally only those naming a
// path that starts with the installation-relative prefix ("" is the whole installation).
struct KillKind {
    const char *name;
    int step;
    const char *installPrefix; // null: any path
};
const KillKind FirstStep{"step one", 1, nullptr};
const KillKind SecondStep{"step two", 2, nullptr};
const KillKind Installation{"installation", 2, ""};
const KillKind FirstStepStateFile{"state file in step one", 1, "update.ini"};
const KillKind SecondStepStateFile{"state file in step two", 2, "update.ini"};

// Where a kill comes: at a counted call of a kind, or after a time (kind null), whatever runs then.
struct KillPoint {
    const KillKind *kind = nullptr;
    long call = 0; // 0 with no kind: no kill
    bool before = false;
    int delayMs = 0;

    bool isTimed() const { return kind == nullptr && delayMs > 0; }
    QString kindName() const { return kind != nullptr ? QLatin1String(kind->name) : QStringLiteral("timed"); }
    QString describe() const
    {
        if (isTimed())
            return QStringLiteral("timed %1 ms").arg(delayMs);
        return QStringLiteral("%1 %2 call %3").arg(kindName(), before ? "before" : "after").arg(call);
    }
};

// What a counting run of the whole update found.
struct Calibration {
    QString installDir;
    QList<CrashPoint::Call> calls; // every counted call of both steps, and those that forced a file to disk
    int durationMs = 0;            // start to the end of both steps

    // The renames that put new content into the installation although it had not been forced to disk
    // first: after a power cut such a name could hold content the disk never got.
    QStringList unsyncedInstalls() const
    {
        QSet<QString> synced;
        QStringList unsynced;
        for (const CrashPoint::Call &call : calls) {
            if (call.number == 0) {
                synced << call.paths.value(0);
                continue;
            }
            if (!call.name.startsWith(QLatin1String("rename")) || call.paths.size() != 2)
                continue;
            const QString &from = call.paths.at(0);
            const QString &to = call.paths.at(1);
            // Content on disk stays there under its new name (a partial file that became the staged one).
            if (synced.contains(from))
                synced << to;
            // The state file is left out: it is rewritten in the window's thread, which must not wait for the
            // disk, and the next start rebuilds a session record that a power cut took.
            if (from.contains(QLatin1String(".vt3~new.")) && !to.contains(QLatin1String(".vt3~")) &&
                to.startsWith(installDir + QLatin1Char('/')) && !to.endsWith(QLatin1String("/update.ini")) &&
                !synced.contains(from))
                unsynced << from + QStringLiteral(" -> ") + to;
        }
        return unsynced;
    }

    QString prefix(const KillKind &kind) const
    {
        return kind.installPrefix == nullptr ? QString()
                                             : installDir + QLatin1Char('/') + QLatin1String(kind.installPrefix);
    }
    // The calls of the kind, in the order of the counting run.
    QList<CrashPoint::Call> callsOf(const KillKind &kind) const
    {
        const QString start = prefix(kind);
        QList<CrashPoint::Call> selected;
        for (const CrashPoint::Call &call : calls) {
            if (call.number == 0 || call.step != kind.step)
                continue;
            for (const QString &path : call.paths) {
                if (path.startsWith(start)) {
                    selected << call;
                    break;
                }
            }
        }
        return selected;
    }
};

struct Figures {
    int trials = 0;
    int kills = 0;
    int restarts = 0;
    QStringList failures;
    QMap<QString, int> killsByKind;

    QString summary(const char *what) const
    {
        QStringList kinds;
        for (auto it = killsByKind.begin(); it != killsByKind.end(); ++it)
            kinds << QStringLiteral("%1 %2").arg(it.value()).arg(it.key());
        return QStringLiteral("%1: trials %2, kills %3 (%4), restarts %5, failures %6")
            .arg(QLatin1String(what))
            .arg(trials)
            .arg(kills)
            .arg(kinds.join(QStringLiteral(", ")))
            .arg(restarts)
            .arg(failures.size());
    }
};
} // namespace

class TestCrashRecovery : public QObject {
    Q_OBJECT

private:
    // Puts the sandbox back to version 1 installed, no session, nothing running.
    bool resetInstallation();
    // Starts the installation's updater with the kill point armed and waits until nothing of the sandbox
    // runs. Returns what the kill hit ("" when the run was not killed); firstExit gets the first step's
    // exit code (-1 when it did not exit normally), hung tells a run that did not end in time.
    QString runOnce(const KillPoint &point, int *firstExit, bool *hung);
    // A trial: the kill points one after another, each in a new start, then starts without a kill until
    // one was not killed. Adds to the figures; a failure's text says what went wrong and where.
    void runTrial(const QList<KillPoint> &points, Figures *figures);
    // Why the installation is not a finished update to version 2 (empty when it is).
    QStringList finishedUpdateFaults(int clientStartsBefore) const;
    // Copies the updater's logs of the trial out of the sandbox; returns where to.
    QString keepLogs() const;
    int clientStarts() const;
    // A random point of the kind; a null kind gives a timed kill within the length of an update.
    KillPoint randomPoint(const KillKind *kind);
    // Every point before and after each call of the kinds, or as many as the environment variable asks
    // for, spread evenly.
    QList<KillPoint> sweepPoints(const QList<const KillKind *> &kinds, const char *countVariable, int defaultCount);
    // A trial for each point.
    void runSweep(const QList<KillPoint> &points, const char *what);

    std::unique_ptr<UpdateSandbox> m_Box;
    std::unique_ptr<NginxServer> m_Server;
    Calibration m_Calibration;
    QRandomGenerator m_Random;
    QString m_Report;
    int m_Trial = 0;

private slots:
    void initTestCase();
    void killedAnywhere();
    void killedDuringReplacement();
    void killedWhileRecordingTheSession();
    void cleanupTestCase();
};

void TestCrashRecovery::initTestCase()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    QSKIP("The crash point library is preloaded into the updater, and the sanitizer runtime must be the first "
          "library loaded there; the plain build runs these trials.");
#endif
    QVERIFY2(QFileInfo(UpdaterEnvironment::builtBinary()).isExecutable(), "build the target update first");
    QVERIFY2(QFileInfo::exists(CrashPoint::library()), "build the target vt3crashpoint first");
    quint32 seed = quint32(qEnvironmentVariableIntValue("VT3_CRASH_SEED"));
    if (seed == 0)
        seed = QRandomGenerator::system()->generate() | 1u;
    m_Random.seed(seed);
    qInfo().noquote() << QStringLiteral("seed %1 (VT3_CRASH_SEED=%1 repeats this run)").arg(seed);

    m_Box.reset(new UpdateSandbox);
    UpdateSandbox &box = *m_Box;
    QVERIFY(box.isValid() && box.writeVersion(1) && box.writeVersion(2));
    // Both steps, patched, packed and plain files, deletions and a post-install command.
    const ToolRunner::Run built = box.release(2, {QStringLiteral("--from"), box.versionDir(1)});
    QVERIFY2(built.exitCode == 0, qPrintable(built.standardError));
    m_Server.reset(new NginxServer(box.www, box.root + QStringLiteral("/nginx")));
    QVERIFY(m_Server->start());
    m_Report = box.root + QStringLiteral("/crash-report.txt");

    // A counting run: every directory-changing call of both steps, and how long the update takes.
    QVERIFY(resetInstallation());
    const QString log = box.root + QStringLiteral("/calls.txt");
    QProcessEnvironment environment = serverEnvironment(*m_Server);
    environment.insert(CrashPoint::environment(CrashPoint::Scope(), 0, false, m_Report, log));
    const int before = clientStarts();
    QElapsedTimer clock;
    clock.start();
    std::unique_ptr<QProcess> first = box.startUpdater(QStringList(), environment);
    QVERIFY(first->waitForStarted(10000));
    QVERIFY(box.waitUntilNothingRuns(RunTimeoutMs));
    m_Calibration.durationMs = int(clock.elapsed());
    QVERIFY(first->waitForFinished(10000));
    QCOMPARE(first->exitCode(), 0);
    const QStringList faults = finishedUpdateFaults(before);
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QLatin1Char('\n'))));

    m_Calibration.installDir = box.install;
    m_Calibration.calls = CrashPoint::readLog(log);
    QStringList counts;
    for (const KillKind *kind : {&FirstStep, &SecondStep, &Installation, &FirstStepStateFile, &SecondStepStateFile}) {
        counts << QStringLiteral("%1 %2").arg(m_Calibration.callsOf(*kind).size()).arg(QLatin1String(kind->name));
        QVERIFY2(!m_Calibration.callsOf(*kind).isEmpty(), kind->name);
    }
    const QStringList unsynced = m_Calibration.unsyncedInstalls();
    QVERIFY2(unsynced.isEmpty(), qPrintable(QStringLiteral("renamed into place before its content was on disk: ") +
                                            unsynced.join(QStringLiteral(", "))));
    qInfo().noquote() << QStringLiteral("an update takes %1 ms; calls that change a directory: %2")
                             .arg(m_Calibration.durationMs)
                             .arg(counts.join(QStringLiteral(", ")));
}

void TestCrashRecovery::cleanupTestCase()
{
    if (m_Box)
        ProcessScan::killBelow(m_Box->root);
}

bool TestCrashRecovery::resetInstallation()
{
    UpdateSandbox &box = *m_Box;
    ProcessScan::killBelow(box.root);
    if (!box.waitUntilNothingRuns(30000))
        return false;
    QFile::remove(box.record);
    QFile::remove(m_Report);
    // The session directories, the log and the notice files: a new user's temporary directory.
    return QDir(box.temp).removeRecursively() && QDir().mkpath(box.temp) && box.installVersion(1) &&
           writeFile(box.install + QStringLiteral("/update.ini"), "[update]\nstreams=3\n");
}

int TestCrashRecovery::clientStarts() const
{
    return m_Box->recordLines().filter(QStringLiteral("client started in ")).size();
}

QString TestCrashRecovery::runOnce(const KillPoint &point, int *firstExit, bool *hung)
{
    UpdateSandbox &box = *m_Box;
    QProcessEnvironment environment = serverEnvironment(*m_Server);
    if (point.kind != nullptr) {
        const CrashPoint::Scope scope{point.kind->step, m_Calibration.prefix(*point.kind)};
        environment.insert(CrashPoint::environment(scope, point.call, point.before, m_Report));
    }

    QString killed;
    std::unique_ptr<QProcess> first = box.startUpdater(QStringList(), environment);
    // Until then the program is not yet found among the sandbox's processes.
    first->waitForStarted(10000);
    if (point.isTimed()) {
        QElapsedTimer clock;
        clock.start();
        bool running = true;
        while (running && clock.elapsed() < point.delayMs) {
            QThread::msleep(2);
            running = first->state() != QProcess::NotRunning || !ProcessScan::runningBelow(box.root).isEmpty();
        }
        if (running && ProcessScan::killBelow(box.root) > 0)
            killed = point.describe();
    }
    *hung = !box.waitUntilNothingRuns(RunTimeoutMs);
    ProcessScan::killBelow(box.root);
    box.waitUntilNothingRuns(10000);
    first->waitForFinished(10000);
    *firstExit = first->exitStatus() == QProcess::NormalExit ? first->exitCode() : -1;
    const QString report = CrashPoint::takeReport(m_Report);
    if (!report.isEmpty())
        killed = point.describe() + QStringLiteral(": ") + report;
    return killed;
}

void TestCrashRecovery::runTrial(const QList<KillPoint> &points, Figures *figures)
{
    ++m_Trial;
    ++figures->trials;
    QStringList story;
    QStringList faults;
    if (!resetInstallation()) {
        figures->failures << QStringLiteral("trial %1: the installation could not be reset").arg(m_Trial);
        return;
    }
    // The planned kills, then starts without one; a start that is not killed must finish the update.
    for (int run = 0;; ++run) {
        const KillPoint point = run < points.size() ? points.at(run) : KillPoint();
        const int clientStartsBefore = clientStarts();
        int firstExit = -1;
        bool hung = false;
        const QString killed = runOnce(point, &firstExit, &hung);
        if (hung) {
            faults << QStringLiteral("run %1 did not end within %2 s").arg(run + 1).arg(RunTimeoutMs / 1000);
            break;
        }
        if (!killed.isEmpty()) {
            story << QStringLiteral("killed: ") + killed;
            ++figures->kills;
            ++figures->killsByKind[point.kindName()];
            ++figures->restarts;
            continue;
        }
        story << (point.kind == nullptr && !point.isTimed()
                      ? QStringLiteral("finished")
                      : QStringLiteral("finished before the kill (%1)").arg(point.describe()));
        if (firstExit != 0)
            faults << QStringLiteral("the first step ended with %1").arg(firstExit);
        faults << finishedUpdateFaults(clientStartsBefore);
        break;
    }
    const QString line = QStringLiteral("trial %1: %2").arg(m_Trial).arg(story.join(QStringLiteral("; ")));
    if (!faults.isEmpty()) {
        faults << QStringLiteral("the updater's logs of this trial: ") + keepLogs();
        figures->failures << line + QStringLiteral("\n    FAILED: ") + faults.join(QStringLiteral("\n    "));
    }
    // With the figures so far, so that a long run cut short still tells them.
    const QString text = (faults.isEmpty() ? line : figures->failures.last()) +
                         QStringLiteral(" [so far: kills %1, restarts %2, failures %3]")
                             .arg(figures->kills)
                             .arg(figures->restarts)
                             .arg(figures->failures.size());
    if (faults.isEmpty())
        qInfo().noquote() << text;
    else
        qWarning().noquote() << text;
}

QString TestCrashRecovery::keepLogs() const
{
    // Outside the sandbox, which goes with the test.
    const QString kept =
        QDir::tempPath() +
        QStringLiteral("/vt3-crash-logs-%1-trial-%2").arg(QCoreApplication::applicationPid()).arg(m_Trial);
    const QString logs = m_Box->temp + QStringLiteral("/vantorel_update_log");
    QDir().mkpath(kept);
    const QStringList names = QDir(logs).entryList(QDir::Files);
    for (const QString &name : names)
        QFile::copy(logs + QLatin1Char('/') + name, kept + QLatin1Char('/') + name);
    return kept;
}

QStringList TestCrashRecovery::finishedUpdateFaults(int clientStartsBefore) const
{
    const UpdateSandbox &box = *m_Box;
    QStringList faults;
    for (const QString &difference : box.differencesFrom(2))
        faults << QStringLiteral("installation differs from version 2: ") + difference;
    QDirIterator it(box.install, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString name = QFileInfo(it.next()).fileName();
        if (name.contains(QLatin1String(".vt3~")) || name.endsWith(QLatin1String(".part")) ||
            (name.startsWith(QLatin1String("update.ini")) && name != QLatin1String("update.ini")))
            faults << QStringLiteral("left in the installation: ") + it.filePath();
    }
    for (const QString &dir : box.sessionDirectories()) {
        const QStringList held = QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        faults << QStringLiteral("session directory left: %1 holding [%2]").arg(dir, held.join(QLatin1Char(' ')));
    }
    if (clientStarts() <= clientStartsBefore)
        faults << QStringLiteral("the client was not started");
    QSettings state(box.install + QStringLiteral("/update.ini"), QSettings::IniFormat);
    if (state.childGroups().contains(QStringLiteral("current")))
        faults << QStringLiteral("the session is still recorded in the installation's update.ini");
    if (state.value(QStringLiteral("update/streams")).toInt() != 3)
        faults << QStringLiteral("the user's settings in update.ini were lost");
    return faults;
}

KillPoint TestCrashRecovery::randomPoint(const KillKind *kind)
{
    KillPoint point;
    point.kind = kind;
    if (kind == nullptr) {
        point.delayMs = 1 + m_Random.bounded(m_Calibration.durationMs);
    } else {
        point.call = 1 + m_Random.bounded(int(m_Calibration.callsOf(*kind).size()));
        point.before = m_Random.bounded(2) == 0;
    }
    return point;
}

QList<KillPoint> TestCrashRecovery::sweepPoints(const QList<const KillKind *> &kinds, const char *countVariable,
                                                int defaultCount)
{
    QList<KillPoint> every;
    for (const KillKind *kind : kinds) {
        for (long call = 1; call <= m_Calibration.callsOf(*kind).size(); ++call) {
            for (bool before : {true, false}) {
                KillPoint point;
                point.kind = kind;
                point.call = call;
                point.before = before;
                every << point;
            }
        }
    }
    if (qgetenv(countVariable) == "all")
        return every;
    const int wanted = qMin(int(every.size()), environmentCount(countVariable, defaultCount));
    // Spread evenly over the run, from a random start.
    const int step = int(every.size()) / wanted;
    const int offset = m_Random.bounded(qMax(1, step));
    QList<KillPoint> points;
    for (int i = 0; i < wanted; ++i)
        points << every.at(i * step + offset);
    return points;
}

void TestCrashRecovery::runSweep(const QList<KillPoint> &points, const char *what)
{
    Figures figures;
    for (int i = 0; i < points.size(); ++i) {
        const KillPoint &point = points.at(i);
        const CrashPoint::Call call = m_Calibration.callsOf(*point.kind).at(int(point.call) - 1);
        qInfo().noquote() << QStringLiteral("point %1 of %2: %3 (in a whole run: %4 %5)")
                                 .arg(i + 1)
                                 .arg(points.size())
                                 .arg(point.describe(), call.name, call.paths.join(QStringLiteral(" -> ")));
        // Every other trial is killed once more at a random point of the same kind in the start that
        // repairs.
        QList<KillPoint> kills{point};
        if (i % 2 == 1)
            kills << randomPoint(point.kind);
        runTrial(kills, &figures);
    }
    qInfo().noquote() << figures.summary(what);
    QVERIFY2(figures.failures.isEmpty(), qPrintable(figures.failures.join(QLatin1Char('\n'))));
}

void TestCrashRecovery::killedAnywhere()
{
    const int trials = environmentCount("VT3_CRASH_TRIALS", 5);
    Figures figures;
    for (int trial = 0; trial < trials; ++trial) {
        // One kill in most trials, up to three (a crash while the previous one is being repaired).
        const int r = m_Random.bounded(10);
        const int kills = r < 6 ? 1 : r < 9 ? 2 : 3;
        QList<KillPoint> points;
        for (int i = 0; i < kills; ++i) {
            // Weighted toward the installation, where a crash could mix two versions.
            const int w = m_Random.bounded(100);
            points << randomPoint(w < 45 ? &Installation : w < 65 ? &SecondStep : w < 85 ? &FirstStep : nullptr);
        }
        runTrial(points, &figures);
    }
    qInfo().noquote() << figures.summary("killed anywhere");
    QVERIFY2(figures.failures.isEmpty(), qPrintable(figures.failures.join(QLatin1Char('\n'))));
}

void TestCrashRecovery::killedDuringReplacement()
{
    runSweep(sweepPoints({&Installation}, "VT3_CRASH_POINTS", 3), "killed during replacement");
}

void TestCrashRecovery::killedWhileRecordingTheSession()
{
    runSweep(sweepPoints({&FirstStepStateFile, &SecondStepStateFile}, "VT3_CRASH_STATE_POINTS", 2),
             "killed while recording the session");
}

int main(int argc, char *argv[])
{
    // A run by hand with a count takes far longer than QtTest's five minutes per function; CTest still
    // bounds the short run.
    if (!qEnvironmentVariableIsSet("QTEST_FUNCTION_TIMEOUT"))
        qputenv("QTEST_FUNCTION_TIMEOUT", QByteArray::number(24 * 3600 * 1000));
    QCoreApplication app(argc, argv);
    TestCrashRecovery test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_crashrecovery.moc"
