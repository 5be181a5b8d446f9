/*
 * Runs a list of independent jobs on a few threads, the caller's included. Each thread takes the
 * next index from a shared atomic counter until it passes the end, so jobs start in list order and
 * each runs exactly once.
 */
#include "create/parallel_jobs.h"

#include <atomic>
#include <system_error>
#include <thread>

namespace vtpatch {

unsigned DefaultJobThreads()
{
    const unsigned cores = std::thread::hardware_concurrency();
    return cores > 0 ? cores : 1;
}

void RunJobs(const std::vector<std::function<void()>> &jobs, unsigned threads)
{
    if (threads == 0)
        threads = DefaultJobThreads();
    // With no jobs, threads becomes 0, no helper starts, and the caller's loop returns at once.
    if (threads > jobs.size())
        threads = static_cast<unsigned>(jobs.size());
    std::atomic<size_t> next{0};
    const auto work = [&jobs, &next]() {
        for (size_t i = next++; i < jobs.size(); i = next++)
            jobs[i]();
    };
    std::vector<std::thread> helpers;
    for (unsigned i = 1; i < threads; ++i) {
        try {
            helpers.emplace_back(work);
        } catch (const std::system_error &) {
            break; // no more threads to be had: the ones running take the rest
        }
    }
    work();
    for (std::thread &helper : helpers)
        helper.join();
}

} // namespace vtpatch
