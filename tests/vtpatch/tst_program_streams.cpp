// The applier's direct encoding (ProgramStreams) against the creator's (labelled program, trim,
// encode, write): a patch applies only if both give the same bytes for the same element, so they
// are compared on every fixture, on damaged copies of them and on several elements in one set.
#include <QtTest>

#include <memory>
#include <vector>

#include "enginetestutil.h"
#include "lib/encoded_program.h"
#include "lib/executable_encoding.h"
#include "lib/program_streams.h"
#include "lib/streams.h"

using namespace vtpatch;
using EngineTestUtil::Bytes;
using EngineTestUtil::ExeFixture;
using EngineTestUtil::U8;

namespace {

// The elements' transformed form as the labelled pipeline gives it: each program written into
// its own set, nested into one set, linearised. The status of the first step that failed.
PatchStatus Labelled(const std::vector<QByteArray> &images, QByteArray *linear)
{
    WriteStreamSet nested;
    for (const QByteArray &image : images) {
        std::unique_ptr<EncodedProgram> program;
        const PatchStatus status = EncodeExecutable(U8(image), size_t(image.size()), &program);
        if (status != PATCH_OK)
            return status;
        WriteStreamSet streams;
        if (WriteEncodedProgram(*program, &streams) != PATCH_OK || !nested.WriteSet(&streams))
            return PATCH_STREAM_ERROR;
    }
    WriteStream out;
    if (!nested.CopyTo(&out))
        return PATCH_STREAM_ERROR;
    *linear = Bytes(out);
    return PATCH_OK;
}

// The same through ProgramStreams.
PatchStatus Direct(const std::vector<QByteArray> &images, QByteArray *linear)
{
    std::vector<std::unique_ptr<ProgramStreams>> programs;
    std::vector<const ProgramStreams *> views;
    for (const QByteArray &image : images) {
        std::unique_ptr<ProgramStreams> program;
        const PatchStatus status = EncodeExecutableStreams(U8(image), size_t(image.size()), &program);
        if (status != PATCH_OK)
            return status;
        views.push_back(program.get());
        programs.push_back(std::move(program));
    }
    WriteStream out;
    if (!WriteLinearProgramSet(views.data(), views.size(), &out))
        return PATCH_STREAM_ERROR;
    *linear = Bytes(out);
    return PATCH_OK;
}

const char *const kFixtures[] = {
    "elf-x64-pie-v1", "elf-x64-pie-v2", "elf-x64-v1",       "elf-x64-v2",       "elf-x86-pie-v1", "elf-x86-pie-v2",
    "elf-arm-pie-v1", "elf-arm-pie-v2", "elf-thumb-pie-v1", "elf-thumb-pie-v2", "pe32-v1.exe",    "pe32-v2.exe",
    "pe64-v1.exe",    "pe64-v2.exe",    "macho-x86-v1",     "macho-x86-v2",     "macho-x64-v1",   "macho-x64-v2"};

} // namespace

class TestProgramStreams : public QObject {
    Q_OBJECT

private slots:
    void sameAsLabelled_data();
    void sameAsLabelled();
    void damagedCopiesAgree_data();
    void damagedCopiesAgree();
    void severalElements();
    void noElements();
    void unrecognisedBytes();
};

void TestProgramStreams::sameAsLabelled_data()
{
    QTest::addColumn<QString>("name");
    for (const char *name : kFixtures)
        QTest::newRow(name) << QString::fromLatin1(name);
}

// Every kind, with ARM programs trimmed, PE and ELF relocation tables and Mach-O sections.
void TestProgramStreams::sameAsLabelled()
{
    QFETCH(QString, name);
    const QByteArray image = ExeFixture(name);
    QVERIFY(!image.isEmpty());
    QByteArray expected, actual;
    QCOMPARE(Labelled({image}, &expected), PATCH_OK);
    QCOMPARE(Direct({image}, &actual), PATCH_OK);
    QCOMPARE(actual.size(), expected.size());
    QVERIFY(actual == expected);
}

void TestProgramStreams::damagedCopiesAgree_data()
{
    QTest::addColumn<QString>("name");
    for (const char *name : {"elf-x64-pie-v1", "elf-x86-pie-v2", "elf-arm-pie-v1", "elf-thumb-pie-v2", "pe32-v1.exe",
                             "pe64-v2.exe", "macho-x86-v1", "macho-x64-v2"})
        QTest::newRow(name) << QString::fromLatin1(name);
}

// Truncated and damaged images: the same status, and the same bytes whenever both succeed.
void TestProgramStreams::damagedCopiesAgree()
{
    QFETCH(QString, name);
    const QByteArray image = ExeFixture(name);
    QVERIFY(!image.isEmpty());
    const auto agree = [](const QByteArray &bytes, const QString &what) {
        QByteArray expected, actual;
        const PatchStatus labelled = Labelled({bytes}, &expected);
        const PatchStatus direct = Direct({bytes}, &actual);
        if (labelled != direct || (labelled == PATCH_OK && actual != expected)) {
            qWarning("%s: labelled %d, direct %d", qPrintable(what), int(labelled), int(direct));
            return false;
        }
        return true;
    };
    for (int length = 0; length < image.size(); length += 97)
        QVERIFY(agree(QByteArray(image.constData(), length), QStringLiteral("cut at %1").arg(length)));
    uint32_t seed = 4711;
    for (int round = 0; round < 300; ++round) {
        seed = seed * 1103515245u + 12345u;
        QByteArray damaged = image;
        const int position = round < 150 ? int(seed % 512u) % image.size() : int(seed % uint32_t(image.size()));
        static const char values[] = {'\0', '\xFF', '\x80', '\x7F', '\xE8', '\x0F'};
        damaged[position] = values[(seed >> 16) % 6];
        QVERIFY(agree(damaged, QStringLiteral("byte %1").arg(position)));
    }
}

// Nested one after another, as an ensemble patch with several elements transforms them.
void TestProgramStreams::severalElements()
{
    const std::vector<QByteArray> images = {ExeFixture(QStringLiteral("elf-x64-v1")),
                                            ExeFixture(QStringLiteral("elf-arm-pie-v2")),
                                            ExeFixture(QStringLiteral("pe32-v1.exe"))};
    QByteArray expected, actual;
    QCOMPARE(Labelled(images, &expected), PATCH_OK);
    QCOMPARE(Direct(images, &actual), PATCH_OK);
    QVERIFY(actual == expected);
}

// An empty set still lists its ten (empty) streams.
void TestProgramStreams::noElements()
{
    QByteArray actual;
    QCOMPARE(Direct({}, &actual), PATCH_OK);
    QCOMPARE(actual, QByteArray::fromHex("EA9ACA090A") + QByteArray(10, '\0'));
}

void TestProgramStreams::unrecognisedBytes()
{
    std::unique_ptr<ProgramStreams> program;
    const QByteArray text("just some text, long enough to pass every size check of the headers....");
    QCOMPARE(EncodeExecutableStreams(U8(text), size_t(text.size()), &program), PATCH_NOT_EXECUTABLE);
    QVERIFY(!program);
}

QTEST_APPLESS_MAIN(TestProgramStreams)
#include "tst_program_streams.moc"
