#ifndef VTPATCH_BUFFER_MEMORY_H
#define VTPATCH_BUFFER_MEMORY_H

#include <cstddef>

namespace vtpatch {

// Memory for the engine's growable buffers (WriteStream, FlatVector). A buffer of
// kMappedBufferSize bytes or more is mapped from the kernel on its own and unmapped when it is
// freed, so that what one phase of an application frees goes back to the system before the
// next phase fills its buffers. The allocator would keep it instead: its threshold for mapping
// rises to the size of each large block freed, and later blocks up to that size come from its
// heap and stay there, which held a quarter of an application's peak in memory nobody used.
// Growing a mapped buffer remaps it, without copying. Smaller buffers come from the allocator.
//
// Sizes are in bytes and a buffer must be resized and freed with the size it was last given.
// Under AddressSanitizer every buffer comes from the allocator, where its checks see it. No
// function throws; any thread may call them.
constexpr size_t kMappedBufferSize = size_t{256} << 10;

// A buffer of `size` bytes (not zeroed), or nullptr when there is no memory.
void *AllocateBuffer(size_t size);

// The buffer of `size` bytes grown or shrunk to `new_size` bytes, its first `used` bytes (at
// most either size) kept; or nullptr when there is no memory, the buffer then unchanged.
void *ResizeBuffer(void *buffer, size_t size, size_t used, size_t new_size);

// Frees a buffer of `size` bytes; nullptr is ignored.
void FreeBuffer(void *buffer, size_t size);

} // namespace vtpatch

#endif // VTPATCH_BUFFER_MEMORY_H
