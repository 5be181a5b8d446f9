// Streams, varints, stream sets, LZMA2 blocks and the patch checksum.
#include <QByteArray>
#include <QRandomGenerator>
#include <QtTest>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "create/lzma2_writer.h"
#include "enginetestutil.h"
#include "lib/checksum.h"
#include "lib/logging.h"
#include "lib/lzma2_block.h"
#include "lib/streams.h"

using namespace vtpatch;
using EngineTestUtil::Bytes;
using EngineTestUtil::LogCapture;
using EngineTestUtil::U8;
using TestFiles::randomBytes;

// Allocation failures are part of what these tests show; under AddressSanitizer a request that
// cannot be met must come back as null (as it does without the sanitizer) instead of aborting.
extern "C" const char *__asan_default_options()
{
    // AddressSanitizer calls this hook at startup and takes the returned string as its default
    // options. The failedStateIsSticky and lzma2Failures cases rely on Reserve with a huge size
    // failing, rather than ending the run.
    return "allocator_may_return_null=1";
}

namespace {

// An LZMA2 block whose stored length is replaced by `length`.
QByteArray BlockWithLength(const QByteArray &block, uint32_t length)
{
    // Reads the property byte and the varint length only to step past them, then copies the rest.
    // The property byte and every compressed byte stay as they were and only the length field
    // changes. Its varint may change size: 10000 takes two bytes, 0xFFFFFFFF takes five.
    ReadStream reader(U8(block), static_cast<size_t>(block.size()));
    uint8_t property = 0;
    uint32_t stored = 0;
    reader.Read(&property, 1);
    reader.ReadVarint32(&stored);
    WriteStream out;
    out.Write(&property, 1);
    out.WriteVarint32(length);
    out.Write(reader.Position(), reader.Remaining());
    return Bytes(out);
}

// Compresses data into one complete block with WriteLzma2Block, and gives an empty QByteArray if
// the write fails.
QByteArray Lzma2Block(const QByteArray &data)
{
    WriteStream out;
    if (!WriteLzma2Block(U8(data), static_cast<size_t>(data.size()), &out)) {
        return QByteArray();
    }
    return Bytes(out);
}

// What reading one block gave: verdict, bytes, bytes left after it and the records.
struct BlockRead {
    bool ok = false;
    QByteArray bytes;
    // Input bytes not consumed, so a test can check where each reader leaves the position, on
    // success and on failure alike.
    size_t left = 0;
    QStringList records;
};

BlockRead ReadAtOnce(const QByteArray &block)
{
    // The capture is created before the read so that every record the read logs lands in it; the
    // records are copied out before it goes out of scope.
    LogCapture log;
    ReadStream in(U8(block), static_cast<size_t>(block.size()));
    WriteStream out;
    BlockRead result;
    result.ok = in.ReadLzma2Block(&out);
    result.bytes = Bytes(out);
    result.left = in.Remaining();
    result.records = log.records;
    return result;
}

// The same with Lzma2BlockReader, `piece` bytes per Read.
BlockRead ReadInPieces(const QByteArray &block, size_t piece)
{
    LogCapture log;
    ReadStream in(U8(block), static_cast<size_t>(block.size()));
    BlockRead result;
    // Begin reads the block header from in; if it fails, ok stays false, no bytes are taken and
    // Finish is never called.
    Lzma2BlockReader reader;
    if (reader.Begin(in)) {
        std::vector<uint8_t> buffer(piece);
        bool reading = true;
        // Loops until the reader has delivered the length the block announces, or until a Read
        // fails.
        while (reading && reader.Delivered() < reader.Length()) {
            // Asks for no more than is still due, so the last piece is short: 10000 bytes read
            // 4093 at a time arrive as 4093, 4093 and 1814.
            const size_t n = static_cast<size_t>(std::min<uint64_t>(piece, reader.Length() - reader.Delivered()));
            reading = reader.Read(buffer.data(), n);
            if (reading) {
                result.bytes.append(reinterpret_cast<const char *>(buffer.data()), static_cast<int>(n));
            }
        }
        // Finish runs after a failed Read too, so the verdict, the log records and the input
        // position all come from it, as they do from the one-call reader.
        result.ok = reader.Finish(&in);
    }
    result.left = in.Remaining();
    result.records = log.records;
    return result;
}

} // namespace

// Qt Test runs each private slot as one test. A slot ending in _data fills a table, and the slot
// of the same name runs once per row, taking its columns with QFETCH.
class TestStreams : public QObject {
    Q_OBJECT

private slots:
    void unsignedVarint_data();
    void unsignedVarint();
    void readVarint_data();
    void readVarint();
    void signedVarint_data();
    void signedVarint();
    void readAndSkipNeverPassTheEnd();
    void writeStreamGrowth();
    void failedStateIsSticky();
    void appendAndRelease();
    void sizeVarintOverflowEndsTheProcess();
    void checksum_data();
    void checksum();
    void emptyStreamSetIsFifteenBytes();
    void parseStreamSet_data();
    void parseStreamSet();
    void streamSetRoundTrip();
    void nestedSets();
    void readSetFailures_data();
    void readSetFailures();
    void lzma2RoundTrip_data();
    void lzma2RoundTrip();
    void lzma2Dictionary();
    void lzma2FromOtherEncoders_data();
    void lzma2FromOtherEncoders();
    void lzma2Failures_data();
    void lzma2Failures();
    void lzma2HugeLengthAllocatesLittle();
    void lzma2ReaderAgreesWithOneCall_data();
    void lzma2ReaderAgreesWithOneCall();
    void lzma2Sections();
};

