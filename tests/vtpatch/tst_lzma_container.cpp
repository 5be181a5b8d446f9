// LZMA containers through UnpackLzmaContainer: plain and preprocessed containers made by the
// creator unpack byte for byte, and every failure names its cause with its own log record and
// writes nothing.
#include <QtTest>

#include <QRandomGenerator>
#include <QTemporaryDir>

#include <memory>
#include <string>
#include <vector>

#include "create/bytediff_create.h"
#include "create/lzma2_writer.h"
#include "create/lzma_container_create.h"
#include "create/program_writer.h"
#include "enginetestutil.h"
#include "lib/checksum.h"
#include "lib/encoded_program.h"
#include "lib/logging.h"
#include "lib/lzma_container.h"
#include "lib/streams.h"
#include "lib/vtpatch.h"
#include "testpaths.h"

using namespace vtpatch;
using EngineTestUtil::Bytes;
using EngineTestUtil::LinearSet;
using EngineTestUtil::RawDiff;
using EngineTestUtil::U8;
using EngineTestUtil::Varint;
using TestFiles::randomBytes;
using TestFiles::readFile;
using TestFiles::writeFile;

namespace {

// Wraps the whole input in a single LZMA2 block and returns the block's bytes, so failure rows can
// build containers by hand instead of going through the creator.
QByteArray Lzma2(const QByteArray &bytes)
{
    WriteStream out;
    WriteLzma2Block(U8(bytes), static_cast<size_t>(bytes.size()), &out, 0);
    return Bytes(out);
}

// Lays a container out by hand: magic, checksum and directive as varints, then the payload as
// given. A test can therefore pair any checksum or directive with any payload, including pairs the
// creator would never write.
QByteArray Container(uint32_t checksum, uint32_t directive, const QByteArray &payload)
{
    return Varint(kLzmaContainerMagic) + Varint(checksum) + Varint(directive) + payload;
}

// Nine MiB that hardly compress: a plain container of them is unpacked in several pieces, and a
// container cut short still delivers a few MiB first.
QByteArray largeContent()
{
    // Built once with a fixed seed, so every call and every row sees the same bytes; 9 << 20 is 9
    // × 1,048,576 = 9,437,184 bytes.
    static const QByteArray content = randomBytes(9 << 20, 42);
    return content;
}

// Collects the engine's ERROR records while alive.
class LogCapture {
public:
    // Installs a sink that keeps only LOG_ERROR text and drops every other level, so tests compare
    // error records without noise.
    LogCapture()
    {
        SetLogSink([this](LogLevel level, const std::string &text) {
            if (level == LOG_ERROR)
                records << QString::fromStdString(text);
        });
    }
    // Clears the sink so no later log line reaches a destroyed object. The sink is replaced rather
    // than stacked, so two captures alive at once would share one slot.
    ~LogCapture() { SetLogSink(nullptr); }
    QStringList records;
};

// A hand-built program: a text section with pointers and branches, a PE relocation table and
// bytes after it, the way a PE image would be laid out.
std::unique_ptr<EncodedProgram> HandBuiltProgram(uint32_t seed)
{
    std::unique_ptr<EncodedProgram> program(new EncodedProgram);
    program->set_image_base(0x400000);
    // Eight labels of each kind. The seed shifts only the abs32 addresses, so seeds 1 and 2 give
    // programs that differ there; for i = 3 and seed 1 the abs32 label is 0x1000 + 0xC0 + 1 =
    // 0x10C1.
    for (uint32_t i = 0; i < 8; ++i) {
        program->DefineAbs32Label(i, 0x1000 + 0x40 * i + seed);
        program->DefineRel32Label(i, 0x1100 + 0x10 * i);
    }
    // All labels are defined before EndLabels and before the first instruction that refers to
    // them.
    program->EndLabels();
    const QByteArray header = randomBytes(64, seed);
    program->AddOrigin(0x1000);
    program->AddCopy(U8(header), size_t(header.size()));
    // Each round emits an x86 call opcode with a rel32 to label i, then a push opcode with an
    // abs32 to label 7 - i, so the two kinds of reference run in opposite label order.
    for (uint32_t i = 0; i < 8; ++i) {
        program->AddByte(0xE8);
        program->AddRel32(i);
        program->AddByte(0x68);
        program->AddAbs32(7 - i);
    }
    program->AddPeRelocTableMarker(false);
    // After the relocation table marker come only the first 16 bytes of the header.
    program->AddCopy(U8(header), 16);
    return program;
}

} // namespace

