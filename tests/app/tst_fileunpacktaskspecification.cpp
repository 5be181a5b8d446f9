/*
 * Checks the two unpack tasks, LZMA2 container and gzip, by writing a source file into a fresh
 * temporary directory, building a task through makeTask and running it to its end. A successful
 * run must write the expected bytes and report progress once, from zero to the full 0.8 weight. It
 * must also leave one FILE_CREATE record in the rollback journal and the source untouched. A
 * failure must send exactly one message and no error signal, record nothing and leave no partial
 * file. It must also keep an existing destination's bytes and mode. A reset during a run must keep
 * the record so a rollback can remove the worker's file.
 */
#include "deliveryfixtures.h"
#include "fileopstestutil.h"
#include "fileunpacktaskspecification_lzma2.h"
#include "fileunpacktaskspecification_zip.h"
#include "rollback.h"
#include "testpaths.h"
#include "treesnapshot.h"

#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <zlib.h>

using namespace FileOpsTestUtil;
using DeliveryFixtures::gzip;
using DeliveryFixtures::lzmaContainer;

namespace {

// Selects the task type in makeTask; the data tables carry it as an int column.
enum Kind { LZMA2, ZIP };

QByteArray fixture(const QString &name)
{
    return readFile(TestPaths::dataFile(name));
}

// LZMA2 builds the lzma2 task and any other kind builds the zip task, both with the same
// arguments; unpacks checks that m_Progress ends at the 0.8 passed here. The caller owns the
// returned task and wraps it in a QScopedPointer.
SlowFileOpSpecification *makeTask(int kind, RollbackDataList *journal, const QString &source, const QString &dest)
{
    if (kind == LZMA2) {
        return new FileUnpackTaskSpecification_lzma2(journal, source, dest, nullptr, 0.8);
    }
    return new FileUnpackTaskSpecification_zip(journal, source, dest, nullptr, 0.8);
}

} // namespace

class TestFileUnpackTaskSpecification : public QObject {
    Q_OBJECT

private slots:
    void init();

    void unpacks_data();
    void unpacks();
    void failures_data();
    void failures();
    void failureKeepsExistingDestination_data();
    void failureKeepsExistingDestination();
    void resetWhileRunningKeepsTheRecord_data();
    void resetWhileRunningKeepsTheRecord();

private:
    QString path(const QString &name) const { return m_Dir->filePath(name); }

    QScopedPointer<QTemporaryDir> m_Dir;
};

// Runs before every test row, so each row sees an empty directory and the entry-list checks see
// only files that row made.
void TestFileUnpackTaskSpecification::init()
{
    m_Dir.reset(new QTemporaryDir);
    QVERIFY(m_Dir->isValid());
}

void TestFileUnpackTaskSpecification::unpacks_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QByteArray>("source");
    QTest::addColumn<QByteArray>("expected");

    // 200 KiB of sample data; lzmaContainer reports the directive it chose through the out
    // parameter, and this row requires 1 for plain data while the executable rows below require 2.
    const QByteArray data = sampleBytes(200 * 1024, 1);
    uint32_t directive = 0;
    const QByteArray plain = lzmaContainer(data, true, &directive);
    QCOMPARE(directive, 1u);
    QTest::newRow("lzma2: data, directive 1") << int(LZMA2) << plain << data;

    const QByteArray exe = fixture("exe/elf-x64-pie-v1");
    const QByteArray program = lzmaContainer(exe, true, &directive);
    QCOMPARE(directive, 2u);
    QTest::newRow("lzma2: x86-64 executable, directive 2") << int(LZMA2) << program << exe;
    const QByteArray pe = fixture("exe/pe32-v2.exe");
    const QByteArray peProgram = lzmaContainer(pe, true, &directive);
    QCOMPARE(directive, 2u);
    QTest::newRow("lzma2: PE executable, directive 2") << int(LZMA2) << peProgram << pe;

    // More than one 16 KiB buffer, and a final partial one.
    QTest::newRow("gzip: several buffers") << int(ZIP) << gzip(data) << data;
    // 16384 bytes fill exactly one 16 KiB buffer with nothing left over.
    QTest::newRow("gzip: exactly one buffer") << int(ZIP) << gzip(data.left(16384)) << data.left(16384);
    // The gzip stream of empty content still has a header and trailer, so it passes the non-empty
    // source check in unpacks.
    QTest::newRow("gzip: empty content") << int(ZIP) << gzip(QByteArray()) << QByteArray();
    // Raw executable bytes given to the zip task must come out unchanged.
    QTest::newRow("gzip: not gzip data is copied unchanged") << int(ZIP) << exe << exe;
}