void TestStreams::unsignedVarint_data()
{
    // Each byte carries seven bits, low bits first, with the top bit set while more bytes follow.
    // For example 300 is 0b100101100: its low seven bits 0x2C plus the continue bit give 0xAC, and
    // the remaining 2 gives 0x02.
    QTest::addColumn<quint32>("value");
    QTest::addColumn<QByteArray>("encoding");
    QTest::newRow("0") << 0u << QByteArray::fromHex("00");
    QTest::newRow("127") << 127u << QByteArray::fromHex("7f");
    QTest::newRow("128") << 128u << QByteArray::fromHex("8001");
    QTest::newRow("300") << 300u << QByteArray::fromHex("ac02");
    QTest::newRow("2^14") << 16384u << QByteArray::fromHex("808001");
    QTest::newRow("2^28 - 1") << 0x0FFFFFFFu << QByteArray::fromHex("ffffff7f");
    QTest::newRow("2^28") << 0x10000000u << QByteArray::fromHex("8080808001");
    // The same number appears as the first four bytes of every linear stream set in the tests
    // below.
    QTest::newRow("stream-set magic") << 20090218u << QByteArray::fromHex("ea9aca09");
    // The fifth byte holds only the top four bits, so the maximum ends in 0x0F.
    QTest::newRow("max") << 0xFFFFFFFFu << QByteArray::fromHex("ffffffff0f");
}

void TestStreams::unsignedVarint()
{
    QFETCH(quint32, value);
    QFETCH(QByteArray, encoding);
    WriteStream out;
    // The written bytes must match the table, and reading them back must consume exactly those
    // bytes, which IsConsumed confirms.
    QVERIFY(out.WriteVarint32(value));
    QCOMPARE(Bytes(out), encoding);

    ReadStream in(out);
    uint32_t read = 0;
    QVERIFY(in.ReadVarint32(&read));
    QCOMPARE(read, value);
    QVERIFY(in.IsConsumed());

    WriteStream sized;
    // The size-taking writer must give the same bytes for any value that fits in 32 bits; larger
    // sizes end the process, as sizeVarintOverflowEndsTheProcess shows.
    QVERIFY(sized.WriteSizeVarint32(value));
    QCOMPARE(Bytes(sized), encoding);
}

void TestStreams::readVarint_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<quint32>("value");
    QTest::addColumn<int>("consumed");
    // A number takes at most five bytes. A fifth byte without its top bit ends it, and only its
    // low four bits count, so 0x7F reads like 0x0F; a fifth byte with the top bit set makes the
    // read fail.
    QTest::newRow("fifth byte bits 4-6 dropped") << QByteArray::fromHex("ffffffff7f") << true << 0xFFFFFFFFu << 5;
    QTest::newRow("fifth byte continues") << QByteArray::fromHex("ffffffff80") << false << 0u << 0;
    QTest::newRow("lone continuation") << QByteArray::fromHex("80") << false << 0u << 0;
    QTest::newRow("cut after four") << QByteArray::fromHex("ffffffff") << false << 0u << 0;
    QTest::newRow("empty") << QByteArray() << false << 0u << 0;
    // Encodings longer than needed are accepted: a continued zero followed by 0x00 reads as 0 over
    // two bytes.
    QTest::newRow("padded zero") << QByteArray::fromHex("8000") << true << 0u << 2;
    QTest::newRow("stops at first byte") << QByteArray::fromHex("05ff") << true << 5u << 1;
    // The magic padded out to five bytes still reads as the same value.
    QTest::newRow("magic padded to five") << QByteArray::fromHex("ea9aca8900") << true << 20090218u << 5;
}

void TestStreams::readVarint()
{
    QFETCH(QByteArray, input);
    QFETCH(bool, ok);
    QFETCH(quint32, value);
    QFETCH(int, consumed);
    ReadStream in(U8(input), static_cast<size_t>(input.size()));
    // Prefilled with a nonzero value so that a success that never wrote it would fail the compare,
    // notably against 0 in the padded-zero row.
    uint32_t read = 0xDEADBEEF;
    QCOMPARE(in.ReadVarint32(&read), ok);
    if (ok) {
        QCOMPARE(read, value);
    }
    // On failure consumed is 0: a failed read leaves the position where it was, not partway into
    // the bytes.
    QCOMPARE(in.Remaining(), static_cast<size_t>(input.size() - consumed));
}

void TestStreams::signedVarint_data()
{
    // The table maps n ≥ 0 to 2n and negative n to -2n-1 before the unsigned encoding. So -64
    // becomes 127 in one byte and 64 becomes 128 in two, while min and max become 0xFFFFFFFF and
    // 0xFFFFFFFE in five.
    QTest::addColumn<qint32>("value");
    QTest::addColumn<QByteArray>("encoding");
    QTest::newRow("0") << 0 << QByteArray::fromHex("00");
    QTest::newRow("-1") << -1 << QByteArray::fromHex("01");
    QTest::newRow("1") << 1 << QByteArray::fromHex("02");
    QTest::newRow("-2") << -2 << QByteArray::fromHex("03");
    QTest::newRow("-64") << -64 << QByteArray::fromHex("7f");
    QTest::newRow("64") << 64 << QByteArray::fromHex("8001");
    QTest::newRow("min") << std::numeric_limits<qint32>::min() << QByteArray::fromHex("ffffffff0f");
    QTest::newRow("max") << std::numeric_limits<qint32>::max() << QByteArray::fromHex("feffffff0f");
}

void TestStreams::signedVarint()
{
    QFETCH(qint32, value);
    QFETCH(QByteArray, encoding);
    WriteStream out;
    QVERIFY(out.WriteVarint32Signed(value));
    QCOMPARE(Bytes(out), encoding);
    ReadStream in(out);
    int32_t read = 0;
    QVERIFY(in.ReadVarint32Signed(&read));
    QCOMPARE(read, value);
    QVERIFY(in.IsConsumed());
}

