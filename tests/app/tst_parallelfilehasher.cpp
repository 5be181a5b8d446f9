/*
 * Checks ParallelFileHasher::hashFiles, which takes a list of paths, a progress callback and a
 * thread count, and returns a map from each distinct path to its SHA-512 hex digest. The same file
 * set is hashed under three thread counts, and the result must match digests computed directly.
 * Progress fractions must never decrease and must end at exactly 1.0, and an empty input still
 * reports 1.0 once.
 */
#include "parallelfilehasher.h"
#include "testfiles.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

class TestParallelFileHasher : public QObject {
    Q_OBJECT

private slots:
    void hashesEveryFileOnce_data();
    void hashesEveryFileOnce();
    void nothingToHash();
};

void TestParallelFileHasher::hashesEveryFileOnce_data()
{
    QTest::addColumn<int>("threads");
    QTest::newRow("one thread") << 1;
    // The row labelled as one thread per core passes 0 rather than a count.
    QTest::newRow("one per core") << 0;
    QTest::newRow("more threads than files") << 64;
}

void TestParallelFileHasher::hashesEveryFileOnce()
{
    QFETCH(int, threads);
    QTemporaryDir dir;
    QStringList paths;
    QHash<QString, QString> expected;
    for (int i = 0; i < 40; ++i) {
        // Sizes from empty to a few blocks, so the largest-first order and the block loop both show.
        const QByteArray data = TestFiles::randomBytes((i * i * 997) % 900001, quint32(i));
        // i % 3 spreads the files over d0, d1 and d2, so d0 exists as a real directory for the
        // unreadable-directory case below.
        const QString path = dir.filePath(QStringLiteral("d%1/file%2").arg(i % 3).arg(i));
        QVERIFY(TestFiles::writeFile(path, data));
        paths << path;
        expected.insert(path, TestFiles::sha512Hex(data));
    }
    // A path given twice is hashed once; what cannot be read has an empty digest.
    paths << paths.first();
    const QString missing = dir.filePath(QStringLiteral("missing"));
    const QString directory = dir.filePath(QStringLiteral("d0"));
    paths << missing << directory;
    expected.insert(missing, QString());
    expected.insert(directory, QString());

    QList<double> progress;
    const QHash<QString, QString> digests = ParallelFileHasher::hashFiles(
        paths, [&progress](double fraction) { progress << fraction; }, threads);
    // The duplicate adds no key, so the map must hold exactly 42 entries: 40 files, the missing
    // path and the directory.
    QCOMPARE(digests, expected);
    QVERIFY(!progress.isEmpty());
    QCOMPARE(progress.last(), 1.0);
    for (int i = 1; i < progress.size(); ++i)
        QVERIFY(progress.at(i) >= progress.at(i - 1));
}

void TestParallelFileHasher::nothingToHash()
{
    QList<double> progress;
    QVERIFY(ParallelFileHasher::hashFiles({}, [&progress](double fraction) { progress << fraction; }).isEmpty());
    QCOMPARE(progress, QList<double>{1.0});
}

QTEST_GUILESS_MAIN(TestParallelFileHasher)
#include "tst_parallelfilehasher.moc"
