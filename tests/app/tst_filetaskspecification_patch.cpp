/*
 * Tests the task that applies an ensemble patch to an old file to produce a new one, together with
 * ApplyEnsemblePatchResult, which maps a patch status to success and a debug line. A message
 * handler installed in init collects debug lines from every thread into a mutex-guarded log, and
 * takeLog hands them over and empties it, so tests can find the status line the worker logs. The
 * cases cover the status mapping, patches built from fixture data and real executables, failures
 * that must leave no output and no journal record, and many unpack and patch tasks running at once
 * on the global thread pool.
 */
#include "applyensemblepatch.h"
#include "deliveryfixtures.h"
#include "fileopstestutil.h"
#include "filetaskspecification_patch.h"
#include "fileunpacktaskspecification_lzma2.h"
#include "fileunpacktaskspecification_zip.h"
#include "rollback.h"
#include "testpaths.h"

#include <QDir>
#include <QMutex>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QtTest>

#include <memory>
#include <vector>

using namespace FileOpsTestUtil;
using DeliveryFixtures::ensemblePatch;
using DeliveryFixtures::gzip;

namespace {

// Debug lines from every thread; the patch worker logs on a pool thread.
QMutex g_LogMutex;
// Filled by captureDebug and emptied by takeLog, both under g_LogMutex.
QStringList g_Log;

// Only debug messages are kept; other types are dropped here and not passed on to the previous
// handler.
void captureDebug(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    if (type == QtDebugMsg) {
        QMutexLocker locker(&g_LogMutex);
        g_Log << text;
    }
}

// Swapping under the lock hands over every line so far, and any later line lands in the emptied
// list.
QStringList takeLog()
{
    QMutexLocker locker(&g_LogMutex);
    QStringList log;
    log.swap(g_Log);
    return log;
}

// The same data with a few stretches changed and some bytes inserted, like a new release.
QByteArray edited(const QByteArray &data)
{
    // Replaces 20 bytes at offset 1000, inserts 3000 sample bytes at the middle and flips bits in
    // the byte ten from the end; the inputs here are tens of kilobytes, so every offset is in
    // range.
    QByteArray result = data;
    result.replace(1000, 20, QByteArray("a new stretch of text for version two"));
    result.insert(result.size() / 2, sampleBytes(3000, 99));
    result[result.size() - 10] = char(result[result.size() - 10] ^ 0x5A);
    return result;
}

} // namespace

class TestFileTaskSpecification_patch : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void statusMapping_data();
    void statusMapping();
    void patchesRealFiles_data();
    void patchesRealFiles();
    void failures_data();
    void failures();
    void unpackAndPatchTasksRunTogether();

private:
    QString path(const QString &name) const { return m_Dir->filePath(name); }

    QScopedPointer<QTemporaryDir> m_Dir;
    QtMessageHandler m_PreviousHandler = nullptr;
};

void TestFileTaskSpecification_patch::init()
{
    m_Dir.reset(new QTemporaryDir);
    QVERIFY(m_Dir->isValid());
    takeLog();
    // Installed after the log is cleared, so each test sees only its own lines; cleanup puts back
    // the previous handler.
    m_PreviousHandler = qInstallMessageHandler(captureDebug);
}

void TestFileTaskSpecification_patch::cleanup()
{
    qInstallMessageHandler(m_PreviousHandler);
}

void TestFileTaskSpecification_patch::statusMapping_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("result");
    QTest::addColumn<QString>("line"); // empty: no line at all

    // Only status 1 means success; among the listed statuses, only 5, 6, 7, 20 and 25 log a line.
    QTest::newRow("1 success") << 1 << true << QString();
    QTest::newRow("5 wrong magic") << 5 << false << "Not an ensemble patch";
    QTest::newRow("6 wrong version") << 6 << false << "Wrong version patch";
    QTest::newRow("7 corrupt header") << 7 << false << "Corrupt patch";
    QTest::newRow("20 stream error") << 20 << false << "Stream error (likely out of memory or disk space)";
    QTest::newRow("25 disassembly") << 25 << false << "Disassembly failed (could be because of memory issues)";
    // The remaining statuses, including 0 and 99, fail without logging any line.
    for (int status : {0, 2, 3, 4, 8, 12, 21, 23, 24, 26, 28, 99}) {
        QTest::addRow("%d without a line", status) << status << false << QString();
    }
}