void TestStreams::readAndSkipNeverPassTheEnd()
{
    const QByteArray data("abcdef");
    ReadStream in(U8(data), 6);
    char buffer[8] = {};
    // A read longer than what is left fails whole and moves nothing, as the unchanged Remaining of
    // 6 shows.
    QVERIFY(!in.Read(buffer, 7));
    QCOMPARE(in.Remaining(), size_t{6});
    QVERIFY(in.Read(buffer, 2));
    QCOMPARE(QByteArray(buffer, 2), QByteArray("ab"));
    QVERIFY(!in.Skip(5));
    // Skipping SIZE_MAX must fail rather than wrap the position around past the end.
    QVERIFY(!in.Skip(std::numeric_limits<size_t>::max()));
    QCOMPARE(in.Remaining(), size_t{4});
    QVERIFY(in.Skip(4));
    QVERIFY(in.IsConsumed());
    // A zero-length read at the end succeeds, while a one-byte read there fails.
    QVERIFY(in.Read(buffer, 0));
    QVERIFY(!in.Read(buffer, 1));

    // A default-constructed stream has no bytes: it counts as consumed and every read from it
    // fails.
    ReadStream empty;
    QVERIFY(empty.IsConsumed());
    uint32_t value = 0;
    QVERIFY(!empty.ReadVarint32(&value));
}

void TestStreams::writeStreamGrowth()
{
    WriteStream out;
    // No buffer exists until a write needs one, and an empty write allocates nothing.
    QCOMPARE(out.Capacity(), size_t{0});
    QVERIFY(out.Data() == nullptr);
    QVERIFY(out.Write("x", 0));
    QCOMPARE(out.Capacity(), size_t{0});

    const QByteArray data = randomBytes(1000, 1);
    QVERIFY(out.Write(data.constData(), 1));
    // The first allocation is 256 bytes, even for a one-byte write.
    QCOMPARE(out.Capacity(), size_t{256});
    QVERIFY(out.Write(data.constData() + 1, 255));
    QCOMPARE(out.Capacity(), size_t{256});
    QVERIFY(out.Write(data.constData() + 256, 1)); // one past the first buffer: doubled
    QCOMPARE(out.Capacity(), size_t{512});
    QVERIFY(out.Write(data.constData() + 257, 743)); // 1000 bytes: doubled until it fits
    QCOMPARE(out.Capacity(), size_t{1024});
    QCOMPARE(Bytes(out), data);

    // Reserve allocates exactly what is asked for, without doubling, and keeps the contents.
    QVERIFY(out.Reserve(24));
    QCOMPARE(out.Capacity(), size_t{1024});
    // Reserve asks for room beyond the current length. 1000 written plus 24 fits the 1024 already
    // there, while 1000 plus 1001 makes exactly 2001.
    QVERIFY(out.Reserve(1001));
    QCOMPARE(out.Capacity(), size_t{2001});
    QCOMPARE(Bytes(out), data);

    WriteStream small;
    QVERIFY(small.Reserve(3));
    // Even on an empty stream, Reserve allocates no less than 256 bytes.
    QCOMPARE(small.Capacity(), size_t{256});

    // Prefaulting the room changes neither the contents nor the room, also when asked for more
    // room than there is, and the room is writable after it.
    WriteStream large;
    QVERIFY(large.Write(data.constData(), 1000));
    // Room for 4 MiB beyond the 1000 bytes held gives a capacity of 4 MiB + 1000.
    QVERIFY(large.Reserve(size_t{4} << 20));
    large.Prefault(size_t{8} << 20);
    QCOMPARE(large.Capacity(), (size_t{4} << 20) + 1000);
    QCOMPARE(Bytes(large), data);
    const QByteArray fill(4 << 20, 'z');
    // Writing exactly the reserved 4 MiB fills the room without another allocation, so the
    // capacity stays the same.
    QVERIFY(large.Write(fill.constData(), static_cast<size_t>(fill.size())));
    QCOMPARE(large.Capacity(), (size_t{4} << 20) + 1000);
    QCOMPARE(Bytes(large), data + fill);

    // Release frees the buffer and brings length and capacity back to zero, but the stream can
    // still be written.
    out.Release();
    QCOMPARE(out.Length(), size_t{0});
    QCOMPARE(out.Capacity(), size_t{0});
    QVERIFY(out.Write("ab", 2)); // usable again after a release
    QCOMPARE(Bytes(out), QByteArray("ab"));
}

void TestStreams::failedStateIsSticky()
{
    WriteStream out;
    QVERIFY(out.Write("abc", 3));
    // More than any machine can hold: the allocation fails and the stream stays failed.
    QVERIFY(!out.Reserve(std::numeric_limits<size_t>::max() / 2));
    // Once failed, the stream has length 0 and no data: the three bytes written before are gone
    // too.
    QVERIFY(out.Failed());
    QCOMPARE(out.Length(), size_t{0});
    QVERIFY(out.Data() == nullptr);
    QVERIFY(!out.Write("d", 1));
    QVERIFY(!out.WriteVarint32(1));
    QVERIFY(!out.Reserve(1));
    out.Prefault(1 << 20); // nothing to fault in
    QCOMPARE(out.Length(), size_t{0});
    // Release leaves the failed state in place, so later writes still fail.
    out.Release();
    QVERIFY(out.Failed());
    QVERIFY(!out.Write("d", 1));

    // A length that would overflow the size type fails like an allocation.
    WriteStream wrapping;
    QVERIFY(wrapping.Write("abc", 3));
    // 3 bytes held plus SIZE_MAX - 1 requested cannot be represented, so Reserve fails and the
    // stream enters the failed state.
    QVERIFY(!wrapping.Reserve(std::numeric_limits<size_t>::max() - 1));
    QVERIFY(wrapping.Failed());

    // Writes whose length would overflow fail without touching the contents.
    WriteStream overflow;
    QVERIFY(overflow.Write("abc", 3));
    // A Write whose length would overflow is rejected without entering the failed state, unlike
    // Reserve, and the contents stay.
    QVERIFY(!overflow.Write("abc", std::numeric_limits<size_t>::max() - 1));
    QVERIFY(!overflow.Failed());
    QCOMPARE(Bytes(overflow), QByteArray("abc"));

    // A failed stream poisons whatever it is copied into, instead of vanishing as empty.
    WriteStream target;
    // Appending a failed stream fails instead of appending nothing.
    QVERIFY(!target.AppendAndRelease(&out));
    WriteStreamSet set;
    QVERIFY(set.stream(3).Write("x", 1));
    // One failed stream in a set makes both CopyTo and WriteSet of that set fail.
    QVERIFY(!set.stream(4).Reserve(std::numeric_limits<size_t>::max()));
    WriteStream linear;
    QVERIFY(!set.CopyTo(&linear));
    WriteStreamSet parent;
    QVERIFY(!parent.WriteSet(&set));
    // A read view of a failed stream has no bytes at all.
    ReadStream view(out);
    QVERIFY(view.IsConsumed());
}

