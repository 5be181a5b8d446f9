/*
 * Checks GrowingFileDigest, which hashes a file while a writer is still appending to it.
 * setAvailable reports how many bytes exist so far, and finish gives the final size. Only after
 * finish may a single digestReady arrive, carrying the SHA-512 hex of the whole content, or an
 * empty string when the file cannot be read. Destroying the digest before finish must emit
 * nothing.
 */
#include "growingfiledigest.h"
#include "testfiles.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {
// Collects the digests in this thread, as the writer receives them (queued from the hashing thread).
struct Receiver : QObject {
    explicit Receiver(GrowingFileDigest *digest)
    {
        connect(digest, &GrowingFileDigest::digestReady, this, [this](const QString &d) { digests << d; });
    }
    // Digests in the order received; the tests expect at most one.
    QStringList digests;
};
} // namespace

class TestGrowingFileDigest : public QObject {
    Q_OBJECT

private slots:
    void followsTheWriter_data();
    void followsTheWriter();
    void unreadableFileGivesNoDigest();
    void destructionStopsWithoutSignal();
};

void TestGrowingFileDigest::followsTheWriter_data()
{
    QTest::addColumn<int>("alreadyThere");
    QTest::addColumn<int>("pieces");

    QTest::newRow("empty file") << 0 << 0;
    QTest::newRow("written in pieces") << 0 << 40;
    QTest::newRow("continues a partial file") << 300000 << 10;
    QTest::newRow("only what was there") << 500000 << 0;
}

void TestGrowingFileDigest::followsTheWriter()
{
    QFETCH(int, alreadyThere);
    QFETCH(int, pieces);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("growing.part"));
    // Pieces of 65537 bytes each, appended after alreadyThere bytes already on disk; "only what
    // was there" hashes 500000 bytes without any writes.
    const QByteArray data = TestFiles::randomBytes(alreadyThere + pieces * 65537, 3);
    QVERIFY(TestFiles::writeFile(path, data.left(alreadyThere)));

    QFile file(path);
    // Append mode continues after the bytes already written to the file.
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Append));
    GrowingFileDigest digest(path);
    Receiver ready(&digest);
    digest.setAvailable(alreadyThere);
    qint64 written = alreadyThere;
    for (int i = 0; i < pieces; ++i) {
        QCOMPARE(file.write(data.mid(int(written), 65537)), qint64(65537));
        // Flushing before setAvailable makes the announced bytes really present on disk.
        QVERIFY(file.flush());
        written += 65537;
        digest.setAvailable(written);
    }
    QTest::qWait(10);
    QVERIFY(ready.digests.isEmpty()); // nothing before the end is known
    digest.finish(written);
    QTRY_COMPARE_WITH_TIMEOUT(ready.digests.size(), 1, 10000);
    QCOMPARE(ready.digests.first(), TestFiles::sha512Hex(data));
    // A short extra wait shows that no second digest follows the first.
    QTest::qWait(10);
    QCOMPARE(ready.digests.size(), 1);
}

void TestGrowingFileDigest::unreadableFileGivesNoDigest()
{
    QTemporaryDir dir;
    GrowingFileDigest digest(dir.filePath(QStringLiteral("missing")));
    Receiver ready(&digest);
    // The file does not exist; finish(10) must still give exactly one digest, an empty string.
    digest.finish(10);
    QTRY_COMPARE_WITH_TIMEOUT(ready.digests.size(), 1, 10000);
    QCOMPARE(ready.digests.first(), QString());
}

void TestGrowingFileDigest::destructionStopsWithoutSignal()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("big.part"));
    // 64 MiB, so hashing is still under way when the digest is destroyed at the end of the block.
    QVERIFY(TestFiles::writeFile(path, TestFiles::randomBytes(64 * 1024 * 1024, 5)));
    std::unique_ptr<Receiver> ready;
    {
        auto digest = std::make_unique<GrowingFileDigest>(path);
        ready = std::make_unique<Receiver>(digest.get());
        digest->setAvailable(64 * 1024 * 1024); // hashing starts, the end is never announced
    }
    // Receiver outlives the digest, so any late queued signal would still be recorded here.
    QTest::qWait(20);
    QVERIFY(ready->digests.isEmpty());
}

QTEST_GUILESS_MAIN(TestGrowingFileDigest)
#include "tst_growingfiledigest.moc"