class TestLzmaContainer : public QObject {
    Q_OBJECT

private slots:
    void plainRoundTrip_data();
    void plainRoundTrip();
    void executablesRoundTrip_data();
    void executablesRoundTrip();
    void embeddedExecutablesRoundTrip_data();
    void embeddedExecutablesRoundTrip();
    void handBuiltProgramsRoundTrip();
    void failures_data();
    void failures();
    void writeFailure();
    void largeOutput_data();
    void largeOutput();
    void goldenCorpus_data();
    void goldenCorpus();
};

void TestLzmaContainer::plainRoundTrip_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("empty") << QByteArray("");
    QTest::newRow("one byte") << QByteArray("x");
    QTest::newRow("random 300 bytes") << randomBytes(300, 1);
    // 5 MiB of 'a' with every 4099th byte set from its index, so it compresses well without being
    // a single run; char(i) keeps the low byte, e.g. i = 4099 gives 0x03.
    QByteArray big(5 << 20, 'a');
    for (int i = 0; i < big.size(); i += 4099)
        big[i] = char(i);
    QTest::newRow("5 MB") << big;
}

void TestLzmaContainer::plainRoundTrip()
{
    QFETCH(QByteArray, content);
    WriteStream container;
    uint32_t directive = 0;
    // Passing true lets the creator choose preprocessing; for these non-executable contents it
    // must fall back to the plain directive.
    QVERIFY(CreateLzmaContainer(U8(content), size_t(content.size()), true, &container, &directive));
    QCOMPARE(directive, kDirectivePlain);
    const QByteArray bytes = Bytes(container);
    // The container starts with its varint-encoded magic; pinning these leading bytes makes any
    // change to the header encoding show.
    QCOMPARE(bytes.left(4).toHex(), QByteArray("e9aea83f"));
    QTemporaryDir dir;
    // Bytes appended after the block must not reach the output, so the unpacker has to stop at the
    // block's end.
    QVERIFY(writeFile(dir.filePath("c"), bytes + "trailing bytes are ignored"));
    QVERIFY(UnpackLzmaContainer(dir.filePath("c").toStdString(), dir.filePath("out").toStdString()));
    QVERIFY(readFile(dir.filePath("out")) == content);
}

void TestLzmaContainer::executablesRoundTrip_data()
{
    QTest::addColumn<QString>("name");
    for (const char *name : {"elf-x64-pie-v1", "elf-x64-v2", "elf-x86-pie-v1", "elf-arm-pie-v2", "elf-thumb-pie-v1",
                             "pe32-v1.exe", "pe64-v2.exe", "macho-x64-v1", "macho-x86-v2"})
        QTest::newRow(name) << QString::fromLatin1(name);
}

void TestLzmaContainer::executablesRoundTrip()
{
    QFETCH(QString, name);
    const QByteArray content = readFile(TestPaths::dataFile("exe/" + name));
    QVERIFY(!content.isEmpty());
    WriteStream container;
    uint32_t directive = 0;
    // With preprocessing allowed, each recognised executable fixture must come out with the
    // disassembled directive rather than plain.
    QVERIFY(CreateLzmaContainer(U8(content), size_t(content.size()), true, &container, &directive));
    QCOMPARE(directive, kDirectiveDisassembled);
    QTemporaryDir dir;
    QVERIFY(writeFile(dir.filePath("c"), Bytes(container)));
    QVERIFY(UnpackLzmaContainer(dir.filePath("c").toStdString(), dir.filePath("out").toStdString()));
    QVERIFY(readFile(dir.filePath("out")) == content);
}