void TestStreams::appendAndRelease()
{
    WriteStream first;
    WriteStream second;
    QVERIFY(first.Write("head", 4));
    QVERIFY(second.Write("tail", 4));
    // The source's bytes are appended and the source is released, left with length 0 and no
    // buffer.
    QVERIFY(first.AppendAndRelease(&second));
    QCOMPARE(Bytes(first), QByteArray("headtail"));
    QCOMPARE(second.Length(), size_t{0});
    QVERIFY(second.Data() == nullptr);

    WriteStream empty;
    // Appending into an empty stream gives exactly the source's bytes, and the released source can
    // be written again.
    QVERIFY(empty.AppendAndRelease(&first));
    QCOMPARE(Bytes(empty), QByteArray("headtail"));
    QCOMPARE(first.Length(), size_t{0});
    QVERIFY(first.Write("again", 5));
    QCOMPARE(Bytes(first), QByteArray("again"));
}

void TestStreams::sizeVarintOverflowEndsTheProcess()
{
    // The size varint check fires only for a value above 32 bits, which a 32-bit size_t cannot
    // hold.
    if (sizeof(size_t) < 8) {
        QSKIP("sizes cannot exceed 32 bits here");
    }
    int fds[2];
    // A CRITICAL record ends the whole process, so the call runs in a forked child whose log
    // records come back through a pipe.
    QCOMPARE(pipe(fds), 0);
    const pid_t child = fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        close(fds[0]);
        const int out = fds[1];
        // In the child, the sink writes each record to the pipe as its level name, a space and the
        // text; (void)! discards write's result.
        SetLogSink([out](LogLevel level, const std::string &text) {
            const std::string line = std::string(LogLevelName(level)) + " " + text;
            (void)!write(out, line.data(), line.size());
        });
        WriteStream stream;
        // 2^32 does not fit a 32-bit varint, so the narrowing check fails and logs a CRITICAL
        // record.
        stream.WriteSizeVarint32(size_t{1} << 32);
        _exit(0); // not reached: the CRITICAL record ends the process
    }
    // The parent closes its copy of the write end, so read returns 0 once the child exits and its
    // copy closes too.
    close(fds[1]);
    QByteArray record;
    char buffer[512];
    ssize_t got = 0;
    // Reads until end of file, collecting every byte the child wrote.
    while ((got = read(fds[0], buffer, sizeof buffer)) > 0) {
        record.append(buffer, static_cast<int>(got));
    }
    close(fds[0]);
    int status = 0;
    QCOMPARE(waitpid(child, &status, 0), child);
    // The child must have exited normally with status 1: it must neither reach _exit(0) nor die
    // from a signal.
    QVERIFY(WIFEXITED(status));
    QCOMPARE(WEXITSTATUS(status), 1);
    // The record must begin with the level and name the failed check and the source file.
    QVERIFY2(record.startsWith("CRITICAL "), record.constData());
    QVERIFY2(record.contains("value == narrowed_value"), record.constData());
    QVERIFY2(record.contains("deps/vtpatch/src/lib/streams"), record.constData());
    QVERIFY2(record.contains("209"), record.constData());
}

void TestStreams::checksum_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<quint32>("expected");
    // PatchChecksum gives the bitwise complement of the standard CRC-32, so the empty input, whose
    // CRC-32 is 0, gives all ones.
    QTest::newRow("empty") << QByteArray() << 0xFFFFFFFFu;
    QTest::newRow("abc") << QByteArray("abc") << 0xCADBBE3Du;
    QTest::newRow("check string") << QByteArray("123456789") << (~0xCBF43926u); // the CRC-32 check value
}

void TestStreams::checksum()
{
    QFETCH(QByteArray, data);
    QFETCH(quint32, expected);
    // Empty data is passed as a null pointer with length 0, and must give the empty result.
    QCOMPARE(PatchChecksum(data.isEmpty() ? nullptr : U8(data), static_cast<size_t>(data.size())), expected);
}

void TestStreams::emptyStreamSetIsFifteenBytes()
{
    WriteStreamSet set;
    WriteStream out;
    QVERIFY(set.CopyTo(&out));
    // 15 bytes: the four magic bytes, the count 10 as the single varint byte 0x0A, then ten zero
    // lengths of one byte each.
    QCOMPARE(Bytes(out), QByteArray::fromHex("ea9aca090a") + QByteArray(10, '\0'));

    ReadStreamSet read;
    // Parsing the linear form gives back ten streams, all empty, so the set counts as consumed at
    // once.
    QVERIFY(read.Parse(out.Data(), out.Length()));
    QCOMPARE(read.Count(), size_t{10});
    QVERIFY(read.IsConsumed());

    WriteStreamSet parent;
    WriteStreamSet nested;
    // Nesting an empty set writes only its count 0 into the parent's stream 0, and nothing into
    // the other streams.
    QVERIFY(parent.WriteSet(&nested));
    QCOMPARE(Bytes(parent.stream(0)), QByteArray::fromHex("00"));
    for (size_t i = 1; i < WriteStreamSet::kStreamCount; ++i) {
        QCOMPARE(parent.stream(i).Length(), size_t{0});
    }
}

