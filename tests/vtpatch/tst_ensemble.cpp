// Ensemble patches end to end through ApplyEnsemblePatchToFiles: patches made by the creator
// apply byte for byte (plain files and real executables as elements), and damaged or mismatched
// patches give their status, write nothing and leave the old file alone. The body is applied
// while it is decoded, with the verdicts and records of decoding it whole first.
#include <QtTest>

#include <QRandomGenerator>
#include <QTemporaryDir>

#include <array>
#include <memory>
#include <vector>

#include "create/bytediff_create.h"
#include "create/ensemble_create.h"
#include "create/lzma2_writer.h"
#include "create/program_writer.h"
#include "enginetestutil.h"
#include "lib/bytediff.h"
#include "lib/checksum.h"
#include "lib/encoded_program.h"
#include "lib/ensemble.h"
#include "lib/executable_encoding.h"
#include "lib/program_streams.h"
#include "lib/streams.h"
#include "lib/vtpatch.h"
#include "testpaths.h"

using namespace vtpatch;
using EngineTestUtil::Bytes;
using EngineTestUtil::Checksum;
using EngineTestUtil::ExeFixture;
using EngineTestUtil::LinearSet;
using EngineTestUtil::LogCapture;
using EngineTestUtil::RawDiff;
using EngineTestUtil::U8;
using EngineTestUtil::Varint;
using TestFiles::randomBytes;
using TestFiles::readFile;
using TestFiles::writeFile;

namespace {

// Builds a patch with CreateEnsemblePatch using fixed options; when `elements` is non-null it is
// passed on, and the executable tests read it back as the number of elements found and expect one.
QByteArray MakePatch(const QByteArray &oldBytes, const QByteArray &newBytes, bool findElements = true,
                     size_t *elements = nullptr)
{
    EnsembleOptions options;
    options.find_elements = findElements;
    options.keep_smaller = false; // the element path is what these tests are about
    // The preset is fixed, so every patch made here uses the same setting whatever the test.
    options.preset = 6;
    WriteStream patch;
    std::string error;
    if (!CreateEnsemblePatch(U8(oldBytes), static_cast<size_t>(oldBytes.size()), U8(newBytes),
                             static_cast<size_t>(newBytes.size()), &patch, options, &error, elements))
        qWarning("CreateEnsemblePatch: %s", error.c_str());
    // Whatever the stream holds is returned even after a failed creation, which only leaves a
    // warning, so callers such as roundTrip check the patch is not empty.
    return Bytes(patch);
}

// Applies `patch` to `oldBytes` in memory; *records gets every record the engine wrote meanwhile.
int ApplyLoggingRecords(const QByteArray &oldBytes, const QByteArray &patch, QStringList *records)
{
    // The capture is made before the apply so that every record written during it is caught; the
    // list is copied out before the capture ends at return.
    LogCapture log;
    WriteStream result;
    ReadStream stream(U8(patch), size_t(patch.size()));
    // The rebuilt bytes are thrown away: callers of this helper compare only the status and the
    // records.
    const int status = ApplyEnsemblePatch(ReadStream(U8(oldBytes), size_t(oldBytes.size())), &stream, &result);
    *records = log.records;
    return status;
}

// The linearised predicted parameters of `elements` elements (each an empty nested set).
QByteArray PredictedParameters(int elements)
{
    // Each pass appends one empty nested set, so the result depends only on the count;
    // zeroElementLayout pins the form for a count of 0.
    WriteStreamSet set;
    for (int i = 0; i < elements; ++i) {
        WriteStreamSet none;
        set.WriteSet(&none);
    }
    WriteStream out;
    set.CopyTo(&out);
    return Bytes(out);
}

// Five varints in order: magic, version, source checksum, target checksum, final-input size.
// statuses cuts real patches at these fields to reach the bad-magic, bad-version and bad-header
// cases.
QByteArray Header(uint32_t sourceChecksum, uint32_t targetChecksum, uint32_t finalSize)
{
    return Varint(kEnsembleMagic) + Varint(kEnsembleVersion) + Varint(sourceChecksum) + Varint(targetChecksum) +
           Varint(finalSize);
}

// A patch assembled field by field, for damaged and hand-made patches.
QByteArray BuildPatch(uint32_t sourceChecksum, uint32_t targetChecksum, uint32_t finalSize, const QByteArray &body)
{
    // The body follows the header as a single LZMA2 block with nothing after it, the layout
    // zeroElementLayout checks on a real patch.
    WriteStream block;
    WriteLzma2Block(U8(body), static_cast<size_t>(body.size()), &block, 0);
    return Header(sourceChecksum, targetChecksum, finalSize) + Bytes(block);
}

// A linearised set holding one nested set with the given streams, as the corrected elements or
// parameters of a one-element patch.
QByteArray OneNestedSet(const std::vector<QByteArray> &streams)
{
    // Each input becomes the stream with the same index, starting at 0.
    WriteStreamSet nested;
    for (size_t i = 0; i < streams.size(); ++i)
        nested.stream(i).Write(streams[i].constData(), static_cast<size_t>(streams[i].size()));
    WriteStreamSet outer;
    outer.WriteSet(&nested);
    WriteStream out;
    outer.CopyTo(&out);
    return Bytes(out);
}

// A zero-element patch from old to new with the given streams replaced.
QByteArray ZeroElementPatch(const QByteArray &oldBytes, const QByteArray &newBytes, std::vector<QByteArray> streams)
{
    // The default body has four streams: an element list holding only a count of 0, identity diffs
    // for the parameters and the elements, and a plain diff from old to new. A non-null entry in
    // `streams` replaces the default at its index and a null one keeps it. `{{},
    // QByteArray("\x03")}` therefore keeps the element list and replaces stream 1. Entries past
    // the fourth are appended as extra streams. An empty but non-null QByteArray("") still
    // replaces its stream.
    const QByteArray parameters = PredictedParameters(0);
    std::vector<QByteArray> body = {Varint(0), RawDiff(parameters, parameters), RawDiff(parameters, parameters),
                                    RawDiff(oldBytes, newBytes)};
    for (size_t i = 0; i < streams.size() && i < body.size(); ++i) {
        if (!streams[i].isNull())
            body[i] = streams[i];
    }
    if (streams.size() > 4)
        body.insert(body.end(), streams.begin() + 4, streams.end());
    // The final-input size is the old size, as for a patch without elements. The one-element
    // patches built with this helper keep that value too.
    return BuildPatch(Checksum(oldBytes), Checksum(newBytes), static_cast<uint32_t>(oldBytes.size()), LinearSet(body));
}

// Text-like data that compresses and diffs like real files.
QByteArray Structured(int size, quint32 seed)
{
    // A fixed seed gives the same bytes on every run. Each line carries a random number and the
    // running length, so lines repeat in shape but rarely in content.
    QRandomGenerator generator(seed);
    QByteArray bytes;
    bytes.reserve(size);
    while (bytes.size() < size)
        bytes += QByteArray("record ") + QByteArray::number(generator.bounded(100000)) + " value " +
                 QByteArray::number(bytes.size()) + '\n';
    // The size is exact, so the last record may be cut short.
    bytes.truncate(size);
    return bytes;
}

// The transformed side of a body with one element: the program nested in a set, linearised.
// Empty if writing fails.
QByteArray LinearElementSide(const EncodedProgram &program)
{
    // The program is written into a nested set, which becomes the only member of the outer set
    // before that is linearised. The short-circuit stops at the first step that fails.
    WriteStreamSet side;
    WriteStreamSet nested;
    WriteStream linear;
    if (WriteEncodedProgram(program, &nested) != PATCH_OK || !side.WriteSet(&nested) || !side.CopyTo(&linear))
        return QByteArray();
    return Bytes(linear);
}

// A raw-layout byte diff (method 0) from explicit triples (x, y, z).
QByteArray RawDiffFromTriples(uint32_t newSize, const std::vector<std::array<int32_t, 3>> &triples,
                              const QByteArray &diff, const QByteArray &extra)
{
    // Each triple is written as three signed varints, in the order given. As
    // finalDiffReadsAcrossOldEnd uses them: x is the number of diff bytes added to the old bytes,
    // y the number of extra bytes copied, and z a seek in the old input.
    WriteStream control;
    for (const auto &triple : triples) {
        for (int32_t value : triple)
            control.WriteVarint32Signed(value);
    }
    // Layout: method byte, new size, then the lengths of the control, diff and extra sections,
    // then the three sections. For example, a new size of 15 with the triple {0, 1, 0} and extra
    // "x" makes one byte where fifteen were promised.
    return QByteArray(1, char(BYTE_DIFF_RAW)) + Varint(newSize) + Varint(uint32_t(control.Length())) +
           Varint(uint32_t(diff.size())) + Varint(uint32_t(extra.size())) + Bytes(control) + diff + extra;
}

// A body block is built apart from any header, so that the tests can cut it or restate its length.
QByteArray Lzma2Block(const QByteArray &bytes)
{
    WriteStream block;
    WriteLzma2Block(U8(bytes), static_cast<size_t>(bytes.size()), &block, 0);
    return Bytes(block);
}

// The same diff with its blocks compressed: method 2 (one block) or 1 (three blocks).
QByteArray NestedDiff(const QByteArray &rawDiff, ByteDiffMethod method)
{
    // Only the method byte and the new size are read first. The method read is discarded and
    // replaced by the one asked for.
    ReadStream raw(U8(rawDiff), size_t(rawDiff.size()));
    uint8_t rawMethod = 0;
    uint32_t newSize = 0, lengths[3] = {};
    raw.Read(&rawMethod, 1);
    raw.ReadVarint32(&newSize);
    const QByteArray head = QByteArray(1, char(method)) + Varint(newSize);
    // The payload is everything after the new size: the three lengths and the three sections.
    const QByteArray payload = rawDiff.right(int(raw.Remaining()));
    if (method == BYTE_DIFF_LZMA2_PAYLOAD)
        return head + Lzma2Block(payload);
    // Only the three-block form reads the lengths. They are not copied to the output, which holds
    // the method, the new size and then the blocks.
    for (uint32_t &length : lengths)
        raw.ReadVarint32(&length);
    QByteArray blocks = head;
    // `at` starts just past the lengths. Each pass compresses one section and moves past it, in
    // control, diff, extra order.
    int at = rawDiff.size() - int(raw.Remaining());
    for (uint32_t length : lengths) {
        blocks += Lzma2Block(rawDiff.mid(at, int(length)));
        at += int(length);
    }
    return blocks;
}

} // namespace