void TestLzmaContainer::embeddedExecutablesRoundTrip_data()
{
    QTest::addColumn<QStringList>("parts"); // fixture names; "-" is filler without a signature
    QTest::addColumn<int>("programs");
    QTest::newRow("bundle") << QStringList{"-", "elf-x86-pie-v1", "-", "pe64-v2.exe", "macho-x86-v1", "-"} << 3;
    QTest::newRow("executable after data") << QStringList{"-", "elf-arm-pie-v2"} << 1;
    // Room for nine programs: the largest nine are stored, the rest left to the byte diff.
    QStringList eleven;
    for (int i = 0; i < 10; ++i)
        eleven << "elf-x64-v1";
    eleven << "macho-x64-v1";
    // Ten copies of one ELF plus one Mach-O: only nine are expected as stored programs.
    QTest::newRow("eleven executables") << eleven << 9;
}

void TestLzmaContainer::embeddedExecutablesRoundTrip()
{
    QFETCH(QStringList, parts);
    QFETCH(int, programs);
    QByteArray content;
    // Filler is 333 'd' bytes with no executable signature, so the creator has to find each
    // executable at its offset inside the concatenation.
    for (const QString &part : parts)
        content += part == "-" ? QByteArray(333, 'd') : readFile(TestPaths::dataFile("exe/" + part));
    WriteStream container;
    uint32_t directive = 0;
    QVERIFY(CreateLzmaContainer(U8(content), size_t(content.size()), true, &container, &directive));
    QCOMPARE(directive, kDirectiveDisassembled);

    // One encoded program per executable, then the diff.
    ReadStream reader(container.Data(), container.Length());
    uint32_t magic = 0, checksum = 0, stored = 0;
    QVERIFY(reader.ReadVarint32(&magic) && reader.ReadVarint32(&checksum) && reader.ReadVarint32(&stored));
    WriteStream payload;
    QVERIFY(reader.ReadLzma2Block(&payload));
    ReadStreamSet set;
    QVERIFY(set.Parse(payload.Data(), payload.Length()));
    QCOMPARE(set.Count(), size_t(programs + 1));

    QTemporaryDir dir;
    QVERIFY(writeFile(dir.filePath("c"), Bytes(container)));
    QVERIFY(UnpackLzmaContainer(dir.filePath("c").toStdString(), dir.filePath("out").toStdString()));
    QVERIFY(readFile(dir.filePath("out")) == content);
}

void TestLzmaContainer::handBuiltProgramsRoundTrip()
{
    // Two programs (as in a universal binary) and content that differs from their images: the
    // diff carries the difference.
    std::unique_ptr<EncodedProgram> first = HandBuiltProgram(1), second = HandBuiltProgram(2);
    WriteStream images;
    {
        // Separate copies of the same two programs are assembled back to back into one image
        // stream, leaving first and second for the creator call below.
        std::unique_ptr<EncodedProgram> a = HandBuiltProgram(1), b = HandBuiltProgram(2);
        QCOMPARE(int(AssembleEncodedProgram(a.get(), &images)), int(PATCH_OK));
        QCOMPARE(int(AssembleEncodedProgram(b.get(), &images)), int(PATCH_OK));
    }
    QByteArray content = "HEADER" + Bytes(images) + "TRAILER";
    // Overwriting byte 100 makes the content differ from the assembled images, so the diff must
    // carry at least that change. It also lies past the six-byte "HEADER" prefix.
    content[100] = 'Z';
    EncodedProgram *programs[] = {first.get(), second.get()};
    WriteStream container;
    std::string error;
    // The programs are handed over directly rather than found by scanning, so the creator need not
    // recognise this content as an executable.
    QVERIFY(CreateDisassembledLzmaContainer(U8(content), size_t(content.size()), programs, 2, &container, 9, &error));
    QTemporaryDir dir;
    QVERIFY(writeFile(dir.filePath("c"), Bytes(container)));
    QVERIFY(UnpackLzmaContainer(dir.filePath("c").toStdString(), dir.filePath("out").toStdString()));
    QVERIFY(readFile(dir.filePath("out")) == content);

    // Directive 1 forced on an executable still works.
    const QByteArray exe = readFile(TestPaths::dataFile("exe/elf-x64-v1"));
    WriteStream plain;
    uint32_t directive = 0;
    // Passing false forbids preprocessing, so even a real executable gets the plain directive and
    // still round-trips.
    QVERIFY(CreateLzmaContainer(U8(exe), size_t(exe.size()), false, &plain, &directive));
    QCOMPARE(directive, kDirectivePlain);
    QVERIFY(writeFile(dir.filePath("c1"), Bytes(plain)));
    QVERIFY(UnpackLzmaContainer(dir.filePath("c1").toStdString(), dir.filePath("out1").toStdString()));
    QVERIFY(readFile(dir.filePath("out1")) == exe);
}

