/*
 * Writes a file through a temporary beside it and renames it over the target on Commit, so the
 * target is either replaced whole or left as it was. ok_ keeps the first failure from open,
 * fchmod, write or close; after it, Write does nothing and Commit discards. Discard removes the
 * temporary only if this object created it, and the destructor discards anything not committed.
 */
#include "lib/output_file.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vtpatch {

OutputFile::OutputFile(const std::string &path) : path_(path)
{
    static std::atomic<unsigned> counter{0};
    // The process id and a process-wide counter make the name unique, e.g.
    // "out.bin.vtpatch-1234-0", then "-1" for the next.
    temporary_ = path + ".vtpatch-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    // O_EXCL fails on an existing name; ok_ and created_ then stay false, so nothing is written or
    // removed.
    descriptor_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (descriptor_ < 0)
        return;
    created_ = true;
    ok_ = true;
    // A file that is replaced keeps its permission bits (an executable stays executable).
    struct stat previous;
    // The 07777 mask keeps the permission bits together with the setuid, setgid and sticky bits.
    if (::stat(path.c_str(), &previous) == 0 && S_ISREG(previous.st_mode) &&
        ::fchmod(descriptor_, previous.st_mode & 07777) != 0)
        ok_ = false;
}

OutputFile::~OutputFile()
{
    if (!committed_)
        Discard();
}

bool OutputFile::Write(const uint8_t *data, size_t length)
{
    size_t done = 0;
    while (ok_ && done < length) {
        const ssize_t written = ::write(descriptor_, data + done, length - done);
        if (written < 0 && errno == EINTR)
            continue;
        // A write of 0 bytes counts as a failure; otherwise the loop could spin forever.
        if (written <= 0)
            ok_ = false;
        else
            done += static_cast<size_t>(written);
    }
    return ok_;
}

bool OutputFile::Commit()
{
    if (descriptor_ >= 0) {
        // close can report a deferred write error, which must block the rename.
        if (::close(descriptor_) != 0)
            ok_ = false;
        descriptor_ = -1;
    }
    if (ok_ && ::rename(temporary_.c_str(), path_.c_str()) == 0) {
        committed_ = true;
        return true;
    }
    Discard();
    return false;
}

void OutputFile::Discard()
{
    ok_ = false;
    if (descriptor_ >= 0) {
        ::close(descriptor_);
        descriptor_ = -1;
    }
    // Only a temporary made here is removed: a name that was taken belongs to someone else.
    if (created_)
        ::unlink(temporary_.c_str());
    // Cleared so that a later Discard does not unlink a name again.
    created_ = false;
}

} // namespace vtpatch
