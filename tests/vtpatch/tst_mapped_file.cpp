// Mapped input files: what a mapping shows, and that letting its pages go changes none of it.
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

#include "lib/mapped_file.h"
#include "testfiles.h"

using namespace vtpatch;
using TestFiles::randomBytes;
using TestFiles::writeFile;

class TestMappedFile : public QObject {
    Q_OBJECT

private slots:
    void mapsTheWholeFile();
    void refusesWhatCannotBeMapped();
    void releasedPagesReadTheSame_data();
    void releasedPagesReadTheSame();
};

void TestMappedFile::mapsTheWholeFile()
{
    QTemporaryDir dir;
    const QByteArray bytes = randomBytes(10000, 1);
    QVERIFY(writeFile(dir.filePath("f"), bytes));
    // The mapping shows the whole file: length and file_size both equal the written size, and
    // data() reads back its bytes.
    MappedFile file(dir.filePath("f").toStdString());
    QVERIFY(file.valid());
    QCOMPARE(file.length(), size_t(bytes.size()));
    QCOMPARE(file.file_size(), uint64_t(bytes.size()));
    QVERIFY(QByteArray::fromRawData(reinterpret_cast<const char *>(file.data()), int(file.length())) == bytes);
    // After Close the object no longer reports a valid mapping.
    file.Close();
    QVERIFY(!file.valid());
}

void TestMappedFile::refusesWhatCannotBeMapped()
{
    QTemporaryDir dir;
    QVERIFY(writeFile(dir.filePath("empty"), QByteArray()));
    // An empty file, a missing file and a file whose directory is missing all give an invalid
    // mapping.
    QVERIFY(!MappedFile(dir.filePath("empty").toStdString()).valid());
    QVERIFY(!MappedFile(dir.filePath("missing").toStdString()).valid());
    QVERIFY(!MappedFile(dir.path().toStdString() + "/missing/file").valid());
}

void TestMappedFile::releasedPagesReadTheSame_data()
{
    QTest::addColumn<qulonglong>("offset");
    QTest::addColumn<qulonglong>("length");
    // Ranges are measured in pages of the running system. The file is 40 pages less 100 bytes, so
    // the last three rows reach past its end or release nothing.
    const qulonglong page = qulonglong(::sysconf(_SC_PAGESIZE));
    QTest::newRow("whole file") << 0ull << 40 * page;
    QTest::newRow("unaligned middle") << page / 2 + 3 << 10 * page + 17;
    QTest::newRow("less than a page") << page + 1 << page - 2;
    QTest::newRow("past the end") << 35 * page << 100 * page;
    QTest::newRow("offset past the end") << 50 * page << page;
    QTest::newRow("nothing") << page << 0ull;
}

void TestMappedFile::releasedPagesReadTheSame()
{
    QFETCH(qulonglong, offset);
    QFETCH(qulonglong, length);
    QTemporaryDir dir;
    // The size is 40 pages minus 100 bytes, so the last page is only partly filled.
    const QByteArray bytes = randomBytes(int(40 * ::sysconf(_SC_PAGESIZE)) - 100, 2);
    QVERIFY(writeFile(dir.filePath("f"), bytes));
    const MappedFile file(dir.filePath("f").toStdString());
    QVERIFY(file.valid());
    // Read all of it first, so that the pages are there to be let go.
    QVERIFY(QByteArray::fromRawData(reinterpret_cast<const char *>(file.data()), int(file.length())) == bytes);
    // Called on a const file. Whatever range is given, including one past the end or of zero
    // length, the bytes read afterwards must be unchanged.
    file.ReleasePages(size_t(offset), size_t(length));
    QVERIFY(QByteArray::fromRawData(reinterpret_cast<const char *>(file.data()), int(file.length())) == bytes);
}

// Runs the slots without a GUI application object.
QTEST_GUILESS_MAIN(TestMappedFile)
#include "tst_mapped_file.moc"