// The `_data` slots give rows to the slot of the same name. Each row runs with its own
// QTemporaryDir, removed when the slot returns.
class TestEnsemble : public QObject {
    Q_OBJECT

private slots:
    void roundTrip_data();
    void roundTrip();
    void executablesBecomeElements_data();
    void executablesBecomeElements();
    void zeroElementLayout();
    void statuses_data();
    void statuses();
    void failureWritesNothingAndKeepsOld();
    void newPathInMissingDirectory();
    void replacedFileKeepsItsPermissions();
    void hugeFinalInputPredictionIsHarmless();
    void bodyFaultWinsOverEarlierFailures_data();
    void bodyFaultWinsOverEarlierFailures();
    void oldFileMismatchWinsOverTheBody_data();
    void oldFileMismatchWinsOverTheBody();
    void recordsOfTheElementsWaitForTheBody();
    void finalDiffReadsAcrossOldEnd_data();
    void finalDiffReadsAcrossOldEnd();
    void goldenCorpus_data();
    void goldenCorpus();
};

void TestEnsemble::roundTrip_data()
{
    QTest::addColumn<QByteArray>("oldBytes");
    QTest::addColumn<QByteArray>("newBytes");

    // Text of 100000 bytes is the base of the edit rows: one byte overwritten at 5000, 3000 random
    // bytes inserted at 40000, and 7000 bytes removed from 20000.
    const QByteArray text = Structured(100000, 1);
    QByteArray changed = text;
    changed[5000] = 'X';
    QByteArray inserted = text;
    inserted.insert(40000, randomBytes(3000, 2));
    QByteArray deleted = text;
    deleted.remove(20000, 7000);
    QByteArray wrap(1000, char(0xFF));
    // Every byte differs from the old byte at the same place, so the added diff wraps on all 1000
    // of them.
    QByteArray wrapNew(1000, char(0x01)); // 0xFF + 0x02 = 0x01 modulo 256

    QTest::newRow("empty new file") << text << QByteArray();
    QTest::newRow("one byte to one byte") << QByteArray("a") << QByteArray("b");
    QTest::newRow("identical") << text << text;
    QTest::newRow("one byte changed") << text << changed;
    QTest::newRow("block inserted") << text << inserted;
    QTest::newRow("block deleted") << text << deleted;
    QTest::newRow("0xFF + 0x02 wraps") << wrap << wrapNew;
    QTest::newRow("unrelated random") << randomBytes(5000, 3) << randomBytes(7000, 4);
    // Both files come from seed 5, one just under 256 bytes and one just over.
    QTest::newRow("sizes around 256") << randomBytes(255, 5) << randomBytes(257, 5);

    // Several MB with scattered edits.
    const QByteArray big = Structured(6 << 20, 7);
    // 6 << 20 is 6291456 bytes. The 200 random overwrites may hit the same place twice, and 10000
    // random bytes then go in at 3 << 20, which is 3145728.
    QByteArray bigNew = big;
    QRandomGenerator generator(8);
    for (int i = 0; i < 200; ++i)
        bigNew[generator.bounded(bigNew.size())] = char(generator.bounded(256));
    bigNew.insert(3 << 20, randomBytes(10000, 9));
    QTest::newRow("6 MB, scattered edits") << big << bigNew;
}

