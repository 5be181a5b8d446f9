#include "lib/prefault.h"

#include <cstdint>

#include <sys/mman.h>

namespace vtpatch {

void PrefaultPages(void *start, size_t length)
{
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
    constexpr uintptr_t kPage = 4096;
    constexpr size_t kWorthARequest = size_t{64} << 10;
    if (start == nullptr || length < kWorthARequest) {
        return;
    }
    const uintptr_t first = (reinterpret_cast<uintptr_t>(start) + kPage - 1) & ~(kPage - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(start) + length) & ~(kPage - 1);
    if (end > first) {
        ::madvise(reinterpret_cast<void *>(first), end - first, MADV_POPULATE_WRITE);
    }
#else
    (void)start;
    (void)length;
#endif
}

} // namespace vtpatch
