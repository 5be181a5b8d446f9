/*
 * Implements MappedFile on POSIX open, fstat and mmap, and WriteWholeFile on OutputFile. Open
 * starts from Close, and every failing step calls Close again, so a failed Open leaves the object
 * invalid with descriptor -1. ReleasePages clamps its range to the mapping before advising the
 * kernel.
 */
#include "lib/mapped_file.h"

#include "lib/output_file.h"
#include "lib/prefault.h"

#include <cstdint>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vtpatch {

bool MappedFile::Open(const std::string &path)
{
    Close();
    descriptor_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor_ < 0)
        return false;
    struct stat info;
    // Refuses empty files (mmap rejects length 0) and sizes size_t cannot hold, such as a 5 GiB
    // file in a 32-bit build.
    if (::fstat(descriptor_, &info) != 0 || info.st_size <= 0 || static_cast<uint64_t>(info.st_size) > SIZE_MAX) {
        Close();
        return false;
    }
    file_size_ = static_cast<uint64_t>(info.st_size);
    const size_t length = static_cast<size_t>(info.st_size);
    void *view = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, descriptor_, 0);
    if (view == MAP_FAILED) {
        Close();
        return false;
    }
    ::madvise(view, length, MADV_NORMAL);
    view_ = static_cast<const uint8_t *>(view);
    view_length_ = length;
    return true;
}

void MappedFile::ReleasePages(size_t offset, size_t length) const
{
    if (view_ == nullptr || offset >= view_length_)
        return;
    // Example: a mapping of 10000 bytes, offset 8000 and length 5000 is cut to 2000 bytes.
    if (length > view_length_ - offset)
        length = view_length_ - offset;
    // A read-only shared mapping of a file: dropping its pages loses nothing.
    AdviseWholePages(view_ + offset, length, static_cast<size_t>(::sysconf(_SC_PAGESIZE)), MADV_DONTNEED);
}

void MappedFile::Close()
{
    if (view_ != nullptr)
        ::munmap(const_cast<uint8_t *>(view_), view_length_);
    if (descriptor_ >= 0)
        ::close(descriptor_);
    // Resetting the fields makes valid() false and a second Close a no-op.
    view_ = nullptr;
    view_length_ = 0;
    descriptor_ = -1;
    file_size_ = 0;
}

bool WriteWholeFile(const std::string &path, const uint8_t *data, size_t length)
{
    OutputFile output(path);
    // Write's result can be ignored: a failed write stays recorded, so Commit returns false and
    // removes the temporary.
    output.Write(data, length);
    return output.Commit();
}

} // namespace vtpatch