void TestEnsemble::roundTrip()
{
    QFETCH(QByteArray, oldBytes);
    QFETCH(QByteArray, newBytes);
    QTemporaryDir dir;
    // The old file, the patch and the output sit side by side, so the check that the old file is
    // unchanged covers reading it in place.
    const QString oldPath = dir.filePath("old"), patchPath = dir.filePath("patch"), newPath = dir.filePath("new");
    const QByteArray patch = MakePatch(oldBytes, newBytes);
    QVERIFY(!patch.isEmpty());
    QVERIFY(writeFile(oldPath, oldBytes));
    QVERIFY(writeFile(patchPath, patch));
    QCOMPARE(ApplyEnsemblePatchToFiles(oldPath.toStdString(), patchPath.toStdString(), newPath.toStdString()),
             int(PATCH_OK));
    QVERIFY(readFile(newPath) == newBytes);
    QVERIFY(readFile(oldPath) == oldBytes);
    // An identical copy of more than 1000 bytes must give a patch under 200 bytes, so identity
    // must not carry the data. Only the 100000-byte "identical" row meets both conditions. The
    // failure message prints the size.
    if (oldBytes.size() > 1000 && oldBytes == newBytes)
        QVERIFY2(patch.size() < 200, qPrintable(QString::number(patch.size())));
}

void TestEnsemble::executablesBecomeElements_data()
{
    QTest::addColumn<QString>("name");
    // Each name has a v1 and a v2 fixture, so each row patches one version of an executable into
    // the next.
    for (const char *name : {"elf-x64-pie", "elf-x64", "elf-x86-pie", "elf-arm-pie", "elf-thumb-pie", "pe32", "pe64",
                             "macho-x64", "macho-x86"})
        QTest::newRow(name) << QString::fromLatin1(name);
}

void TestEnsemble::executablesBecomeElements()
{
    QFETCH(QString, name);
    // Only the PE fixtures carry the .exe suffix.
    const QString suffix = name.startsWith("pe") ? QStringLiteral(".exe") : QString();
    const QByteArray v1 = ExeFixture(name + "-v1" + suffix), v2 = ExeFixture(name + "-v2" + suffix);
    QVERIFY(!v1.isEmpty() && !v2.isEmpty());
    size_t elements = 0;
    const QByteArray patch = MakePatch(v1, v2, true, &elements);
    // Each fixture must yield exactly one element, so the element path and not the plain diff is
    // what gets applied.
    QCOMPARE(elements, size_t{1});
    QTemporaryDir dir;
    QVERIFY(writeFile(dir.filePath("old"), v1));
    QVERIFY(writeFile(dir.filePath("patch"), patch));
    QCOMPARE(ApplyEnsemblePatchToFiles(dir.filePath("old").toStdString(), dir.filePath("patch").toStdString(),
                                       dir.filePath("new").toStdString()),
             int(PATCH_OK));
    QVERIFY(readFile(dir.filePath("new")) == v2);

    // The element's kind is not compared with what detection finds: any kind 1 to 7 works.
    std::unique_ptr<EncodedProgram> oldProgram, newProgram;
    // `kind` holds the value from the second call, on v2.
    int kind = 0;
    QCOMPARE(int(EncodeExecutable(U8(v1), size_t(v1.size()), &oldProgram, &kind)), int(PATCH_OK));
    QCOMPARE(int(EncodeExecutable(U8(v2), size_t(v2.size()), &newProgram, &kind)), int(PATCH_OK));
    EnsembleElementPair pair;
    // 3 becomes 1 and anything else becomes 3, so the kind in the patch always differs from the
    // detected one.
    pair.kind = kind == 3 ? 1 : 3;
    // The element spans the whole old file. The pair only points at the programs, which the
    // unique_ptrs keep alive through the creation call.
    pair.old_length = uint32_t(v1.size());
    pair.old_program = oldProgram.get();
    pair.new_program = newProgram.get();
    WriteStream otherKind;
    std::string error;
    // Default options are used here, unlike MakePatch, and the element is given directly rather
    // than found.
    QVERIFY(CreateEnsemblePatchWithElements(U8(v1), size_t(v1.size()), U8(v2), size_t(v2.size()), {pair}, &otherKind,
                                            EnsembleOptions(), &error));
    QVERIFY(writeFile(dir.filePath("patch2"), Bytes(otherKind)));
    QCOMPARE(ApplyEnsemblePatchToFiles(dir.filePath("old").toStdString(), dir.filePath("patch2").toStdString(),
                                       dir.filePath("new2").toStdString()),
             int(PATCH_OK));
    QVERIFY(readFile(dir.filePath("new2")) == v2);
}

void TestEnsemble::zeroElementLayout()
{
    // The predicted parameters of a patch without elements linearise to these 15 bytes.
    QCOMPARE(PredictedParameters(0).toHex(), QByteArray("ea9aca090a00000000000000000000"));

    const QByteArray oldBytes = Structured(3000, 11), newBytes = Structured(3100, 12);
    const QByteArray patch = MakePatch(oldBytes, newBytes);
    // This pins the first eight bytes of the header. statuses treats bytes 0 to 3 as the magic and
    // bytes 4 to 7 as the version when it replaces them.
    QCOMPARE(patch.left(8).toHex(), QByteArray("c3ded50388b7cb09"));
    ReadStream stream(U8(patch), size_t(patch.size()));
    EnsembleHeader header;
    QCOMPARE(int(ReadEnsembleHeader(&stream, &header)), int(PATCH_OK));
    QCOMPARE(header.source_checksum, Checksum(oldBytes));
    QCOMPARE(header.target_checksum, Checksum(newBytes));
    // The old file's size is expected here because the patch has no elements, so there is nothing
    // to add to the final input.
    QCOMPARE(header.final_input_size, uint32_t(oldBytes.size())); // the final input is the old file alone
    WriteStream body;
    QVERIFY(stream.ReadLzma2Block(&body));
    // The body block must end the patch exactly.
    QVERIFY(stream.IsConsumed());
    ReadStreamSet streams;
    QVERIFY(streams.Parse(body.Data(), body.Length()));
    QCOMPARE(streams.stream(0).Remaining(), size_t{1}); // the element list is the single byte 00
    QCOMPARE(int(*streams.stream(0).Position()), 0);

    // Stream 3 alone is a plain byte diff from the old file to the new one.
    WriteStream result;
    // With no elements, stream 3 on its own turns the old file into the new one. Streams 1 and 2
    // are not needed for it.
    QVERIFY(ApplyByteDiff(ReadStream(U8(oldBytes), size_t(oldBytes.size())), &streams.stream(3), &result, false));
    QVERIFY(Bytes(result) == newBytes);
}

