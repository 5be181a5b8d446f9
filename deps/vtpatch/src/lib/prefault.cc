/*
 * Turns a buffer range into one madvise request over the whole pages inside it, and uses that to
 * make a buffer's pages present and writable in one go where the kernel offers the request.
 */
#include "lib/prefault.h"

#include <cstdint>

#include <sys/mman.h>

namespace vtpatch {

void PrefaultPages(void *start, size_t length)
{
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
    constexpr size_t kWorthARequest = size_t{64} << 10;
    if (start == nullptr || length < kWorthARequest) {
        return;
    }
    AdviseWholePages(start, length, 4096, MADV_POPULATE_WRITE);
#else
    (void)start;
    (void)length;
#endif
}

void AdviseWholePages(const void *start, size_t length, size_t page_size, int advice)
{
    const uintptr_t mask = ~(uintptr_t{page_size} - 1);
    // Rounds inward: start 0x1010, length 0x3000 and pages of 0x1000 give first 0x2000 and end
    // 0x4000, so two pages are advised.
    const uintptr_t first = (reinterpret_cast<uintptr_t>(start) + page_size - 1) & mask;
    const uintptr_t end = (reinterpret_cast<uintptr_t>(start) + length) & mask;
    if (start != nullptr && end > first) {
        ::madvise(reinterpret_cast<void *>(first), end - first, advice);
    }
}

} // namespace vtpatch
