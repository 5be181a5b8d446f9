/*
 * Chooses between a private anonymous mapping and nothrow operator new from the size passed in, on
 * allocation, resizing and freeing alike. That is why every call must pass the buffer's current
 * size. When AddressSanitizer is detected, every buffer comes from the allocator.
 */
#include "lib/buffer_memory.h"

#include <cstring>
#include <new>

#include <sys/mman.h>

namespace vtpatch {

namespace {

#if defined(__SANITIZE_ADDRESS__)
// Detection uses GCC's macro or Clang's __has_feature, whichever the compiler offers.
constexpr bool kMapLargeBuffers = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kMapLargeBuffers = false;
#else
constexpr bool kMapLargeBuffers = true;
#endif
#else
constexpr bool kMapLargeBuffers = true;
#endif

bool IsMapped(size_t size)
{
    return kMapLargeBuffers && size >= kMappedBufferSize;
}

} // namespace

void *AllocateBuffer(size_t size)
{
    if (!IsMapped(size))
        return ::operator new(size, std::nothrow);
    void *buffer = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // mmap reports failure as MAP_FAILED, which is turned into nullptr for callers.
    return buffer == MAP_FAILED ? nullptr : buffer;
}

void *ResizeBuffer(void *buffer, size_t size, size_t used, size_t new_size)
{
    if (buffer == nullptr)
        return AllocateBuffer(new_size);
#if defined(__linux__)
    // Remapping is possible only when both sizes are mapped; a resize across the threshold changes
    // the memory's source and must copy.
    if (IsMapped(size) && IsMapped(new_size)) {
        // Refused when the mapping was split, as advice on part of it does (huge pages): then
        // the buffer is copied as any other.
        void *moved = ::mremap(buffer, size, new_size, MREMAP_MAYMOVE);
        if (moved != MAP_FAILED)
            return moved;
    }
#endif
    void *fresh = AllocateBuffer(new_size);
    if (fresh == nullptr)
        return nullptr;
    // Keeps min(used, new_size) bytes; for example, used 100 shrunk to 64 copies 64.
    const size_t kept = used < new_size ? used : new_size;
    if (kept > 0)
        std::memcpy(fresh, buffer, kept);
    // The old buffer is freed only after the copy, so when allocation fails it stays intact.
    FreeBuffer(buffer, size);
    return fresh;
}

void FreeBuffer(void *buffer, size_t size)
{
    if (buffer == nullptr)
        return;
    // The size picks munmap or delete, so a wrong size would free the buffer the wrong way.
    if (IsMapped(size))
        ::munmap(buffer, size);
    else
        ::operator delete(buffer);
}

} // namespace vtpatch