void TestStreams::parseStreamSet_data()
{
    // Layout: magic, count varint, one length varint per stream, then the streams' bytes back to
    // back. The lengths must add up to exactly the bytes left, no more and no less.
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("count");
    // The wrapping-lengths row claims lengths 0xFFFFFFFF and 2. A 32-bit sum of these wraps to 1,
    // which is the one byte left, so only a sum that does not wrap rejects it.
    const QByteArray magic = QByteArray::fromHex("ea9aca09");
    QTest::newRow("count 0, nothing left") << magic + QByteArray::fromHex("00") << true << 0;
    QTest::newRow("count 0, a byte left") << magic + QByteArray::fromHex("0078") << false << 0;
    // Lengths 1 and 2 split "abc" into "a" for stream 0 and "bc" for stream 1.
    QTest::newRow("count 2") << magic + QByteArray::fromHex("020102") + "abc" << true << 2;
    QTest::newRow("lengths one short") << magic + QByteArray::fromHex("020101") + "abc" << false << 0;
    QTest::newRow("lengths one over") << magic + QByteArray::fromHex("020202") + "abc" << false << 0;
    QTest::newRow("count 10") << magic + QByteArray::fromHex("0a") + QByteArray(10, '\0') << true << 10;
    // Ten streams are accepted and eleven are rejected.
    QTest::newRow("count 11") << magic + QByteArray::fromHex("0b") + QByteArray(11, '\0') << false << 0;
    QTest::newRow("lengths cut short") << magic + QByteArray::fromHex("0301") << false << 0;
    QTest::newRow("no count") << magic << false << 0;
    // The magic is read as a varint, so a padded five-byte form of it is accepted.
    QTest::newRow("magic in five bytes") << QByteArray::fromHex("ea9aca890000") << true << 0;
    QTest::newRow("other magic") << QByteArray::fromHex("eb9aca0900") << false << 0;
    QTest::newRow("empty") << QByteArray() << false << 0;
    // Lengths near 2^32 each must not wrap around into a small sum.
    QTest::newRow("wrapping lengths") << magic + QByteArray::fromHex("02ffffffff0f02") + "a" << false << 0;
}

void TestStreams::parseStreamSet()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, ok);
    QFETCH(int, count);

    // Start from a parsed set so that a failure has something to clear.
    const QByteArray good = QByteArray::fromHex("ea9aca09020102") + "xyz";
    ReadStreamSet set;
    // A good set is parsed first, so a failed Parse must clear the streams it already had, which
    // the else branch checks.
    QVERIFY(set.Parse(U8(good), static_cast<size_t>(good.size())));

    QCOMPARE(set.Parse(U8(bytes), static_cast<size_t>(bytes.size())), ok);
    if (ok) {
        QCOMPARE(set.Count(), static_cast<size_t>(count));
        // A parsed set with bytes in it starts unconsumed. The rows where every stream is empty
        // (count 0, or count 10 with all lengths zero) parse as consumed, which the other two
        // terms allow.
        QVERIFY(!set.IsConsumed() || bytes.endsWith(QByteArray(1, '\0')) || count == 0);
    } else {
        for (size_t i = 0; i < ReadStreamSet::kMaxStreams; ++i) {
            QCOMPARE(set.stream(i).Remaining(), size_t{0});
        }
    }
    // In the count 2 row, stream 1 must begin at "b", right after stream 0's single byte.
    if (QByteArray(QTest::currentDataTag()) == "count 2") {
        QCOMPARE(set.stream(0).Remaining(), size_t{1});
        QCOMPARE(set.stream(1).Remaining(), size_t{2});
        QCOMPARE(*set.stream(1).Position(), uint8_t{'b'});
    }
}

void TestStreams::streamSetRoundTrip()
{
    WriteStreamSet set;
    const QByteArray big = randomBytes(70000, 7); // a length that needs a three-byte varint
    QVERIFY(set.stream(0).Write("zero", 4));
    QVERIFY(set.stream(3).Write(big.constData(), static_cast<size_t>(big.size())));
    QVERIFY(set.stream(9).Write("nine", 4));
    WriteStream out;
    QVERIFY(out.Write("prefix", 6)); // CopyTo appends
    QVERIFY(set.CopyTo(&out));
    // CopyTo releases every stream of the set after copying, leaving each with length 0 and no
    // buffer.
    for (size_t i = 0; i < WriteStreamSet::kStreamCount; ++i) {
        QCOMPARE(set.stream(i).Length(), size_t{0});
        QVERIFY(set.stream(i).Data() == nullptr);
    }
    const QByteArray linear = Bytes(out).mid(6);
    // All ten streams are listed, even though most are empty, so the count byte is 0x0A.
    QCOMPARE(linear.left(5), QByteArray::fromHex("ea9aca090a"));

    ReadStreamSet read;
    QVERIFY(read.Parse(U8(linear), static_cast<size_t>(linear.size())));
    QCOMPARE(read.Count(), size_t{10});
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(read.stream(0).Position()), 4), QByteArray("zero"));
    QCOMPARE(read.stream(3).Remaining(), static_cast<size_t>(big.size()));
    QVERIFY(memcmp(read.stream(3).Position(), big.constData(), static_cast<size_t>(big.size())) == 0);
    QCOMPARE(read.stream(5).Remaining(), size_t{0});
    // The set counts as consumed only once every stream has been read to its end.
    QVERIFY(!read.IsConsumed());
    QVERIFY(read.stream(0).Skip(4) && read.stream(3).Skip(big.size()) && read.stream(9).Skip(4));
    QVERIFY(read.IsConsumed());
}

