/*
 * Checks that an installation stopped at any moment ends up exactly as expected after the next
 * run. The first test runs a whole install stage once and copies the installation tree whenever a
 * step signals and the tree differs from every state seen so far. It then replays each copy in a
 * fresh Release, plans again and installs, and compares the result with release.expected(). The
 * second test builds by hand the states that fall between two system calls of one step and checks
 * them the same way. The third test checks that InstallLeftovers::remove deletes only marked names
 * and never reaches through links.
 */
#include "installleftovers.h"

#include "fileentryops.h"
#include "installnames.h"
#include "installrelease.h"

#include <QDir>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>

using namespace FileOpsTestUtil;
using namespace InstallRelease;

namespace {

// Replaces everything in `dir` with a copy of `from` that keeps modes, links and hard links.
bool copyTree(const QString &from, const QString &dir)
{
    // Clearing first keeps entries of an earlier capture from mixing into this one, and mkpath
    // makes the empty directory again for cp to copy into.
    if (!QDir(dir).removeRecursively() || !QDir().mkpath(dir))
        return false;
    // "from/." copies the contents of `from`, hidden entries included, into `dir` rather than into
    // a subdirectory named after `from`. A non-zero result, including the negative codes for a cp
    // that did not start or crashed, counts as failure.
    return QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-a"), from + QStringLiteral("/."), dir}) == 0;
}

QStringList differencesFromExpected(const Release &release)
{
    // Both trees are snapshotted and compared. An empty list means the installation matches what
    // the release expects.
    return TreeSnapshot::differences(TreeSnapshot::take(release.expected()), TreeSnapshot::take(release.install()));
}

// What a later run of the session does after a crash: plan again from the installation as it is, and
// install.
StageResult completeInNextRun(Release &release)
{
    // The plan is made again from the tree as it is now, before a new stage is made to carry it
    // out.
    release.replan();
    InstallStage stage(release);
    return stage.run();
}

} // namespace

class TestInstallLeftovers : public QObject {
    Q_OBJECT

private slots:
    void killedRunIsCompletedByTheNextRun();
    void statesInsideOneStep_data();
    void statesInsideOneStep();
    void removesOnlyMarkedNames();
};

void TestInstallLeftovers::killedRunIsCompletedByTheNextRun()
{
    // Every state the installation passes through while a run goes on is what a SIGKILL at that moment
    // leaves behind: every change is one rename, and nothing is held in memory that the disk needs.
    // The states are caught at every signal of the steps, also while workers write.
    QTemporaryDir captures;
    // Only distinct trees are kept, so count ends up as the number of different states, not the
    // number of signals.
    QList<TreeSnapshot::Tree> seen;
    int count = 0;
    {
        // The block ends the first release and its stage before the replays; only the copies in
        // `captures` outlive it.
        Release release;
        InstallStage stage(release);
        // Captures by reference, so each call snapshots release.install() as it is at the moment
        // of the signal.
        const auto capture = [&]() {
            const TreeSnapshot::Tree state = TreeSnapshot::take(release.install());
            if (seen.contains(state))
                return;
            seen << state;
            QVERIFY(copyTree(release.install(), captures.filePath(QString::number(count++))));
        };
        // Declared after release and stage, so it is destroyed first and drops every connection
        // before the objects that capture refers to go away.
        QObject context;
        for (TaskSpecification *step : stage.steps()) {
            QObject::connect(step, &TaskSpecification::message, &context, capture);
            QObject::connect(step, &TaskSpecification::updateProgress, &context, capture);
        }
        // The untouched starting state is captured too, so a run killed before its first change is
        // also replayed.
        capture();
        // A stage of -1 is what a run that got through every stage reports, as the replays below
        // also check.
        QCOMPARE(stage.run().stage, -1);
    }
    qDebug() << "states" << count;
    // With 10 or fewer distinct states the signals were too sparse for this test to prove much.
    QVERIFY2(count > 10, qPrintable(QString::number(count)));

    for (int i = 0; i < count; ++i) {
        Release release;
        // Each replay starts from a new Release whose installation is replaced by capture i.
        QVERIFY(copyTree(captures.filePath(QString::number(i)), release.install()));
        const StageResult result = completeInNextRun(release);
        // On failure the stage's messages are printed to show why the next run could not finish.
        QVERIFY2(result.stage == -1, qPrintable(result.messages.join(QLatin1Char('\n'))));
        const QStringList differences = differencesFromExpected(release);
        QVERIFY2(differences.isEmpty(),
                 qPrintable(QStringLiteral("state %1:\n").arg(i) + differences.join(QLatin1Char('\n'))));
    }
}

