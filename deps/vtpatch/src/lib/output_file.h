#ifndef VTPATCH_OUTPUT_FILE_H
#define VTPATCH_OUTPUT_FILE_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace vtpatch {

// A file written front to back under a temporary name beside its target (the target path plus
// ".vtpatch-", the process id and a counter) and renamed over the target only by Commit, once
// every byte is on disk: the engine can hand over an output piece by piece, holding only the
// piece, and a failure at any point still leaves an existing target as it was and no partial file
// behind. A replaced file's permission bits are kept; a new file gets 0666 less the umask, as
// with fopen.
//
// Failures are remembered, not reported: after the first one (the temporary could not be
// created, a write failed) later writes are dropped and Commit fails, so a producer may go on to
// the end of its input and report its own faults first. The temporary is removed by Commit's
// failure or by destruction without Commit. One thread; not copyable (it owns the descriptor).
class OutputFile {
public:
    explicit OutputFile(const std::string &path);
    ~OutputFile();
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    // Appends the bytes to the temporary. False once any write has failed.
    bool Write(const uint8_t *data, size_t length);
    // Closes the temporary and renames it over the target. False (and the temporary removed)
    // if anything failed; the target is then untouched.
    bool Commit();

private:
    void Discard();

    std::string path_;
    std::string temporary_;
    int descriptor_ = -1;
    bool created_ = false;
    bool ok_ = false;
    bool committed_ = false;
};

} // namespace vtpatch

#endif // VTPATCH_OUTPUT_FILE_H