void TestStreams::nestedSets()
{
    // Two sets nested one after another come back one after another.
    WriteStreamSet parent;
    WriteStreamSet first;
    WriteStreamSet second;
    QVERIFY(first.stream(0).Write("a0", 2));
    QVERIFY(first.stream(2).Write("a2", 2));
    QVERIFY(second.stream(1).Write("b1b1", 4));
    QVERIFY(parent.WriteSet(&first));
    QVERIFY(parent.WriteSet(&second));
    // WriteSet empties the nested set's streams as it copies them.
    QCOMPARE(first.stream(2).Length(), size_t{0});
    QCOMPARE(second.stream(1).Length(), size_t{0});
    // Count and lengths precede the data in stream 0; trailing empty streams are not listed.
    QCOMPARE(Bytes(parent.stream(0)), QByteArray::fromHex("03020002") + "a0" + QByteArray::fromHex("020004"));

    // In stream 0: count 3, lengths 2, 0, 2, then the first set's stream 0 data "a0", then count 2
    // and lengths 0, 4 for the second set. Each nested stream i's data goes to the parent's stream
    // i, as the read side shows for "a2" and "b1b1".
    WriteStream linear;
    QVERIFY(parent.CopyTo(&linear));
    ReadStreamSet read;
    QVERIFY(read.Parse(linear.Data(), linear.Length()));
    ReadStreamSet a;
    ReadStreamSet b;
    // ReadSet takes each nested set in turn from the parent's streams. Each comes back with Count
    // 10 although fewer streams were listed; the unlisted ones are empty.
    QVERIFY(read.ReadSet(&a));
    QVERIFY(read.ReadSet(&b));
    QVERIFY(read.IsConsumed());
    QCOMPARE(a.Count(), size_t{10});
    QCOMPARE(a.stream(0).Remaining(), size_t{2});
    QCOMPARE(a.stream(1).Remaining(), size_t{0});
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(a.stream(2).Position()), 2), QByteArray("a2"));
    QCOMPARE(a.stream(3).Remaining(), size_t{0});
    QCOMPARE(b.stream(0).Remaining(), size_t{0});
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(b.stream(1).Position()), 4), QByteArray("b1b1"));
    QVERIFY(!read.ReadSet(&a)); // nothing more nested
}

void TestStreams::readSetFailures_data()
{
    QTest::addColumn<QByteArray>("linear");
    const QByteArray magic = QByteArray::fromHex("ea9aca09");
    // Each row is a parent set that parses but whose stream 0 holds no valid nested set. In this
    // row there are ten streams, and stream 0 holds only 0x0B, a nested count of 11.
    QTest::newRow("count above 10") << magic + QByteArray::fromHex("0a01") + QByteArray(9, '\0') +
                                           QByteArray::fromHex("0b");
    // The nested count is 2, but the parent has only one stream.
    QTest::newRow("count above the set's") << magic + QByteArray::fromHex("0103") + QByteArray::fromHex("020000");
    // Nested stream 0 claims 5 bytes, but only 1 is left in the parent's stream 0.
    QTest::newRow("stream too short") << magic + QByteArray::fromHex("0103") + QByteArray::fromHex("0105aa");
    // The nested count is 1, with no length after it.
    QTest::newRow("lengths missing") << magic + QByteArray::fromHex("0101") + QByteArray::fromHex("01");
    QTest::newRow("empty stream 0") << magic + QByteArray::fromHex("0100");
    QTest::newRow("no streams") << magic + QByteArray::fromHex("00");
}

void TestStreams::readSetFailures()
{
    QFETCH(QByteArray, linear);
    ReadStreamSet set;
    QVERIFY(set.Parse(U8(linear), static_cast<size_t>(linear.size())));
    // Stream 0's position before the failed ReadSet must be the same after it, and the nested set
    // must be left with every stream empty.
    const size_t before = set.Count() > 0 ? set.stream(0).Remaining() : 0;
    ReadStreamSet nested;
    QVERIFY(!set.ReadSet(&nested));
    if (set.Count() > 0) {
        QCOMPARE(set.stream(0).Remaining(), before);
    }
    for (size_t i = 0; i < ReadStreamSet::kMaxStreams; ++i) {
        QCOMPARE(nested.stream(i).Remaining(), size_t{0});
    }
}

void TestStreams::lzma2RoundTrip_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("one byte") << QByteArray("x");
    QTest::newRow("255") << randomBytes(255, 2);
    QTest::newRow("256") << randomBytes(256, 3);
    QTest::newRow("257") << randomBytes(257, 4);
    // Incompressible data, and zeros over the 2 MiB that lzma2ReaderAgreesWithOneCall notes as
    // spanning several chunks.
    QTest::newRow("random 300 KB") << randomBytes(300000, 5);
    QTest::newRow("zeros 3 MB") << QByteArray(3 << 20, '\0');
}

void TestStreams::lzma2RoundTrip()
{
    QFETCH(QByteArray, data);
    WriteStream block;
    QVERIFY(WriteLzma2Block(U8(data), static_cast<size_t>(data.size()), &block));
    QVERIFY(block.Write("next", 4)); // the enclosing format's next field

    WriteStream out;
    QVERIFY(out.Write("kept", 4)); // decoded bytes are appended
    ReadStream in(block);
    // Decoding stops at the block's end marker and leaves the trailing field in place for the next
    // reader.
    QVERIFY(in.ReadLzma2Block(&out));
    QCOMPARE(Bytes(out), QByteArray("kept") + data);
    QCOMPARE(in.Remaining(), size_t{4});
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(in.Position()), 4), QByteArray("next"));
}