void TestFileTaskSpecification_patch::statusMapping()
{
    QFETCH(int, status);
    QFETCH(bool, result);
    QFETCH(QString, line);
    QCOMPARE(ApplyEnsemblePatchResult(status), result);
    QCOMPARE(takeLog(), line.isEmpty() ? QStringList() : QStringList(line));
}

void TestFileTaskSpecification_patch::patchesRealFiles_data()
{
    QTest::addColumn<QByteArray>("oldData");
    QTest::addColumn<QByteArray>("newData");
    // elements is the element count ensemblePatch reports: 0 for plain data, 1 for each
    // executable.
    QTest::addColumn<int>("elements");

    const QByteArray data = sampleBytes(120 * 1024, 3);
    QTest::newRow("data file") << data << edited(data) << 0;
    const QString exe = TestPaths::dataFile("exe/");
    QTest::newRow("x86-64 executable") << readFile(exe + "elf-x64-pie-v1") << readFile(exe + "elf-x64-pie-v2") << 1;
    QTest::newRow("PE32 executable") << readFile(exe + "pe32-v1.exe") << readFile(exe + "pe32-v2.exe") << 1;
}

void TestFileTaskSpecification_patch::patchesRealFiles()
{
    QFETCH(QByteArray, oldData);
    QFETCH(QByteArray, newData);
    QFETCH(int, elements);
    QVERIFY(!oldData.isEmpty() && !newData.isEmpty());
    size_t elementCount = 0;
    const QByteArray patch = ensemblePatch(oldData, newData, &elementCount);
    QVERIFY(!patch.isEmpty());
    QCOMPARE(int(elementCount), elements);
    QVERIFY(writeFile(path("old"), oldData));
    QVERIFY(writeFile(path("patch"), patch));

    RollbackDataList journal;
    // Weight 0.8; after success the progress must equal it exactly.
    FileTaskSpecification_patch task(&journal, path("old"), path("patch"), path("new"), nullptr, 0.8);
    QSignalSpy messages(&task, &TaskSpecification::message);
    QCOMPARE(runToEnd(&task), int(TASK_FINISHED));
    // A successful patch posts no message; the only journal record is the created destination, and
    // both inputs stay byte for byte as they were.
    QCOMPARE(messages.count(), 0);
    QCOMPARE(task.m_Progress, 0.8);
    QCOMPARE(readFile(path("new")), newData);
    QCOMPARE(journalText(journal), QStringList(QStringLiteral("FILE_CREATE %1").arg(path("new"))));
    QCOMPARE(readFile(path("old")), oldData);
    QCOMPARE(readFile(path("patch")), patch);
    const QStringList log = takeLog();
    QVERIFY2(log.contains(
                 QStringLiteral("ApplyEnsemblePatch status = 1 %1 %2 %3").arg(path("old"), path("patch"), path("new"))),
             qPrintable(log.join('\n')));
    QVERIFY(log.contains("Patch result true"));
}

