/*
 * Checks the Sha512 hasher against fixed expected digests and against TestFiles::sha512Hex, with
 * data fed whole or in uneven pieces. It then tests FileBlockReader::readFile, which hands a
 * file's bytes to a callback up to an optional limit, and finally Sha512::sameDigest on hex
 * digests. Taking a digest with result or hexResult ends the run, so later data starts a new hash.
 */
#include "fileblockreader.h"
#include "sha512.h"
#include "testfiles.h"

#include <QTemporaryDir>
#include <QtTest>

class TestSha512 : public QObject {
    Q_OBJECT

private slots:
    void knownAnswers_data();
    void knownAnswers();
    void piecesMakeTheSameDigest();
    void resultStartsOver();
    void filesReadInBlocks_data();
    void filesReadInBlocks();
    void unreadableFiles();
    void sameDigest_data();
    void sameDigest();
};

void TestSha512::knownAnswers_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("digest");

    // Three inputs with fixed expected hex digests: empty, three bytes, and a long run of one
    // letter.
    QTest::newRow("empty") << QByteArray()
                           << "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
                              "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e";
    QTest::newRow("abc") << QByteArray("abc")
                         << "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
                            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f";
    QTest::newRow("a million a") << QByteArray(1000000, 'a')
                                 << "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973eb"
                                    "de0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b";
}

void TestSha512::knownAnswers()
{
    QFETCH(QByteArray, data);
    QFETCH(QString, digest);
    Sha512 hash;
    hash.addData(data);
    QCOMPARE(hash.hexResult(), digest);
}

void TestSha512::piecesMakeTheSameDigest()
{
    const QByteArray data = TestFiles::randomBytes(300000, 7);
    Sha512 hash;
    // Pieces of every awkward size around the 128-byte block, and empty ones.
    int at = 0;
    // Piece sizes follow piece*7+129 mod 1000, giving 0, 129, 32, 353, 600, 329 and so on. The
    // first piece is empty, and the others fall on both sides of the 128-byte block size; qMin
    // cuts the last one to what is left.
    for (int piece = 0; at < data.size(); piece = (piece * 7 + 129) % 1000) {
        const int n = qMin(piece, data.size() - at);
        hash.addData(data.constData() + at, n);
        at += n;
    }
    QCOMPARE(hash.hexResult(), TestFiles::sha512Hex(data));
}

void TestSha512::resultStartsOver()
{
    Sha512 hash;
    hash.addData("first");
    // The raw result is 64 bytes, and taking it restarts the hash, so the next digest covers
    // "second" alone.
    QCOMPARE(hash.result().size(), 64);
    hash.addData("second");
    QCOMPARE(hash.hexResult(), TestFiles::sha512Hex("second"));
    hash.addData("dropped");
    // reset discards "dropped", so only "third" is hashed.
    hash.reset();
    hash.addData("third");
    QCOMPARE(hash.hexResult(), TestFiles::sha512Hex("third"));
}

void TestSha512::filesReadInBlocks_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<qint64>("maxBytes");

    // A maxBytes of -1 means the whole file. A positive limit reads only that many leading bytes,
    // a limit past the end reads the whole file, and zero reads nothing; every row still returns
    // Ok.
    QTest::newRow("empty file") << 0 << qint64(-1);
    QTest::newRow("one block and a bit") << 256 * 1024 + 3 << qint64(-1);
    QTest::newRow("several blocks") << 1024 * 1024 + 77 << qint64(-1);
    QTest::newRow("first bytes only") << 700000 << qint64(300001);
    QTest::newRow("limit past the end") << 1000 << qint64(5000);
    QTest::newRow("limit zero") << 1000 << qint64(0);
}

void TestSha512::filesReadInBlocks()
{
    QFETCH(int, size);
    QFETCH(qint64, maxBytes);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("file.bin"));
    // Seeding with the size gives each row its own content.
    const QByteArray data = TestFiles::randomBytes(size, quint32(size));
    QVERIFY(TestFiles::writeFile(path, data));

    Sha512 hash;
    // The prefix is hashed first, so the expected digest covers the prefix followed by exactly the
    // bytes the reader delivered, in order.
    hash.addData("prefix ");
    QCOMPARE(FileBlockReader::readFile(
                 path, [&hash](const char *bytes, qint64 n) { hash.addData(bytes, n); }, maxBytes),
             FileBlockReader::Ok);
    const QByteArray used = maxBytes < 0 ? data : data.left(int(maxBytes));
    QCOMPARE(hash.hexResult(), TestFiles::sha512Hex("prefix " + used));
}

void TestSha512::unreadableFiles()
{
    QTemporaryDir dir;
    const auto ignore = [](const char *, qint64) {};
    QCOMPARE(FileBlockReader::readFile(dir.filePath(QStringLiteral("missing")), ignore), FileBlockReader::OpenFailed);
    // A directory cannot be opened as a file either, so it reports the same failure as a missing
    // path.
    QCOMPARE(FileBlockReader::readFile(dir.path(), ignore), FileBlockReader::OpenFailed);
}

void TestSha512::sameDigest_data()
{
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<bool>("same");

    const QString digest = TestFiles::sha512Hex("x");
    QTest::newRow("equal") << digest << digest << true;
    QTest::newRow("letter case differs") << digest << digest.toUpper() << true;
    QTest::newRow("one digit differs") << digest << QString(digest).replace(0, 1, QLatin1Char('0')) << false;
    QTest::newRow("cut short") << digest << digest.left(127) << false;
    // Two empty strings never count as the same digest, so a missing digest cannot pass as a
    // match.
    QTest::newRow("empty against empty") << QString() << QString() << false;
    QTest::newRow("no digest against a digest") << QString() << digest << false;
}

void TestSha512::sameDigest()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(bool, same);
    QCOMPARE(Sha512::sameDigest(a, b), same);
}

QTEST_GUILESS_MAIN(TestSha512)
#include "tst_sha512.moc"
