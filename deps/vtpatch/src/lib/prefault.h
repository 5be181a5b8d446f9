#ifndef VTPATCH_PREFAULT_H
#define VTPATCH_PREFAULT_H

#include <cstddef>

namespace vtpatch {

// Makes the memory of [start, start + length) present and writable with one request, for a
// buffer that is about to be filled: the kernel then allocates the fresh pages in one go instead
// of taking a fault every 4 KiB while they are written, which was a fifth of applying an
// executable patch. Only the whole pages inside the range; ranges under 64 KiB are left alone,
// and nothing changes where the kernel lacks the request. Contents are never changed.
// Thread-safe (the caller owns the range).
void PrefaultPages(void *start, size_t length);

// Gives the kernel `advice` (an madvise request) for the whole pages of `page_size` bytes (a
// power of two) inside [start, start + length); nothing when no whole page lies inside. The
// one place that rounds a buffer's range to pages for the engine's page requests.
void AdviseWholePages(const void *start, size_t length, size_t page_size, int advice);

} // namespace vtpatch

#endif // VTPATCH_PREFAULT_H
