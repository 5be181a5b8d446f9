// The table of executable formats against the real fixtures (tests/data/exe): each fixture is
// detected as the type of a row whose signature it starts with, so the creator's search for
// embedded images looks where detection succeeds; and the type codes an element list may hold
// are exactly the table's.
#include <QtTest>

#include <cstring>

#include "disassembly_helpers.h"
#include "enginetestutil.h"
#include "lib/disassembler.h"
#include "lib/executable_type.h"

using namespace vtpatch;
using disassembly_test::Data;
using EngineTestUtil::ExeFixture;

class TestExecutableType : public QObject {
    Q_OBJECT

private slots:
    void fixturesStartWithTheirRowsSignature_data();
    void fixturesStartWithTheirRowsSignature();
    void typeCodes_data();
    void typeCodes();
    void signatureNeedsAllItsBytes();
};

// Each row pairs a fixture with the type code and name detection must give it. The Thumb build is
// expected to detect as plain ELF ARM, so both ARM rows share one code and one name.
void TestExecutableType::fixturesStartWithTheirRowsSignature_data()
{
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("name");
    QTest::newRow("PE32") << "pe32-v1.exe" << int(WIN_32_X86) << "PE32 x86";
    QTest::newRow("PE32+") << "pe64-v1.exe" << int(WIN_32_X64) << "PE32+ x86-64";
    QTest::newRow("ELF x86") << "elf-x86-pie-v1" << int(EXE_ELF_32_X86) << "ELF x86";
    QTest::newRow("ELF x86-64") << "elf-x64-v1" << int(ELF_64_X64) << "ELF x86-64";
    QTest::newRow("ELF ARM") << "elf-arm-pie-v1" << int(ELF_32_ARM) << "ELF ARM";
    QTest::newRow("ELF Thumb") << "elf-thumb-pie-v1" << int(ELF_32_ARM) << "ELF ARM";
    QTest::newRow("Mach-O x86") << "macho-x86-v1" << int(MACHO_X86) << "Mach-O x86";
    QTest::newRow("Mach-O x86-64") << "macho-x64-v1" << int(MACHO_X64) << "Mach-O x86-64";
}

// For one fixture, detection, table lookup and naming must agree. The fixture's first bytes must
// also equal its row's signature, so the signature-prefix check accepts it on its own.
void TestExecutableType::fixturesStartWithTheirRowsSignature()
{
    QFETCH(QString, fixture);
    QFETCH(int, type);
    QFETCH(QString, name);
    const QByteArray image = ExeFixture(fixture);
    QVERIFY(!image.isEmpty());
    QCOMPARE(DetectExecutableType(Data(image), size_t(image.size())), type);
    const ExecutableFormat *format = FindExecutableFormat(uint32_t(type));
    QVERIFY(format != nullptr);
    QCOMPARE(int(format->type), type);
    QCOMPARE(QString::fromLatin1(ExecutableTypeName(uint32_t(type))), name);
    // The length check comes before memcmp, so the comparison reads no further than the fixture's
    // bytes.
    QVERIFY(size_t(image.size()) >= format->signature_length);
    QVERIFY(std::memcmp(image.constData(), format->signature, format->signature_length) == 0);
    QVERIFY(StartsWithExecutableSignature(Data(image), size_t(image.size())));
}

// Codes 1 through 7 are the table's rows. Zero, one past the last row, and the largest 32-bit
// value all lie outside the table and must be named "unknown".
void TestExecutableType::typeCodes_data()
{
    QTest::addColumn<uint>("code");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("name");
    QTest::newRow("0 is no format") << 0u << false << "unknown";
    QTest::newRow("1 is the first") << 1u << true << "PE32 x86";
    QTest::newRow("7 is the last") << 7u << true << "Mach-O x86-64";
    QTest::newRow("8 is past the table") << 8u << false << "unknown";
    QTest::newRow("2^32 - 1") << 0xFFFFFFFFu << false << "unknown";
}

// IsExecutableType and FindExecutableFormat must agree for every code, so a type code read from an
// element list can be checked with either.
void TestExecutableType::typeCodes()
{
    QFETCH(uint, code);
    QFETCH(bool, valid);
    QFETCH(QString, name);
    QCOMPARE(IsExecutableType(code), valid);
    QCOMPARE(FindExecutableFormat(code) != nullptr, valid);
    QCOMPARE(QString::fromLatin1(ExecutableTypeName(code)), name);
}

// A signature matches only when every one of its bytes is present. The same four bytes pass with
// length 4 and fail with length 3, and text that begins with no signature fails.
void TestExecutableType::signatureNeedsAllItsBytes()
{
    const QByteArray elf = QByteArray::fromHex("7F454C46");
    QVERIFY(StartsWithExecutableSignature(Data(elf), 4));
    QVERIFY(!StartsWithExecutableSignature(Data(elf), 3));
    const QByteArray text("just text");
    QVERIFY(!StartsWithExecutableSignature(Data(text), size_t(text.size())));
}

// QTEST_GUILESS_MAIN runs the slots with a QCoreApplication and no GUI application object.
QTEST_GUILESS_MAIN(TestExecutableType)
#include "tst_executable_type.moc"