void TestEnsemble::statuses_data()
{
    // A null value means the file is never written, while an empty one makes a file of zero bytes.
    // The two rows for each input check both.
    QTest::addColumn<QByteArray>("oldBytes"); // null: the old file does not exist
    QTest::addColumn<QByteArray>("patch");    // null: the patch file does not exist
    QTest::addColumn<int>("status");

    const QByteArray oldBytes = Structured(4000, 21);
    const QByteArray newBytes = Structured(4200, 22);
    const QByteArray good = MakePatch(oldBytes, newBytes);
    const QByteArray empty("");
    const QByteArray parameters = PredictedParameters(0);
    const QByteArray identity = RawDiff(parameters, parameters);

    QTest::newRow("good patch") << oldBytes << good << int(PATCH_OK);
    // A missing patch and an empty one give the same status.
    QTest::newRow("patch missing") << oldBytes << QByteArray() << int(PATCH_READ_ERROR);
    QTest::newRow("patch empty") << oldBytes << empty << int(PATCH_READ_ERROR);
    QTest::newRow("old missing") << QByteArray() << good << int(PATCH_OLD_FILE_ERROR);
    QTest::newRow("old empty") << empty << good << int(PATCH_OLD_FILE_ERROR);
    // The old file is missing here, yet the bad magic is what gets reported.
    QTest::newRow("wrong magic, old missing")
        << QByteArray() << QByteArray("\x01") + good.mid(4) << int(PATCH_BAD_MAGIC);
    // A magic cut to three bytes counts as a bad magic, not a read error.
    QTest::newRow("magic cut short") << oldBytes << good.left(3) << int(PATCH_BAD_MAGIC);
    QTest::newRow("other version") << oldBytes << good.left(4) + Varint(20110217) + good.mid(8)
                                   << int(PATCH_BAD_VERSION);
    // Stopping after the version, or after the two checksums, is a header fault.
    QTest::newRow("header ends after version") << oldBytes << good.left(8) << int(PATCH_BAD_HEADER);
    QTest::newRow("header without final size")
        << oldBytes << good.left(8) + Varint(1) + Varint(2) << int(PATCH_BAD_HEADER);
    // A different old file of the same size fails on its checksum.
    QTest::newRow("old file differs") << Structured(4000, 23) << good << int(PATCH_CRC_MISMATCH);
    // Every stream is sound and only one bit of the target checksum is off, so the mismatch can be
    // seen only once the new bytes exist.
    QTest::newRow("wrong target checksum")
        << oldBytes
        << BuildPatch(Checksum(oldBytes), Checksum(newBytes) ^ 1, 4000,
                      LinearSet({Varint(0), identity, identity, RawDiff(oldBytes, newBytes)}))
        << int(PATCH_CRC_MISMATCH);
    // The target checksum and the final size are 0 in these rows, because they fail in the body
    // before either is used.
    QTest::newRow("body not LZMA2") << oldBytes << Header(Checksum(oldBytes), 0, 0) + QByteArray(50, 'z')
                                    << int(PATCH_STREAM_ERROR);
    QTest::newRow("body missing") << oldBytes << Header(Checksum(oldBytes), 0, 0) << int(PATCH_STREAM_ERROR);
    QTest::newRow("body truncated") << oldBytes << good.left(good.size() - 5) << int(PATCH_STREAM_ERROR);
    // A body that decodes but is not a stream set, or has only three streams, is a header fault.
    // Four streams are needed, and the row with five shows the fifth is ignored.
    QTest::newRow("body is no stream set")
        << oldBytes << BuildPatch(Checksum(oldBytes), 0, 0, QByteArray("not a set")) << int(PATCH_BAD_HEADER);
    QTest::newRow("body of three streams")
        << oldBytes << BuildPatch(Checksum(oldBytes), 0, 0, LinearSet({Varint(0), identity, identity}))
        << int(PATCH_BAD_HEADER);
    QTest::newRow("five streams: the fifth is ignored")
        << oldBytes << ZeroElementPatch(oldBytes, newBytes, {{}, {}, {}, {}, QByteArray("extra")}) << int(PATCH_OK);
    // An element list of zero bytes and a list with a byte after its count are both rejected.
    QTest::newRow("element list empty") << oldBytes << ZeroElementPatch(oldBytes, newBytes, {QByteArray("")})
                                        << int(PATCH_BAD_HEADER);
    QTest::newRow("extra byte after element list")
        << oldBytes << ZeroElementPatch(oldBytes, newBytes, {Varint(0) + Varint(0)}) << int(PATCH_BAD_HEADER);
    // As these rows lay it out, the element list is a count followed by a kind, an offset and a
    // length for each element. Kinds 0 and 8 lie outside 1 to 7 and are header faults, while a
    // missing range is an element fault.
    QTest::newRow("kind 0") << oldBytes
                            << ZeroElementPatch(oldBytes, newBytes, {Varint(1) + Varint(0) + Varint(0) + Varint(0)})
                            << int(PATCH_BAD_HEADER);
    QTest::newRow("kind 8") << oldBytes
                            << ZeroElementPatch(oldBytes, newBytes, {Varint(1) + Varint(8) + Varint(0) + Varint(0)})
                            << int(PATCH_BAD_HEADER);
    // A count far beyond what the rest of the list can hold is a header fault.
    QTest::newRow("count beyond the list")
        << oldBytes << ZeroElementPatch(oldBytes, newBytes, {Varint(0xFFFFFFFF) + Varint(1)}) << int(PATCH_BAD_HEADER);
    QTest::newRow("element range missing")
        << oldBytes << ZeroElementPatch(oldBytes, newBytes, {Varint(1) + Varint(2)}) << int(PATCH_BAD_ELEMENT);
    // With a 4000-byte old file, offset 4001 starts past the end, and 100 + 3901 = 4001 ends one
    // past it. In the row after these, offset 4000 with length 0 passes the range check.
    QTest::newRow("element offset past old")
        << oldBytes << ZeroElementPatch(oldBytes, newBytes, {Varint(1) + Varint(2) + Varint(4001) + Varint(0)})
        << int(PATCH_BAD_ELEMENT);
    QTest::newRow("element length past old")
        << oldBytes << ZeroElementPatch(oldBytes, newBytes, {Varint(1) + Varint(2) + Varint(100) + Varint(3901)})
        << int(PATCH_BAD_ELEMENT);
    // The parameter stream in the rows below is an identity diff over the one-element prediction,
    // so these rows fail only at the element itself.
    const QByteArray oneElementParameters = RawDiff(PredictedParameters(1), PredictedParameters(1));
    QTest::newRow("element at old end, length 0: not an executable")
        << oldBytes
        << ZeroElementPatch(oldBytes, newBytes,
                            {Varint(1) + Varint(2) + Varint(4000) + Varint(0), oneElementParameters})
        << int(PATCH_NOT_EXECUTABLE);
    QTest::newRow("element of plain text: not an executable")
        << oldBytes
        << ZeroElementPatch(oldBytes, newBytes,
                            {Varint(1) + Varint(7) + Varint(0) + Varint(4000), oneElementParameters})
        << int(PATCH_NOT_EXECUTABLE);
    // The old file is the damaged ELF here, so the element covers a file that is detected as an
    // executable but fails to disassemble.
    const QByteArray badElf = EngineTestUtil::ElfWithOversizedSection("elf-x86-pie-v1");
    QTest::newRow("element that does not disassemble")
        << badElf
        << ZeroElementPatch(badElf, newBytes,
                            {Varint(1) + Varint(2) + Varint(0) + Varint(uint32_t(badElf.size())), oneElementParameters})
        << int(PATCH_DISASSEMBLY_ERROR);
    // The corrected parameters give the element a stream holding "x", and the apply reports a
    // failed diff.
    QTest::newRow("parameters given to an element")
        << oldBytes
        << ZeroElementPatch(
               oldBytes, newBytes,
               {Varint(1) + Varint(2) + Varint(0) + Varint(0), RawDiff(PredictedParameters(1), OneNestedSet({"x"}))})
        << int(PATCH_DIFF_FAILED);
    // A one-byte parameter diff, an empty element diff, and a final diff that stops after its
    // method byte and a new size of 5 all give the same status.
    QTest::newRow("parameter diff damaged")
        << oldBytes << ZeroElementPatch(oldBytes, newBytes, {{}, QByteArray("\x03")}) << int(PATCH_DIFF_FAILED);
    QTest::newRow("element diff damaged")
        << oldBytes << ZeroElementPatch(oldBytes, newBytes, {{}, {}, QByteArray("")}) << int(PATCH_DIFF_FAILED);
    QTest::newRow("final diff damaged") << oldBytes
                                        << ZeroElementPatch(oldBytes, newBytes, {{}, {}, {}, QByteArray("\x00\x05", 2)})
                                        << int(PATCH_DIFF_FAILED);
    // A diff that applies but yields no stream set is a stream error, unlike a body that is no
    // set. A set with a stream left unread is a separate status, for the parameters and for the
    // elements alike.
    QTest::newRow("corrected parameters not a stream set")
        << oldBytes << ZeroElementPatch(oldBytes, newBytes, {{}, RawDiff(parameters, "garbage")})
        << int(PATCH_STREAM_ERROR);
    QTest::newRow("corrected parameters left over")
        << oldBytes << ZeroElementPatch(oldBytes, newBytes, {{}, RawDiff(parameters, LinearSet({"x"}))})
        << int(PATCH_STREAM_NOT_CONSUMED);
    QTest::newRow("corrected elements left over")
        << oldBytes << ZeroElementPatch(oldBytes, newBytes, {{}, {}, RawDiff(parameters, LinearSet({"x"}))})
        << int(PATCH_STREAM_NOT_CONSUMED);
    QTest::newRow("corrected elements not a stream set")
        << oldBytes << ZeroElementPatch(oldBytes, newBytes, {{}, {}, RawDiff(parameters, "garbage")})
        << int(PATCH_STREAM_ERROR);
}