void TestStreams::lzma2Dictionary()
{
    // Even property values p give 2·2^(p/2+11) and odd ones 3·2^((p-1)/2+11): 0 gives 4096, 1
    // gives 6144, 18 gives 2 MiB and 39 gives 3 GiB. 40 gives the 32-bit maximum, and 41 gives 0.
    QCOMPARE(Lzma2DictionarySize(0), 4096u);
    QCOMPARE(Lzma2DictionarySize(1), 6144u);
    QCOMPARE(Lzma2DictionarySize(18), 2u << 20);
    QCOMPARE(Lzma2DictionarySize(39), 3u << 30);
    QCOMPARE(Lzma2DictionarySize(40), 0xFFFFFFFFu);
    QCOMPARE(Lzma2DictionarySize(41), 0u);

    // A small block announces a small dictionary, so that its reader allocates little.
    const QByteArray block = Lzma2Block(QByteArray("hello"));
    // Property 0 means a 4096-byte dictionary, the smallest one.
    QCOMPARE(static_cast<uint8_t>(block.at(0)), uint8_t{0});
}

void TestStreams::lzma2FromOtherEncoders_data()
{
    QTest::addColumn<QByteArray>("block");
    QTest::addColumn<QByteArray>("expected");
    // Python's lzma module (raw LZMA2, 4 KiB dictionary, preset 6), framed by hand.
    QTest::newRow("compressed chunk")
        << QByteArray::fromHex("0022e00021001d5d00341949ee8de94f7e47799c0fe25fff4f6a92f1551075ec42136f00a1b800")
        << QByteArray("hello hello hello, stream of bytes");
    // A stored (uncompressed) chunk, as written by hand from the LZMA2 chunk format.
    QTest::newRow("stored chunk") << QByteArray::fromHex("0003010002616263") + QByteArray(1, '\0') << QByteArray("abc");
}

void TestStreams::lzma2FromOtherEncoders()
{
    QFETCH(QByteArray, block);
    QFETCH(QByteArray, expected);
    ReadStream in(U8(block), static_cast<size_t>(block.size()));
    WriteStream out;
    QVERIFY(in.ReadLzma2Block(&out));
    QCOMPARE(Bytes(out), expected);
    // The whole input, end marker included, must be consumed.
    QVERIFY(in.IsConsumed());
}

void TestStreams::lzma2Failures_data()
{
    QTest::addColumn<QByteArray>("block");
    QTest::addColumn<bool>("failedSink");
    QTest::addColumn<QString>("record");
    // 5000 random bytes then 5000 'a's: 10000 bytes, so the stored length is 10000 and the rows
    // below change it by one each way.
    const QByteArray data = randomBytes(5000, 9) + QByteArray(5000, 'a');
    const QByteArray good = Lzma2Block(data);
    QTest::newRow("no property byte") << QByteArray() << false << "ERROR Error read LZMA2 properties";
    QTest::newRow("no length") << QByteArray::fromHex("10") << false << "ERROR Error read LZMA2 unpack size";
    // A varint whose fifth byte still has its continue bit is rejected.
    QTest::newRow("bad length") << QByteArray::fromHex("10ffffffffff") << false << "ERROR Error read LZMA2 unpack size";
    QTest::newRow("failed sink") << good << true << "ERROR unable to allocate sink space";
    QTest::newRow("stored length one more")
        << BlockWithLength(good, 10001) << false << "ERROR Error uncompressing data 0";
    QTest::newRow("stored length one less")
        << BlockWithLength(good, 9999) << false << "ERROR Error uncompressing data 10";
    QTest::newRow("cut short") << good.left(good.size() - 20) << false << "ERROR Error uncompressing data 9";
    QTest::newRow("no end marker") << good.left(good.size() - 1) << false << "ERROR Error uncompressing data 9";
    QByteArray badProperty = good;
    // Property 41 maps to no dictionary size.
    badProperty[0] = char(41);
    QTest::newRow("property above 40") << badProperty << false << "ERROR Error uncompressing data 8";
    QTest::newRow("bad control byte") << BlockWithLength(QByteArray::fromHex("00") + QByteArray::fromHex("03"), 1)
                                      << false << "ERROR Error uncompressing data 9";
}

void TestStreams::lzma2Failures()
{
    QFETCH(QByteArray, block);
    QFETCH(bool, failedSink);
    QFETCH(QString, record);
    WriteStream out;
    if (failedSink) {
        // Puts out in the failed state beforehand, so the read cannot get room for its output.
        QVERIFY(!out.Reserve(std::numeric_limits<size_t>::max()));
    }
    ReadStream in(U8(block), static_cast<size_t>(block.size()));
    LogCapture log;
    // Each row must log exactly one record. A failed read must leave the input at the block's
    // start and out with nothing in it.
    QVERIFY(!in.ReadLzma2Block(&out));
    QCOMPARE(log.records, QStringList{record});
    QCOMPARE(in.Remaining(), static_cast<size_t>(block.size()));
    QCOMPARE(out.Length(), size_t{0});
}

void TestStreams::lzma2HugeLengthAllocatesLittle()
{
    // A block claiming 4 GiB with a few bytes of data must not make the reader allocate 4 GiB
    // (nor a 4 GiB dictionary); it fails as any short block does.
    const QByteArray data = QByteArray(1000, 'z');
    // A 1000-byte block relabelled with a 4 GiB length; the second copy also sets property 40, the
    // largest dictionary.
    const QByteArray block = BlockWithLength(Lzma2Block(data), 0xFFFFFFFFu);
    QByteArray hugeDictionary = block;
    hugeDictionary[0] = char(40);
    for (const QByteArray &input : {block, hugeDictionary}) {
        WriteStream out;
        ReadStream in(U8(input), static_cast<size_t>(input.size()));
        LogCapture log;
        QVERIFY(!in.ReadLzma2Block(&out));
        QCOMPARE(log.records, QStringList{"ERROR Error uncompressing data 0"});
        // The output grows with the bytes actually decoded, not with the claimed length, and stays
        // within 2 MiB of capacity.
        QVERIFY2(out.Capacity() <= (1u << 21), QByteArray::number(qulonglong(out.Capacity())).constData());

        // The same for the piecewise reader's dictionary.
        ReadStream again(U8(input), static_cast<size_t>(input.size()));
        Lzma2BlockReader reader;
        QVERIFY(reader.Begin(again));
        // The piecewise reader's dictionary must stay between the 1000 bytes of real data and 2
        // MiB, whatever the property byte claims.
        QVERIFY2(reader.DictionarySize() <= (1u << 21), QByteArray::number(reader.DictionarySize()).constData());
        QVERIFY(reader.DictionarySize() >= 1000);
    }
}

