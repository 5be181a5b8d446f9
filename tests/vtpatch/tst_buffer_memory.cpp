// The engine's buffer memory: large buffers mapped on their own, resized without losing bytes.
#include <QtTest>

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "lib/buffer_memory.h"
#include "lib/streams.h"
#include "testfiles.h"

using namespace vtpatch;
using TestFiles::randomBytes;

// A request that cannot be met is part of what these tests show; under AddressSanitizer it must
// come back as null, as it does without the sanitizer, instead of aborting.
extern "C" const char *__asan_default_options()
{
    return "allocator_may_return_null=1";
}

namespace {

// Whether [start, start + length) is mapped at all: msync fails with ENOMEM on unmapped pages.
bool IsMapped(void *start, size_t length)
{
    return ::msync(start, length, MS_ASYNC) == 0 || errno != ENOMEM;
}

bool UnderAddressSanitizer()
{
#if defined(__SANITIZE_ADDRESS__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

void Fill(void *buffer, size_t length, uint8_t seed)
{
    auto *bytes = static_cast<uint8_t *>(buffer);
    for (size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<uint8_t>(seed + i * 131 + (i >> 12));
}

bool Holds(const void *buffer, size_t length, uint8_t seed)
{
    const auto *bytes = static_cast<const uint8_t *>(buffer);
    for (size_t i = 0; i < length; ++i) {
        if (bytes[i] != static_cast<uint8_t>(seed + i * 131 + (i >> 12)))
            return false;
    }
    return true;
}

} // namespace

class TestBufferMemory : public QObject {
    Q_OBJECT

private slots:
    void resizeKeepsTheUsedBytes_data();
    void resizeKeepsTheUsedBytes();
    void largeBufferGoesBackWhenFreed();
    void impossibleSizeFailsAndKeepsTheBuffer();
    void splitMappingGrowsByCopy();
    void streamOfManyMegabytesGrows();
};

void TestBufferMemory::resizeKeepsTheUsedBytes_data()
{
    QTest::addColumn<qulonglong>("size");
    QTest::addColumn<qulonglong>("used");
    QTest::addColumn<qulonglong>("newSize");
    const qulonglong large = kMappedBufferSize;
    QTest::newRow("small to small") << 256ull << 200ull << 4096ull;
    QTest::newRow("small to large") << 4096ull << 4096ull << large;
    QTest::newRow("just under the line to on it") << large - 1 << large - 1 << large;
    QTest::newRow("large to larger (remapped)") << large << large << 8 * large + 100;
    QTest::newRow("large, partly used, to larger") << 3 * large << large + 7 << 5 * large;
    QTest::newRow("large to small: the first bytes stay") << 2 * large << 2 * large << 1000ull;
    QTest::newRow("nothing used") << large << 0ull << 2 * large;
}

void TestBufferMemory::resizeKeepsTheUsedBytes()
{
    QFETCH(qulonglong, size);
    QFETCH(qulonglong, used);
    QFETCH(qulonglong, newSize);
    void *buffer = AllocateBuffer(size);
    QVERIFY(buffer != nullptr);
    Fill(buffer, used, 7);
    void *resized = ResizeBuffer(buffer, size, used, newSize);
    QVERIFY(resized != nullptr);
    const size_t kept = used < newSize ? used : newSize;
    QVERIFY(Holds(resized, kept, 7));
    // All of the new size is there to be written.
    std::memset(static_cast<uint8_t *>(resized) + kept, 0xA5, newSize - kept);
    FreeBuffer(resized, newSize);
}

void TestBufferMemory::largeBufferGoesBackWhenFreed()
{
    if (UnderAddressSanitizer())
        QSKIP("under AddressSanitizer every buffer comes from the allocator");
    // The point of mapping large buffers: freeing one returns its memory at once, where the
    // allocator would keep it for later.
    const size_t size = 4 * kMappedBufferSize;
    void *buffer = AllocateBuffer(size);
    QVERIFY(buffer != nullptr);
    std::memset(buffer, 1, size);
    QVERIFY(IsMapped(buffer, size));
    FreeBuffer(buffer, size);
    QVERIFY(!IsMapped(buffer, size));
}

void TestBufferMemory::impossibleSizeFailsAndKeepsTheBuffer()
{
    const size_t size = 2 * kMappedBufferSize;
    void *buffer = AllocateBuffer(size);
    QVERIFY(buffer != nullptr);
    Fill(buffer, size, 3);
    QCOMPARE(ResizeBuffer(buffer, size, size, SIZE_MAX - 4095), nullptr);
    QVERIFY(Holds(buffer, size, 3));
    QCOMPARE(AllocateBuffer(SIZE_MAX - 4095), nullptr);
    FreeBuffer(buffer, size);
}

void TestBufferMemory::splitMappingGrowsByCopy()
{
    // Advice on part of a mapping splits it, and the kernel then refuses to remap it whole.
    const size_t page = size_t(::sysconf(_SC_PAGESIZE));
    const size_t size = 64 * page > kMappedBufferSize ? 64 * page : kMappedBufferSize;
    void *buffer = AllocateBuffer(size);
    QVERIFY(buffer != nullptr);
    Fill(buffer, size, 5);
    if (!UnderAddressSanitizer())
        QCOMPARE(::mprotect(static_cast<uint8_t *>(buffer) + 16 * page, page, PROT_READ), 0);
    void *grown = ResizeBuffer(buffer, size, size, 3 * size);
    QVERIFY(grown != nullptr);
    QVERIFY(Holds(grown, size, 5));
    std::memset(static_cast<uint8_t *>(grown) + size, 0x5A, 2 * size);
    FreeBuffer(grown, 3 * size);
}

void TestBufferMemory::streamOfManyMegabytesGrows()
{
    // A stream's buffer from 8 MiB on is advised to use huge pages, which splits its mapping.
    WriteStream stream;
    const QByteArray piece = randomBytes(1 << 20, 9);
    for (int i = 0; i < 24; ++i)
        QVERIFY(stream.Write(piece.constData(), size_t(piece.size())));
    QVERIFY(!stream.Failed());
    QCOMPARE(stream.Length(), size_t(24) << 20);
    for (int i = 0; i < 24; ++i)
        QVERIFY(std::memcmp(stream.Data() + (size_t(i) << 20), piece.constData(), size_t(piece.size())) == 0);
}

QTEST_GUILESS_MAIN(TestBufferMemory)
#include "tst_buffer_memory.moc"
