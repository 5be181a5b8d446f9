#ifndef VTPATCH_CREATE_PARALLEL_JOBS_H
#define VTPATCH_CREATE_PARALLEL_JOBS_H

// Independent pieces of the patch creator's work (candidate diffs, compressed sections) run on
// all cores: making a patch is CPU-bound from end to end.

#include <functional>
#include <vector>

namespace vtpatch {

// The number of threads to use when the caller asks for 0: the machine's cores (at least 1).
unsigned DefaultJobThreads();

// Runs every job once, on up to `threads` threads (the calling one included; 0 means
// DefaultJobThreads()), taking them in order as threads become free, and returns when all are
// done. Jobs must not throw and must not share unguarded state; each reports its own result.
void RunJobs(const std::vector<std::function<void()>> &jobs, unsigned threads);

} // namespace vtpatch

#endif // VTPATCH_CREATE_PARALLEL_JOBS_H