void TestStreams::lzma2ReaderAgreesWithOneCall_data()
{
    // Good and bad blocks: the piecewise reader must give the verdict, the bytes, the position
    // after the block and the record of the one-call reader, whatever the piece size.
    QTest::addColumn<QByteArray>("block");
    const QByteArray data = randomBytes(5000, 9) + QByteArray(5000, 'a');
    const QByteArray good = Lzma2Block(data);
    QTest::newRow("good") << good;
    // Both readers must stop at the block's end and leave the bytes after it unread.
    QTest::newRow("good, more bytes after it") << good + "next field";
    QTest::newRow("empty") << Lzma2Block(QByteArray());
    QTest::newRow("stored chunk") << QByteArray::fromHex("0003010002616263") + QByteArray(1, '\0');
    // Over 2 MiB: several LZMA2 chunks, so pieces cross chunk boundaries.
    QTest::newRow("several chunks") << Lzma2Block(randomBytes(300000, 10).repeated(8) + randomBytes(100000, 11));
    QTest::newRow("no property byte") << QByteArray();
    QTest::newRow("no length") << QByteArray::fromHex("10");
    QTest::newRow("stored length one more") << BlockWithLength(good, 10001);
    QTest::newRow("stored length one less") << BlockWithLength(good, 9999);
    // The block claims 0xFFFFFFFF bytes but holds only 10000.
    QTest::newRow("stored length far too long") << BlockWithLength(good, 0xFFFFFFFFu);
    QByteArray claimsAll = BlockWithLength(good, 0xFFFFFFFFu);
    claimsAll[0] = char(40);
    QTest::newRow("4 GiB length and dictionary") << claimsAll;
    QTest::newRow("cut short") << good.left(good.size() - 20);
    QTest::newRow("no end marker") << good.left(good.size() - 1);
    QByteArray badProperty = good;
    badProperty[0] = char(41);
    QTest::newRow("property above 40") << badProperty;
    QTest::newRow("bad control byte") << BlockWithLength(QByteArray::fromHex("0003"), 1);
}

void TestStreams::lzma2ReaderAgreesWithOneCall()
{
    QFETCH(QByteArray, block);
    const BlockRead expected = ReadAtOnce(block);
    // Pieces of one byte, of an odd size that doesn't line up with the data, and of 64 KiB.
    for (size_t piece : {size_t{1}, size_t{4093}, size_t{1} << 16}) {
        if (piece == 1 && block.size() > 100000) {
            continue; // a byte at a time over megabytes only takes long
        }
        const BlockRead pieces = ReadInPieces(block, piece);
        QCOMPARE(pieces.ok, expected.ok);
        QCOMPARE(pieces.records, expected.records);
        QCOMPARE(pieces.left, expected.left);
        // Bytes are compared only when the block decodes; on failure, only the verdict, the
        // records and the position must agree.
        if (expected.ok) {
            QVERIFY(pieces.bytes == expected.bytes);
        }
    }
}

void TestStreams::lzma2Sections()
{
    // Sections compressed with their own settings form one block that both readers decode as
    // the sections back to back; empty sections vanish; the property byte covers the largest
    // section dictionary.
    const QByteArray text = QByteArray("section of text, ").repeated(3000);
    const QByteArray zeros(300000, '\0');
    const QByteArray random = randomBytes(70000, 12);
    const QByteArray parts[] = {text, zeros, QByteArray(), random, QByteArray()};
    // Five sections, two of them empty, each with its own options.
    Lzma2Section sections[5];
    for (int i = 0; i < 5; ++i) {
        sections[i].data = U8(parts[i]);
        sections[i].length = static_cast<size_t>(parts[i].size());
    }
    // Section 1 sets its literal context and position bits to 0 and caps its dictionary at 64 KiB;
    // section 3 uses preset 0.
    sections[1].options.literal_context = 0;
    sections[1].options.position_bits = 0;
    sections[1].options.max_dictionary = 1 << 16;
    sections[3].options.preset = 0;
    WriteStream out;
    QVERIFY(WriteLzma2BlockSections(sections, 5, &out));
    const QByteArray block = Bytes(out);
    // text is 17 × 3000 = 51000 bytes, so the property byte must announce at least that much
    // dictionary.
    QVERIFY(Lzma2DictionarySize(static_cast<uint8_t>(block.at(0))) >= static_cast<uint32_t>(text.size()));
    const QByteArray expected = text + zeros + random;
    // The five bytes of "after" must be left unread by both readers.
    const BlockRead atOnce = ReadAtOnce(block + "after");
    QVERIFY(atOnce.ok);
    QVERIFY(atOnce.bytes == expected);
    QCOMPARE(atOnce.left, size_t{5});
    const BlockRead pieces = ReadInPieces(block + "after", 5000);
    QVERIFY(pieces.ok);
    QVERIFY(pieces.bytes == expected);
    QCOMPARE(pieces.left, size_t{5});

    // Nothing at all: just the end marker.
    WriteStream empty;
    QVERIFY(WriteLzma2BlockSections(sections + 2, 1, &empty));
    // A single empty section gives property 0, length 0 and the end marker, and nothing else.
    QCOMPARE(Bytes(empty), QByteArray::fromHex("000000"));
}

// Expands to a main that runs the tests without a GUI application. The .moc include supplies the
// meta-object code the Q_OBJECT class needs.
QTEST_GUILESS_MAIN(TestStreams)
#include "tst_streams.moc"