void TestFileTaskSpecification_patch::failures_data()
{
    QTest::addColumn<bool>("oldExists");
    QTest::addColumn<bool>("patchExists");
    QTest::addColumn<QByteArray>("patch");
    QTest::addColumn<QString>("destination");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("line"); // the mapped debug line, if the status has one

    const QByteArray oldData = sampleBytes(40 * 1024, 4);
    const QByteArray patch = ensemblePatch(oldData, edited(oldData));
    const QByteArray foreign = ensemblePatch(sampleBytes(40 * 1024, 5), edited(oldData));
    QByteArray otherVersion = patch;
    otherVersion[4] = char(otherVersion[4] ^ 0x01); // first byte of the version varint
    QByteArray corruptBody = patch;
    // Overwrites every third byte from offset 20 on, leaving the first 20 bytes as they were.
    for (int i = 20; i < corruptBody.size(); i += 3) {
        corruptBody[i] = char(0xA5);
    }

    QTest::newRow("wrong magic") << true << true << QByteArray("this is not a patch at all") << "new" << 5
                                 << "Not an ensemble patch";
    QTest::newRow("wrong magic, old file missing too")
        << false << true << QByteArray("this is not a patch at all") << "new" << 5 << "Not an ensemble patch";
    QTest::newRow("another version") << true << true << otherVersion << "new" << 6 << "Wrong version patch";
    QTest::newRow("header cut short") << true << true << patch.left(8) << "new" << 7 << "Corrupt patch";
    // A missing patch gives status 3, a missing old file 4, and a missing destination directory
    // also 4, none with a mapped line.
    QTest::newRow("patch missing") << true << false << QByteArray() << "new" << 3 << QString();
    QTest::newRow("old file missing") << false << true << patch << "new" << 4 << QString();
    QTest::newRow("patch made for another old file") << true << true << foreign << "new" << 8 << QString();
    QTest::newRow("corrupt body") << true << true << corruptBody << "new" << 20
                                  << "Stream error (likely out of memory or disk space)";
    QTest::newRow("destination directory missing") << true << true << patch << "missing/new" << 4 << QString();
}

void TestFileTaskSpecification_patch::failures()
{
    QFETCH(bool, oldExists);
    QFETCH(bool, patchExists);
    QFETCH(QByteArray, patch);
    QFETCH(QString, destination);
    QFETCH(int, status);
    QFETCH(QString, line);

    const QByteArray oldData = sampleBytes(40 * 1024, 4);
    if (oldExists) {
        QVERIFY(writeFile(path("old"), oldData));
    }
    if (patchExists) {
        QVERIFY(writeFile(path("patch"), patch));
    }

    RollbackDataList journal;
    FileTaskSpecification_patch task(&journal, path("old"), path("patch"), path(destination), nullptr, 0.8);
    QSignalSpy messages(&task, &TaskSpecification::message);
    QSignalSpy errors(&task, &TaskSpecification::error);
    QCOMPARE(runToEnd(&task), int(TASK_FAILED));
    // A failure reports through one message, never through the error signal, and adds no journal
    // record and no destination file.
    QCOMPARE(errors.count(), 0);
    QCOMPARE(messages.count(), 1);
    QCOMPARE(messages.at(0).at(0).toString(),
             QStringLiteral("Could not patch '%1' to '%2'").arg(path("old"), path(destination)));
    QVERIFY(journal.isEmpty());
    QVERIFY(!QFileInfo::exists(path(destination)));
    if (oldExists) {
        QCOMPARE(readFile(path("old")), oldData);
    }
    if (patchExists) {
        QCOMPARE(readFile(path("patch")), patch);
    }

    const QStringList log = takeLog();
    const QString statusLine = QStringLiteral("ApplyEnsemblePatch status = %1 %2 %3 %4")
                                   .arg(status)
                                   .arg(path("old"), path("patch"), path(destination));
    // The exact status line with its three paths must be in the log; the lines right after it are
    // compared below.
    const int at = log.indexOf(statusLine);
    QVERIFY2(at >= 0, qPrintable(log.join('\n')));
    // The mapped line follows the status line directly, then the worker's verdict.
    QStringList expected;
    if (!line.isEmpty()) {
        expected << line;
    }
    expected << "Patch result false";
    QCOMPARE(log.mid(at + 1, expected.size()), expected);
}