void TestInstallLeftovers::statesInsideOneStep_data()
{
    // Moments between two system calls of one synchronous step, which no signal separates.
    QTest::addColumn<QString>("state");
    QTest::newRow("previous file linked aside, new one not yet renamed over it") << "linked";
    QTest::newRow("previous file renamed aside, new one not yet in place") << "moved";
    QTest::newRow("directory renamed aside for deletion") << "deleted";
    QTest::newRow("a file half written") << "partial";
    QTest::newRow("the patch engine's own output half written") << "engine";
}

void TestInstallLeftovers::statesInsideOneStep()
{
    QFETCH(QString, state);
    Release release;
    const QString update = release.install() + QStringLiteral("/update");
    const QString staged = InstallNames::stagingPath(update);
    if (state == QLatin1String("linked")) {
        // A non-empty result means the aside entry was made.
        QVERIFY(!FileEntryOps::linkAside(update).isEmpty());
        // The new file is copied under the staging name, as if the rename over the original had
        // not happened yet.
        QVERIFY(QFile::copy(release.temp() + QStringLiteral("/update"), staged));
    } else if (state == QLatin1String("moved")) {
        QVERIFY(!FileEntryOps::moveAside(update).isEmpty());
        QVERIFY(QFile::copy(release.temp() + QStringLiteral("/update"), staged));
    } else if (state == QLatin1String("deleted")) {
        // Only the directory is moved aside, the state just before it would be deleted for good.
        QVERIFY(!FileEntryOps::moveAside(release.install() + QStringLiteral("/plugins/legacy")).isEmpty());
    } else if (state == QLatin1String("partial")) {
        // A truncated content under the partial name of the staged file.
        QVERIFY(writeFile(InstallNames::partialPath(staged), "updat"));
    } else {
        // A file named like the patch engine's output next to the staged library, left with
        // incomplete content.
        QVERIFY(writeFile(InstallNames::stagingPath(release.install() + QStringLiteral("/lib/libcore.so.5")) +
                              QStringLiteral(".vtpatch-4242-0"),
                          "half"));
    }
    // Every row must be finished by a normal next run and end up identical to the expected tree.
    const StageResult result = completeInNextRun(release);
    QVERIFY2(result.stage == -1, qPrintable(result.messages.join(QLatin1Char('\n'))));
    const QStringList differences = differencesFromExpected(release);
    QVERIFY2(differences.isEmpty(), qPrintable(differences.join(QLatin1Char('\n'))));
}

void TestInstallLeftovers::removesOnlyMarkedNames()
{
    QTemporaryDir install;
    QTemporaryDir elsewhere;
    // Maps a relative name into the temporary installation.
    const auto at = [&](const QString &name) { return install.filePath(name); };
    QVERIFY(writeFile(elsewhere.filePath("inside/precious"), "not the installation's"));
    QVERIFY(writeFile(at("lib/libfoo.so"), "product"));
    QVERIFY(writeFile(InstallNames::keptPath(at("lib/libfoo.so")), "kept copy"));
    QVERIFY(writeFile(InstallNames::stagingPath(at("bin/tool")), "staged"));
    QVERIFY(writeFile(InstallNames::keptPath(at("plugins/old")) + QStringLiteral("/deep/file"), "kept directory"));
    // A marked name that is a link to a directory outside: the link itself may go, but
    // `inside/precious` must stay.
    QVERIFY(QFile::link(elsewhere.filePath("inside"), InstallNames::keptPath(at("linked-dir"))));
    // An unmarked link to outside, which must stay; the marked file below reaches the installation
    // only through this link.
    QVERIFY(QFile::link(elsewhere.path(), at("outside")));
    // A marked name lying outside, reachable only through "outside" or "linked-dir", so removing
    // it would mean following a link.
    const QString beyondLink = elsewhere.filePath(InstallNames::keptPath(QStringLiteral("inside/x")));
    QVERIFY(writeFile(beyondLink, "beyond a link: never touched"));
    // Contains "vt3" but carries no marker, so it must stay.
    QVERIFY(writeFile(at("notes.vt3.txt"), "no marker"));

    // The nullptr is passed for the second argument, and the call must still succeed.
    QVERIFY(InstallLeftovers::remove(install.path(), nullptr));
    // TreeSnapshot does not follow links either: "outside" is listed as the link it is.
    QCOMPARE(TreeSnapshot::take(install.path()).keys(),
             QStringList({"bin", "lib", "lib/libfoo.so", "notes.vt3.txt", "outside", "plugins"}));
    // The file behind the kept link survived the removal of that link.
    QCOMPARE(readFile(elsewhere.filePath("inside/precious")), QByteArray("not the installation's"));
    // The marked name beyond the link was not touched, because remove never followed "outside".
    QCOMPARE(readFile(beyondLink), QByteArray("beyond a link: never touched"));
}

QTEST_GUILESS_MAIN(TestInstallLeftovers)
#include "tst_installleftovers.moc"