void TestEnsemble::statuses()
{
    QFETCH(QByteArray, oldBytes);
    QFETCH(QByteArray, patch);
    QFETCH(int, status);
    QTemporaryDir dir;
    // Only the non-null inputs are written, so the "missing" rows leave no file at all.
    if (!oldBytes.isNull())
        QVERIFY(writeFile(dir.filePath("old"), oldBytes));
    if (!patch.isNull())
        QVERIFY(writeFile(dir.filePath("patch"), patch));
    QCOMPARE(ApplyEnsemblePatchToFiles(dir.filePath("old").toStdString(), dir.filePath("patch").toStdString(),
                                       dir.filePath("new").toStdString()),
             status);
    // The output exists exactly when the status is OK, so every failing row also checks that
    // nothing was written.
    QCOMPARE(QFile::exists(dir.filePath("new")), status == PATCH_OK);
}

void TestEnsemble::failureWritesNothingAndKeepsOld()
{
    // A patch of an executable whose element programs are damaged: the element is reformed from
    // a stream that holds no valid program (23), or from one whose op is unknown (26).
    const QByteArray v1 = ExeFixture("elf-x86-pie-v1"), v2 = ExeFixture("elf-x86-pie-v2");
    // The old element is the real program of v1. The new element side comes from each case's
    // damaged stream set, reached by a diff from v1's program.
    std::unique_ptr<EncodedProgram> oldProgram;
    int kind = 0;
    QCOMPARE(int(EncodeExecutable(U8(v1), size_t(v1.size()), &oldProgram, &kind)), int(PATCH_OK));
    const QByteArray oldLinear = LinearElementSide(*oldProgram);
    QVERIFY(!oldLinear.isEmpty());
    // The one element covers all of v1 with its detected kind and identity parameters, so only the
    // element diff differs from case to case.
    auto patchWithElements = [&](const QByteArray &newElements) {
        return ZeroElementPatch(v1, v2,
                                {Varint(1) + Varint(uint32_t(kind)) + Varint(0) + Varint(uint32_t(v1.size())),
                                 RawDiff(PredictedParameters(1), PredictedParameters(1)),
                                 RawDiff(oldLinear, newElements)});
    };
    const QByteArray zero = Varint(0);
    // An empty program whose stream 8 is not empty: unreadable.
    const QByteArray unreadable = OneNestedSet({zero + zero, zero, zero, zero, zero, zero, zero, zero, "x"});
    // A program with one op of value 9: readable, not assemblable.
    const QByteArray unknownOp = OneNestedSet({zero + zero, Varint(1) + Varint(9), zero, zero, zero, zero, zero, zero});
    const QByteArray garbage = QByteArray("garbage");
    // A sound patch that promises other new bytes: the new file is already being written when
    // its checksum is known.
    QByteArray wrongTarget = MakePatch(v1, v2);
    {
        ReadStream stream(U8(wrongTarget), size_t(wrongTarget.size()));
        EnsembleHeader header;
        QCOMPARE(int(ReadEnsembleHeader(&stream, &header)), int(PATCH_OK));
        const int headerLength = wrongTarget.size() - int(stream.Remaining());
        wrongTarget = Header(header.source_checksum, header.target_checksum ^ 1, header.final_input_size) +
                      wrongTarget.mid(headerLength);
    }

    // All five cases run against the same three files, in order, so each case also checks the
    // state the one before it left.
    struct Case {
        QByteArray patch;
        int status;
    } cases[] = {{patchWithElements(unreadable), PATCH_READ_PROGRAM_ERROR},
                 {patchWithElements(unknownOp), PATCH_ASSEMBLY_ERROR},
                 {garbage, PATCH_BAD_MAGIC},
                 {MakePatch(v2, v1), PATCH_CRC_MISMATCH},
                 {wrongTarget, PATCH_CRC_MISMATCH}};
    QTemporaryDir dir;
    const QString oldPath = dir.filePath("old"), newPath = dir.filePath("new"), patchPath = dir.filePath("patch");
    QVERIFY(writeFile(oldPath, v1));
    // The output path already holds content before any case runs. Each failure must leave it as it
    // is, including the one found only after new bytes were being written.
    QVERIFY(writeFile(newPath, "previous content"));
    // The old file's modification time must not change either, so a failure may not even rewrite
    // it with the same bytes.
    const QDateTime oldTime = QFileInfo(oldPath).lastModified();
    for (const Case &c : cases) {
        QVERIFY(writeFile(patchPath, c.patch));
        QCOMPARE(ApplyEnsemblePatchToFiles(oldPath.toStdString(), patchPath.toStdString(), newPath.toStdString()),
                 c.status);
        QCOMPARE(readFile(newPath), QByteArray("previous content"));
        QVERIFY(readFile(oldPath) == v1);
        QCOMPARE(QFileInfo(oldPath).lastModified(), oldTime);
        // Three files remain after each case: old, new and patch.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files).size(), 3); // no temporary files left
    }
}

