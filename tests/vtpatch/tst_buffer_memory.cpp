// The engine's buffer memory: large buffers mapped on their own, resized without losing bytes.
#include <QtTest>

#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "lib/buffer_memory.h"

using namespace vtpatch;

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

QTEST_GUILESS_MAIN(TestBufferMemory)
#include "tst_buffer_memory.moc"