void TestFileUnpackTaskSpecification::unpacks()
{
    QFETCH(int, kind);
    QFETCH(QByteArray, source);
    QFETCH(QByteArray, expected);
    // Guards the table: every row must put some bytes into the delivered file.
    QVERIFY(!source.isEmpty());
    QVERIFY(writeFile(path("delivered"), source));

    RollbackDataList journal;
    QScopedPointer<SlowFileOpSpecification> task(makeTask(kind, &journal, path("delivered"), path("installed")));
    QSignalSpy messages(task.data(), &TaskSpecification::message);
    QSignalSpy progress(task.data(), &TaskSpecification::updateProgress);
    QCOMPARE(runToEnd(task.data()), int(TASK_FINISHED));
    QCOMPARE(messages.count(), 0);
    // Progress ends at the task's full 0.8 weight.
    QCOMPARE(task->m_Progress, 0.8);
    QCOMPARE(progress.count(), 1); // no fractions: from nothing to the full weight
    QCOMPARE(readFile(path("installed")), expected);
    QCOMPARE(QFileInfo(path("installed")).size(), qint64(expected.size()));
    // Exactly one record, for the destination, so a rollback removes only what the task created.
    QCOMPARE(journalText(journal), QStringList(QStringLiteral("FILE_CREATE %1").arg(path("installed"))));
    QCOMPARE(readFile(path("delivered")), source);
}

void TestFileUnpackTaskSpecification::failures_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("sourceExists");
    QTest::addColumn<QByteArray>("source");
    QTest::addColumn<QString>("destination");

    const QByteArray data = sampleBytes(100 * 1024, 2);
    uint32_t directive = 0;
    const QByteArray packed = lzmaContainer(data, false, &directive);
    QByteArray badChecksum = packed;
    // Flipping one bit here gives a container whose stored checksum no longer matches the unpacked
    // data.
    badChecksum[4] = char(badChecksum[4] ^ 0x01); // inside the checksum varint
    const QByteArray gz = gzip(data);
    QByteArray badCrc = gz;
    badCrc[badCrc.size() - 6] = char(badCrc[badCrc.size() - 6] ^ 0x55); // CRC-32 trailer
    QByteArray corrupt = gz;
    // Bytes 20 to 59 become 0xFF, damaging the deflate stream past the gzip header.
    for (int i = 20; i < 60; ++i) {
        corrupt[i] = char(0xFF);
    }

    QTest::newRow("lzma2: not a container") << int(LZMA2) << true << QByteArray("plain text, not a container") << "out";
    QTest::newRow("lzma2: missing source") << int(LZMA2) << false << QByteArray() << "out";
    QTest::newRow("lzma2: checksum mismatch") << int(LZMA2) << true << badChecksum << "out";
    QTest::newRow("lzma2: truncated container") << int(LZMA2) << true << packed.left(packed.size() / 2) << "out";
    // The parent directory "missing" does not exist, so the output cannot be created.
    QTest::newRow("lzma2: destination directory missing") << int(LZMA2) << true << packed << "missing/out";
    QTest::newRow("gzip: missing source") << int(ZIP) << false << QByteArray() << "out";
    QTest::newRow("gzip: destination directory missing") << int(ZIP) << true << gz << "missing/out";
    // The parent path is the delivered regular file itself, so no file can be made under it.
    QTest::newRow("gzip: destination under a regular file") << int(ZIP) << true << gz << "delivered/out";
    QTest::newRow("gzip: CRC mismatch") << int(ZIP) << true << badCrc << "out";
    QTest::newRow("gzip: corrupt deflate data") << int(ZIP) << true << corrupt << "out";
    QTest::newRow("gzip: truncated download") << int(ZIP) << true << gz.left(gz.size() / 2) << "out";
}