void TestLzmaContainer::failures_data()
{
    QTest::addColumn<QByteArray>("container"); // null: the file does not exist
    QTest::addColumn<QString>("record");

    const QByteArray content = "the unpacked content";
    // Checksum of the expected output. Rows corrupt it with sum ^ 1, which flips the lowest bit so
    // it can never match.
    const uint32_t sum = PatchChecksum(U8(content), size_t(content.size()));
    // A valid empty program, linearised: base and origins, then empty tables.
    const QByteArray zero = Varint(0);
    const QByteArray emptyProgram = LinearSet({zero + zero, zero, zero, zero, zero, zero, zero, zero, {}});
    // Differs from emptyProgram only in its second stream. Reading the program therefore succeeds
    // and assembling it is the step that fails.
    const QByteArray unknownOp =
        LinearSet({zero + zero, Varint(1) + Varint(9), zero, zero, zero, zero, zero, zero, {}});
    // A raw diff from nothing to content, so applying it to an empty source rebuilds content
    // exactly.
    const QByteArray diff = RawDiff(QByteArray(), content);

    // A null array means no input file is written at all, while an empty one writes a zero-length
    // file; both must give the same open failure.
    QTest::newRow("missing") << QByteArray() << "could not open lzma file";
    QTest::newRow("empty") << QByteArray("") << "could not open lzma file";
    QTest::newRow("one byte") << QByteArray("\xe9") << "could not read lzma header";
    QTest::newRow("two bytes") << QByteArray("\xe9\xae") << "could not read lzma header";
    // A valid magic and checksum but no third varint, so the header read fails before any magic
    // check.
    QTest::newRow("no directive") << Varint(kLzmaContainerMagic) + Varint(sum) << "could not read lzma header";
    // replace(0, 4, ...) puts a different varint over the first four bytes, so the magic check
    // rejects the container.
    QTest::newRow("other magic") << Container(sum, 1, Lzma2(content)).replace(0, 4, Varint(7696195)) << "not lzma file";
    QTest::newRow("directive 0") << Container(sum, 0, Lzma2(content)) << "Unknown preprocessing dirrective";
    QTest::newRow("directive 3") << Container(sum, 3, Lzma2(content)) << "Unknown preprocessing dirrective";
    // Arbitrary bytes stand where the LZMA2 block should be.
    QTest::newRow("directive 1, bad block") << Container(sum, 1, "\x50garbage") << "could not decompress file";
    QTest::newRow("directive 1, truncated block")
        << Container(sum, 1, Lzma2(content).left(8)) << "could not decompress file";
    QTest::newRow("crc mismatch") << Container(sum ^ 1, 1, Lzma2(content)) << "crc mismatch";
    QTest::newRow("directive 2, bad block") << Container(sum, 2, "\x50garbage") << "could not decompress file";
    QTest::newRow("directive 2, payload no set")
        << Container(sum, 2, Lzma2("not a set")) << "could not init dif_and_dis set";
    // A set holding only the diff has no program stream in front of it, which is rejected before
    // any program is read.
    QTest::newRow("directive 2, one stream") << Container(sum, 2, Lzma2(LinearSet({diff}))) << "dis_and_diff too small";
    // The first stream is not itself a nested set.
    QTest::newRow("directive 2, program no set")
        << Container(sum, 2, Lzma2(LinearSet({"xyz", diff}))) << "could not init program_source set";
    // A nested set with a single zero stream parses as a set but not as an encoded program.
    QTest::newRow("directive 2, program unreadable")
        << Container(sum, 2, Lzma2(LinearSet({LinearSet({zero}), diff}))) << "could not read encoded program";
    QTest::newRow("directive 2, program unassemblable")
        << Container(sum, 2, Lzma2(LinearSet({unknownOp, diff}))) << "could not assemble program";
    // A valid program followed by a one-byte diff, so only the diff step can fail.
    QTest::newRow("directive 2, diff damaged")
        << Container(sum, 2, Lzma2(LinearSet({emptyProgram, "\x07"}))) << "could not apply diff";
    QTest::newRow("directive 2, crc mismatch")
        << Container(sum ^ 1, 2, Lzma2(LinearSet({emptyProgram, diff}))) << "crc mismatch";
    // Two empty programs and a diff from an empty source still unpack. The empty record marks a
    // row that is expected to succeed.
    QTest::newRow("directive 2, empty programs")
        << Container(sum, 2, Lzma2(LinearSet({emptyProgram, emptyProgram, diff}))) << QString();
}