void TestFileTaskSpecification_patch::unpackAndPatchTasksRunTogether()
{
    // Enough threads that the tasks really overlap; each has its own files and journal.
    QThreadPool *pool = QThreadPool::globalInstance();
    // The pool size is saved and put back by the scope guard, even when a check returns early.
    const int threads = pool->maxThreadCount();
    pool->setMaxThreadCount(8);
    auto restore = qScopeGuard([&]() { pool->setMaxThreadCount(threads); });

    const QByteArray exeOld = readFile(TestPaths::dataFile("exe/elf-x64-pie-v1"));
    const QByteArray exeNew = readFile(TestPaths::dataFile("exe/elf-x64-pie-v2"));
    struct Job {
        std::unique_ptr<SlowFileOpSpecification> task;
        RollbackDataList journal;
        QString destination;
        QByteArray expected; // empty: the task must fail
    };
    // Jobs are held by unique_ptr because each task keeps a pointer to its job's journal, which
    // must not move when the vector grows.
    std::vector<std::unique_ptr<Job>> jobs;
    for (int i = 0; i < 4; ++i) {
        const QString n = QString::number(i);
        // Job 0 uses a real executable; the others use sample data of different sizes and seeds.
        const QByteArray data = i == 0 ? exeNew : sampleBytes(150 * 1024 + i * 777, 10 + i);

        auto unpack = std::make_unique<Job>();
        QVERIFY(writeFile(path("packed" + n), DeliveryFixtures::lzmaContainer(data)));
        unpack->destination = path("unpacked" + n);
        unpack->expected = data;
        unpack->task.reset(new FileUnpackTaskSpecification_lzma2(&unpack->journal, path("packed" + n),
                                                                 unpack->destination, nullptr, 1.0));
        jobs.push_back(std::move(unpack));

        auto unzip = std::make_unique<Job>();
        QVERIFY(writeFile(path("gz" + n), gzip(data)));
        unzip->destination = path("unzipped" + n);
        unzip->expected = data;
        unzip->task.reset(
            new FileUnpackTaskSpecification_zip(&unzip->journal, path("gz" + n), unzip->destination, nullptr, 1.0));
        jobs.push_back(std::move(unzip));

        auto patch = std::make_unique<Job>();
        const QByteArray oldData = i == 0 ? exeOld : sampleBytes(150 * 1024, 20 + i);
        const QByteArray newData = i == 0 ? exeNew : edited(oldData);
        QVERIFY(writeFile(path("old" + n), oldData));
        // Job 3's patch is not a patch at all, and its empty expected value marks it as a task
        // that must fail.
        QVERIFY(writeFile(path("patch" + n), i == 3 ? QByteArray("not a patch") : ensemblePatch(oldData, newData)));
        patch->destination = path("patched" + n);
        patch->expected = i == 3 ? QByteArray() : newData;
        patch->task.reset(new FileTaskSpecification_patch(&patch->journal, path("old" + n), path("patch" + n),
                                                          patch->destination, nullptr, 1.0));
        jobs.push_back(std::move(patch));
    }

    int ended = 0;
    for (const auto &job : jobs) {
        // The wait below needs one of these two signals from every task, the failing one included.
        connect(job->task.get(), &TaskSpecification::finished, this, [&ended]() { ++ended; });
        connect(job->task.get(), &TaskSpecification::canceled, this, [&ended]() { ++ended; });
    }
    for (const auto &job : jobs) {
        job->task->execute();
    }
    // Waits up to 120 seconds while processing events, so the connected lambdas can run.
    QTRY_COMPARE_WITH_TIMEOUT(ended, int(jobs.size()), 120000);

    for (const auto &job : jobs) {
        const QString name = QFileInfo(job->destination).fileName();
        // An empty expected value means the task must fail, leaving an empty journal and no
        // destination file.
        if (job->expected.isEmpty()) {
            QCOMPARE(job->task->m_TaskState, int(TASK_FAILED));
            QVERIFY2(job->journal.isEmpty(), qPrintable(name));
            QVERIFY2(!QFileInfo::exists(job->destination), qPrintable(name));
            continue;
        }
        QVERIFY2(job->task->m_TaskState == TASK_FINISHED, qPrintable(name));
        QVERIFY2(readFile(job->destination) == job->expected, qPrintable(name));
        // Each successful task's own journal holds just the creation of its destination.
        QCOMPARE(journalText(job->journal), QStringList(QStringLiteral("FILE_CREATE %1").arg(job->destination)));
    }
}

QTEST_GUILESS_MAIN(TestFileTaskSpecification_patch)
#include "tst_filetaskspecification_patch.moc"