void TestEnsemble::newPathInMissingDirectory()
{
    QTemporaryDir dir;
    const QByteArray oldBytes = Structured(1000, 31), newBytes = Structured(1100, 32);
    QVERIFY(writeFile(dir.filePath("old"), oldBytes));
    QVERIFY(writeFile(dir.filePath("patch"), MakePatch(oldBytes, newBytes)));
    // The new file's directory does not exist, and the test pins this as PATCH_OLD_FILE_ERROR.
    QCOMPARE(ApplyEnsemblePatchToFiles(dir.filePath("old").toStdString(), dir.filePath("patch").toStdString(),
                                       dir.filePath("missing/new").toStdString()),
             int(PATCH_OLD_FILE_ERROR));
}

void TestEnsemble::replacedFileKeepsItsPermissions()
{
    QTemporaryDir dir;
    const QByteArray oldBytes = Structured(1000, 33), newBytes = Structured(1200, 34);
    const QString newPath = dir.filePath("new");
    QVERIFY(writeFile(dir.filePath("old"), oldBytes));
    QVERIFY(writeFile(dir.filePath("patch"), MakePatch(oldBytes, newBytes)));
    QVERIFY(writeFile(newPath, "an older program"));
    // The mask includes execute bits, which a newly written file would not get by default, so a
    // replacement that did not keep the mode would fail the comparison.
    const QFile::Permissions executable = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadUser |
                                          QFile::WriteUser | QFile::ExeUser | QFile::ReadGroup | QFile::ExeGroup;
    QVERIFY(QFile::setPermissions(newPath, executable));
    QCOMPARE(ApplyEnsemblePatchToFiles(dir.filePath("old").toStdString(), dir.filePath("patch").toStdString(),
                                       newPath.toStdString()),
             int(PATCH_OK));
    QVERIFY(readFile(newPath) == newBytes);
    // The new content and the earlier mode must both be present after the replacement.
    QCOMPARE(QFile::permissions(newPath), executable);
}

void TestEnsemble::hugeFinalInputPredictionIsHarmless()
{
    // The header's final-input size only sizes a buffer; a lie of 4 GiB must neither fail nor
    // allocate it (ASan would report the request).
    const QByteArray oldBytes = Structured(2000, 41), newBytes = Structured(2100, 42);
    const QByteArray parameters = PredictedParameters(0);
    const QByteArray identity = RawDiff(parameters, parameters);
    // The patch has no elements, so only the final-input size lies. It claims 0xFFFFFFFF against a
    // real size of 2000.
    const QByteArray patch = BuildPatch(Checksum(oldBytes), Checksum(newBytes), 0xFFFFFFFFu,
                                        LinearSet({Varint(0), identity, identity, RawDiff(oldBytes, newBytes)}));
    WriteStream result;
    ReadStream patchStream(U8(patch), size_t(patch.size()));
    QCOMPARE(int(ApplyEnsemblePatch(ReadStream(U8(oldBytes), size_t(oldBytes.size())), &patchStream, &result)),
             int(PATCH_OK));
    QVERIFY(Bytes(result) == newBytes);
}

void TestEnsemble::bodyFaultWinsOverEarlierFailures_data()
{
    QTest::addColumn<QByteArray>("oldBytes");
    // The body is given before compression so that the slot can build the intact block and each
    // damaged form of it from the same bytes.
    QTest::addColumn<QByteArray>("body");  // the decoded body
    QTest::addColumn<int>("statusIntact"); // what the body gives while its LZMA2 data is sound
    QTest::addColumn<QString>("recordIntact");
    QTest::addColumn<int>("damage"); // index into `damages` below

    const QByteArray oldBytes = Structured(20000, 51), newBytes = Structured(21000, 52);
    const QByteArray parameters = PredictedParameters(0);
    const QByteArray identity = RawDiff(parameters, parameters);
    const QByteArray oneElementParameters = RawDiff(PredictedParameters(1), PredictedParameters(1));
    const QByteArray finalDiff = RawDiff(oldBytes, newBytes);
    // Each row fails in its own way while its block is intact. Its record is the single record
    // expected then, and an empty string means none. With four damages per row, the seven rows
    // give 28 cases.
    struct Row {
        const char *name;
        QByteArray body;
        int status;
        const char *record;
    } rows[] = {
        {"extra byte after element list", LinearSet({Varint(0) + Varint(0), identity, identity, finalDiff}),
         PATCH_BAD_HEADER, ""},
        {"element range past old",
         LinearSet({Varint(1) + Varint(2) + Varint(20001) + Varint(0), identity, identity, finalDiff}),
         PATCH_BAD_ELEMENT, ""},
        {"parameter diff longer than its control",
         LinearSet({Varint(0), RawDiffFromTriples(15, {{0, 1, 0}}, "", "x"), identity, finalDiff}), PATCH_DIFF_FAILED,
         "ERROR Corrupt patch reading control"},
        {"final diff makes too much",
         LinearSet({Varint(0), identity, identity, RawDiffFromTriples(10, {{0, 11, 0}}, "", QByteArray(11, 'x'))}),
         PATCH_DIFF_FAILED, "ERROR Corrupt patch"},
        {"no stream set", QByteArray(3000, 'z'), PATCH_BAD_HEADER, ""},
        // The old elements are transformed beside the decoding: their failure too waits for it.
        {"element of plain text",
         LinearSet({Varint(1) + Varint(7) + Varint(0) + Varint(20000), oneElementParameters, identity, finalDiff}),
         PATCH_NOT_EXECUTABLE, ""},
        {"element of plain text, element diff damaged too",
         LinearSet({Varint(1) + Varint(7) + Varint(0) + Varint(20000), oneElementParameters,
                    RawDiffFromTriples(15, {{0, 1, 0}}, "", "x"), finalDiff}),
         PATCH_NOT_EXECUTABLE, ""},
    };
    // Damage 0 drops the block's last byte; 1 and 2 state a length one above or below the real
    // one; 3 cuts inside the first chunk header.
    const char *damages[] = {"end marker cut off", "stated length too long", "stated length too short",
                             "cut in the first chunk header"};
    for (const Row &row : rows) {
        for (int damage = 0; damage < 4; ++damage)
            QTest::addRow("%s, %s", row.name, damages[damage])
                << oldBytes << row.body << row.status << QString::fromLatin1(row.record) << damage;
    }
}