void TestLzmaContainer::failures()
{
    QFETCH(QByteArray, container);
    QFETCH(QString, record);
    QTemporaryDir dir;
    const QString input = dir.filePath("c"), output = dir.filePath("out");
    if (!container.isNull())
        QVERIFY(writeFile(input, container));
    // The output is pre-filled so every failing row can show it was left untouched.
    QVERIFY(writeFile(output, "kept"));
    LogCapture log;
    const bool ok = UnpackLzmaContainer(input.toStdString(), output.toStdString());
    // Success is expected exactly for the rows that carry no record.
    QCOMPARE(ok, record.isEmpty());
    if (ok) {
        QCOMPARE(readFile(output), QByteArray("the unpacked content"));
        QVERIFY(log.records.isEmpty());
        return;
    }
    QVERIFY(!log.records.isEmpty());
    // The cause must be the last error record and must appear once, so no step reports the same
    // failure twice.
    QCOMPARE(log.records.last(), record);
    QCOMPARE(log.records.count(record), 1);
    QCOMPARE(readFile(output), QByteArray("kept"));
    // Only the input and the untouched output remain, or just the output when no input was
    // written, so no partial or temporary file is left beside them.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files).size(), container.isNull() ? 1 : 2);
}

void TestLzmaContainer::writeFailure()
{
    QTemporaryDir dir;
    WriteStream container;
    QVERIFY(CreatePlainLzmaContainer(U8(QByteArray("abc")), 3, &container));
    QVERIFY(writeFile(dir.filePath("c"), Bytes(container)));
    LogCapture log;
    // The container is valid but the output's parent directory does not exist, so only the write
    // can fail.
    QVERIFY(!UnpackLzmaContainer(dir.filePath("c").toStdString(), dir.filePath("missing/out").toStdString()));
    // The write failure must be the one and only error record.
    QCOMPARE(log.records, QStringList{"could not write output file"});
}

void TestLzmaContainer::largeOutput_data()
{
    // Large enough that a plain container's output reaches the file in several pieces before a
    // fault at its end shows: the old target must survive it all the same.
    QTest::addColumn<QByteArray>("container");
    QTest::addColumn<bool>("writable");  // false: the output's directory does not exist
    QTest::addColumn<QString>("record"); // empty: unpacked

    const QByteArray content = largeContent();
    const uint32_t sum = PatchChecksum(U8(content), size_t(content.size()));
    const QByteArray block = Lzma2(content);
    // Keeps 60% of the block; for a block of 10,000,000 bytes the cut keeps 6,000,000, enough to
    // decode a few MiB before the data runs out.
    const QByteArray cut = block.left(block.size() * 6 / 10);
    QTest::newRow("unpacked") << Container(sum, 1, block) << true << QString();
    QTest::newRow("crc mismatch at the end") << Container(sum ^ 1, 1, block) << true << "crc mismatch";
    QTest::newRow("block cut after some pieces") << Container(sum, 1, cut) << true << "could not decompress file";
    QTest::newRow("unwritable") << Container(sum, 1, block) << false << "could not write output file";
    // The data's fault is the one reported, as when the output was written only at the end.
    QTest::newRow("unwritable, block cut") << Container(sum, 1, cut) << false << "could not decompress file";
    // With both an unwritable target and a checksum mismatch, the mismatch is what gets reported.
    QTest::newRow("unwritable, crc mismatch") << Container(sum ^ 1, 1, block) << false << "crc mismatch";
}