void TestFileUnpackTaskSpecification::failures()
{
    QFETCH(int, kind);
    QFETCH(bool, sourceExists);
    QFETCH(QByteArray, source);
    QFETCH(QString, destination);
    // Missing-source rows write nothing, so the task finds no source.
    if (sourceExists) {
        QVERIFY(writeFile(path("delivered"), source));
    }

    RollbackDataList journal;
    QScopedPointer<SlowFileOpSpecification> task(makeTask(kind, &journal, path("delivered"), path(destination)));
    QSignalSpy messages(task.data(), &TaskSpecification::message);
    QSignalSpy errors(task.data(), &TaskSpecification::error);
    QCOMPARE(runToEnd(task.data()), int(TASK_FAILED));
    // Failures are reported through message only, never through error.
    QCOMPARE(errors.count(), 0);
    const QString pattern = kind == LZMA2 ? QStringLiteral("Could not unpack '%1' to '%2'")
                                          : QStringLiteral("Could not unzip '%1' to '%2'");
    QCOMPARE(messages.count(), 1);
    // The message names both the source and the destination paths.
    QCOMPARE(messages.at(0).at(0).toString(), pattern.arg(path("delivered"), path(destination)));
    QVERIFY(journal.isEmpty());
    QVERIFY(!QFileInfo::exists(path(destination)));
    // Nothing else appeared beside the source: no partial or temporary output.
    QCOMPARE(QDir(m_Dir->path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             sourceExists ? QStringList("delivered") : QStringList());
}

void TestFileUnpackTaskSpecification::failureKeepsExistingDestination_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QByteArray>("source");

    const QByteArray data = sampleBytes(100 * 1024, 4);
    const QByteArray gz = gzip(data);
    const QByteArray packed = lzmaContainer(data);
    QTest::newRow("gzip: truncated download") << int(ZIP) << gz.left(gz.size() / 2);
    // An empty source means no delivered file is written at all.
    QTest::newRow("gzip: missing source") << int(ZIP) << QByteArray();
    QTest::newRow("lzma2: truncated container") << int(LZMA2) << packed.left(packed.size() / 2);
}

void TestFileUnpackTaskSpecification::failureKeepsExistingDestination()
{
    QFETCH(int, kind);
    QFETCH(QByteArray, source);
    if (!source.isEmpty()) {
        QVERIFY(writeFile(path("delivered"), source));
    }
    const QByteArray previous = sampleBytes(50 * 1024, 5);
    QVERIFY(writeFile(path("installed"), previous));
    // Mode 0700 is set so the test can check that a failed unpack keeps the old file's permissions
    // as well as its bytes.
    QVERIFY(QFile::setPermissions(path("installed"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

    RollbackDataList journal;
    QScopedPointer<SlowFileOpSpecification> task(makeTask(kind, &journal, path("delivered"), path("installed")));
    QCOMPARE(runToEnd(task.data()), int(TASK_FAILED));
    QCOMPARE(readFile(path("installed")), previous);
    QCOMPARE(TreeSnapshot::entryOf(path("installed")).mode, 0700u);
    QVERIFY(journal.isEmpty());
    QCOMPARE(QDir(m_Dir->path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             source.isEmpty() ? QStringList("installed") : QStringList({"delivered", "installed"}));
}

void TestFileUnpackTaskSpecification::resetWhileRunningKeepsTheRecord_data()
{
    QTest::addColumn<int>("kind");
    QTest::newRow("gzip") << int(ZIP);
    QTest::newRow("lzma2") << int(LZMA2);
}

void TestFileUnpackTaskSpecification::resetWhileRunningKeepsTheRecord()
{
    // The worker writes its file whatever happens to the task; a reset that dropped the record would
    // leave that file behind for good.
    QFETCH(int, kind);
    // 2 MiB of input; the check after execute requires the worker still to be running when execute
    // returns.
    const QByteArray data = sampleBytes(2 * 1024 * 1024, 6);
    QVERIFY(writeFile(path("delivered"), kind == ZIP ? gzip(data) : lzmaContainer(data)));
    RollbackDataList journal;
    QScopedPointer<SlowFileOpSpecification> task(makeTask(kind, &journal, path("delivered"), path("installed")));
    QSignalSpy ends(task.data(), &TaskSpecification::canceled);
    QSignalSpy finished(task.data(), &TaskSpecification::finished);
    task->execute();
    QCOMPARE(task->m_TaskState, int(TASK_RUNNING));
    // Reset returns the task to idle, and the journal must still name the file the worker wrote.
    task->reset(); // waits for the worker
    QCOMPARE(task->m_TaskState, int(TASK_IDLE));
    QCOMPARE(journalText(journal), QStringList(QStringLiteral("FILE_CREATE %1").arg(path("installed"))));
    // Rolling back the FILE_CREATE record must remove the installed file.
    QVERIFY(journal.rollback(nullptr));
    QVERIFY(!QFileInfo::exists(path("installed")));
    // The worker's queued result is already posted; it is dropped, and a reset of an idle task adds nothing.
    QCoreApplication::sendPostedEvents();
    QCOMPARE(ends.count() + finished.count(), 0);
    // A second reset on an idle task must leave the emptied journal empty.
    task->reset();
    QVERIFY(journal.isEmpty());
}

QTEST_GUILESS_MAIN(TestFileUnpackTaskSpecification)
#include "tst_fileunpacktaskspecification.moc"