void TestEnsemble::bodyFaultWinsOverEarlierFailures()
{
    // The body is applied while it is decoded, but a fault of its LZMA2 data after a failure of
    // an earlier step must still be what is reported, alone, as when the body is decoded whole
    // before it is looked at.
    QFETCH(QByteArray, oldBytes);
    QFETCH(QByteArray, body);
    QFETCH(int, statusIntact);
    QFETCH(QString, recordIntact);
    QFETCH(int, damage);

    // The target checksum is 0 because every row fails before the new bytes are checked.
    const QByteArray header = Header(Checksum(oldBytes), 0, uint32_t(oldBytes.size()));
    const QByteArray block = Lzma2Block(body);
    QStringList records;
    // The intact block first shows the row's own status and record, so that the damaged run below
    // replaces a known failure.
    QCOMPARE(ApplyLoggingRecords(oldBytes, header + block, &records), statusIntact);
    QCOMPARE(records, recordIntact.isEmpty() ? QStringList() : QStringList{recordIntact});

    // The damage, in the block's tail or its stated length.
    const int lengthBytes = Varint(uint32_t(body.size())).size();
    QByteArray damaged;
    if (damage == 0)
        damaged = block.left(block.size() - 1);
    else if (damage == 3)
        damaged = block.left(1 + lengthBytes + 2);
    else
        damaged = block.left(1) + Varint(uint32_t(body.size() + (damage == 1 ? 1 : -1))) + block.mid(1 + lengthBytes);
    QStringList expected;
    {
        // Decoding the damaged block whole, on its own, gives the record that the apply must
        // report. Exactly one record is expected.
        LogCapture log;
        WriteStream whole;
        ReadStream stream(U8(damaged), size_t(damaged.size()));
        QVERIFY(!stream.ReadLzma2Block(&whole));
        expected = log.records;
    }
    QCOMPARE(expected.size(), 1);
    // Whatever the row's status was when intact, the damaged block gives a stream error with only
    // the decoder's record, so the earlier failure leaves no trace.
    QCOMPARE(ApplyLoggingRecords(oldBytes, header + damaged, &records), int(PATCH_STREAM_ERROR));
    QCOMPARE(records, expected);
}

void TestEnsemble::oldFileMismatchWinsOverTheBody_data()
{
    QTest::addColumn<QByteArray>("body"); // everything after the header

    const QByteArray oldBytes = Structured(20000, 53), newBytes = Structured(21000, 54);
    // On its own, the sound block would fail at its plain-text element, and the other rows would
    // fail on their LZMA2 data.
    const QByteArray block = Lzma2Block(LinearSet({Varint(1) + Varint(7) + Varint(0) + Varint(20000),
                                                   RawDiff(PredictedParameters(1), PredictedParameters(1)),
                                                   {},
                                                   RawDiff(oldBytes, newBytes)}));
    QTest::newRow("sound body, element of plain text") << block;
    QTest::newRow("body missing") << QByteArray();
    QTest::newRow("property byte only") << block.left(1);
    QTest::newRow("body cut short") << block.left(block.size() - 1);
    QTest::newRow("body not LZMA2") << QByteArray(50, 'z');
}

void TestEnsemble::oldFileMismatchWinsOverTheBody()
{
    // The old file's checksum is computed while the body is already being read and its elements
    // transformed; a mismatch must still be all that is reported, without a record of the body.
    QFETCH(QByteArray, body);
    const QByteArray oldBytes = Structured(20000, 53);
    // One flipped bit in the source checksum makes the old-file check the only thing wrong with
    // the header.
    const QByteArray patch = Header(Checksum(oldBytes) ^ 1, 0, uint32_t(oldBytes.size())) + body;
    QStringList records;
    QCOMPARE(ApplyLoggingRecords(oldBytes, patch, &records), int(PATCH_CRC_MISMATCH));
    // No record may appear, not even the element's or the decoder's.
    QCOMPARE(records, QStringList());
}

void TestEnsemble::recordsOfTheElementsWaitForTheBody()
{
    // An ARM element's encoding writes a record. It is written on another thread, while the
    // body is decoded: it must come out as it would in order when the patch applies, and not at
    // all when the body's LZMA2 data turns out damaged, whose record is then the only one.
    const QByteArray v1 = ExeFixture("elf-arm-pie-v1"), v2 = ExeFixture("elf-arm-pie-v2");
    QVERIFY(!v1.isEmpty() && !v2.isEmpty());
    size_t elements = 0;
    const QByteArray patch = MakePatch(v1, v2, true, &elements);
    QCOMPARE(elements, size_t{1});
    QStringList encodingRecords;
    {
        // Encoding v1 on its own gives the records that applying the ARM patch must reproduce,
        // with the same content and order.
        LogCapture log;
        std::unique_ptr<ProgramStreams> streams;
        QCOMPARE(int(EncodeExecutableStreams(U8(v1), size_t(v1.size()), &streams)), int(PATCH_OK));
        encodingRecords = log.records;
    }
    QVERIFY(!encodingRecords.isEmpty());

    QStringList records;
    QCOMPARE(ApplyLoggingRecords(v1, patch, &records), int(PATCH_OK));
    // Exactly the encoding records are written, with nothing added before or after them.
    QCOMPARE(records, encodingRecords);
    // The body block ends the patch: without its last byte it has no end.
    QCOMPARE(ApplyLoggingRecords(v1, patch.left(patch.size() - 1), &records), int(PATCH_STREAM_ERROR));
    // With the body cut short, only the decoder's record remains and the element's record is
    // dropped.
    QCOMPARE(records.size(), 1);
    QVERIFY2(records.first().startsWith("ERROR Error uncompressing data"), qPrintable(records.first()));
}