void TestLzmaContainer::largeOutput()
{
    QFETCH(QByteArray, container);
    QFETCH(bool, writable);
    QFETCH(QString, record);
    QTemporaryDir dir;
    QVERIFY(writeFile(dir.filePath("c"), container));
    const QString output = dir.filePath(writable ? "out" : "missing/out");
    if (writable) {
        QVERIFY(writeFile(output, "kept"));
        // Owner-only rwx on the old target lets the permission check at the end show that a
        // replaced file keeps the target's mode.
        QVERIFY(QFile::setPermissions(output, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }
    LogCapture log;
    const bool ok = UnpackLzmaContainer(dir.filePath("c").toStdString(), output.toStdString());
    QCOMPARE(ok, record.isEmpty());
    // A damaged block has the decoder's record before it.
    QCOMPARE(log.records.isEmpty() ? QString() : log.records.last(), record);
    // The write error appears once on the unwritable row and never otherwise, even though the
    // output reaches the file in several pieces.
    QCOMPARE(log.records.count("could not write output file"), int(record == "could not write output file"));
    // Exactly c and out remain whether or not unpacking succeeded, so no temporary file is left
    // behind.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), writable ? QStringList({"c", "out"}) : QStringList{"c"});
    if (!writable)
        return;
    // On success the target holds the new content; on any failure it still holds the old text.
    QVERIFY(readFile(output) == (ok ? largeContent() : QByteArray("kept")));
    // Owner, group and other bits (the "user" ones only mirror the owner's for us).
    QCOMPARE(int(QFile::permissions(output)) & 0x7077, 0x7000);
}

void TestLzmaContainer::goldenCorpus_data()
{
    QTest::addColumn<QString>("container");
    QTest::addColumn<QString>("expected"); // the unpacked file, or the failure's record
    QTest::newRow("plain") << "good-text.lzma"
                           << "vtpatch/good-text.new";
    QTest::newRow("ELF x86 program") << "good-elf-x86-pie-v2.lzma"
                                     << "exe/elf-x86-pie-v2";
    QTest::newRow("PE64 program") << "good-pe64-v2.lzma"
                                  << "exe/pe64-v2.exe";
    QTest::newRow("bad checksum") << "bad-checksum.lzma"
                                  << "crc mismatch";
    QTest::newRow("bad directive") << "bad-directive.lzma"
                                   << "Unknown preprocessing dirrective";
    QTest::newRow("truncated") << "bad-truncated.lzma"
                               << "could not decompress file";
}

void TestLzmaContainer::goldenCorpus()
{
    QFETCH(QString, container);
    QFETCH(QString, expected);
    QTemporaryDir dir;
    LogCapture log;
    const bool ok = UnpackLzmaContainer(TestPaths::dataFile("vtpatch/" + container).toStdString(),
                                        dir.filePath("out").toStdString());
    // Success is decided by the file name prefix: good- containers must unpack, and the rest must
    // fail with the expected record.
    QCOMPARE(ok, container.startsWith("good-"));
    if (ok)
        QVERIFY(readFile(dir.filePath("out")) == readFile(TestPaths::dataFile(expected)));
    else
        QCOMPARE(log.records.last(), expected);
}

// Runs the slots without creating any application object, since none of them needs one.
QTEST_APPLESS_MAIN(TestLzmaContainer)
#include "tst_lzma_container.moc"