void TestEnsemble::finalDiffReadsAcrossOldEnd_data()
{
    // The method is stored as an int so that the data rows can carry it, and it is cast back when
    // the nested diff is built.
    QTest::addColumn<int>("method");
    QTest::addColumn<bool>("pastEnd");
    QTest::newRow("raw final diff") << int(BYTE_DIFF_RAW) << false;
    QTest::newRow("final diff in one LZMA2 block") << int(BYTE_DIFF_LZMA2_PAYLOAD) << false;
    QTest::newRow("final diff in three LZMA2 blocks") << int(BYTE_DIFF_LZMA2_BLOCKS) << false;
    QTest::newRow("raw final diff, past the elements") << int(BYTE_DIFF_RAW) << true;
    QTest::newRow("nested final diff, past the elements") << int(BYTE_DIFF_LZMA2_PAYLOAD) << true;
}

void TestEnsemble::finalDiffReadsAcrossOldEnd()
{
    // The final diff reads the old file and the assembled new elements as one input, though
    // they are held apart: a triple may run from the one into the other, but not past both.
    QFETCH(int, method);
    QFETCH(bool, pastEnd);
    const QByteArray v1 = ExeFixture("elf-x86-pie-v1");
    std::unique_ptr<EncodedProgram> program;
    int kind = 0;
    QCOMPARE(int(EncodeExecutable(U8(v1), size_t(v1.size()), &program, &kind)), int(PATCH_OK));
    const QByteArray elementLinear = LinearElementSide(*program);
    QVERIFY(!elementLinear.isEmpty());
    WriteStream assembledStream;
    // The element diff below is an identity, so the new element assembles to the same bytes as
    // v1's own program does here.
    QCOMPARE(int(AssembleEncodedProgram(program.get(), &assembledStream)), int(PATCH_OK));
    const QByteArray assembled = Bytes(assembledStream);
    QVERIFY(assembled.size() > 100);

    // Copy 100 bytes each side of the old file's end, each plus 1; with pastEnd, the last 100
    // bytes of the elements and one more.
    const int32_t oldLength = v1.size(), finalLength = oldLength + assembled.size();
    const int32_t start = pastEnd ? finalLength - 100 : oldLength - 100;
    const int32_t length = pastEnd ? 101 : 200;
    // The first triple only seeks to `start`. The second adds `length` diff bytes of 1 to the
    // input from there.
    const QByteArray finalDiff =
        RawDiffFromTriples(uint32_t(length), {{0, 0, start}, {length, 0, 0}}, QByteArray(length, '\x01'), "");
    // `mid` clips at the end of the data. In the past-the-end row, `expected` is therefore one
    // byte short, but that row fails before it is compared.
    QByteArray expected = (v1 + assembled).mid(start, length);
    for (char &byte : expected)
        byte = char(byte + 1);

    const QByteArray finalStream = method == BYTE_DIFF_RAW ? finalDiff : NestedDiff(finalDiff, ByteDiffMethod(method));
    const QByteArray body = LinearSet({Varint(1) + Varint(uint32_t(kind)) + Varint(0) + Varint(uint32_t(oldLength)),
                                       RawDiff(PredictedParameters(1), PredictedParameters(1)),
                                       RawDiff(elementLinear, elementLinear), finalStream});
    // The final-input size is the whole length of old plus element. The target checksum is taken
    // from the expected bytes, so a match proves the read crossed from the old file into the
    // element.
    const QByteArray patch = BuildPatch(Checksum(v1), Checksum(expected), uint32_t(finalLength), body);
    LogCapture log;
    WriteStream result;
    ReadStream stream(U8(patch), size_t(patch.size()));
    const int status = ApplyEnsemblePatch(ReadStream(U8(v1), size_t(v1.size())), &stream, &result);
    if (pastEnd) {
        QCOMPARE(status, int(PATCH_DIFF_FAILED));
        QVERIFY2(log.records.isEmpty(), qPrintable(log.records.join('\n'))); // an old range outside: no record
    } else {
        QCOMPARE(status, int(PATCH_OK));
        QVERIFY(Bytes(result) == expected);
    }
}

void TestEnsemble::goldenCorpus_data()
{
    QTest::addColumn<QString>("oldFile");
    QTest::addColumn<QString>("patchFile");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("newFile");
    // The old and new files sit under the test data folder, while each patch is looked up under
    // vtpatch/. An empty new file marks a row that must fail.
    QTest::newRow("text") << "vtpatch/good-text.old"
                          << "good-text.patch" << int(PATCH_OK) << "vtpatch/good-text.new";
    QTest::newRow("ELF x86 element") << "exe/elf-x86-pie-v1"
                                     << "good-elf-x86-pie.patch" << int(PATCH_OK) << "exe/elf-x86-pie-v2";
    QTest::newRow("ELF ARM element") << "exe/elf-arm-pie-v1"
                                     << "good-elf-arm-pie.patch" << int(PATCH_OK) << "exe/elf-arm-pie-v2";
    QTest::newRow("PE32 element") << "exe/pe32-v1.exe"
                                  << "good-pe32.patch" << int(PATCH_OK) << "exe/pe32-v2.exe";
    QTest::newRow("wrong old file") << "vtpatch/good-text.new"
                                    << "good-text.patch" << int(PATCH_CRC_MISMATCH) << "";
    QTest::newRow("bad magic") << "vtpatch/good-text.old"
                               << "bad-magic.patch" << int(PATCH_BAD_MAGIC) << "";
    QTest::newRow("bad version") << "vtpatch/good-text.old"
                                 << "bad-version.patch" << int(PATCH_BAD_VERSION) << "";
    QTest::newRow("truncated") << "vtpatch/good-text.old"
                               << "bad-truncated.patch" << int(PATCH_STREAM_ERROR) << "";
}

void TestEnsemble::goldenCorpus()
{
    QFETCH(QString, oldFile);
    QFETCH(QString, patchFile);
    QFETCH(int, status);
    QFETCH(QString, newFile);
    QTemporaryDir dir;
    const QString output = dir.filePath("new");
    QCOMPARE(ApplyEnsemblePatchToFiles(TestPaths::dataFile(oldFile).toStdString(),
                                       TestPaths::dataFile("vtpatch/" + patchFile).toStdString(), output.toStdString()),
             status);
    // A failing row must leave no output file behind.
    if (status == PATCH_OK)
        QVERIFY(readFile(output) == readFile(TestPaths::dataFile(newFile)));
    else
        QVERIFY(!QFile::exists(output));
}

// The tests run without an application object; QtCore alone serves them.
QTEST_APPLESS_MAIN(TestEnsemble)
#include "tst_ensemble.moc"
